/*
 * Paints a one-line label by hand. The setters store colours, alignment and gradient choice and
 * ask for a repaint with update(); paintEvent reads the stored values on the next pass, so several
 * setter calls in a row can end in one repaint. Each setter starts with the GUI thread check,
 * because the fields carry no lock.
 */
#include "ui/color_static.h"

#include <QLinearGradient>
#include <QPainter>

#include "ui/colorref.h"
#include "ui/gui_thread.h"

TColorStatic::TColorStatic(QWidget* parent) : QLabel(parent) {
    CORVANE_CHECK_GUI_THREAD();
    const QPalette& pal = palette();
    // The palette is read once, here; a later palette change does not reach these colours, only
    // the setters do.
    startColor_ = pal.color(QPalette::Highlight);
    endColor_ = pal.color(QPalette::Button);
    textColor_ = pal.color(QPalette::HighlightedText);
}

void TColorStatic::setTextColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    textColor_ = ui::colorFromRef(color);
    update();
}

void TColorStatic::setStartColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    startColor_ = ui::colorFromRef(color);
    update();
}

void TColorStatic::setEndColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    endColor_ = ui::colorFromRef(color);
    update();
}

void TColorStatic::setText(const std::string& text) {
    CORVANE_CHECK_GUI_THREAD();
    QLabel::setText(QString::fromUtf8(text.c_str()));
    update();
}

void TColorStatic::setTextAlignment(int align) {
    CORVANE_CHECK_GUI_THREAD();
    align_ = align;
    update();
}

void TColorStatic::setGradient(bool on, bool vertical) {
    CORVANE_CHECK_GUI_THREAD();
    gradient_ = on;
    vertical_ = vertical;
    update();
}

void TColorStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect();
    // With the gradient off nothing is filled, so whatever lies behind the label shows through.
    if (gradient_) {
        QLinearGradient gradient(area.topLeft(), vertical_ ? area.bottomLeft() : area.topRight());
        gradient.setColorAt(0, startColor_);
        gradient.setColorAt(1, endColor_);
        painter.fillRect(area, gradient);
    }
    painter.setPen(textColor_);
    painter.setFont(font());
    int flags = Qt::AlignVCenter | Qt::TextSingleLine;
    QRect textArea = area;
    // In a label 200 wide with margin 10, left text starts at x 10 and right text ends at x 189;
    // centred text ignores the margin.
    if (align_ == 1) {
        flags |= Qt::AlignHCenter;
    } else if (align_ == 0) {
        flags |= Qt::AlignLeft;
        textArea.setLeft(area.left() + margin_);
    } else {
        flags |= Qt::AlignRight;
        textArea.setRight(area.right() - margin_);
    }
    painter.drawText(textArea, flags, text());
}
