/*
 * Asks for a password in one of two modes and keeps the answer for the caller. showEvent resets
 * the dialog for each use, and OK stores the text, runs the checker in check mode and closes. The
 * mode must be set before the dialog is shown, since the title is built from it then.
 */
#include "ui/dialog_password.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/corvane_dialog.h"
#include "ui/dialog_units.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

TDialogPassword::TDialogPassword(QWidget* parent) : QDialog(parent) {
    CORVANE_CHECK_GUI_THREAD();
    setWindowTitle(QStringLiteral("Input Password"));
    auto* label = new QLabel(this);
    TCorvaneDialog::setControlId(label, kLabelId);
    auto* edit = new QLineEdit(this);
    TCorvaneDialog::setControlId(edit, kEditId);
    edit->setEchoMode(QLineEdit::Password);
    label->setBuddy(edit);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    TCorvaneDialog::setControlId(buttons->button(QDialogButtonBox::Ok), kOkId);
    TCorvaneDialog::setControlId(buttons->button(QDialogButtonBox::Cancel), kCancelId);
    connect(buttons, &QDialogButtonBox::accepted, this, &TDialogPassword::OnBnClickedOk);
    connect(buttons, &QDialogButtonBox::rejected, this, [this] {
        // Cancel clears the flag as well as rejecting, so no earlier success remains.
        accepted_ = false;
        reject();
    });

    auto* grid = new QGridLayout(this);
    grid->addWidget(label, 0, 0);
    grid->addWidget(edit, 0, 1);
    grid->addWidget(buttons, 1, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    setMinimumWidth(ui::dluToPixelsX(font(), 180));
}

void TDialogPassword::showEvent(QShowEvent* event) {
    const QString verb = mode_ == kModeChange ? ui::languageText(1400, "Change")
                                              : ui::languageText(1404, "Check");
    const QString noun = ui::languageText(1324, "Password");
    setWindowTitle(verb + QLatin1Char(' ') + noun);
    TCorvaneDialog::setWindowText(findChild<QWidget*>(QString::number(kLabelId)), noun);
    auto* edit = findChild<QLineEdit*>(QString::number(kEditId));
    // The same dialog can be shown again, so the old input and the old outcome are cleared first.
    edit->clear();
    edit->setFocus();
    accepted_ = false;
    QDialog::showEvent(event);
}

void TDialogPassword::OnBnClickedOk() {
    auto* edit = findChild<QLineEdit*>(QString::number(kEditId));
    // The stored text is UTF-8 of at most 259 bytes, cut on a character boundary.
    password_ = ui::boundedText(edit->text());
    edit->clear();
    // The flag becomes true only in check mode, with a checker set that approves the text; in
    // change mode it stays false. accept() follows whatever the outcome, so the dialog result says
    // only that OK was pressed.
    accepted_ = mode_ == kModeCheck && checker_ && checker_(password_);
    accept();
}
