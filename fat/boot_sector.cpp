#include "fat/boot_sector.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace fat {

namespace {

// Loaded at 0:7C00 and entered at byte 90: set up the stack, print the text at byte 126
// through the video BIOS, wait for a key, then ask the BIOS to boot again.
constexpr std::uint8_t kFat32BootCode[] = {
    0xFA,              // cli
    0x33, 0xC0,        // xor ax, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 7C00h
    0x8E, 0xD8,        // mov ds, ax
    0xFB,              // sti
    0xFC,              // cld
    0xBE, 0x7E, 0x7C,  // mov si, 7C7Eh (the text)
    0xAC,              // next: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz done
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xB4, 0x0E,        // mov ah, 0Eh
    0xCD, 0x10,        // int 10h
    0xEB, 0xF2,        // jmp next
    0x33, 0xC0,        // done: xor ax, ax
    0xCD, 0x16,        // int 16h (wait for a key)
    0xCD, 0x19,        // int 19h (boot again)
    0xF4,              // hlt
    '\r', '\n', 'T', 'h', 'i', 's', ' ', 'd', 'i', 's', 'k', ' ', 'd', 'o', 'e', 's', ' ', 'n', 'o', 't', ' ',
    's', 't', 'a', 'r', 't', ' ', 'a', ' ', 's', 'y', 's', 't', 'e', 'm', '.', '\r', '\n', 'R', 'e', 'm', 'o',
    'v', 'e', ' ', 'i', 't', ' ', 'a', 'n', 'd', ' ', 'p', 'r', 'e', 's', 's', ' ', 'a', 'n', 'y', ' ', 'k',
    'e', 'y', ' ', 't', 'o', ' ', 'r', 'e', 's', 't', 'a', 'r', 't', '.', '\r', '\n', 0};
static_assert(90 + 36 == 0x7E, "the text starts where the code points");

template <std::size_t N>
void putText(std::uint8_t* at, const std::array<char, N>& text) {
    std::memcpy(at, text.data(), N);
}

void putCode(Sector& sector, std::size_t offset, std::span<const std::uint8_t> code) {
    const std::size_t room = 510 - offset;
    std::copy_n(code.begin(), std::min(code.size(), room), sector.begin() + std::ptrdiff_t(offset));
}

}  // namespace

std::span<const std::uint8_t> noSystemFat32BootCode() { return kFat32BootCode; }

void putBootSignature(Sector& sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

Sector signatureSector() {
    Sector s{};
    putBootSignature(s);
    return s;
}

Sector BiosParameterBlock::encodeWith(std::size_t extendedAt, const std::array<char, 8>& fsType,
                                      std::span<const std::uint8_t> bootCode) const {
    Sector s{};
    std::copy(jump.begin(), jump.end(), s.begin());
    putText(&s[3], oemName);
    platform::putLe16(&s[11], bytesPerSector);
    s[13] = sectorsPerCluster;
    platform::putLe16(&s[14], reservedSectors);
    s[16] = fatCount;
    s[21] = media;
    platform::putLe16(&s[24], sectorsPerTrack);
    platform::putLe16(&s[26], heads);
    platform::putLe32(&s[28], hiddenSectors);
    s[extendedAt] = driveNumber;
    s[extendedAt + 2] = bootSignature;
    std::copy(volumeId.begin(), volumeId.end(), s.begin() + std::ptrdiff_t(extendedAt + 3));
    putText(&s[extendedAt + 7], volumeLabel);
    putText(&s[extendedAt + 18], fsType);
    putCode(s, extendedAt + 26, bootCode);
    putBootSignature(s);
    return s;
}

Sector Fat32BootSector::encode() const {
    Sector s = encodeWith(64, fsType, bootCode);
    platform::putLe32(&s[32], totalSectors);
    platform::putLe32(&s[36], fatSize);
    platform::putLe16(&s[40], extFlags);
    platform::putLe16(&s[42], fsVersion);
    platform::putLe32(&s[44], rootCluster);
    platform::putLe16(&s[48], fsInfoSector);
    platform::putLe16(&s[50], backupBootSector);
    return s;
}

Sector Fat16BootSector::encode() const {
    Sector s = encodeWith(36, fsType, bootCode);
    platform::putLe16(&s[17], rootEntries);
    if (totalSectors < 0x10000 && !totalIn32Bits)
        platform::putLe16(&s[19], std::uint16_t(totalSectors));
    else
        platform::putLe32(&s[32], totalSectors);
    platform::putLe16(&s[22], fatSize);
    return s;
}

Sector fsInfoSector(std::uint32_t freeClusters, std::uint32_t nextFree) {
    Sector s{};
    platform::putLe32(&s[0], 0x41615252);    // "RRaA"
    platform::putLe32(&s[484], 0x61417272);  // "rrAa"
    platform::putLe32(&s[488], freeClusters);
    platform::putLe32(&s[492], nextFree);
    putBootSignature(s);
    return s;
}

}  // namespace fat
