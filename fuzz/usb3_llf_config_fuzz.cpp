// Feeds arbitrary text to the LLF flash-configuration reader: the first 24 bytes choose the ID
// digits (lower-case hexadecimal), byte 24 the length of the part name that follows; the rest
// is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/usb3/llf_config.h"

namespace {
void check(bool condition) {
    if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 25) return 0;
    static const char kDigits[] = "0123456789abcdef";
    std::string id(24, '0');
    for (std::size_t i = 0; i < 24; ++i) id[i] = kDigits[data[i] & 15];
    std::string_view rest(reinterpret_cast<const char*>(data + 25), size - 25);
    const std::size_t nameLength = std::min<std::size_t>(data[24] % 20, rest.size());
    const std::string part(rest.substr(0, nameLength));
    rest.remove_prefix(nameLength);
    usb3::LlfEntry entry;
    std::string why;
    const auto found = usb3::parseLlfFlashConfig(rest, id, part, usb3::LlfOptions{1, 1, 0}, entry, &why);
    if (found == usb3::LlfFind::Found) {
        check(entry.record.bytes[495] == 0xFF);
        check(entry.record.bytes[191] == 0x20);
        check(entry.record.word(304) != 0);
        check(entry.idDigits == id);
        for (std::size_t i = 512; i < usb3::LlfRecord::kSize; ++i) check(entry.record.bytes[i] == 0);
    }
    check((found == usb3::LlfFind::Malformed) == !why.empty());
    return 0;
}
