// Opening devices through the transport seam and finding their drives through sysfs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "platform/scsi_test_device.h"
#include "platform/scsi_transport.h"
#include "platform/sysfs_drives.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

std::string numberText(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A sysfs tree with the links the kernel makes, built in a temp folder.
class FakeSysfs {
public:
    FakeSysfs() : m_root(fs::temp_directory_path() / ("scsi-sysfs-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter()++))) {
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    ~FakeSysfs() { fs::remove_all(m_root); }
    const fs::path& root() const { return m_root; }

    // One SCSI device at `hctl` on `host`, with an sg node and optionally a disk.
    fs::path addDevice(int host, const std::string& hctl, const std::string& sg, dev_t sgDev,
                       const std::string& disk = "", dev_t diskDev = 0) {
        fs::path device = m_root / "devices/pci0000:00/usb1" / ("host" + std::to_string(host)) /
                          ("target" + hctl.substr(0, hctl.rfind(':'))) / hctl;
        fs::create_directories(device);
        fs::path sgDir = device / "scsi_generic" / sg;
        writeFile(sgDir / "dev", numberText(sgDev));
        fs::create_directory_symlink("../../../" + hctl, sgDir / "device");
        link(m_root / "class/scsi_generic" / sg, sgDir);
        link(m_root / "dev/char" / numberText(sgDev), sgDir);
        if (!disk.empty()) {
            fs::path diskDir = device / "block" / disk;
            writeFile(diskDir / "dev", numberText(diskDev));
            fs::create_directory_symlink("../../../" + hctl, diskDir / "device");
            link(m_root / "block" / disk, diskDir);
            link(m_root / "dev/block" / numberText(diskDev), diskDir);
            fs::path part = diskDir / (disk + "1");
            dev_t partDev = makedev(major(diskDev), minor(diskDev) + 1);
            writeFile(part / "dev", numberText(partDev));
            writeFile(part / "partition", "1");
            link(m_root / "dev/block" / numberText(partDev), part);
        }
        return device;
    }
    void link(const fs::path& at, const fs::path& target) {
        fs::create_directories(at.parent_path());
        fs::remove(at);
        fs::create_directory_symlink(target, at);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path m_root;
};

class SysfsRootGuard {
public:
    explicit SysfsRootGuard(const fs::path& root) { setSysfsRoot(root.string()); }
    ~SysfsRootGuard() { setSysfsRoot("/sys"); }
};

}  // namespace

// Two USB disks that share target id 0, LUN 0 and whose sg and disk numbers cross over
// (sg2 belongs to sdc, sg3 to sdb): only the whole identity tells them apart.
class SysfsDriveLookup : public ::testing::Test {
protected:
    void SetUp() override {
        tree.addDevice(6, "6:0:0:0", "sg2", makedev(21, 2), "sdc", makedev(8, 32));
        tree.addDevice(7, "7:0:0:0", "sg3", makedev(21, 3), "sdb", makedev(8, 16));
        // A device without a disk (an enclosure) and an sg entry whose number is stale.
        tree.addDevice(8, "8:0:0:0", "sg4", makedev(21, 4));
        fs::path stale = tree.addDevice(9, "9:0:0:0", "sg5", makedev(21, 5));
        writeFile(stale / "scsi_generic/sg5/dev", "21:9");
    }
    FakeSysfs tree;
};

TEST_F(SysfsDriveLookup, SgNodeLeadsToItsOwnDisk) {
    SysfsDrives drives(tree.root().string());
    EXPECT_EQ(drives.diskForSgDevice(makedev(21, 2)), "sdc");
    EXPECT_EQ(drives.diskForSgDevice(makedev(21, 3)), "sdb");
    auto id = drives.identityOfSgDevice(makedev(21, 3));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->hctl, "7:0:0:0");
    EXPECT_EQ(id->sgName, "sg3");
}

TEST_F(SysfsDriveLookup, DiskAndPartitionLeadToTheirSgNode) {
    SysfsDrives drives(tree.root().string());
    EXPECT_EQ(drives.sgNameForDisk("sdc"), "sg2");
    EXPECT_EQ(drives.sgNameForDisk("sdb"), "sg3");
    EXPECT_EQ(drives.sgNameForBlockDevice(makedev(8, 32)), "sg2");
    EXPECT_EQ(drives.sgNameForBlockDevice(makedev(8, 33)), "sg2");  // sdc1
    EXPECT_EQ(drives.sgNameForBlockDevice(makedev(8, 17)), "sg3");  // sdb1
}

// An sg node, its disk and a partition of it lead to one SCSI device; the crossed-over numbers
// of the other drive lead to its own.
TEST_F(SysfsDriveLookup, BothNodesOfADriveLeadToOneScsiDevice) {
    SysfsDrives drives(tree.root().string());
    const auto sg = drives.scsiDeviceOfNode(makedev(21, 2), false);
    ASSERT_TRUE(sg);
    EXPECT_EQ(fs::path(*sg).filename(), "6:0:0:0");
    EXPECT_EQ(drives.scsiDeviceOfNode(makedev(8, 32), true), sg);  // sdc
    EXPECT_EQ(drives.scsiDeviceOfNode(makedev(8, 33), true), sg);  // sdc1
    EXPECT_EQ(drives.scsiDeviceOfNode(makedev(8, 16), true), drives.scsiDeviceOfNode(makedev(21, 3), false));
    EXPECT_NE(drives.scsiDeviceOfNode(makedev(8, 16), true), sg);
    EXPECT_FALSE(drives.scsiDeviceOfNode(makedev(21, 5), false));  // class entry carries another number
    EXPECT_FALSE(drives.scsiDeviceOfNode(makedev(8, 99), true));   // no such disk
    EXPECT_FALSE(drives.scsiDeviceOfNode(makedev(21, 2), true));   // an sg number taken for a disk's
}

TEST_F(SysfsDriveLookup, NoDriveWithoutAWholeMatch) {
    SysfsDrives drives(tree.root().string());
    EXPECT_FALSE(drives.diskForSgDevice(makedev(21, 4)));  // no disk on that device
    EXPECT_FALSE(drives.diskForSgDevice(makedev(21, 5)));  // class entry carries another number
    EXPECT_FALSE(drives.diskForSgDevice(makedev(21, 7)));  // no such node
    EXPECT_FALSE(drives.sgNameForDisk("../block/sdc"));
    EXPECT_FALSE(drives.sgNameForDisk("sdz"));

    // A disk entry of device 6:0:0:0 whose own link leads to device 7:0:0:0.
    fs::path a = tree.root() / "devices/pci0000:00/usb1/host6/target6:0:0/6:0:0:0";
    fs::remove_all(a / "block/sdc");
    writeFile(a / "block/sdx/dev", "8:48");
    fs::create_directory_symlink("../../../../../host7/target7:0:0/7:0:0:0", a / "block/sdx/device");
    tree.link(tree.root() / "block/sdx", a / "block/sdx");
    EXPECT_FALSE(drives.diskForSgDevice(makedev(21, 2)));
}

// The descriptor chain: a character node that sysfs names as an sg node opens, and the drive
// of the open transport is found from the node we hold.
TEST_F(SysfsDriveLookup, OpenTransportFindsItsDrive) {
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    tree.addDevice(10, "10:0:0:0", "sg6", st.st_rdev, "sdd", makedev(8, 48));
    SysfsRootGuard guard(tree.root());

    std::string error;
    TransportStatus status{};
    auto transport = openScsiTransport("/dev/null", &error, &status);
    ASSERT_TRUE(transport) << error;
    EXPECT_EQ(status, TransportStatus::Accepted);
    EXPECT_EQ(driveNameOf(*transport), "sdd");

    // A character device that is no sg node is refused with a reason.
    auto other = openScsiTransport("/dev/zero", &error, &status);
    EXPECT_FALSE(other);
    EXPECT_EQ(status, TransportStatus::Failed);
    EXPECT_NE(error.find("no SCSI generic node"), std::string::npos) << error;

    // An ioctl the node does not know is a failed attempt, not an accepted one.
    const std::uint8_t cdb[6] = {0x00};
    ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = sizeof cdb;
    EXPECT_FALSE(transport->execute(command).accepted());
}

TEST(ScsiTransportOpen, SimulatedDevicesOpenByName) {
    auto device = std::make_shared<ScsiTestDevice>();
    sim_registry::add("scsi-open-a", device);
    std::string error;
    TransportStatus status{};
    auto transport = openScsiTransport("sim:scsi-open-a", &error, &status);
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->path(), "sim:scsi-open-a");
    EXPECT_EQ(driveNameOf(*transport), "scsi-open-a");
    EXPECT_EQ(pathForDriveName("scsi-open-a"), "sim:scsi-open-a");

    // Replaced or removed: the open transport has no drive any more.
    sim_registry::add("scsi-open-a", std::make_shared<ScsiTestDevice>());
    EXPECT_EQ(driveNameOf(*transport), "");
    sim_registry::remove("scsi-open-a");

    EXPECT_FALSE(openScsiTransport("sim:scsi-open-missing", &error, &status));
    EXPECT_EQ(status, TransportStatus::Gone);
    EXPECT_FALSE(openScsiTransport("sim:", &error));
    EXPECT_FALSE(openScsiTransport("", &error));
    EXPECT_FALSE(openScsiTransport("/nonexistent/sg0", &error, &status));
    EXPECT_EQ(status, TransportStatus::Gone);
}

// A simulated device on the line that does not open says why, as a node would: its files this
// user may not use, or files that do not open; a name the resolver does not know is gone.
TEST(ScsiTransportOpen, ASimulatedDeviceThatDoesNotOpenSaysWhy) {
    sim_registry::setResolver([](const std::string& name, sim_registry::Miss* miss) -> std::shared_ptr<ScsiTarget> {
        if (name == "refused") *miss = {TransportStatus::PermissionDenied, "cannot open dev/state.ini: Permission denied"};
        if (name == "broken") *miss = {TransportStatus::Failed, "corrupt state file dev/state.ini"};
        return nullptr;
    });
    struct Case {
        const char* path;
        TransportStatus status;
        const char* error;
    } cases[] = {
        {"sim:refused", TransportStatus::PermissionDenied, "cannot open dev/state.ini: Permission denied"},
        {"sim:broken", TransportStatus::Failed, "corrupt state file dev/state.ini"},
        {"sim:unknown", TransportStatus::Gone, "no simulated device named \"unknown\""},
    };
    for (const Case& c : cases) {
        std::string error;
        TransportStatus status{};
        EXPECT_FALSE(openScsiTransport(c.path, &error, &status)) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(error, c.error);
    }
    sim_registry::setResolver(nullptr);
}

TEST(ScsiTransportOpen, DriveNamesArePlainNames) {
    EXPECT_EQ(pathForDriveName("sdc"), "/dev/sdc");
    EXPECT_EQ(pathForDriveName(""), "");
    EXPECT_EQ(pathForDriveName(".."), "");
    EXPECT_EQ(pathForDriveName("../etc/passwd"), "");
}

TEST(ScsiTransportOpen, PermissionTextNamesWhatToGrant) {
    const std::string text = permissionDeniedMessage("/dev/sg3");
    EXPECT_NE(text.find("/dev/sg3"), std::string::npos);
    EXPECT_NE(text.find("root"), std::string::npos);
    EXPECT_NE(text.find("CAP_SYS_RAWIO"), std::string::npos);
    EXPECT_NE(text.find("udev"), std::string::npos);
    // A node the user may not open says so first, then what to grant.
    const std::string open = openDeniedMessage("/dev/sg3");
    EXPECT_EQ(open.rfind("cannot open /dev/sg3: Permission denied", 0), 0u) << open;
    EXPECT_NE(open.find("udev"), std::string::npos);
}

TEST(VolumeLock, MountedDiskIsRefused) {
    FakeSysfs tree;
    tree.addDevice(6, "6:0:0:0", "sg2", makedev(21, 2), "sdc", makedev(8, 32));
    tree.addDevice(7, "7:0:0:0", "sg3", makedev(21, 3), "sdb", makedev(8, 16));
    SysfsRootGuard guard(tree.root());
    const fs::path mountInfo = tree.root() / "mountinfo";
    writeFile(mountInfo, "22 1 8:33 / /media/line\\040one rw,relatime - vfat /dev/sdc1 rw\n"
                         "23 1 8:2 / / rw - ext4 /dev/sda2 rw");

    std::string point;
    EXPECT_TRUE(diskIsMounted("sdc", &point, mountInfo.string()));
    EXPECT_EQ(point, "/media/line one");
    EXPECT_FALSE(diskIsMounted("sdb", nullptr, mountInfo.string()));

    std::string error;
    EXPECT_FALSE(lockVolumeForRawAccess("sdc", &error, mountInfo.string()));
    EXPECT_NE(error.find("/media/line one"), std::string::npos);
    EXPECT_TRUE(lockVolumeForRawAccess("sdb", &error, mountInfo.string()));

    sim_registry::add("scsi-volume", std::make_shared<ScsiTestDevice>());
    EXPECT_TRUE(lockVolumeForRawAccess("scsi-volume", &error, mountInfo.string()));
    sim_registry::remove("scsi-volume");
}
