/*
 * Joins a push button and a text progress bar in one panel of fixed size, side by side or, when
 * rotated, with the button above the bar. Texts, range and enabled state are stored under lock_
 * and then handed to the widgets through ui::runOnGuiThread, so the getters answer from the stored
 * copies without touching a widget. Position, colour, alignment and font settings go straight to
 * the bar, with no copy kept here.
 */
#include "ui/button_progress_bar.h"

#include <QPushButton>

#include "ui/corvane_dialog.h"
#include "ui/dialog_units.h"
#include "ui/gui_thread.h"
#include "ui/text_progress.h"

TButtonProgressBar::TButtonProgressBar(bool rotated, QWidget* parent)
    : QWidget(parent), rotated_(rotated) {
    CORVANE_CHECK_GUI_THREAD();
    button_ = new QPushButton(QStringLiteral("01"), this);
    bar_ = new TTextProgress(this, rotated);
    const QFont& f = font();
    if (!rotated) {
        TCorvaneDialog::setControlId(button_, kButtonId);
        TCorvaneDialog::setControlId(bar_, kBarId);
        // In dialog units the bar starts at 31, 3 past the button's 28, and its width of 158 ends
        // it at the panel's 189.
        setFixedSize(ui::dluRect(f, 0, 0, 189, 28).size());
        button_->setGeometry(ui::dluRect(f, 0, 0, 28, 28));
        bar_->setGeometry(ui::dluRect(f, 31, 0, 158, 28));
    } else {
        TCorvaneDialog::setControlId(button_, kRotatedButtonId);
        TCorvaneDialog::setControlId(bar_, kRotatedBarId);
        // Here the split is by height: button 0 to 32, a gap of 2, bar 34 to 124.
        setFixedSize(ui::dluRect(f, 0, 0, 44, 124).size());
        button_->setGeometry(ui::dluRect(f, 0, 0, 44, 32));
        bar_->setGeometry(ui::dluRect(f, 0, 34, 44, 90));
    }
    // Matches the text the button was made with, so getButtonText() is right before any
    // setButtonText().
    buttonText_ = "01";
    // The panel starts enabled with the range 0..200.
    bar_->setRange32(rangeLow_, rangeHigh_);
    connect(bar_, &TTextProgress::clicked, this, [this] { showDetail(); });
}

TButtonProgressBar::~TButtonProgressBar() = default;

void TButtonProgressBar::setButtonText(const std::string& text) {
    {
        // The lock ends before the hand-over: std::mutex is not recursive, so a getter called from
        // that work on this same thread would otherwise deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        buttonText_ = text;
    }
    ui::runOnGuiThread(this, [this, text] { button_->setText(QString::fromUtf8(text.c_str())); });
}

void TButtonProgressBar::setProgressText(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        progressText_ = text;
    }
    ui::runOnGuiThread(this, [this, text] {
        bar_->setText(QString::fromUtf8(text.c_str()));
        update();
    });
}

void TButtonProgressBar::setPos(int value) {
    ui::runOnGuiThread(this, [this, value] { bar_->setPos(value); });
}

void TButtonProgressBar::setRangeLow(int value) {
    setRange(&rangeLow_, value);
}

void TButtonProgressBar::setRangeHigh(int value) {
    setRange(&rangeHigh_, value);
}

// Takes a pointer to the end to change, so that it is written only under the lock. Both ends are
// copied in the same locked block, and the bar gets a pair that stood together: from 0..200,
// setRangeHigh(50) sends 0 and 50.
void TButtonProgressBar::setRange(int* bound, int value) {
    int low, high;
    {
        std::lock_guard<std::mutex> guard(lock_);
        *bound = value;
        low = rangeLow_;
        high = rangeHigh_;
    }
    ui::runOnGuiThread(this, [this, low, high] { bar_->setRange32(low, high); });
}

int TButtonProgressBar::getRangeLow() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rangeLow_;
}

int TButtonProgressBar::getRangeHigh() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rangeHigh_;
}

void TButtonProgressBar::setBarColor(std::uint32_t color) {
    ui::runOnGuiThread(this, [this, color] { bar_->setBarColor(color); });
}

void TButtonProgressBar::setTextAlign(int align) {
    ui::runOnGuiThread(this, [this, align] { bar_->setTextAlign(align); });
}

void TButtonProgressBar::setFontHeight(int height) {
    ui::runOnGuiThread(this, [this, height] { bar_->setFontHeight(height); });
}

void TButtonProgressBar::setBold(bool bold) {
    ui::runOnGuiThread(this, [this, bold] { bar_->setBold(bold); });
}

void TButtonProgressBar::enable(bool enabled) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        enabled_ = enabled;
    }
    // Only the two children change; the panel's own QWidget enabled state stays as it was, and
    // isEnabled() answers from enabled_.
    ui::runOnGuiThread(this, [this, enabled] {
        button_->setEnabled(enabled);
        bar_->setEnabled(enabled);
    });
}

bool TButtonProgressBar::isEnabled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return enabled_;
}

std::string TButtonProgressBar::getButtonText() const {
    std::lock_guard<std::mutex> guard(lock_);
    return buttonText_;
}

std::string TButtonProgressBar::getProgressText() const {
    std::lock_guard<std::mutex> guard(lock_);
    return progressText_;
}

void TButtonProgressBar::showDetail() {}
