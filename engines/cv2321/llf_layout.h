#pragma once
// The layout of a CV2321 LLF configuration record: which value of a record goes to which byte
// positions of the configuration image, in what text form, and how a record is written. The
// engine reads records with it and the fixture generator writes them with it, so the two cannot
// disagree. Header only.
//
// A record is one line of whitespace-separated tokens: the key (the 24 lower-case hex digits of
// the flash ID followed by the part number), then for each value its label "o<offset>" and the
// value, then "end". The file's first line is a header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace cv2321 {

enum class ValueForm : std::uint8_t {
    Hex8,   // hexadecimal, at most 8 digits
    Hex4,   // hexadecimal, at most 4 digits
    Hex2,   // hexadecimal, at most 2 digits
    Dec,    // decimal
    Text3,  // text of at most 3 characters, NUL after it, the field's last byte set to 0x20
};

struct ImageField {
    std::uint16_t offset;
    std::uint8_t width;  // bytes; the value's low-order bytes, little-endian
    ValueForm form;
};

// The two configuration files; the value is the configuration kind.
enum class ConfigKind : std::uint8_t { Normal = 0, EightLc = 2 };

constexpr std::size_t kNormalImageSize = 455;
constexpr std::size_t kEightLcImageSize = 433;
constexpr std::size_t kNormalValueCount = 104;
constexpr std::size_t kEightLcValueCount = 103;
constexpr std::size_t kFlashIdTextLength = 24;
constexpr std::size_t kPartNumberMax = 31;
constexpr const char* kClosingLabel = "end";

namespace detail {
template <ConfigKind K>
constexpr auto makeLayout() {
    std::array<ImageField, K == ConfigKind::Normal ? kNormalValueCount : kEightLcValueCount> f{};
    std::size_t n = 0;
    auto add = [&](int offset, int width, ValueForm form) {
        f[n++] = ImageField{std::uint16_t(offset), std::uint8_t(width), form};
    };
    for (int at = 0; at <= 192; at += 4) add(at, 4, ValueForm::Hex8);
    add(220, 4, ValueForm::Hex8);
    add(224, 4, ValueForm::Hex8);
    add(252, 4, ValueForm::Text3);
    for (int at = 256; at <= 276; at += 4) add(at, 4, ValueForm::Hex8);
    add(296, 4, ValueForm::Dec);
    for (int at = 300; at <= 360; at += 4) add(at, 4, ValueForm::Hex8);
    for (int at = 364; at <= 374; ++at) add(at, 1, ValueForm::Hex2);
    add(376, 4, ValueForm::Hex8);
    add(380, 1, ValueForm::Hex2);
    add(381, 1, ValueForm::Dec);
    add(382, 4, ValueForm::Dec);
    add(394, 4, ValueForm::Dec);
    add(400, 4, ValueForm::Dec);
    add(404, 2, ValueForm::Dec);
    add(406, 2, ValueForm::Dec);
    add(408, 4, ValueForm::Dec);
    if constexpr (K == ConfigKind::Normal) {
        add(412, 4, ValueForm::Dec);
        add(424, 4, ValueForm::Dec);
        add(442, 4, ValueForm::Hex8);
        add(447, 1, ValueForm::Hex8);
        add(448, 1, ValueForm::Hex8);
        add(449, 1, ValueForm::Hex8);
        add(450, 2, ValueForm::Hex8);
        add(452, 2, ValueForm::Hex8);
        add(454, 1, ValueForm::Hex8);
    } else {
        add(416, 1, ValueForm::Dec);
        add(417, 1, ValueForm::Hex2);
        add(418, 1, ValueForm::Hex2);
        add(419, 2, ValueForm::Dec);
        add(421, 4, ValueForm::Hex8);
        add(425, 4, ValueForm::Hex8);
        add(429, 2, ValueForm::Hex4);
        add(431, 2, ValueForm::Hex4);
    }
    return f;
}
inline constexpr auto kNormalLayout = makeLayout<ConfigKind::Normal>();
inline constexpr auto kEightLcLayout = makeLayout<ConfigKind::EightLc>();
}  // namespace detail

// The values of a record in file order.
inline std::span<const ImageField> imageLayout(ConfigKind kind) {
    if (kind == ConfigKind::Normal) return detail::kNormalLayout;
    return detail::kEightLcLayout;
}
inline constexpr std::size_t imageSize(ConfigKind kind) {
    return kind == ConfigKind::Normal ? kNormalImageSize : kEightLcImageSize;
}

inline std::string fieldLabel(const ImageField& field) { return "o" + std::to_string(field.offset); }

// The value of a field as it stands in an image.
inline std::uint32_t fieldValue(const ImageField& field, const std::uint8_t* image) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < field.width; ++i) v |= std::uint32_t(image[field.offset + i]) << (8 * i);
    return v;
}

// The text form of a field's value in `image`.
inline std::string formatField(const ImageField& field, const std::uint8_t* image) {
    const std::uint32_t value = fieldValue(field, image);
    char text[16];
    switch (field.form) {
    case ValueForm::Text3: {
        std::string s;
        for (int i = 0; i < 3 && image[field.offset + i]; ++i) s += char(image[field.offset + i]);
        return s.empty() ? "-" : s;
    }
    case ValueForm::Dec: std::snprintf(text, sizeof text, "%u", value); break;
    default: std::snprintf(text, sizeof text, "%x", value); break;
    }
    return text;
}

// One record line (without the line end) for the image of `kind` under `key`.
inline std::string formatLlfRecord(ConfigKind kind, std::string_view key, const std::uint8_t* image) {
    std::string line(key);
    for (const ImageField& f : imageLayout(kind)) line += " " + fieldLabel(f) + " " + formatField(f, image);
    line += " ";
    line += kClosingLabel;
    return line;
}

}  // namespace cv2321
