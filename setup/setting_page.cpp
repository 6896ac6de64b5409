/*
 * Gives the setup pages their common behaviour: controls whose texts follow the language, loading
 * that does not set off handlers, and edits taken when the focus leaves. A page registers its
 * texts while it builds its controls; refresh() puts them all on again and then lets the derived
 * loadValues() fill in the values. The show functions block the control's signals, so a loaded
 * value does not come back as a user's change. The free functions match list entries and parse
 * typed numbers.
 */
#include "setup/setting_page.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>

#include <limits>

#include "config/config_manager.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

namespace {

// Calls the handler when the watched control loses the focus.
class FocusLostFilter : public QObject {
public:
    FocusLostFilter(QObject* parent, std::function<void()> handler)
        : QObject(parent), handler_(std::move(handler)) {}

    // The handler runs before the control sees the event itself, and the event is still passed on,
    // so the control does its own focus work as well.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            handler_();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> handler_;
};

}  // namespace

TSettingPage::TSettingPage(QWidget* parent) : TCorvaneDialog(parent) {
    // A page is a child window of the setup dialog's tabs, never a window of its own.
    setWindowFlags(Qt::Widget);
}

TSettingPage::~TSettingPage() = default;

void TSettingPage::refresh() {
    CORVANE_CHECK_GUI_THREAD();
    applyLanguage();
    loadValues();
}

void TSettingPage::applyLanguage() {
    CORVANE_CHECK_GUI_THREAD();
    for (const Text& text : texts_) {
        setWindowText(text.control, ui::languageText(text.id, text.builtIn));
    }
}

void TSettingPage::loadValues() {}

TConfigManager& TSettingPage::config() { return *TConfigManager::getInstance(); }

void TSettingPage::translate(QWidget* control, unsigned textId, const char* builtIn) {
    // The control is kept as a bare pointer and builtIn as a pointer to its characters, so both
    // must last as long as the page uses them; a string literal does.
    texts_.push_back({control, textId, builtIn});
    setWindowText(control, ui::languageText(textId, builtIn));
}

QLabel* TSettingPage::makeLabel(int id, unsigned textId, const char* builtIn, QWidget* parent) {
    auto* label = make<QLabel>(id, parent);
    translate(label, textId, builtIn);
    return label;
}

QLabel* TSettingPage::makeFixedLabel(int id, const char* text, QWidget* parent) {
    auto* label = make<QLabel>(id, parent);
    label->setText(QString::fromUtf8(text));
    return label;
}

QGroupBox* TSettingPage::makeGroup(int id, unsigned textId, const char* builtIn) {
    auto* group = make<QGroupBox>(id);
    translate(group, textId, builtIn);
    return group;
}

void TSettingPage::onFocusLost(QWidget* control, std::function<void()> handler) {
    setup::onFocusLost(control, std::move(handler));
}

void TSettingPage::showIndexOrValue(QComboBox* combo, int index, const QString& stored) {
    const QSignalBlocker blocker(combo);
    if (index >= 0 && index < combo->count()) {
        combo->setCurrentIndex(index);
        combo->setPlaceholderText(QString());
    } else {
        combo->setCurrentIndex(-1);
        combo->setPlaceholderText(stored);
    }
}

void TSettingPage::showChecked(QAbstractButton* button, bool checked) {
    const QSignalBlocker blocker(button);
    button->setChecked(checked);
}

void TSettingPage::showText(QLineEdit* edit, const QString& text) {
    const QSignalBlocker blocker(edit);
    edit->setText(text);
    edit->setCursorPosition(0);
}

void TSettingPage::showText(QLineEdit* edit, const std::string& text) { showText(edit, ui::fromUtf8(text)); }

namespace setup {

void onFocusLost(QWidget* control, std::function<void()> handler) {
    // The control is the filter's parent, so the filter is deleted with it and needs no owner
    // here.
    control->installEventFilter(new FocusLostFilter(control, std::move(handler)));
}

int findEntryStartingWith(const QStringList& entries, const QString& text) {
    if (text.isEmpty()) return -1;
    for (qsizetype n = 1; n <= entries.size(); ++n) {
        // With three entries the order is 1, 2, 0; an empty list never enters the loop, so there
        // is no division by zero.
        const qsizetype index = n % entries.size();
        if (entries[index].startsWith(text, Qt::CaseInsensitive)) return static_cast<int>(index);
    }
    return -1;
}

std::optional<std::int64_t> parseNumberField(std::string_view text, std::int64_t min, std::int64_t max) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Tested before multiplying, because signed overflow is undefined: 922337203685477580
        // followed by 8 is refused, followed by 7 it is exactly the largest value.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    // Empty or blank text arrives here as 0, so a field whose min is above 0 refuses it.
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace setup
