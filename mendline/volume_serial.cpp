#include "mendline/volume_serial.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "platform/byte_order.h"

namespace mendline {

namespace {

constexpr std::size_t kSector = 512;

struct BootSector {
    std::uint8_t bytes[kSector];
    std::size_t serialAt = 0;  // of the serial number in the sector
    std::uint64_t copyAt = 0;  // bytes from the volume's start to the copy; 0: none
};

// The boot sector and where its serial number lies: after the extended signature of a FAT32
// boot sector (sectors per FAT in the old field 0) or of a FAT12/16 one.
bool readBoot(int fd, const std::string& target, std::uint64_t offset, BootSector& boot, std::string* error) {
    if (::pread(fd, boot.bytes, kSector, off_t(offset)) != ssize_t(kSector))
        return fail(error, "the boot sector of " + target + " cannot be read");
    const std::uint8_t* b = boot.bytes;
    const std::uint32_t sectorBytes = platform::le16(b + 11);
    if (b[510] != 0x55 || b[511] != 0xAA || sectorBytes < 512 || sectorBytes > 4096 || b[13] == 0)
        return fail(error, target + " holds no FAT boot sector");
    const bool fat32 = platform::le16(b + 22) == 0;
    const std::size_t extended = fat32 ? 64 : 36;
    if (b[extended + 2] != 0x29 && b[extended + 2] != 0x28) return fail(error, "the volume of " + target + " has no serial number");
    boot.serialAt = extended + 3;
    const std::uint32_t copy = fat32 ? platform::le16(b + 50) : 0;
    if (copy != 0 && copy != 0xFFFF && copy < platform::le16(b + 14)) boot.copyAt = std::uint64_t(copy) * sectorBytes;
    return true;
}

}  // namespace

std::optional<std::uint32_t> readFatSerial(const std::string& target, std::uint64_t offset, std::string* error) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, "cannot open " + target + ": " + std::strerror(errno));
        return std::nullopt;
    }
    BootSector boot;
    const bool read = readBoot(fd, target, offset, boot, error);
    ::close(fd);
    if (!read) return std::nullopt;
    return platform::le32(boot.bytes + boot.serialAt);
}

bool writeFatSerial(const std::string& target, std::uint64_t offset, std::uint32_t serial, std::string* error) {
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot open " + target + ": " + std::strerror(errno));
    BootSector boot;
    bool ok = readBoot(fd, target, offset, boot, error);
    std::uint8_t bytes[4];
    platform::putLe32(bytes, serial);
    // The copy holds its serial number where the boot sector does.
    for (const std::uint64_t at : {std::uint64_t(0), boot.copyAt}) {
        if (!ok) break;
        if (::pwrite(fd, bytes, sizeof bytes, off_t(offset + at + boot.serialAt)) != ssize_t(sizeof bytes))
            ok = fail(error, "cannot write the serial number of " + target + ": " + std::strerror(errno));
        if (boot.copyAt == 0) break;
    }
    if (ok && ::fsync(fd) != 0) ok = fail(error, "cannot write out " + target + ": " + std::strerror(errno));
    ::close(fd);
    return ok;
}

}  // namespace mendline
