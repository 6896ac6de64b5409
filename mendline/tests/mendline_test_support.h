#pragma once
// Simulated drives with a FAT32 volume of sample files, a recovery step that rebuilds such a
// drive the way the card engine does, and decorators that make the mount service fail.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat_tools.h"
#include "mendline/device_identity.h"
#include "mendline/recovery_run.h"
#include "mendline/volume.h"
#include "sim/sim_device.h"

namespace mendline_test {

// The USB identity in the drive's settings block.
constexpr std::uint16_t kUsbVid = 0x0C0F, kUsbPid = 0x6A10;
constexpr std::uint64_t kVolumeStart = 2048;
constexpr std::uint64_t kVolumeSectors = 72000;  // FAT32 with 512-byte clusters
// The two-LUN layout: a CD-ROM area, LUN0 (an MBR and the FAT32 volume), LUN1's public area
// (FAT16) and its private area (FAT12), each of LUN1's a volume without a partition table.
constexpr std::uint64_t kCdromSectors = 1024;
constexpr std::uint64_t kLun0Sectors = kCdromSectors + kVolumeStart + kVolumeSectors;
constexpr std::uint64_t kLun1PublicSectors = 8192;
constexpr std::uint64_t kLun1PrivateSectors = 4096;
// Every volume the card engine formats carries this serial number, drives made by Pressline and
// drives recovered alike; the sample drives and SimRecoveryStep's format carry it too.
constexpr const char* kEngineVolumeSerial = "647A695C";
constexpr std::uint32_t kEngineSerialNumber = 0x647A695Cu;  // the same, as readers show it

// A simulated USB 3.0 drive registered as "sim:<name>", with `serial` in its information
// block, one FAT32 partition and the files of `tree` on it.
struct SimDrive {
    SimDrive(const std::string& name, const std::string& serial, const std::filesystem::path& tree);
    ~SimDrive();
    SimDrive(const SimDrive&) = delete;
    SimDrive& operator=(const SimDrive&) = delete;

    std::string path() const { return "sim:" + name; }
    // The files now on the drive, copied out into `into`; false when no volume can be read.
    bool extract(const std::filesystem::path& into);

    std::string name;
    std::shared_ptr<sim::SimDevice> device;
};

// The profile of such a drive: room for the volume and a little more.
sim::Profile driveProfile();
// Who writes a drive's files: mtools, or the engine's own FAT writer, which keeps every long
// name to the last UTF-16 unit (names beyond the Basic Multilingual Plane that mtools cannot write).
enum class Writer { Mtools, Engine };
// Gives a simulated drive `serial` in its information block, one FAT32 partition and the
// files of `tree` on it.
void fillDrive(sim::SimDevice& drive, const std::string& serial, const std::filesystem::path& tree,
               Writer writer = Writer::Mtools);
// The same drive laid out by the engine with a CD-ROM area, LUN0 and LUN1 with a private area,
// each with the files of its tree.
void fillTwoLunDrive(sim::SimDevice& drive, const std::string& serial, const std::filesystem::path& lun0,
                     const std::filesystem::path& lun1, const std::filesystem::path& lun1Private);
// The files now on the drive, copied out into `into`; false when no volume can be read.
bool extractDrive(sim::SimDevice& drive, const std::filesystem::path& into);
// Writes a new MBR and an empty FAT32 volume into the drive's store, everything else zero, and
// leaves one public partition over the whole drive in a laid-out settings block. Its label is
// kept in the root directory only, the boot sector saying "NO NAME", as the card engine's
// format leaves it.
void formatEmpty(sim::SimDevice& device, std::uint64_t sectors = kVolumeSectors);
// The files of `source` that are neither on the drive as they were nor in a back-up of `backupRoot`
// whose state says its copies were verified, and the verified copies that do not match their
// manifest: each a line saying so. Empty when no file is lost.
std::vector<std::string> filesLost(sim::SimDevice& drive, const std::filesystem::path& source,
                                   const std::filesystem::path& backupRoot);
// Writes `serial` into the drive's information block (an empty one leaves the field zeros).
void setSerial(sim::SimDevice& drive, const std::string& serial);
// `fsck.fat -n` of the drive's volume as its store holds it finds nothing but the label kept in the
// root directory only (as the card engine's format keeps it); *report has what fsck said.
bool volumePassesFsck(sim::SimDevice& drive, std::string* report);
// Damages the cluster chain of the file `path` (as mtools reaches it) in both FATs of the
// drive's volume, as a damaged drive holds it; its directory entry keeps its size. Cut: the chain
// ends after its first cluster. FreeInside: its middle cluster is marked free. RunsInto: the
// chain of the file `other` goes on into its middle cluster (the two share clusters).
// CutInSecondFat: as Cut, in the second FAT only (the two FATs differ, the first is whole).
enum class ChainDamage { Cut, FreeInside, RunsInto, CutInSecondFat };
void damageChain(sim::SimDevice& drive, const std::string& path, ChainDamage damage, const std::string& other = {});
// Gives the drive's volume the label (empty: none), in both places; `boot`: these bytes (code
// page, up to 11) in the boot sector and its copy instead.
void setLabel(sim::SimDevice& drive, const std::string& label, const std::optional<std::string>& boot = std::nullopt);
// Runs `change` on an image of the drive's volume (mtools, say) and writes what it changed back.
void changeVolume(sim::SimDevice& drive, const std::function<void(const std::filesystem::path& image)>& change);
// The serial number the drive's volume holds in its boot sector; none when it holds no FAT volume.
std::optional<std::uint32_t> volumeSerial(sim::SimDevice& drive);
// The label of the drive's volume in its root directory (as mlabel reads it, empty for none)
// and in its boot sector (as minfo shows it, blanks dropped).
std::pair<std::string, std::string> labelsOf(sim::SimDevice& drive);
// Whether the drive's volume holds a long-name entry of `name`, unit for unit (whatever short
// name it belongs to).
bool holdsLongName(sim::SimDevice& drive, const std::string& name);
// Gives the entry of the long name `from` the long name `to` of as many UTF-16 units, as a
// system that writes any name would have written it (a name no folder of this machine holds).
void renameOnDrive(sim::SimDevice& drive, const std::string& from, const std::string& to);
// What an erase cut short leaves: a store that answers no read (its settings block is still read).
void leaveUnreadable(sim::SimDevice& device);
// The sample tree: nested folders, an empty file, names with blanks, brackets and accents,
// a large patterned file.
void writeSampleTree(const std::filesystem::path& root);

// The drive's serial read through its port, from whichever drive is on it now.
class PortIdentity : public mendline::IIdentitySource {
public:
    explicit PortIdentity(std::string devicePath) : devicePath(std::move(devicePath)) {}
    std::optional<mendline::TDeviceIdentity> identify(std::string* error) override {
        return mendline::ControllerIdentitySource(devicePath, port).identify(error);
    }
    std::string devicePath;
    std::string port = "sim-hub-1:3";
};

// The engine's recovery as the drive sees it: the store erased, then a new empty volume.
class SimRecoveryStep : public mendline::IRecoveryStep {
public:
    // RebuildSmall: a volume of 256 KiB, too small for the sample files.
    enum class Mode { Rebuild, RebuildSmall, FailBeforeErase, FailAfterErase, UnplugAfterErase };
    explicit SimRecoveryStep(std::shared_ptr<sim::SimDevice> device, Mode mode = Mode::Rebuild)
        : device(std::move(device)), mode(mode) {}
    bool ready(std::string* error) override;
    bool recover(std::string* error) override;

