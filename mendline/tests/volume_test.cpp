// The two volume backends keep one contract: what is written with a time and attributes is
// listed and read back as written, odd names included; and the kernel backend finds every
// partition of its own disk with the places it is mounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "fat_tools.h"
#include "frame_test_support.h"
#include "mendline/arvolt_recovery_step.h"
#include "mendline/drive_layout.h"
#include "mendline/fat_tree.h"
#include "mendline/kernel_mount_service.h"
#include "mendline/mtools_volume.h"
#include "mendline/volume_serial.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"
#include "sim/bytes.h"

namespace {

namespace fs = std::filesystem;

struct Backend {
    const char* name;
    std::function<std::unique_ptr<mendline::IVolume>(const fat_test::TempFolder&)> make;
    bool keepsAttributes;
    bool takesLongNames;  // of more than 255 bytes (a folder of this machine does not)
};

class VolumeContract : public ::testing::TestWithParam<Backend> {};

TEST_P(VolumeContract, WrittenFilesListAndReadBackAsWritten) {
    fat_test::TempFolder temp("mendline-volume");
    auto volume = GetParam().make(temp);
    ASSERT_TRUE(volume);
    std::vector<mendline::VolumeEntry> entries;
    ASSERT_TRUE(volume->list(entries, nullptr));
    EXPECT_TRUE(entries.empty());

    const fs::path source = temp / "source.bin";
    fat_test::writePatternFile(source, 70000, 3);
    const std::int64_t time = 1700000000;  // even: FAT keeps two-second times
    std::string error;
    // The source (a kept copy of a back-up) is only read: neither its bytes nor its times change.
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    // Names beyond the Basic Multilingual Plane, and one of more than 255 bytes, which mtools
    // would cut short or not find; names that end in a blank or a dot, which mtools would drop; a
    // short name in the code page, and names that differ from it only in letter case.
    std::string cjk;
    for (int i = 0; i < (GetParam().takesLongNames ? 100 : 20); ++i) cjk += "\xE5\x90\x8D";
    const std::string box = "a [b]/box \xF0\x9F\x93\xA6", smile = box + "/smile \xF0\x9F\x98\x80.txt",
                      longName = "a [b]/" + cjk + ".txt";
    ASSERT_TRUE(volume->makeFolder("a [b]", 0, &error)) << error;
    ASSERT_TRUE(volume->makeFolder("a [b]/ç d", 0x02, &error)) << error;
    ASSERT_TRUE(volume->makeFolder(box, 0, &error)) << error;
    const std::string blank = "a [b]/trailing space ", dot = "a [b]/x.", cafe = "CAFE\xC3\x89.TXT";
    for (const std::string& path :
         std::vector<std::string>{"a [b]/ç d/x[1].bin", "a [b]/plain.txt", "top.dat", smile, longName, blank, dot, cafe}) {
        ASSERT_TRUE(volume->writeFile(path, source, time, 0x21, &error)) << path << ": " << error;
    }
    // A second write replaces the read-only file.
    ASSERT_TRUE(volume->writeFile("top.dat", source, time, 0x21, &error)) << error;
    ASSERT_TRUE(volume->sync(&error)) << error;
    struct stat after {};
    ASSERT_EQ(::stat(source.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    ASSERT_TRUE(volume->list(entries, &error)) << error;
    std::map<std::string, mendline::VolumeEntry> byPath;
    for (const auto& e : entries) byPath[e.path] = e;
    ASSERT_TRUE(byPath.count("a [b]/ç d"));
    EXPECT_TRUE(byPath["a [b]/ç d"].folder);
    ASSERT_TRUE(byPath.count("top.dat"));
    EXPECT_FALSE(byPath["top.dat"].folder);
    for (const auto& path : {smile, longName, blank, dot, cafe}) {
        ASSERT_TRUE(byPath.count(path)) << path;
        EXPECT_EQ(byPath[path].size, 70000u) << path;
    }
    EXPECT_TRUE(byPath[box].folder);
    if (GetParam().keepsAttributes) {
        EXPECT_EQ(byPath["top.dat"].attributes, 0x21);
        EXPECT_EQ(byPath["a [b]/ç d"].attributes & 0x02, 0x02);
    }
    // Folders come before what they hold.
    std::set<std::string> seen;
    for (const auto& e : entries) {
        const auto slash = e.path.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(seen.count(e.path.substr(0, slash))) << e.path;
        }
        seen.insert(e.path);
    }

    for (const auto& path : {std::string("a [b]/plain.txt"), smile, longName, blank, dot, cafe}) {
        mendline::FileFacts facts;
        ASSERT_TRUE(volume->readFile(path, temp / "back.bin", &facts, &error)) << path << ": " << error;
        EXPECT_EQ(facts.size, 70000u);
        EXPECT_EQ(facts.time, time);
        std::ifstream a(source, std::ios::binary), b(temp / "back.bin", std::ios::binary);
        EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b))) << path;
    }
    // Written again, a name mtools does not write itself stays one entry.
    ASSERT_TRUE(volume->writeFile(smile, source, time, 0x20, &error)) << error;
    ASSERT_TRUE(volume->list(entries, &error)) << error;
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == smile; }), 1);

    EXPECT_FALSE(volume->readFile("missing.txt", temp / "none", nullptr, &error));
    EXPECT_FALSE(error.empty());
    auto space = volume->space(&error);
    ASSERT_TRUE(space) << error;
    EXPECT_GT(space->totalBytes, space->freeBytes);
    EXPECT_GT(space->clusterBytes, 0u);
}

