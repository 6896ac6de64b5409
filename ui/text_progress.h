#pragma once
// A progress bar that carries its window text over the bar, in one colour over the background
// and another over the filled part, so a text that crosses the end of the bar changes colour
// there. Horizontal or vertical (vertical bars fill from the bottom and draw their text rotated).
// Every setter answers the old value, as the standard progress bar does, and repaints.
// GUI thread only (TButtonProgressBar carries calls of other threads over).
#include <QString>
#include <QWidget>

#include <cstdint>

class TTextProgress : public QWidget {
    Q_OBJECT
public:
    struct Range {
        int low;
        int high;
        bool operator==(const Range&) const = default;
    };

    explicit TTextProgress(QWidget* parent = nullptr, bool vertical = false);
    ~TTextProgress() override;

    bool isVertical() const { return vertical_; }

    // Standard progress-bar operations.
    Range setRange(int low, int high);    // unsigned 16-bit bounds (0..65535)
    Range setRange32(int low, int high);
    Range getRange() const { return {low_, high_}; }
    int setPos(int position);             // clamped to the range (marquee: high + block)
    int deltaPos(int delta);
    int setStep(int step);
    int stepIt();                         // wraps to low past high, as the standard bar does
    int getPos() const { return position_; }
    std::uint32_t setBarColor(std::uint32_t color);   // kClrDefault: the system colour
    std::uint32_t setBkColor(std::uint32_t color);
    // On: marquee mode, the block moves one step per `intervalMs`; off: stops it. Clears the
    // percent flag.
    bool setMarquee(bool on, int intervalMs);

    // Own operations (the private messages); colour getters answer the resolved colour.
    std::uint32_t getBarColor() const;
    std::uint32_t getBkColor() const;
    std::uint32_t setTextColor(std::uint32_t color);
    std::uint32_t getTextColor() const;
    std::uint32_t setTextBarColor(std::uint32_t color);
    std::uint32_t getTextBarColor() const;
    bool setShowPercent(bool on);           // draws "n%" in place of the text
    int setTextAlign(int align);            // 0 start, 2 end, other centred
    int setMarqueeSize(int percent);        // answers the new value
    bool setBold(bool bold);
    int setFontHeight(int pixels);          // 0: the control's font
    int fontHeight() const { return fontHeight_; }
    int setFontWidth(int pixels);           // 0: the control's font

    void setText(const QString& text);
    QString text() const { return text_; }

signals:
    // The left button was released over the bar.
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    QFont drawingFont() const;
    int clampPosition(int position) const;
    int marqueeExtent() const;

    bool vertical_;
    bool showPercent_ = false;
    std::uint32_t barColor_;
    std::uint32_t bkColor_;
    std::uint32_t textColor_;
    std::uint32_t textBarColor_;
    int align_ = 1;
    int position_ = 0;
    int step_ = 10;
    int low_ = 0;
    int high_ = 100;
    int marqueeSize_ = 20;
    bool bold_ = false;
    int fontHeight_ = 0;
    int fontWidth_ = 0;
    bool marquee_ = false;
    int marqueeTimer_ = 0;
    int marqueeDirection_ = 1;
    QString text_;
};
