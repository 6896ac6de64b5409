#pragma once
// One slot panel of the production page: a push button with the slot number and a text
// progress bar. Upright (button left of a horizontal bar, 189 x 28 dialog units) or, with
// `rotated`, tall (button above a vertical bar, 44 x 124).
//
// The slot's threads call the setters: a call made off the GUI thread keeps its value at once
// and is carried over to the widgets in call order (queued, never waiting), so the getters always
// answer the latest value.
#include <QWidget>

#include <cstdint>
#include <mutex>
#include <string>

class QPushButton;
class TTextProgress;

class TButtonProgressBar : public QWidget {
    Q_OBJECT
public:
    // Control ids of the two layouts.
    static constexpr int kButtonId = 1014;
    static constexpr int kBarId = 1016;
    static constexpr int kRotatedButtonId = 1025;
    static constexpr int kRotatedBarId = 1324;

    explicit TButtonProgressBar(bool rotated, QWidget* parent = nullptr);
    ~TButtonProgressBar() override;

    void setButtonText(const std::string& text);
    void setProgressText(const std::string& text);
    void setPos(int value);
    void setRangeLow(int value);
    void setRangeHigh(int value);
    int getRangeLow() const;
    int getRangeHigh() const;
    void setBarColor(std::uint32_t color);
    void setTextAlign(int align);
    void setFontHeight(int height);
    void setBold(bool bold);
    // Enables or disables the button and the bar and keeps the flag.
    void enable(bool enabled);
    // The kept flag of enable() (the panel widget itself stays enabled).
    bool isEnabled() const;
    std::string getButtonText() const;
    std::string getProgressText() const;

    // What a click on the bar opens; nothing in the base.
    virtual void showDetail();

    bool isRotated() const { return rotated_; }
    QPushButton* button() const { return button_; }
    TTextProgress* bar() const { return bar_; }

private:
    // Keeps one bound and applies both.
    void setRange(int* bound, int value);

    const bool rotated_;
    QPushButton* button_;
    TTextProgress* bar_;
    mutable std::mutex lock_;
    std::string buttonText_;
    std::string progressText_;
    int rangeLow_ = 0;
    int rangeHigh_ = 200;
    bool enabled_ = true;
};
