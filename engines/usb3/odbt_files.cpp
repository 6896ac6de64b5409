#include "engines/usb3/odbt_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "platform/byte_order.h"
#include "platform/shared_files.h"

namespace usb3 {

std::string odbtFileName(const std::string& partNumber, int ce, int plane, int port) {
    char tail[48];
    std::snprintf(tail, sizeof tail, "_CE%d_%c_%02d.ODBT", ce, plane == 0 ? 'L' : 'H', port + 1);
    return partNumber + tail;
}

OdbtRead readOdbtFile(const std::filesystem::path& path, std::uint32_t blocksPerCe, std::vector<std::uint16_t>& entries) {
    entries.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return OdbtRead::Missing;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    platform::makeSharedFolders(path.parent_path(), ec);
    const std::filesystem::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The next run, of whichever user of the folder's group, writes the file again.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && platform::keepWhoMayUse(fd, path);
    ok = ::close(fd) == 0 && ok;
    if (ok) std::filesystem::rename(temporary, path, ec);
    if (!ok || ec) std::filesystem::remove(temporary, ec);
    return ok && !ec;
}

}  // namespace usb3
