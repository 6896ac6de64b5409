// Text tables come from files an operator may edit: any bytes must parse without harm, and
// every text kept must respect the table's size limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/language_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    TTextTable table = TTextTable::parse(content, "fuzz", &problems);
    for (std::uint32_t id = 0; id < 64; ++id) {
        if (const std::string* text = table.find(id); text && text->size() > TTextTable::kMaxTextBytes)
            __builtin_trap();
    }
    // A table text is only used as a format when it matches the built-in one.
    sameFormatArguments(content, "%s %d");
    return 0;
}
