// Feeds arbitrary text to the Intel HEX reader of the code images: it never reads or writes
// outside its image, and an image it gives is within the controller's 4 MiB and holds data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/code_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto image = parseIntelHex(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (image) {
        if (image->bytes.empty() || image->bytes.size() > kMaxHexImage) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
