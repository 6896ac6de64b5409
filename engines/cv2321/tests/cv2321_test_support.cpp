/*
 * Gives the engine tests scratch folders on disk, files to put in them, and configuration images
 * and texts with predictable content. A folder lives as long as its TempDir object. A sample image
 * depends on the kind and seed alone, so a test can build it twice and compare a parsed result
 * with it.
 */
#include "cv2321_test_support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace cv2321test {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("cv2321-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which from a destructor
    // would end the test process.
    std::filesystem::remove_all(path_, ec);
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

cv2321::TConfigImage sampleImage(cv2321::ConfigKind kind, std::uint32_t seed) {
    cv2321::TConfigImage image(cv2321::imageSize(kind));
    for (const cv2321::ImageField& f : cv2321::imageLayout(kind)) {
        if (f.form == cv2321::ValueForm::Text3) {
            image.setWidth(f.offset, 4, 'C' | 'V' << 8 | '2' << 16);
            image.set8(f.offset + 3u, 0x20);
            continue;
        }
        // An offset of 20 with seed 1 gives 0x14141415, cut to 0x15 in a one-byte field.
        std::uint32_t v = (f.offset * 0x01010101u) ^ seed;
        if (f.form == cv2321::ValueForm::Hex2 || f.width == 1) v &= 0xFF;
        if (f.form == cv2321::ValueForm::Hex4 || f.width == 2) v &= 0xFFFF;
        image.setWidth(f.offset, f.width, v);
    }
    if (kind == cv2321::ConfigKind::EightLc && image.u8(418) == 0) image.set8(418, 1);
    return image;
}

std::string configFile(const std::vector<std::string>& records) {
    std::string text = "LLF flash configuration, generated for the tests\r\n";
    for (const std::string& r : records) text += r + "\r\n";
    return text;
}

}  // namespace cv2321test
