/*
 * Finds and reads the code files that belong to a flash part. codeBankSubfolder gives the stored
 * subfolder for a part number, dataFile resolves a stored path below a folder, and the two readers
 * load a fixed-size piece or the whole file. The part table is built on first use and not changed
 * afterwards.
 */
#include "engines/cv2321/code_bank.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/folder_handle.h"
#include "platform/path_resolver.h"

namespace cv2321 {
namespace {

struct CodeGroup {
    const char* subfolder;
    std::vector<const char*> parts;
};

const std::vector<CodeGroup>& codeGroups() {
    static const std::vector<CodeGroup> groups = {
        {"Bin\\K9ACGD8U0M", {"K9ACGD8U0M", "K9BDGD8U0M", "K9ABGD8U0B"}},
        {"Bin\\JS29F64G08AATE1",
         {"JS29F64G08AATE1", "JS29F16B08CATE1", "MT29F64G08EBAAB", "MT29F64G08EBAAA", "MT29F128G08EFAAA",
          "MT29F128G08EFAAB", "MT29F256G08EJAAA"}},
        {"Bin\\H27UBG8T2BTR", {"H27UBG8T2BTR", "H27UBG8T2CTR"}},
        {"Bin\\JS29F64G08AAMF1", {"JS29F64G08AAMF1", "MT29F64G08CBABA", "MT29F64G08CBABB"}},
        {"Bin\\K9ACGD8U0A", {"K9ACGD8U0A"}},
        {"Bin\\TC58NVG5T2FTA00", {"TC58NVG5T2FTA00"}},
        {"Bin\\TC58NVG7T2JTA00", {"TC58NVG7T2JTA00"}},
        {"Bin\\SDTNQCAMA008G", {"SDTNQCAMA008G"}},
        {"Bin\\TC58NVG5T2HTA00", {"TC58NVG5T2HTA00", "TC58NVG6T2HTA00", "TC58TVG5T2HTA20"}},
    };
    return groups;
}

}  // namespace

std::string codeBankSubfolder(std::string_view part) {
    // The first entry that the part number begins with decides, so a suffix does no harm:
    // "H27UBG8T2CTR-BC" gives "Bin\H27UBG8T2BTR". An empty part number matches no entry.
    for (const CodeGroup& g : codeGroups())
        for (const char* key : g.parts)
            if (part.starts_with(key)) return g.subfolder;
    return "Bin\\Normal";
}

// The data files are opened as any file of the program folder: never through another user's
// link, never from a FIFO.
bool readFileChunk(const std::filesystem::path& file, std::uint64_t offset, std::uint32_t length,
                   std::vector<std::uint8_t>& out) {
    // Filled before the open, so the zeros are there both on failure and behind a short file.
    out.assign(length, 0);
    const platform::Descriptor in = platform::openFileAt(file, O_RDONLY, 0, nullptr, true);
    if (!in) return false;
    for (std::size_t got = 0; got < length;) {
        // pread may deliver less than asked, so the loop goes on from `got`; an interrupted call
        // is repeated.
        const ssize_t n = ::pread(in.get(), out.data() + got, length - got, off_t(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    return true;
}

bool readWholeFile(const std::filesystem::path& file, std::vector<std::uint8_t>& out) {
    // The size limit handed over is 64 MiB. On failure `out` keeps its old content.
    const auto text = platform::readFileAt(file, std::size_t(64) << 20, nullptr, true);
    if (!text) return false;
    out.assign(text->begin(), text->end());
    return true;
}

std::filesystem::path dataFile(const std::filesystem::path& folder, std::string_view stored) {
    return platform::findPath(folder.string() + "/" + std::string(stored));
}

}  // namespace cv2321
