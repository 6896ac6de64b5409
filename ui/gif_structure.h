#pragma once
// The block structure of a GIF file (GIF87a, GIF89a): counts the images and cuts an animated
// GIF into one small single-image GIF per frame, with each frame's position, size, delay and
// disposal method. Pixel decoding is left to the image reader. Qt-free.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ui {

struct GifFrameData {
    std::vector<std::uint8_t> gif;  // header, global colour table, the frame's blocks, trailer
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int delay = -1;    // hundredths of a second; -1 without a graphic control extension
    int disposal = 0;  // 0 without a graphic control extension
};

struct GifStructure {
    int width = 0;   // logical screen
    int height = 0;
    std::size_t colorTableSize = 0;  // bytes of the global colour table
    std::optional<std::uint32_t> backgroundRgb;  // 0xRRGGBB, with a global colour table
    int imageCount = 0;
    std::vector<GifFrameData> frames;  // cut only when there is more than one image
};

bool isGifData(std::span<const std::uint8_t> data);

// Reads the structure; nullopt for data that is not a GIF or is too short for its header. A
// block that would reach past the end, or an unknown block, ends the walk: the images complete
// before it count.
std::optional<GifStructure> readGifStructure(std::span<const std::uint8_t> data);

// Milliseconds a frame stays: its delay times 10 from 5 hundredths up, else 100 (also for a
// frame without a delay, which must not hold the animation).
int gifFrameDelayMs(int delayHundredths);

}  // namespace ui
