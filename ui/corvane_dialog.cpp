/*
 * Gives dialogs Win32-style access to Qt widgets: controls and timers are found by number, and
 * text is read and written whatever the widget class. An id lives in the object name, so item() is
 * a child search, and the text helpers build on windowText and setWindowText. The first dialog
 * built also installs one application-wide key filter, which passes key events to preTranslateKey
 * of the nearest enclosing dialog.
 */
#include "ui/corvane_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

#include "base/utilities.h"
#include "ui/gui_thread.h"

namespace ui {

std::string boundedText(const QString& text) {
    std::string bytes = text.toUtf8().toStdString();
    constexpr std::size_t kMax = kTextBufferSize - 1;
    if (bytes.size() > kMax) {
        // bytes[cut] is the first byte dropped. If byte 259 continues a character that began at
        // 258, cut steps back to 258 and the whole character goes; if byte 259 starts a character,
        // cut stays at 259.
        std::size_t cut = kMax;
        // Step back over UTF-8 continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        bytes.resize(cut);
    }
    return bytes;
}

namespace {

// One filter on the application sees every key event before its widget does, as the message
// loop's pre-translation did; it hands the event to the nearest dialog around the receiver.
class KeyPreTranslator : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) {
            return false;
        }
        // Key events can also be sent to objects that are not widgets; the cast then gives null,
        // the loop is skipped and the event passes on.
        auto* receiver = qobject_cast<QWidget*>(watched);
        for (QWidget* w = receiver; w != nullptr; w = w->parentWidget()) {
            // This test comes before the window test below, since a dialog is usually a window
            // itself and would otherwise end the walk unasked.
            if (auto* dialog = qobject_cast<TCorvaneDialog*>(w)) {
                return dialog->preTranslateKey(receiver, static_cast<QKeyEvent*>(event));
            }
            // Another window (a combo box's list, a menu, a message box) keeps its own keys.
            if (w->isWindow()) {
                break;
            }
        }
        return false;
    }
};

void installKeyPreTranslator() {
    static KeyPreTranslator* translator = nullptr;
    // Without an application object nothing is installed and the pointer stays null, so the next
    // dialog built tries again. One filter serves all dialogs; a second would run the key handling
    // twice.
    if (translator == nullptr && QCoreApplication::instance() != nullptr) {
        translator = new KeyPreTranslator;
        translator->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(translator);
    }
}

}  // namespace

}  // namespace ui

TCorvaneDialog::TCorvaneDialog(QWidget* parent) : QDialog(parent) {
    CORVANE_CHECK_GUI_THREAD();
    ui::installKeyPreTranslator();
}

TCorvaneDialog::~TCorvaneDialog() = default;

void TCorvaneDialog::setControlId(QWidget* control, int id) {
    control->setObjectName(QString::number(id));
}

// An empty or non-numeric object name fails the conversion and gives -1.
int TCorvaneDialog::controlId(const QWidget* control) {
    bool ok = false;
    int id = control->objectName().toInt(&ok);
    return ok ? id : -1;
}

// The search covers nested children too and gives null for an unknown id. windowText and
// setWindowText accept null, so itemText then answers an empty string and setItemText does
// nothing.
QWidget* TCorvaneDialog::item(int id) const { return itemAs<QWidget>(id); }

QString TCorvaneDialog::windowText(const QWidget* control) {
    CORVANE_CHECK_GUI_THREAD();
    if (control == nullptr) {
        return {};
    }
    if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
    if (auto* combo = qobject_cast<const QComboBox*>(control)) return combo->currentText();
    if (auto* group = qobject_cast<const QGroupBox*>(control)) return group->title();
    if (auto* text = qobject_cast<const QPlainTextEdit*>(control)) return text->toPlainText();
    if (auto* text = qobject_cast<const QTextEdit*>(control)) return text->toPlainText();
    return control->windowTitle();
}

void TCorvaneDialog::setWindowText(QWidget* control, const QString& text) {
    CORVANE_CHECK_GUI_THREAD();
    if (control == nullptr) {
        return;
    }
    if (auto* label = qobject_cast<QLabel*>(control)) return label->setText(text);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->setText(text);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->setText(text);
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        if (combo->isEditable()) {
            return combo->setEditText(text);
        }
        // The match ignores case. Text that is not in the list gives index -1, which clears the
        // selection.
        return combo->setCurrentIndex(combo->findText(text, Qt::MatchFixedString));
    }
    if (auto* group = qobject_cast<QGroupBox*>(control)) return group->setTitle(text);
    if (auto* box = qobject_cast<QPlainTextEdit*>(control)) return box->setPlainText(text);
    if (auto* box = qobject_cast<QTextEdit*>(control)) return box->setPlainText(text);
    control->setWindowTitle(text);
}

