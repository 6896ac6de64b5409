// The version reader walks the section table of any file it is pointed at.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string record;
    TVersionInfo::findRecord(data, size, record);
    return 0;
}
