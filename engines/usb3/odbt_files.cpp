#include "engines/usb3/odbt_files.h"

#include <algorithm>
#include <cstdio>
#include <chrono>

#include "platform/byte_order.h"
#include "platform/shared_files.h"

namespace usb3 {

namespace {

// Far beyond the fixed size: what lies past the entries is not read anyway.
constexpr std::size_t kOdbtReadLimit = 16 * kOdbtFileSize;
// A temp of a writer that died, taken for left over once unchanged this long.
constexpr std::chrono::seconds kOdbtTempLeftAfter{60};

}  // namespace

std::string odbtFileName(const std::string& partNumber, int ce, int plane, int port) {
    char tail[48];
    std::snprintf(tail, sizeof tail, "_CE%d_%c_%02d.ODBT", ce, plane == 0 ? 'L' : 'H', port + 1);
    return partNumber + tail;
}

OdbtRead readOdbtFile(const std::filesystem::path& path, std::uint32_t blocksPerCe, std::vector<std::uint16_t>& entries) {
    entries.clear();
    // The Odbt folder may be a group's: a link or a FIFO another member put there is no file.
    const auto text = platform::readFileAt(path, kOdbtReadLimit);
    if (!text) return OdbtRead::Missing;
    const std::vector<std::uint8_t> bytes(text->begin(), text->end());
    if (bytes.size() < 2) return OdbtRead::TooShort;
    const std::size_t count = platform::be16(bytes.data());
    if (count > kOdbtMaxEntries) return OdbtRead::CountTooLarge;
    if (bytes.size() < 2 + 2 * count) return OdbtRead::TooShort;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t block = platform::be16(&bytes[2 + 2 * i]);
        if (block >= blocksPerCe) return OdbtRead::BlockOutOfRange;
        entries.push_back(block);
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return OdbtRead::Ok;
}

bool writeOdbtFile(const std::filesystem::path& path, std::vector<std::uint16_t> entries) {
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    if (entries.size() > kOdbtMaxEntries) return false;
    std::vector<std::uint8_t> bytes(kOdbtFileSize, 0);
    platform::putBe16(bytes.data(), std::uint16_t(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) platform::putBe16(&bytes[2 + 2 * i], entries[i]);
    std::error_code ec;
    if (!platform::makeSharedFolders(path.parent_path(), ec)) return false;
    // A temp of its own beside the file, made and renamed through the folder's descriptor; the
    // next run, of whichever user of the folder's group, writes the file again.
    const std::string text(bytes.begin(), bytes.end());
    return platform::replaceFile(
        path, text,
        [](int fd, const platform::FolderHandle& folder, const std::string& name) {
            return platform::keepWhoMayUse(fd, folder, name);
        },
        kOdbtTempLeftAfter);
}

}  // namespace usb3
