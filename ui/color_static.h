#pragma once
// A label with its own text colour and alignment and, where the program turns it on, a gradient
// background from a start colour (left or top) to an end colour (right or bottom). One line,
// vertically centred, drawn over a transparent background.
#include <QLabel>

#include <cstdint>
#include <string>

class TColorStatic : public QLabel {
    Q_OBJECT
public:
    explicit TColorStatic(QWidget* parent = nullptr);

    void setTextColor(std::uint32_t color);
    void setStartColor(std::uint32_t color);
    void setEndColor(std::uint32_t color);
    using QLabel::setText;
    void setText(const std::string& text);
    // 0 left (with the margin), 1 centred, other right (with the margin).
    void setTextAlignment(int align);
    int textAlignment() const { return align_; }
    // Mendline draws the gradient; Pressline and Checkline do not.
    void setGradient(bool on, bool vertical = false);
    bool hasGradient() const { return gradient_; }
    int margin() const { return margin_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int margin_ = 10;
    QColor startColor_;
    QColor endColor_;
    QColor textColor_;
    int align_ = 0;
    bool gradient_ = false;
    bool vertical_ = false;
};
