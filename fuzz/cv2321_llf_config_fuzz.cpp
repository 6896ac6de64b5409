// Feeds arbitrary bytes to the CV2321 LLF configuration reader as a file (first byte: which of
// the two kinds), then derives the geometry from whatever image it produced: the reader must
// keep every image at its size and refuse what does not fit, and the derivation must keep the
// safe-page list and the page sector map within their tables.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engines/cv2321/flash_geometry.h"
#include "engines/cv2321/llf_config.h"

namespace {
void check(bool condition) {
    if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto kind = (data[0] & 1) ? cv2321::ConfigKind::EightLc : cv2321::ConfigKind::Normal;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    cv2321::TConfigImage image;
    auto r = cv2321::parseLlfConfig(in, kind, "98de94937651000000000000", "SIMC21-A1", image);
    check(image.size() == cv2321::imageSize(kind));
    check(r.matches >= 0 && r.refused == int(r.why.size()));
    check(r.partNumber.size() <= cv2321::kPartNumberMax);
    if (r.matches > 0 && kind == cv2321::ConfigKind::EightLc) check(image.u8(418) != 0);

    cv2321::TFlashGeometry g;
    const int ceCount = 1 + (data[0] >> 1) % 5;
    std::vector<int> ces;
    for (int c = 0; c < ceCount; ++c) ces.push_back(c);
    if (cv2321::deriveGeometry(kind, ces, image, g).empty()) {
        check(g.safePages.size() <= std::size_t(cv2321::kSafePageSlots));
        check(g.ceCount() <= cv2321::kMaxChipEnables && g.unitShift <= 3);
        check(g.unitsPerPage() <= 32 && (1u << g.planeShift) <= 4 && g.subPlaneShift <= g.planeShift);
        check(g.layoutKind <= 2 && (kind == cv2321::ConfigKind::Normal) == (g.layoutKind == 0));
    }
    return 0;
}
