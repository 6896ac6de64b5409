/*
 * Declares the About box, whose name and version strings are set at construction and only read
 * afterwards.
 */
#pragma once
// The About box: product name and version of this build.
#include <QDialog>

#include <string>

class TDialogAbout : public QDialog {
    Q_OBJECT
public:
    // These ids become the labels' object names, by which showEvent finds them.
    static constexpr int kCompanyId = 1187;
    static constexpr int kProductId = 1188;
    static constexpr int kVersionId = 1189;

    explicit TDialogAbout(QWidget* parent = nullptr);

    // The reference is valid only while the dialog lives.
    const std::string& productName() const { return productName_; }
    const std::string& productVersion() const { return productVersion_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string productName_;
    std::string productVersion_;
};