    std::shared_ptr<sim::SimDevice> device;
    Mode mode;
    bool refuse = false;
    int runs = 0;
};

// Counts the volume operations of a mount service and runs `fault` before the n-th call of
// one kind; the fault answers whether the call goes on (false: it fails).
class FaultyMounts : public mendline::IMountService {
public:
    enum class Op { Read, Write };
    explicit FaultyMounts(mendline::IMountService& inner) : inner(inner) {}
    std::vector<std::unique_ptr<mendline::IVolume>> mountAll(std::string* error) override;
    std::vector<std::unique_ptr<mendline::IVolume>> mountAsFoundNow(std::string* error) override;
    bool holdExclusive(std::string* error) override { return inner.holdExclusive(error); }
    void release() override { inner.release(); }
    bool checkStructure(mendline::StructureCheck mode, const mendline::VolumeLabels& labels,
                        std::string* error) override {
        ++checks;
        return inner.checkStructure(mode, labels, error);
    }
    bool findDamage(std::vector<mendline::VolumeFinding>& found, std::string* error) override {
        ++checks;
        return inner.findDamage(found, error);
    }
    bool markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) override {
        if (refuseMarks) {
            if (error) *error = "the drive refuses the write of its boot sector";
            return false;
        }
        return inner.markVolumes(serials, error);
    }
    bool blank(std::string* error) override { return inner.blank(error); }
    bool nothingToSave(std::string* why) override { return inner.nothingToSave(why); }

    bool before(Op op);  // used by the volumes

    mendline::IMountService& inner;
    Op faultOp = Op::Read;
    int faultAt = -1;  // 0-based call number; -1: never
    bool refuseMarks = false;  // the drive takes no mark of its volumes
    std::function<bool()> fault;
    // After each read of a file into the back-up's side (with the local file it went to).
    std::function<void(const std::filesystem::path& to)> afterRead;
    int calls[2] = {0, 0};
    int mounts = 0;  // mountAll calls
    int looks = 0;   // mountAsFoundNow calls
    // Before each look at the drive as another program finds it (mountAsFoundNow).
    std::function<void()> beforeLook;
    int checks = 0;  // checkStructure and findDamage calls
};

// The simulated drive's own mount service with the fault hooks of FaultyMounts.
struct WatchedMounts : mendline::IMountService {
    explicit WatchedMounts(std::shared_ptr<sim::SimDevice> device);
    std::vector<std::unique_ptr<mendline::IVolume>> mountAll(std::string* error) override {
        return faulty.mountAll(error);
    }
    std::vector<std::unique_ptr<mendline::IVolume>> mountAsFoundNow(std::string* error) override {
        return faulty.mountAsFoundNow(error);
    }
    bool holdExclusive(std::string* error) override { return faulty.holdExclusive(error); }
    void release() override { faulty.release(); }
    bool checkStructure(mendline::StructureCheck mode, const mendline::VolumeLabels& labels,
                        std::string* error) override {
        return faulty.checkStructure(mode, labels, error);
    }
    bool findDamage(std::vector<mendline::VolumeFinding>& found, std::string* error) override {
        return faulty.findDamage(found, error);
    }
    bool markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) override {
        return faulty.markVolumes(serials, error);
    }
    bool blank(std::string* error) override { return faulty.blank(error); }
    bool nothingToSave(std::string* why) override { return faulty.nothingToSave(why); }

    std::unique_ptr<mendline::IMountService> inner;
    FaultyMounts faulty;
};

}  // namespace mendline_test
