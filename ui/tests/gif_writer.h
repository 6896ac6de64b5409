#pragma once
// Writes small GIF files for the tests: 256-entry global colour table, each frame with an
// optional graphic control extension, pixel data LZW-coded without compression (a clear code
// every few codes keeps the code width at 9 bits).
#include <cstdint>
#include <vector>

struct TestGifFrame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height colour indexes
    int delay = 10;                    // hundredths; -1: no graphic control extension
    int disposal = 0;
    int transparentIndex = -1;
};

// `palette` holds 0xRRGGBB values (at most 256; the rest of the table is black).
std::vector<std::uint8_t> makeTestGif(int width, int height, const std::vector<std::uint32_t>& palette,
                                      const std::vector<TestGifFrame>& frames,
                                      int backgroundIndex = 0);

// A frame of one colour.
TestGifFrame solidFrame(int left, int top, int width, int height, std::uint8_t index, int delay,
                        int disposal = 0);
