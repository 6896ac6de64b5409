/*
 * Walks the blocks of a GIF by their lengths, without decoding pixels, and notes where each
 * complete image begins and ends. When there are at least two, a second pass builds a separate GIF
 * for each from the shared header, the noted byte range and a trailer. Every length is checked
 * against the data before the walk moves on, so the second pass can read the noted offsets
 * directly.
 */
#include "ui/gif_structure.h"

#include <cstring>

namespace ui {

namespace {

// Length of the data sub-blocks starting at `pos` (through the zero terminator), or 0 when they
// reach past the end.
std::size_t subBlocksLength(std::span<const std::uint8_t> data, std::size_t pos) {
    // The bytes 02 AA BB 00 give 4: a length byte, two data bytes and the terminator. A lone
    // terminator gives 1, which leaves 0 free to mean failure.
    std::size_t start = pos;
    while (pos < data.size()) {
        std::size_t length = data[pos];
        pos += 1 + length;
        if (length == 0) {
            return pos - start;
        }
    }
    return 0;
}

// GIF numbers are little-endian. The caller must make sure that pos + 1 is inside the data.
int read16(std::span<const std::uint8_t> data, std::size_t pos) {
    return data[pos] | (data[pos + 1] << 8);
}

}  // namespace

bool isGifData(std::span<const std::uint8_t> data) {
    return data.size() >= 3 && std::memcmp(data.data(), "GIF", 3) == 0;
}

std::optional<GifStructure> readGifStructure(std::span<const std::uint8_t> data) {
    // 13 bytes are the 6 of the signature and version and the 7 of the logical screen descriptor.
    if (!isGifData(data) || data.size() < 13) {
        return std::nullopt;
    }
    GifStructure gif;
    gif.width = read16(data, 6);
    gif.height = read16(data, 8);
    const std::uint8_t packed = data[10];
    if ((packed & 0x80) != 0) {
        // The low three bits hold the table size as a power: 0 gives 2 colours or 6 bytes, 7 gives
        // 256 colours or 768 bytes.
        gif.colorTableSize = 3u * (1u << ((packed & 0x07) + 1));
        if (13 + gif.colorTableSize > data.size()) {
            return gif;  // the table is cut: no images
        }
        const std::size_t entry = 13 + 3u * data[11];
        // A background index beyond the table leaves backgroundRgb empty.
        if (entry + 3 <= 13 + gif.colorTableSize) {
            gif.backgroundRgb = (std::uint32_t{data[entry]} << 16) |
                                (std::uint32_t{data[entry + 1]} << 8) | data[entry + 2];
        }
    }
    const std::size_t headerLength = 13 + gif.colorTableSize;

    struct Image {
        std::size_t begin;  // its graphic control extension, else its image descriptor
        std::size_t end;
        std::size_t descriptor;
        std::optional<std::size_t> control;
    };
    std::vector<Image> images;
    // The control extension waiting for its image; it is cleared once used, so a later image
    // without one does not inherit its delay.
    std::optional<std::size_t> pendingControl;

    std::size_t pos = headerLength;
    while (pos + 1 <= data.size()) {
        const std::uint8_t kind = data[pos];
        if (kind == 0x3B) {
            break;
        }
        if (kind == 0x21) {
            if (pos + 2 > data.size()) {
                break;
            }
            const std::uint8_t label = data[pos + 1];
            std::size_t fixed;
            bool subBlocks = true;
            // The sizes count from the 0x21 byte up to the first data sub-block. The graphic
            // control extension has a fixed 8 bytes that include its terminator, so no sub-blocks
            // are walked for it.
            switch (label) {
            case 0xFF: fixed = 14; break;
            case 0xFE: fixed = 2; break;
            case 0xF9: fixed = 8; subBlocks = false; break;
            case 0x01: fixed = 15; break;
            default: fixed = 0; break;
            }
            // This leaves the walk, unlike the breaks inside the switch; images already stored
            // still count.
            if (fixed == 0 || pos + fixed > data.size()) {
                break;
            }
            std::size_t length = fixed;
            if (subBlocks) {
                std::size_t more = subBlocksLength(data, pos + fixed);
                if (more == 0) {
                    break;
                }
                length += more;
            }
            if (label == 0xF9) {
                pendingControl = pos;
            }
            pos += length;
            continue;
        }
        if (kind == 0x2C) {
            if (pos + 10 > data.size()) {
                break;
            }
            std::size_t length = 10;
            const std::uint8_t imagePacked = data[pos + 9];
            if ((imagePacked & 0x80) != 0) {
                length += 3u * (1u << ((imagePacked & 0x07) + 1));
            }
            length += 1;  // LZW minimum code size
            if (pos + length > data.size()) {
                break;
            }
            std::size_t more = subBlocksLength(data, pos + length);
            if (more == 0) {
                break;
            }
            length += more;
            // The range starts at the control extension if there is one, so blocks between it and
            // the image are copied too.
            images.push_back({pendingControl.value_or(pos), pos + length, pos, pendingControl});
            pendingControl.reset();
            pos += length;
            continue;
        }
        break;  // not a block this format knows
    }

    gif.imageCount = static_cast<int>(images.size());
    // A single image needs no cutting, so frames stays empty while imageCount is still set.
    if (images.size() < 2) {
        return gif;
    }
    for (const Image& image : images) {
        GifFrameData frame;
        frame.gif.reserve(headerLength + (image.end - image.begin) + 1);
        frame.gif.insert(frame.gif.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(headerLength));
        frame.gif.insert(frame.gif.end(), data.begin() + static_cast<std::ptrdiff_t>(image.begin),
                         data.begin() + static_cast<std::ptrdiff_t>(image.end));
        frame.gif.push_back(0x3B);
        frame.left = read16(data, image.descriptor + 1);
        frame.top = read16(data, image.descriptor + 3);
        frame.width = read16(data, image.descriptor + 5);
        frame.height = read16(data, image.descriptor + 7);
        if (image.control) {
            frame.delay = read16(data, *image.control + 4);
            // The disposal method sits in bits 2 to 4: a packed byte of 0x08 gives 2.
            frame.disposal = (data[*image.control + 3] >> 2) & 0x07;
        }
        gif.frames.push_back(std::move(frame));
    }
    return gif;
}

// 5 gives 50 ms, while 4, 0 and the -1 of a missing delay give 100 ms.
int gifFrameDelayMs(int delayHundredths) {
    return delayHundredths >= 5 ? delayHundredths * 10 : 100;
}

}  // namespace ui
