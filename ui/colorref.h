#pragma once
// Colours as the configuration stores them: 0x00BBGGRR (red in the lowest byte). kClrDefault
// stands for "the system colour of this place".
#include <QColor>

#include <cstdint>

namespace ui {

constexpr std::uint32_t kClrDefault = 0xFF000000u;

inline QColor colorFromRef(std::uint32_t ref) {
    return QColor(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF),
                  static_cast<int>((ref >> 16) & 0xFF));
}

inline std::uint32_t refFromColor(const QColor& color) {
    return static_cast<std::uint32_t>(color.red()) |
           (static_cast<std::uint32_t>(color.green()) << 8) |
           (static_cast<std::uint32_t>(color.blue()) << 16);
}

}  // namespace ui
