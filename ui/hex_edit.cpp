/*
 * Filters typed characters before the line edit sees them: kept ones pass on unchanged, and small
 * hex letters are replaced by a new upper-case key event.
 */
#include "ui/hex_edit.h"

#include <QKeyEvent>

#include "ui/gui_thread.h"

THexEdit::THexEdit(QWidget* parent) : QLineEdit(parent) { CORVANE_CHECK_GUI_THREAD(); }

char THexEdit::filterChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '.' || c == '\b') {
        return c;
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<char>(c - 'a' + 'A');
    }
    return 0;
}

void THexEdit::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    // Only printable characters are filtered; control characters and keys without text go on.
    if (typed.size() != 1 || typed[0].unicode() < 0x20 || typed[0].unicode() == 0x7F ||
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const char16_t code = typed[0].unicode();
    // Codes from 0x80 up are dropped before the cast, which could fold them onto a kept character:
    // U+0141 would turn into 0x41, 'A'.
    const char kept = code < 0x80 ? filterChar(static_cast<char>(code)) : 0;
    if (kept == 0) {
        event->accept();  // dropped
        return;
    }
    if (kept == static_cast<char>(code)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    // For a typed 'c', kept is 'C' and the key becomes Qt::Key_A + 2, which is Qt::Key_C.
    const int key = Qt::Key_A + (kept - 'A');
    QKeyEvent upper(event->type(), key, event->modifiers() | Qt::ShiftModifier, QString(QChar(kept)),
                    event->isAutoRepeat(), event->count());
    QLineEdit::keyPressEvent(&upper);
    // Qt looks at the event it sent, not at the copy, to decide whether the parent gets the key.
    event->setAccepted(upper.isAccepted());
}
