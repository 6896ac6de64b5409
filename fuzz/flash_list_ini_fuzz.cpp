// Feeds arbitrary bytes to the INI flash-list reader as a file under a name that may carry the
// x2 or x4 suffix, and checks the suffix rule against the raw part number.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "controller/flash_list.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* suffixes[] = {"", "x2", "x4", "x2x4"};
    const std::string path = "/tmp/corvane-fuzz-flash-ini-" + std::to_string(::getpid()) + suffixes[data[0] % 4] + ".txt";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    TFlashListUsb3 list;
    check(list.load(path));
    const std::string raw = list.getRawPartNumber();
    const std::string part = list.getPartNumber(0);
    check(part == applyPartNumberSuffix(path, raw));
    check(part.size() <= raw.size() + 2 && part.compare(0, raw.size(), raw) == 0);
    check(list.getFlashId().size() <= 259);
    auto copy = list.clone();
    check(copy->getFlashId() == list.getFlashId() && copy->getCeCount() == list.getCeCount());
    ::unlink(path.c_str());
    return 0;
}