std::string TCorvaneDialog::itemText(int id) const { return ui::boundedText(windowText(item(id))); }

void TCorvaneDialog::setItemText(int id, const std::string& text) {
    setWindowText(item(id), QString::fromUtf8(text.c_str()));
}

// The label is read back from the control itself, so a repeated call replaces the value: "Port: 1"
// given "2" becomes "Port: 2".
void TCorvaneDialog::setLabelValue(QWidget* window, const std::string& value) {
    const std::string label = getText(window);
    char out[kTextBufferSize] = {};
    labelWithValue(':', label.c_str(), value.c_str(), out);
    setWindowText(window, QString::fromUtf8(out));
}

std::string TCorvaneDialog::getComboItemText(QComboBox* combo, int index) {
    CORVANE_CHECK_GUI_THREAD();
    if (combo == nullptr || index < 0 || index >= combo->count()) {
        return {};
    }
    return ui::boundedText(combo->itemText(index));
}

std::string TCorvaneDialog::getComboSelText(QComboBox* combo) {
    CORVANE_CHECK_GUI_THREAD();
    // With nothing selected currentIndex() is -1, which getComboItemText answers with an empty
    // string.
    return combo == nullptr ? std::string() : getComboItemText(combo, combo->currentIndex());
}

void TCorvaneDialog::addComboItem(QComboBox* combo, const char* text, std::intptr_t itemData) {
    CORVANE_CHECK_GUI_THREAD();
    if (combo == nullptr || text == nullptr || *text == '\0') {
        return;
    }
    const QString itemTextValue = QString::fromUtf8(text);
    combo->addItem(itemTextValue);
    // The data goes to the first item that starts with the text, whichever was added last.
    const int found = combo->findText(itemTextValue, Qt::MatchStartsWith);
    if (found >= 0) {
        combo->setItemData(found, QVariant::fromValue<qlonglong>(itemData));
    }
}

void TCorvaneDialog::clearCombo(QComboBox* combo) {
    CORVANE_CHECK_GUI_THREAD();
    if (combo != nullptr) {
        combo->clear();
    }
}

void TCorvaneDialog::setNumberText(QWidget* window, long long number) {
    setWindowText(window, QString::number(number));
}

std::uint32_t TCorvaneDialog::getNumberText(QWidget* window) {
    return parseNumberInBase(getText(window).c_str(), 2);
}

std::string TCorvaneDialog::getText(QWidget* window) { return ui::boundedText(windowText(window)); }

void TCorvaneDialog::applyLanguage() {}

void TCorvaneDialog::setTimer(unsigned id, int milliseconds) {
    CORVANE_CHECK_GUI_THREAD();
    // The reference points into the map, so a new id gets a null slot that is filled below. The
    // timer is created and connected only once per id; connecting again on a restart would call
    // OnTimer twice per expiry. The dialog is the parent and deletes the timers.
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
    }
    // A negative interval counts as 0, which fires each time the event loop has handled its
    // pending events.
    timer->start(milliseconds < 0 ? 0 : milliseconds);
}

void TCorvaneDialog::killTimerById(unsigned id) {
    CORVANE_CHECK_GUI_THREAD();
    auto it = timers_.find(id);
    if (it != timers_.end()) {
        // The stopped timer stays in the map, so a later setTimer with the same id reuses it and
        // its connection.
        it->second->stop();
    }
}

bool TCorvaneDialog::isTimerActive(unsigned id) const {
    auto it = timers_.find(id);
    return it != timers_.end() && it->second->isActive();
}

void TCorvaneDialog::OnTimer(unsigned) {}

bool TCorvaneDialog::preTranslateKey(QWidget* receiver, QKeyEvent* event) {
    switch (event->key()) {
    // Press and release are both swallowed, so QDialog never sees Esc and cannot reject the
    // dialog.
    case Qt::Key_Escape:
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // Enter acts as Tab: the same event with the Tab key goes to the receiver instead.
        QKeyEvent tab(event->type(), Qt::Key_Tab, event->modifiers() & ~Qt::KeypadModifier,
                      QStringLiteral("\t"), event->isAutoRepeat(), event->count());
        // sendEvent returns only after delivery, so an event on the stack is enough. The Tab
        // passes through the application filter again and comes back here, where it falls to the
        // default case and reaches the receiver. The keypad flag was removed so that keypad Enter
        // gives the same plain Tab.
        QCoreApplication::sendEvent(receiver, &tab);
        return true;
    }
    default:
        return false;
    }
}

void TCorvaneDialog::applyLanguageToAll() {
    CORVANE_CHECK_GUI_THREAD();
    // allWidgets also holds hidden and nested widgets, so pages inside another dialog and dialogs
    // not on screen are updated too.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* dialog = qobject_cast<TCorvaneDialog*>(widget)) {
            dialog->applyLanguage();
        }
    }
}
