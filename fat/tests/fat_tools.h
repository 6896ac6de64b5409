#pragma once
// Outside checks of FAT volumes written by the tests: the Debian tools fsck.fat (dosfstools)
// and mtools, run on image files. Shared by the FAT tests of every module.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fat_test {

struct ToolRun {
    bool started = false;
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// Runs `program` (an absolute path) with `args`, no shell; the mtools check of odd
// geometries is turned off in its environment.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args);
// The absolute path of a tool in /usr/sbin, /sbin, /usr/bin or /bin; empty when missing.
std::string toolPath(const std::string& name);

// `fsck.fat -n` on an image holding one volume from byte 0. Exit 0 and no complaint: clean.
ToolRun fsckVolume(const std::filesystem::path& image);
// True when fsck found nothing, or (with `labelOnlyInRoot`) nothing but a volume label that
// stands in the root directory while the boot sector says "NO NAME", which is how volumes of
// the USB 3.0 engine are labelled by design.
bool fsckFoundNothing(const ToolRun& run, bool labelOnlyInRoot);
// The mtools image argument of a volume at `offsetSectors` in `image`.
std::string mtoolsImage(const std::filesystem::path& image, std::uint64_t offsetSectors);
// `mdir -a` of the root directory, with the label and the free space.
ToolRun listVolume(const std::filesystem::path& image, std::uint64_t offsetSectors = 0);
// Copies the volume's whole tree out with `mcopy -s -n -m` into `into` (which must exist).
ToolRun extractVolume(const std::filesystem::path& image, std::uint64_t offsetSectors,
                      const std::filesystem::path& into);
// Copies `sectors` sectors of `from` starting at `offsetSectors` into a new sparse file, holes kept.
bool extractSectors(const std::filesystem::path& from, std::uint64_t offsetSectors, std::uint64_t sectors,
                    const std::filesystem::path& to);

// Byte-for-byte comparison of two trees (names, kinds and file contents); *why names the
// first difference.
bool sameTree(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why);

// A fresh folder under the system's temporary folder (or under `parent`), removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "fat-test");
    TempFolder(const std::string& prefix, const std::filesystem::path& parent);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `size` bytes of a pattern that depends on `seed` and the offset.
void writePatternFile(const std::filesystem::path& path, std::uint64_t size, unsigned seed);

}  // namespace fat_test

#include <memory>
#include <mutex>

#include "fat/sector_device.h"
#include "platform/scsi_transport.h"

namespace fat_test {

// A device that answers the block commands from a sector store: TEST UNIT READY, READ
// CAPACITY(10), READ(10), WRITE(10) and the vendor sector commands D8 07 / D8 08 (count in
// byte 8). Past the capacity, or on a sector marked failing, it answers CHECK CONDITION.
// Registered as "sim:<name>" while it lives.
class SectorTarget : public platform::ScsiTarget {
public:
    SectorTarget(std::shared_ptr<fat::SectorDevice> store, std::uint64_t capacity);
    platform::ScsiResult execute(const platform::ScsiCommand& command) override;

    // Commands that touch `lba` fail from now on (reads, writes or both).
    void failReadsAt(std::uint64_t lba);
    void failWritesAt(std::uint64_t lba);
    // Opcode and sub-code (byte 1 for D8), first sector and count of each transfer.
    struct Transfer {
        std::uint8_t opcode;
        std::uint8_t sub;
        std::uint64_t lba;
        std::uint32_t count;
    };
    std::vector<Transfer> transfers() const;
    void clearTransfers();
    fat::SectorDevice& store() { return *store_; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<fat::SectorDevice> store_;
    std::uint64_t capacity_;
    std::vector<std::uint64_t> failReads_, failWrites_;
    std::vector<Transfer> transfers_;
};

// Registers a SectorTarget under a name of its own and removes it again.
struct RegisteredTarget {
    RegisteredTarget(const std::string& name, std::shared_ptr<fat::SectorDevice> store, std::uint64_t capacity);
    ~RegisteredTarget();
    RegisteredTarget(const RegisteredTarget&) = delete;
    RegisteredTarget& operator=(const RegisteredTarget&) = delete;
    std::string path() const { return "sim:" + name; }

    std::string name;
    std::shared_ptr<SectorTarget> target;
};

}  // namespace fat_test
