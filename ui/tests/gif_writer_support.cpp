/*
 * Builds a GIF in memory from colour indexes, byte by byte, so that tests know exactly what a
 * decoder should find. The header and a full 256-entry colour table come first, then for each
 * frame an optional graphic control extension, the image descriptor and the pixel data, and last
 * the trailer. Pixels become 9-bit LZW codes packed into bytes, which are then cut into
 * sub-blocks. Sizes and indexes are written as given, without checks, so the caller must supply
 * width times height pixels for a frame.
 */
#include "gif_writer.h"

#include <algorithm>

namespace {

// GIF stores numbers low byte first: 300 (0x012C) goes out as 0x2C, 0x01. Higher bits are dropped,
// so values must fit in 16 bits.
void put16(std::vector<std::uint8_t>& out, int value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Each pixel is sent as a code of its own, so nothing is compressed, yet a normal LZW decoder
// reads it. The decoder still adds a table entry for nearly every code, and it is the clear codes
// that keep its table, and with it the code width, from growing.
std::vector<std::uint8_t> lzwUncompressed(const std::vector<std::uint8_t>& pixels) {
    constexpr int kCodeSize = 8;
    constexpr unsigned kClear = 1u << kCodeSize;
    constexpr unsigned kEnd = kClear + 1;
    constexpr int kWidth = kCodeSize + 1;
    std::vector<std::uint8_t> bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Codes are packed from the lowest bit up. The clear code 256 gives the byte 0x00 and leaves
    // one bit, a 1; a pixel of index 1 then goes in at bit 1, making 3, so the byte 0x03 follows
    // and two bits wait. At most 7 bits wait between calls, so the buffer never holds more than
    // 16.
    auto emit = [&](unsigned code) {
        buffer |= code << bits;
        bits += kWidth;
        while (bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    };
    int sinceClear = 0;
    emit(kClear);
    for (std::uint8_t pixel : pixels) {
        // After a clear the decoder's first free code is 258 and the first pixel adds none, so 250
        // pixels fill it up to 506. Codes would widen to 10 bits once 512 is reached, so the clear
        // must come before that.
        if (sinceClear == 250) {
            emit(kClear);
            sinceClear = 0;
        }
        emit(pixel);
        ++sinceClear;
    }
    emit(kEnd);
    // The last bits go out in a byte of their own, padded with zeros at the top.
    if (bits > 0) {
        bytes.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> makeTestGif(int width, int height, const std::vector<std::uint32_t>& palette,
                                      const std::vector<TestGifFrame>& frames, int backgroundIndex) {
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    put16(out, width);
    put16(out, height);
    out.push_back(0xF7);  // global table of 256 entries, 8 bits colour resolution
    out.push_back(static_cast<std::uint8_t>(backgroundIndex));
    out.push_back(0);
    // The table is written in full whatever the palette's size, so the first block starts at byte
    // 781 (13 of header, 768 of table).
    for (int i = 0; i < 256; ++i) {
        std::uint32_t rgb = i < static_cast<int>(palette.size()) ? palette[i] : 0;
        out.push_back(static_cast<std::uint8_t>(rgb >> 16));
        out.push_back(static_cast<std::uint8_t>(rgb >> 8));
        out.push_back(static_cast<std::uint8_t>(rgb));
    }
    for (const TestGifFrame& frame : frames) {
        if (frame.delay >= 0) {
            out.insert(out.end(), {0x21, 0xF9, 0x04});
            // The disposal method sits in bits 2 to 4 and the transparency flag in bit 0: disposal
            // 2 with a transparent index gives 8 + 1 = 9.
            std::uint8_t packed = static_cast<std::uint8_t>((frame.disposal & 7) << 2);
            if (frame.transparentIndex >= 0) {
                packed |= 1;
            }
            out.push_back(packed);
            put16(out, frame.delay);
            out.push_back(static_cast<std::uint8_t>(frame.transparentIndex >= 0 ? frame.transparentIndex : 0));
            out.push_back(0);
        }
        out.push_back(0x2C);
        put16(out, frame.left);
        put16(out, frame.top);
        put16(out, frame.width);
        put16(out, frame.height);
        out.push_back(0);
        // The smallest LZW code size, which must agree with kCodeSize in lzwUncompressed.
        out.push_back(8);
        std::vector<std::uint8_t> data = lzwUncompressed(frame.pixels);
        // A sub-block's length is a single byte, so data goes out in pieces of at most 255 bytes.
        // The zero byte after the loop ends the list.
        for (std::size_t pos = 0; pos < data.size(); pos += 255) {
            std::size_t length = std::min<std::size_t>(255, data.size() - pos);
            out.push_back(static_cast<std::uint8_t>(length));
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                       data.begin() + static_cast<std::ptrdiff_t>(pos + length));
        }
        out.push_back(0);
    }
    out.push_back(0x3B);
    return out;
}

TestGifFrame solidFrame(int left, int top, int width, int height, std::uint8_t index, int delay,
                        int disposal) {
    TestGifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(static_cast<std::size_t>(width * height), index);
    frame.delay = delay;
    frame.disposal = disposal;
    return frame;
}
