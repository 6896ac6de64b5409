#pragma once
// Dialog units to pixels, as the dialog templates measure: horizontally a quarter of the font's
// average character width, vertically an eighth of its height.
#include <QFont>
#include <QRect>

namespace ui {

struct DialogBaseUnits {
    int width;   // average character width
    int height;  // character height
};

DialogBaseUnits dialogBaseUnits(const QFont& font);
int dluToPixelsX(const QFont& font, int x);
int dluToPixelsY(const QFont& font, int y);
QRect dluRect(const QFont& font, int x, int y, int width, int height);

}  // namespace ui
