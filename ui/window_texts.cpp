#include "ui/window_texts.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabBar>

#include <cstdio>

#include "ui/text_progress.h"

namespace ui {
namespace {

// A text on one line: its line ends shown as \n.
std::string oneLine(const QString& text) {
    std::string out;
    for (const char c : text.toStdString()) {
        if (c == '\n') out += "\\n";
        else if (c != '\r') out += c;
    }
    return out;
}

std::string hexColor(std::uint32_t colorref) {
    char text[16];
    // COLORREF: red in the low byte.
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF);
    return text;
}

// What the control says; empty when it says nothing of its own.
std::string said(const QWidget& w) {
    if (const auto* bar = qobject_cast<const TTextProgress*>(&w)) {
        const auto range = bar->getRange();
        return "bar " + hexColor(bar->getBarColor()) + " at " + std::to_string(bar->getPos()) + " of " +
               std::to_string(range.low) + "-" + std::to_string(range.high) + ": " + oneLine(bar->text());
    }
    if (const auto* label = qobject_cast<const QLabel*>(&w)) return oneLine(label->text());
    if (const auto* button = qobject_cast<const QAbstractButton*>(&w)) {
        const std::string state = button->isCheckable() ? (button->isChecked() ? " [on]" : " [off]") : "";
        return oneLine(button->text()) + state + (button->isEnabled() ? "" : " (disabled)");
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(&w)) return oneLine(edit->text());
    if (const auto* box = qobject_cast<const QPlainTextEdit*>(&w)) {
        // A box that holds more than it shows has a scroll bar: that is part of its look.
        const bool scrolls = box->verticalScrollBar()->maximum() > 0;
        return std::string(scrolls ? "(scrolls) " : "") + oneLine(box->toPlainText());
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(&w)) return oneLine(combo->currentText());
    if (const auto* group = qobject_cast<const QGroupBox*>(&w)) return oneLine(group->title());
    if (const auto* tabs = qobject_cast<const QTabBar*>(&w)) {
        std::string all;
        for (int i = 0; i < tabs->count(); ++i)
            all += (i ? " | " : "") + oneLine(tabs->tabText(i)) + (i == tabs->currentIndex() ? " [on]" : "");
        return all;
    }
    return {};
}

void list(const QWidget& window, const QWidget& w, std::string& out) {
    const std::string text = said(w);
    // A control is named by its id; Qt's own parts ("qt_...") only when they say something.
    const bool named = !w.objectName().isEmpty() && !w.objectName().startsWith(QStringLiteral("qt_"));
    if (!text.empty() || named) {
        const QPoint at = w.mapTo(&window, QPoint(0, 0));
        char place[64];
        std::snprintf(place, sizeof place, " %d,%d %dx%d", at.x(), at.y(), w.width(), w.height());
        out += std::string(w.metaObject()->className()) + (w.objectName().isEmpty() ? "" : " " + w.objectName().toStdString()) +
               place + (text.empty() ? "" : ": " + text) + "\n";
    }
    // A bar draws its own text: what lies inside it is its own drawing.
    if (qobject_cast<const TTextProgress*>(&w)) return;
    for (const QObject* child : w.children()) {
        const auto* c = qobject_cast<const QWidget*>(child);
        if (c && !c->isWindow() && c->isVisibleTo(&window)) list(window, *c, out);
    }
}

}  // namespace

std::string windowTexts(const QWidget& window) {
    std::string out;
    list(window, window, out);
    return out;
}

}  // namespace ui
