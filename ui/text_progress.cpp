/*
 * Paints a progress bar with text across it from a handful of stored settings. The setters store a
 * value and, where it shows, ask for a repaint; paintEvent then works out the geometry afresh, so
 * no layout is kept between paints. Position changes go through clampPosition, except in
 * timerEvent, which moves the marquee block and clamps at its own turning points. Colours are
 * stored as given, and kClrDefault is looked up in the palette on reading, so an unset colour
 * follows palette changes.
 */
#include "ui/text_progress.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStringList>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

#include "ui/colorref.h"
#include "ui/gui_thread.h"

using ui::kClrDefault;

namespace {

std::uint32_t resolve(std::uint32_t color, const QPalette& palette, QPalette::ColorRole role) {
    return color == kClrDefault ? ui::refFromColor(palette.color(role)) : color;
}

}  // namespace

TTextProgress::TTextProgress(QWidget* parent, bool vertical)
    : QWidget(parent),
      vertical_(vertical),
      barColor_(kClrDefault),
      bkColor_(kClrDefault),
      textColor_(kClrDefault),
      textBarColor_(kClrDefault) {
    CORVANE_CHECK_GUI_THREAD();
}

TTextProgress::~TTextProgress() = default;

// Length of the marquee block in range units, which is also how far the position may run past
// high_: size 20 gives 20 over 0..100 and 10 over 0..50.
int TTextProgress::marqueeExtent() const {
    return static_cast<int>(std::lround(marqueeSize_ * (high_ - low_) / 100.0));
}

int TTextProgress::clampPosition(int position) const {
    // The extra run lets a marquee block leave the bar completely. The inner std::max keeps the
    // bounds of std::clamp in order when top falls below low_.
    const int top = marquee_ ? high_ + marqueeExtent() : high_;
    return std::clamp(position, low_, std::max(low_, top));
}

TTextProgress::Range TTextProgress::setRange(int low, int high) {
    // The two words of the range message are unsigned: 0..65535.
    return setRange32(static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high));
}

TTextProgress::Range TTextProgress::setRange32(int low, int high) {
    CORVANE_CHECK_GUI_THREAD();
    Range old{low_, high_};
    low_ = low;
    high_ = high;
    position_ = clampPosition(position_);
    update();
    return old;
}

int TTextProgress::setPos(int position) {
    CORVANE_CHECK_GUI_THREAD();
    int old = position_;
    position_ = clampPosition(position);
    update();
    return old;
}

int TTextProgress::deltaPos(int delta) { return setPos(position_ + delta); }

int TTextProgress::setStep(int step) {
    int old = step_;
    step_ = step;
    return old;
}

int TTextProgress::stepIt() {
    CORVANE_CHECK_GUI_THREAD();
    int old = position_;
    int next = position_ + step_;
    // Landing exactly on high_ is kept; beyond it the overshoot is carried to low_. With 0..100
    // and step 10, 90 goes to 100 and then to 10, while 95 goes to 5.
    if (next > high_) {
        next = low_ + (next - high_);
    }
    position_ = clampPosition(next);
    update();
    return old;
}

// Answers the value as stored, which may be kClrDefault, so handing it back restores the old
// state. setTextColor and setTextBarColor answer the resolved colour instead; handing that back
// fixes the colour.
std::uint32_t TTextProgress::setBarColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(barColor_, color);
    update();
    return color;
}

std::uint32_t TTextProgress::setBkColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(bkColor_, color);
    update();
    return color;
}

bool TTextProgress::setMarquee(bool on, int intervalMs) {
    CORVANE_CHECK_GUI_THREAD();
    showPercent_ = false;
    // The old timer goes first, so switching on twice changes the interval and does not leave two
    // timers running.
    if (marqueeTimer_ != 0) {
        killTimer(marqueeTimer_);
        marqueeTimer_ = 0;
    }
    marquee_ = on;
    if (on) {
        // An interval of 0 would fire on every pass of the event loop, hence at least 1 ms.
        marqueeTimer_ = startTimer(std::max(1, intervalMs));
    }
    // marquee_ must be set by now, because clampPosition reads it: switching off with 0..100 and
    // position 115 brings the position back to 100.
    position_ = clampPosition(position_);
    update();
    return true;
}

