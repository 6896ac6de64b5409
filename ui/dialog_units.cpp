/*
 * Scales dialog units by the base units measured from a font, rounding to whole pixels; dluRect
 * measures once for its four values.
 */
#include "ui/dialog_units.h"

#include <QFontMetrics>

namespace ui {

DialogBaseUnits dialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average of the 52 letters, rounded, as the dialog manager computes it.
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average, so adding 1 before halving rounds it: a width of 390
    // gives 15, then 16 / 2 = 8.
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int dluToPixelsX(const QFont& font, int x) { return (x * dialogBaseUnits(font).width + 2) / 4; }

int dluToPixelsY(const QFont& font, int y) { return (y * dialogBaseUnits(font).height + 4) / 8; }

QRect dluRect(const QFont& font, int x, int y, int width, int height) {
    const DialogBaseUnits units = dialogBaseUnits(font);
    auto px = [&](int v) { return (v * units.width + 2) / 4; };
    auto py = [&](int v) { return (v * units.height + 4) / 8; };
    return QRect(px(x), py(y), px(width), py(height));
}

}  // namespace ui
