// Feeds arbitrary bytes to the sectioned flash-list reader as a file, and checks that every
// entry and section stays within its field and that the parameter block can be built.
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

const std::string& scratchFile() {
    static const std::string path = "/tmp/corvane-fuzz-flash-list-" + std::to_string(::getpid()) + ".txt";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    TFlashListUsb2 list;
    list.setIdByteCount(data[0] % 8);
    check(list.load(scratchFile()));
    for (int i = 0; i < list.getEntryCount(); ++i) {
        const TFlashListEntry* e = list.getEntry(i);
        check(e != nullptr);
        check(e->partNumber.size() <= 259 && e->idText.size() <= 259 && e->parameterText.size() <= 64);
        check(list.buildParameterBlock(i) != nullptr);
        list.getEntryCeCount(i);
    }
    for (int s = 0; s < TFlashListUsb2::kSectionCount; ++s) {
        auto section = TFlashListUsb2::Section(s);
        check(list.getSectionField(section).size() <= 2u * unsigned(TFlashListUsb2::sectionByteCount(section)));
    }
    list.getFlashType();
    list.getPagesPerBlock();
    list.getBlocksPerChip();
    list.getSectorsPerPage();
    auto copy = list.clone();
    check(copy->getEntryCount() == list.getEntryCount());
    return 0;
}