std::uint32_t TTextProgress::getBarColor() const {
    return resolve(barColor_, palette(), QPalette::Highlight);
}

std::uint32_t TTextProgress::getBkColor() const {
    return resolve(bkColor_, palette(), QPalette::Button);
}

std::uint32_t TTextProgress::setTextColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    std::uint32_t old = getTextColor();
    textColor_ = color;
    update();
    return old;
}

std::uint32_t TTextProgress::getTextColor() const {
    return resolve(textColor_, palette(), QPalette::WindowText);
}

std::uint32_t TTextProgress::setTextBarColor(std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    std::uint32_t old = getTextBarColor();
    textBarColor_ = color;
    update();
    return old;
}

std::uint32_t TTextProgress::getTextBarColor() const {
    return resolve(textBarColor_, palette(), QPalette::Base);
}

bool TTextProgress::setShowPercent(bool on) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(showPercent_, on);
    update();
    return on;
}

int TTextProgress::setTextAlign(int align) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(align_, align);
    update();
    return align;
}

int TTextProgress::setMarqueeSize(int percent) {
    CORVANE_CHECK_GUI_THREAD();
    marqueeSize_ = percent;
    update();
    return marqueeSize_;
}

bool TTextProgress::setBold(bool bold) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(bold_, bold);
    update();
    return bold;
}

int TTextProgress::setFontHeight(int pixels) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(fontHeight_, pixels);
    update();
    return pixels;
}

int TTextProgress::setFontWidth(int pixels) {
    CORVANE_CHECK_GUI_THREAD();
    std::swap(fontWidth_, pixels);
    update();
    return pixels;
}

void TTextProgress::setText(const QString& text) {
    CORVANE_CHECK_GUI_THREAD();
    text_ = text;
    update();
}

QFont TTextProgress::drawingFont() const {
    QFont drawing = font();
    if (bold_) {
        drawing.setBold(true);
    }
    if (fontHeight_ != 0) {
        drawing.setPixelSize(std::abs(fontHeight_));
    }
    if (fontWidth_ != 0) {
        // A character width becomes a stretch against the font's own average width.
        const int average = QFontMetrics(drawing).averageCharWidth();
        // Measured after weight and height are set, since both can change the average width. An
        // average of 8 and a width of 6 give a stretch of 75 percent.
        if (average > 0) {
            drawing.setStretch(std::clamp(std::abs(fontWidth_) * 100 / average, 1, 4000));
        }
    }
    return drawing;
}

