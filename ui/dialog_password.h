#pragma once
// The password prompt: mode 0 checks a password, mode 1 asks for a new one. OK keeps the typed
// text (getPassword); in check mode with a checker, OK also records whether the checker took the
// text (isPasswordAccepted), so the caller never compares plain texts itself.
#include <QDialog>

#include <functional>
#include <string>

class TDialogPassword : public QDialog {
    Q_OBJECT
public:
    static constexpr int kModeCheck = 0;
    static constexpr int kModeChange = 1;
    static constexpr int kLabelId = 1148;
    static constexpr int kEditId = 1184;
    static constexpr int kOkId = 1;
    static constexpr int kCancelId = 2;

    using Checker = std::function<bool(const std::string& password)>;

    explicit TDialogPassword(QWidget* parent = nullptr);

    void setMode(int mode) { mode_ = mode; }
    int mode() const { return mode_; }
    void setChecker(Checker checker) { checker_ = std::move(checker); }
    const std::string& getPassword() const { return password_; }
    // True after OK in check mode when the checker took the text; false otherwise (Cancel, no
    // checker, another mode, or a wrong text).
    bool isPasswordAccepted() const { return accepted_; }

    void OnBnClickedOk();

protected:
    void showEvent(QShowEvent* event) override;

private:
    int mode_ = kModeCheck;
    std::string password_;
    Checker checker_;
    bool accepted_ = false;
};