// The copies and the scratch file a volume reads into, and the copies it writes back from, are in
// a back-up root that a group's members may write. A link a member puts there (beforehand, or
// exchanged in while root reads again and again) takes nothing of the drive to a file of root's,
// and brings none of root's onto the drive; a FIFO there holds nothing up.
TEST_P(VolumeContract, NoLinkOrFifoAMemberPutsInTheBackUpLeadsElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of a group";
    constexpr gid_t kGroup = 60160;
    const platform::test_support::OtherUser member{60161, kGroup, 077};
    fat_test::TempFolder temp("mendline-volume", platform::test_support::folderOtherUsersReach());
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    auto volume = GetParam().make(temp);
    ASSERT_TRUE(volume);
    const fs::path backup = temp / "backup";
    fs::create_directory(backup);
    ASSERT_EQ(::chown(backup.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(backup.c_str(), 02770), 0);
    const fs::path program = temp / "program", secret = temp / "secret";
    std::ofstream(program) << "#!/bin/sh\necho root's own\n";
    std::ofstream(secret) << "root's secret";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const auto put = [&](const std::function<int()> make) { ASSERT_EQ(platform::test_support::runAs(member, make), 0); };
    std::string error;
    const fs::path source = backup / "saved.bin";
    fat_test::writePatternFile(source, 5000, 7);
    ASSERT_TRUE(volume->writeFile("on-drive.bin", source, 1700000000, 0x20, &error)) << error;
    const auto programBefore = platform::test_support::faceOf(program);

    // Read into a name the member linked to the program, or made a FIFO; written back from ones.
    put([&] { return ::symlink(program.c_str(), (backup / "linked").c_str()); });
    for (const char* fifo : {"fifo-in", "fifo-out"}) put([&] { return ::mkfifo((backup / fifo).c_str(), 0666); });
    put([&] { return ::symlink(secret.c_str(), (backup / "to-secret").c_str()); });
    const int bounded = platform::test_support::runBounded([&] {
        std::string why;
        volume->readFile("on-drive.bin", backup / "linked", nullptr, &why);
        volume->readFile("on-drive.bin", backup / "fifo-in", nullptr, &why);
        const bool fromLink = volume->writeFile("from-link.bin", backup / "to-secret", 1700000000, 0x20, &why);
        const bool fromFifo = volume->writeFile("from-fifo.bin", backup / "fifo-out", 1700000000, 0x20, &why);
        return fromLink || fromFifo ? 1 : 0;
    });
    EXPECT_EQ(bounded, 0) << "-1: it waited on the FIFO; 1: it wrote what is not a copy";
    std::vector<mendline::VolumeEntry> entries;
    ASSERT_TRUE(volume->list(entries, &error)) << error;
    for (const auto& e : entries) EXPECT_EQ(e.path, "on-drive.bin");

    // The scratch file exchanged with a link to the program while the drive's file is read into
    // it, again and again.
    const fs::path scratch = backup / "reading";
    std::ofstream(scratch).close();
    ASSERT_EQ(::chown(scratch.c_str(), member.uid, kGroup), 0);
    {
        const platform::test_support::EntrySwapper swapper(member, scratch, program);
        ASSERT_TRUE(swapper.started());
        for (int round = 0; round < 200; ++round) volume->readFile("on-drive.bin", scratch, nullptr, &error);
    }
    EXPECT_EQ(platform::test_support::faceOf(program), programBefore);
}

std::unique_ptr<mendline::IVolume> mtoolsVolume(const fat_test::TempFolder& temp) {
    const auto image = temp / "volume.img";
    std::ofstream(image).close();
    fs::resize_file(image, 40 << 20);
    if (fat_test::runTool(fat_test::toolPath("mkfs.fat"), {"-F", "32", image.string()}).exitCode != 0) return nullptr;
    auto volume = std::make_unique<mendline::MtoolsVolume>(image, 0);
    return volume->readable(nullptr) ? std::move(volume) : nullptr;
}

std::unique_ptr<mendline::IVolume> folderVolume(const fat_test::TempFolder& temp) {
    fs::create_directories(temp / "mounted");
    return std::make_unique<mendline::FolderVolume>(temp / "mounted");
}

INSTANTIATE_TEST_SUITE_P(Backends, VolumeContract,
                         ::testing::Values(Backend{"mtools", mtoolsVolume, true, true}, Backend{"folder", folderVolume, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// 8.3 names hold bytes of the code page mtools is run with: the volume reads every one of them
// as mtools lists it (else it is not read at all), and a name in capitals goes back as the 8.3
// entry alone, byte for byte. Each entry's bytes are its own, whatever other names mtools takes
// for the same.
TEST(MtoolsVolume, ShortNamesOfTheCodePageReadAsMtoolsListsThemAndGoBackByteForByte) {
    fat_test::TempFolder temp("mendline-codepage");
    auto volume = mtoolsVolume(temp);
    ASSERT_TRUE(volume);
    const fs::path image = temp / "volume.img";
    std::string error;
    // Sixteen files whose 8.3 bases are then made the bytes 0x80 to 0xFF, eight each.
    for (int k = 0; k < 16; ++k) {
        std::ofstream(temp / "one.txt") << "file " << k << "\n";
        ASSERT_TRUE(volume->writeFile("F" + std::to_string(k) + ".TXT", temp / "one.txt", 1700000000, 0x20, &error)) << error;
    }
    std::string bytes;
    {
        std::ifstream in(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::map<std::string, std::string> expected;  // listed name, what the file holds
    for (int k = 0; k < 16; ++k) {
        std::string entry = "F" + std::to_string(k);
        entry += std::string(8 - entry.size(), ' ') + "TXT";
        const auto at = bytes.find(entry);
        ASSERT_NE(at, std::string::npos) << entry;
        std::string base;
        for (int i = 0; i < 8; ++i) base += char(0x80 + 8 * k + i);
        bytes.replace(at, 8, base);
        expected[mendline::codePageText(base) + ".TXT"] = "file " + std::to_string(k) + "\n";
    }
    std::ofstream(image, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), std::streamsize(bytes.size()));
    mendline::MtoolsVolume read(image, 0);
    std::vector<mendline::VolumeEntry> entries;
    ASSERT_TRUE(read.list(entries, &error)) << error;
    std::map<std::string, std::string> listed;
    for (const auto& e : entries) {
        ASSERT_TRUE(read.readFile(e.path, temp / "back.txt", nullptr, &error)) << e.path << ": " << error;
        std::ifstream in(temp / "back.txt");
        listed[e.path] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(listed, expected);

    // Names in capitals go back as the 8.3 entry alone; names FAT takes for one stay apart.
    fat_test::TempFolder other("mendline-codepage-back");
    auto back = mtoolsVolume(other);
    ASSERT_TRUE(back);
    const std::string cafe = "CAFE\xC3\x89.TXT", drawn = mendline::codePageText("\xB0\xB1\xB2\xB5\xB6\xB7") + ".TXT";
    for (const auto& name : {cafe, drawn, std::string("caf\xC3\xA9 long.txt"), std::string("CAF\xC3\x89 LONG.TXT")}) {
        std::ofstream(temp / "one.txt") << name;
        ASSERT_TRUE(back->writeFile(name, temp / "one.txt", 1700000000, 0x20, &error)) << name << ": " << error;
    }
    mendline::FatTree tree;
    ASSERT_TRUE(mendline::readFatTree(other / "volume.img", 0, tree, &error)) << error;
    for (const auto& name : {cafe, drawn}) {
        const auto* node = tree.find(name);
        ASSERT_TRUE(node) << name;
        EXPECT_TRUE(node->longEntryOffsets.empty()) << name;
        EXPECT_EQ(node->shortPath, name);
    }
    for (const auto& name : {std::string("caf\xC3\xA9 long.txt"), std::string("CAF\xC3\x89 LONG.TXT")}) {
        ASSERT_TRUE(back->readFile(name, temp / "back.txt", nullptr, &error)) << error;
        std::ifstream in(temp / "back.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name);
    }
}

TEST(KernelDisk, EveryPartitionWithItsMountPoints) {
    fat_test::TempFolder temp("mendline-sysfs");
    auto part = [&](const std::string& disk, const std::string& name, const std::string& number) {
        fs::create_directories(temp / "block" / disk / name);
        std::ofstream(temp / "block" / disk / name / "dev") << number << "\n";
        if (name != disk) std::ofstream(temp / "block" / disk / name / "partition") << "1\n";
    };
    fs::create_directories(temp / "block" / "sdc");
    std::ofstream(temp / "block" / "sdc" / "dev") << "8:32\n";
    part("sdc", "sdc10", "8:42");
    part("sdc", "sdc2", "8:34");
    part("sdc", "sdc1", "8:33");
    fs::create_directories(temp / "block" / "sdc" / "queue");
    fs::create_directories(temp / "block" / "sdd");
    std::ofstream(temp / "block" / "sdd" / "dev") << "8:48\n";
    std::ofstream(temp / "mountinfo") << "36 1 8:33 / /media/USB\\040STICK rw - vfat /dev/sdc1 rw\n"
                                      << "37 1 8:33 / /mnt/again rw - vfat /dev/sdc1 rw\n"
                                      << "38 1 8:330 / /mnt/other rw - vfat /dev/sdv2 rw\n"
                                      << "39 1 8:48 / /mnt/whole rw - vfat /dev/sdd rw\n";

    const auto parts = mendline::diskPartitions("sdc", temp.path().string(), (temp / "mountinfo").string());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "sdc1");
    EXPECT_EQ(parts[0].mountPoints, (std::vector<std::string>{"/media/USB STICK", "/mnt/again"}));
    EXPECT_EQ(parts[1].name, "sdc2");
    EXPECT_TRUE(parts[1].mountPoints.empty());
    EXPECT_EQ(parts[2].name, "sdc10");

    const auto whole = mendline::diskPartitions("sdd", temp.path().string(), (temp / "mountinfo").string());
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].mountPoints, (std::vector<std::string>{"/mnt/whole"}));
    EXPECT_TRUE(mendline::diskPartitions("../sdc", temp.path().string(), (temp / "mountinfo").string()).empty());
}

// A drive with two LUNs is two disks of one SCSI target; its CD-ROM LUN and another drive's
// disk are not taken.
TEST(KernelDisk, EveryLunOfTheDriveInLunOrder) {
    fat_test::TempFolder temp("mendline-sysfs");
    auto lun = [&](const std::string& target, const std::string& hctl, const std::string& disk, const char* type) {
        const fs::path device = temp / "devices" / "usb1" / target / hctl;
        fs::create_directories(device / "block" / disk);
        fs::create_directories(temp / "block" / disk);
        fs::create_symlink(device, temp / "block" / disk / "device");
        if (type) std::ofstream(device / "type") << type << "\n";
    };
    lun("target6:0:0", "6:0:0:1", "sdd", "0");
    lun("target6:0:0", "6:0:0:0", "sdc", "0");
    lun("target6:0:0", "6:0:0:2", "sr0", "5");
    lun("target7:0:0", "7:0:0:0", "sde", nullptr);
    fs::create_directories(temp / "block" / "sdf");  // no device link

    const auto root = temp.path().string();
    EXPECT_EQ(mendline::lunDisks("sdd", root), (std::vector<std::string>{"sdc", "sdd"}));
    EXPECT_EQ(mendline::lunDisks("sdc", root), (std::vector<std::string>{"sdc", "sdd"}));
    EXPECT_EQ(mendline::lunDisks("sde", root), (std::vector<std::string>{"sde"}));
    EXPECT_EQ(mendline::lunDisks("sdf", root), (std::vector<std::string>{"sdf"}));
}

// The host's disks must reach every area the engine laid out, or nothing is touched.
TEST(DriveLayout, EveryLaidOutAreaMustBeReached) {
    struct Partition {
        std::uint8_t type;
        std::uint32_t start, publicSize, privateSize;
    };
    const struct Case {
        const char* name;
        std::vector<Partition> partitions;
        std::size_t disks;
        bool reached;
        const char* why;
    } cases[] = {
        {"no layout", {}, 1, true, ""},
        {"one LUN", {{0x00, 0, 1000, 0}}, 1, true, ""},
        {"CD-ROM and one LUN", {{0x05, 0, 100, 0}, {0x00, 100, 900, 0}}, 1, true, ""},
        {"two LUNs on two disks", {{0x00, 0, 500, 0}, {0x20, 500, 500, 0}}, 2, true, ""},
        {"two LUNs, one disk shown", {{0x00, 0, 500, 0}, {0x20, 500, 500, 0}}, 1, false, "2 LUNs"},
        {"private area", {{0x00, 0, 500, 0}, {0x20, 500, 400, 100}}, 2, false, "private area of LUN1"},
        {"four partitions", {{0, 0, 1, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 3, 1, 0}}, 4, false, "4 partitions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t block[512] = {};
        if (!c.partitions.empty()) {
            block[0] = 0x55;
            block[1] = 0xAA;
            block[59] = std::uint8_t(c.partitions.size());
            for (std::size_t j = 0; j < c.partitions.size() && j < 3; ++j) {
                std::uint8_t* e = block + 60 + 13 * j;
                e[0] = c.partitions[j].type;
                sim::putBe32(e + 1, c.partitions[j].start);
                sim::putBe32(e + 5, c.partitions[j].publicSize);
                sim::putBe32(e + 9, c.partitions[j].privateSize);
            }
        }
        std::string why;
        EXPECT_EQ(mendline::hostReachesEveryArea(block, c.disks, &why), c.reached) << why;
        if (!c.reached) { EXPECT_NE(why.find(c.why), std::string::npos) << why; }
    }

    // Against the drive's capacity, an area that ends past it is refused.
    std::uint8_t block[512] = {0x55, 0xAA};
    block[59] = 1;
    sim::putBe32(block + 60 + 1, 900);
    sim::putBe32(block + 60 + 5, 200);
    std::vector<mendline::DriveArea> areas;
    std::string why;
    EXPECT_FALSE(mendline::laidOutAreas(block, 1000, areas, &why));
    EXPECT_NE(why.find("LUN0 lies outside the drive"), std::string::npos) << why;
    EXPECT_TRUE(areas.empty());
    EXPECT_TRUE(mendline::laidOutAreas(block, 1100, areas, &why));
    EXPECT_EQ(areas.size(), 1u);
}

TEST(EngineStep, RefusesBeforeAnythingIsTouched) {
    mpInfoStruct record;
    const struct {
        std::int32_t controller;
        const char* library;
        const char* says;
    } cases[] = {
        {0x4421, "libArvolt.so", "cannot be recovered here"},
        {0x6000, "libNoSuchCards.so", "cannot be loaded"},
        {0x6000, "/etc/passwd", "cannot be loaded"},
    };
    for (const auto& c : cases) {
        mendline::ArvoltRecoveryStep step("sim:none", c.controller, record, c.library);
        std::string error;
        EXPECT_FALSE(step.ready(&error)) << c.library;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(step.recover(&error)) << c.library;
    }
}

// The engine's failure is told by what its code means (the slot shows the code itself), or, for
// a code without text, by the code once; a flow cut short without a code says so.
TEST(EngineStep, AFailureIsToldByWhatItsCodeMeans) {
    frametest::TProgramFolder folder{frametest::Cards::Full};
    // The codes' texts of the program folder.
    std::filesystem::create_directories(folder.path() / "texts");
    std::filesystem::copy_file(std::filesystem::path(std::getenv("CORVANE_BIN_DIR")) / "texts" / "errors.txt",
                               folder.path() / "texts" / "errors.txt");
    const struct {
        const char* script;
        const char* told;
    } cases[] = {
        {"2 err=6007 -5", "System Block Error: DBlk"},
        {"2 err=6FF1 -5", "the card engine gave code 6FF1, which has no text"},
        {"2 160", "the card engine ended before the end of its flow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        folder.arvolt().script(card_library::kRecoveryCardForUsb3, "sim:none", c.script);
        mpInfoStruct record;
        mendline::ArvoltRecoveryStep step("sim:none", 0x6000, record);
        std::string error;
        ASSERT_TRUE(step.ready(&error)) << error;
        EXPECT_FALSE(step.recover(&error));
        EXPECT_EQ(error, c.told);
    }
}

// A volume's serial number is written in its boot sector and, on FAT32, in the copy of it, and
// nothing else changes: the label, the files and fsck.fat's verdict stay. What holds no FAT boot
// sector is left as it is.
TEST(VolumeSerial, WrittenInBothPlacesAndNothingElse) {
    fat_test::TempFolder temp("mendline-serial");
    for (const char* bits : {"32", "16"}) {
        SCOPED_TRACE(std::string("FAT") + bits);
        const fs::path image = temp / (std::string("fat") + bits + ".img");
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, std::uint64_t(bits[0] == '3' ? 72000 : 16384) * 512);
        ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mkfs.fat"), {"-F", bits, "-s", "1", "-n", "MY DRIVE", image.string()}).exitCode, 0);
        std::ofstream(temp / "a.txt") << "kept\n";
        ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mcopy"), {"-i", image.string(), (temp / "a.txt").string(), "::/a.txt"}).exitCode, 0);
        std::string error;
        ASSERT_TRUE(mendline::writeFatSerial(image.string(), 0, 0x1234ABCDu, &error)) << error;
        EXPECT_EQ(mendline::readFatSerial(image.string(), 0, nullptr), 0x1234ABCDu);
        const auto info = fat_test::runTool(fat_test::toolPath("minfo"), {"-i", image.string(), "::"});
        EXPECT_NE(info.output.find("serial number: 1234ABCD"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("disk label=\"MY DRIVE"), std::string::npos) << info.output;
        const auto fsck = fat_test::runTool(fat_test::toolPath("fsck.fat"), {"-n", image.string()});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        EXPECT_EQ(fat_test::runTool(fat_test::toolPath("mtype"), {"-i", image.string(), "::/a.txt"}).output, "kept\n");
    }
    const fs::path other = temp / "other.img";
    std::ofstream(other, std::ios::binary) << std::string(4096, 'x');
    std::string error;
    EXPECT_FALSE(mendline::writeFatSerial(other.string(), 0, 1, &error));
    EXPECT_FALSE(error.empty());
    std::ifstream in(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

}  // namespace