void TTextProgress::paintEvent(QPaintEvent*) {
    // Also guards the division by high_ - low_ below.
    if (low_ >= high_) {
        return;  // nothing at all, not even the edge
    }
    QPainter painter(this);
    const QPalette& pal = palette();

    // Flat sunken edge: a shadow line and a face line, then work inside them.
    QRect outer = rect();
    painter.setPen(Qt::NoPen);
    painter.fillRect(outer, pal.color(QPalette::Dark));
    painter.fillRect(outer.adjusted(1, 1, -1, -1), pal.color(QPalette::Button));
    const QRect inner = outer.adjusted(2, 2, -2, -2);
    if (inner.isEmpty()) {
        return;
    }

    // In marquee mode this may pass 1. With 0..100, a block of 20 percent and a length of 200,
    // position 110 gives filled 220 and block 40; the clamps cut 180..220 to 180..200, so half the
    // block has left the bar. Without marquee, block equals filled and the bar starts at 0.
    const double fraction = static_cast<double>(position_ - low_) / (high_ - low_);
    const int length = vertical_ ? inner.height() : inner.width();
    const int filled = static_cast<int>(fraction * length);
    const int block = marquee_ ? static_cast<int>(std::lround(marqueeSize_ * length / 100.0)) : filled;
    const int start = std::clamp(filled - block, 0, length);
    const int end = std::clamp(filled, 0, length);

    QRect barRect;
    if (vertical_) {
        barRect = QRect(inner.left(), inner.bottom() + 1 - end, inner.width(), end - start);
    } else {
        barRect = QRect(inner.left() + start, inner.top(), end - start, inner.height());
    }
    painter.fillRect(inner, ui::colorFromRef(getBkColor()));
    if (!barRect.isEmpty()) {
        painter.fillRect(barRect, ui::colorFromRef(getBarColor()));
    }

    QStringList lines;
    if (showPercent_) {
        lines << QStringLiteral("%1%").arg(static_cast<int>(std::lround(fraction * 100)));
    } else {
        lines = text_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    if (lines.isEmpty()) {
        return;
    }
    const QFont textFont = drawingFont();
    painter.setFont(textFont);
    const QFontMetrics metrics(textFont);
    const int lineHeight = metrics.height();
    const int count = static_cast<int>(lines.size());
    // Equal gaps before, between and after the lines across the bar's thickness.
    const int across = vertical_ ? inner.width() : inner.height();
    // Two lines of 12 pixels across 30 give a gap of 2 and offsets 2 and 16. Text thicker than the
    // bar can make the gap negative; it then overhangs and the clips cut it.
    const int gap = (across - count * lineHeight) / (count + 1);

    // Runs once for each text colour. Both passes must compute the same positions, or the two
    // parts of a letter would not meet at the bar's end.
    auto drawLines = [&](const QColor& color) {
        painter.setPen(color);
        for (int i = 0; i < count; ++i) {
            const int offset = (i + 1) * gap + i * lineHeight;
            const int width = metrics.horizontalAdvance(lines[i]);
            if (!vertical_) {
                int x;
                if (align_ == 0) {
                    x = inner.left() + 2;
                } else if (align_ == 2) {
                    x = inner.right() + 1 - 3 - width;
                } else {
                    x = inner.left() + (inner.width() - width) / 2;
                }
                painter.drawText(QPoint(x, inner.top() + offset + metrics.ascent()), lines[i]);
            } else {
                // Rotated a quarter turn: the text runs upwards, its top towards the left.
                int baseY;
                // baseY is the lower end, where the text starts. With an inner height of 100 and a
                // text 40 wide, centring gives top + 70, so the text covers 70 up to 30.
                if (align_ == 0) {
                    baseY = inner.bottom() + 1 - 3;
                } else if (align_ == 2) {
                    baseY = inner.top() + 2 + width;
                } else {
                    baseY = inner.top() + (inner.height() + width) / 2;
                }
                painter.save();
                painter.translate(inner.left() + offset, baseY);
                painter.rotate(-90);
                painter.drawText(QPoint(0, metrics.ascent()), lines[i]);
                painter.restore();
            }
        }
    };

    QRegion background(inner);
    background -= QRegion(barRect);
    painter.setClipRegion(background);
    drawLines(ui::colorFromRef(getTextColor()));
    if (!barRect.isEmpty()) {
        painter.setClipRect(barRect);
        drawLines(ui::colorFromRef(getTextBarColor()));
    }
}

void TTextProgress::mouseReleaseEvent(QMouseEvent* event) {
    // Letting go outside the widget does not count as a click. Directly connected slots run before
    // the base call below, so they must not delete the widget at once.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
    QWidget::mouseReleaseEvent(event);
}

void TTextProgress::timerEvent(QTimerEvent* event) {
    if (event->timerId() != marqueeTimer_) {
        QWidget::timerEvent(event);
        return;
    }
    // One step a tick, turning back at both ends of the marquee's run.
    const int top = high_ + marqueeExtent();
    int next = position_ + marqueeDirection_;
    // Moves one range unit and ignores step_. With 0..100 and size 20 the position climbs to 120,
    // turns, and goes down to 0. Switching the marquee off keeps the direction for the next run.
    if (next >= top || next <= low_) {
        marqueeDirection_ = -marqueeDirection_;
        next = std::clamp(next, low_, top);
    }
    position_ = next;
    update();
}
