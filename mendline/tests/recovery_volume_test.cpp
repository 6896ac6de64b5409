// What a drive's volume holds comes back as it held it: damaged files, names FAT cannot hold,
// labels, a nearly full drive, a back-up disk that fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mendline/backup_manifest.h"
#include "mendline/fat_tree.h"
#include "mendline/file_digest.h"
#include "mendline/run_folder.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"
#include "recovery_fixture.h"
#include "sim/bytes.h"

namespace {

using namespace recovery_test;

// The operator's answer to a question of lines (none: no one answers), the lines kept in `told`.
std::function<bool(const std::vector<std::string>&)> answering(std::optional<bool> answer, std::vector<std::string>& told) {
    if (!answer) return nullptr;
    return [answer, &told](const std::vector<std::string>& lines) {
        told = lines;
        return *answer;
    };
}

// The run stopped before the erase, saying `why`: the drive's volume is as it was (`before`, its
// digest) and no restore waits.
void expectNothingErased(Recovery& t, const RunReport& r, const std::string& why, const std::string& before) {
    EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
    EXPECT_NE(r.message.find(why), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("nothing was erased"), std::string::npos) << r.message;
    EXPECT_EQ(t.step->runs, 0);
    EXPECT_EQ(volumeDigest(*t.drive->device, t.temp / "after.img"), before);
    EXPECT_TRUE(t.root->pending().empty());
}

// Files filling most of the drive; the program dies once every file is written back, while the
// drive is checked. The next start finishes without writing a file again: the room it asks for
// is the room what is still to write needs.
TEST_F(Recovery, WriteBackCutAfterItsLastFileFinishesOnANearlyFullDrive) {
    fat_test::writePatternFile(temp / "source" / "big.bin", 20 << 20, 5);  // of a volume of 35 MiB
    mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
    parts.progress = [](RunStep s) { return s != RunStep::Restored; };
    ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::Abandoned);
    ASSERT_EQ(restart().size(), 1u);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(faulty->calls[int(FaultyMounts::Op::Write)], 0);
    EXPECT_EQ(step->runs, 1);
    expectDriveHoldsSource();
    EXPECT_TRUE(root->pending().empty());
}

// The drive's volume is damaged: a file's cluster chain cut short of its size, a free cluster
// inside a chain, a chain that runs into another's. What the check before the erase finds is said
// file by file, each file once with all that was found of it, and the drive is erased only on
// the operator's word; then every damaged file comes back as the drive held it (what its chain
// holds, up to where it breaks) and the end names each one.
TEST_F(Recovery, DamagedVolumeIsSaidFileByFileBeforeTheErase) {
    using mendline_test::ChainDamage;
    const std::uint64_t size = 300 * 1024 + 17;  // docs/photo.raw: 601 clusters of 512 bytes
    const struct {
        const char* name;
        ChainDamage damage;
        std::optional<bool> answer;  // none: no one answers
        std::map<std::string, std::string> told;  // each damaged file (or the volume), and a word of what is said of it
        std::uint64_t kept;          // of docs/photo.raw
        std::vector<std::string> named;  // at the end
    } cases[] = {
        {"cut, no answer", ChainDamage::Cut, std::nullopt, {}, 0, {}},
        {"cut, no", ChainDamage::Cut, false, {{"docs/photo.raw", "its clusters hold 512"}}, 0, {}},
        {"cut, yes", ChainDamage::Cut, true, {{"docs/photo.raw", "its clusters hold 512"}}, 512,
         {"docs/photo.raw (512 of " + std::to_string(size) + " bytes)"}},
        {"free cluster inside, yes", ChainDamage::FreeInside, true, {{"docs/photo.raw", "free cluster"}}, 300 * 512,
         {"docs/photo.raw (153600 of " + std::to_string(size) + " bytes)"}},
        {"runs into another's, yes", ChainDamage::RunsInto, true,
         {{"docs/photo.raw", "shares clusters with"}, {"readme.txt", "shares clusters with"}}, size,
         {"came back from the drive's damaged volume as it held them: readme.txt, docs/photo.raw"}},
        // A finding of the volume, no file's: said on a line of its own, and at the end.
        {"the FATs differ, yes", ChainDamage::CutInSecondFat, true, {{"FATs differ", "Using first FAT"}}, size,
         {"the drive's volume was damaged (FATs differ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        mendline_test::damageChain(*drive->device, "docs/photo.raw", c.damage, "readme.txt");
        step->runs = 0;
        std::vector<std::string> told;
        parts.allowDamaged = answering(c.answer, told);
        const std::string before = volumeDigest(*drive->device, temp / "before.img");
        const auto r = mendline::runRecovery(parts);
        if (c.answer) {
            // A line for each damaged file, whole: its path, then all that was found of it.
            EXPECT_EQ(told.size(), c.told.size()) << ::testing::PrintToString(told);
            for (const auto& [path, word] : c.told) {
                const auto line =
                    std::find_if(told.begin(), told.end(), [&](const std::string& l) { return l.rfind(path, 0) == 0; });
                ASSERT_NE(line, told.end()) << path << " in " << ::testing::PrintToString(told);
                EXPECT_NE(line->find(word), std::string::npos) << *line;
            }
        }
        if (c.answer != true) {
            expectNothingErased(*this, r, "damaged", before);
            continue;
        }
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.shortened + r.damaged, c.damage == ChainDamage::CutInSecondFat ? 0u : c.told.size());
        for (const auto& name : c.named) EXPECT_NE(r.message.find(name), std::string::npos) << r.message;
        const fs::path out = temp / ("damaged-drive-" + std::to_string(++checks));
        ASSERT_TRUE(drive->extract(out));
        std::ifstream source(temp / "source" / "docs" / "photo.raw", std::ios::binary);
        std::string first(c.kept, '\0');
        source.read(first.data(), std::streamsize(c.kept));
        std::ifstream back(out / "docs" / "photo.raw", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), first);
        std::string report;
        EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &report)) << report;
    }
}

// A name the back-up's own folder cannot hold (100 CJK characters, 304 bytes) is kept in the
// back-up under a name of its own, the drive's name in the manifest; names mtools shows otherwise
// (characters beyond the Basic Multilingual Plane, in a file's name and a folder's) are read,
// kept and written back as the drive held them.
TEST_F(Recovery, EveryNameComesBackAsTheDriveHeldIt) {
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xE5\x90\x8D";  // 名
    const std::string longName = cjk + ".txt", smile = "smile \xF0\x9F\x98\x80.txt", box = "box \xF0\x9F\x93\xA6";
    const fs::path tree = temp / "names";
    fs::create_directories(tree / box);
    std::ofstream(tree / "plain.txt") << "plain\n";
    std::ofstream(tree / smile) << "a face\n";
    std::ofstream(tree / box / "inner.txt") << "in the box\n";
    // No folder of this machine holds the long name: its file is written under a name of as
    // many units, which is then made the long one.
    const std::string standIn = std::string(100, 'x') + ".txt";
    std::ofstream(tree / standIn) << "a long name\n";
    mendline_test::fillDrive(*drive->device, "SN0042", tree, mendline_test::Writer::Engine);
    mendline_test::renameOnDrive(*drive->device, standIn, longName);
    fs::rename(tree / standIn, temp / "long.txt");
    mendline::RecoveryOptions options;
    options.keepBackup = true;
    const auto r = mendline::runRecovery(parts, options);
    ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(r.restored, 4u);

    // The back-up: the long name under one its file system takes, the drive's in the manifest.
    const auto text = mendline::readSmallFile(r.backupFolder / "manifest", 1 << 20);
    ASSERT_TRUE(text);
    const auto manifest = mendline::parseManifest(*text, nullptr);
    ASSERT_TRUE(manifest);
    bool kept = false;
    for (const auto& m : manifest->entries) {
        if (m.path != longName) continue;
        kept = !m.stored.empty() && m.stored.size() < 255;
        EXPECT_EQ(mendline::fileSha256(r.backupFolder / "files" / "v0" / m.storedPath(), nullptr), m.sha256);
    }
    EXPECT_TRUE(kept);

    // The drive: each name unit for unit, each file's bytes.
    for (const auto& name : {longName, smile, box}) EXPECT_TRUE(mendline_test::holdsLongName(*drive->device, name)) << name;
    mendline::SimMountService mounts(drive->device);
    auto volumes = mounts.mountAll(nullptr);
    ASSERT_EQ(volumes.size(), 1u);
    const std::pair<std::string, fs::path> files[] = {
        {smile, tree / smile}, {box + "/inner.txt", tree / box / "inner.txt"}, {longName, temp / "long.txt"}};
    for (const auto& [path, source] : files) {
        std::string error;
        ASSERT_TRUE(volumes[0]->readFile(path, temp / "read-back", nullptr, &error)) << error;
        EXPECT_EQ(mendline::fileSha256(temp / "read-back", nullptr), mendline::fileSha256(source, nullptr)) << path;
    }
    std::string report;
    EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &report)) << report;
}

// Names as FAT holds them. A short name in the code page (CAFEÉ.TXT, byte 0x90) and long names
// that end in a blank or a dot come back as the drive held them. Names that cannot stand on FAT as they
// are (names of one folder that differ only in letter case, which the drive holds all the same,
// each file with bytes of its own; a character FAT takes in no name) are said before the erase,
// and nothing is erased unless the operator says so; then each file comes back whole under a
// name FAT holds, named at the end, also when the run ended after the write-back and the next
// start finished it.
TEST_F(Recovery, NamesComeBackAsTheDriveHeldThemOrUnderNamesFatHolds) {
    const fs::path tree = temp / "names";
    fs::create_directories(tree / "sub");
    const std::map<std::string, std::string> written = {
        {"sub/Case file.txt", std::string(1000, 'A')}, {"sub/case filx.txt", std::string(2000, 'B')},
        {"sub/CASE FILY.TXT", std::string(3000, 'C')}, {"trailing spacx", "a blank at its end\n"},
        {"CAFE\xC3\x89.TXT", "code page\n"},           {"star x.txt", "a star\n"},
        {"trailing dotx", "a dot at its end\n"}};
    for (const auto& [path, bytes] : written) std::ofstream(tree / path, std::ios::binary) << bytes;
    const std::vector<std::pair<std::string, std::string>> renamedOnDrive = {
        {"case filx.txt", "case file.txt"}, {"CASE FILY.TXT", "CASE FILE.TXT"}, {"trailing spacx", "trailing space "},
        {"trailing dotx", "trailing dot."}, {"star x.txt", "star*x.txt"}};
    // Where each file's bytes are once recovered.
    const std::map<std::string, std::string> comesBack = {
        {"sub/CASE FILE.TXT", written.at("sub/CASE FILY.TXT")}, {"sub/Case file (2).txt", written.at("sub/Case file.txt")},
        {"sub/case file (3).txt", written.at("sub/case filx.txt")}, {"trailing space ", written.at("trailing spacx")},
        {"CAFE\xC3\x89.TXT", written.at("CAFE\xC3\x89.TXT")},      {"star_x.txt", written.at("star x.txt")},
        {"trailing dot.", written.at("trailing dotx")}};
    const struct {
        const char* name;
        std::optional<bool> answer;
    } cases[] = {{"no answer", std::nullopt}, {"yes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive->device, "SN0042", tree);
        for (const auto& [from, to] : renamedOnDrive) mendline_test::renameOnDrive(*drive->device, from, to);
        step->runs = 0;
        std::vector<std::string> told;
        parts.allowRenamed = answering(c.answer, told);
        const std::string before = volumeDigest(*drive->device, temp / "before.img");
        // The run ends once the files are written back, before they are checked.
        parts.progress = [](RunStep s) { return s != RunStep::Restored; };
        auto r = mendline::runRecovery(parts);
        if (c.answer) {
            EXPECT_EQ(told, (std::vector<std::string>{
                                "star*x.txt comes back as star_x.txt (FAT takes no such name)",
                                "sub/Case file.txt comes back as sub/Case file (2).txt (another name of its folder "
                                "differs from it only in letter case)",
                                "sub/case file.txt comes back as sub/case file (3).txt (another name of its folder "
                                "differs from it only in letter case)"}));
        }
        if (c.answer != true) {
            expectNothingErased(*this, r, "cannot stand on FAT", before);
            continue;
        }
        ASSERT_EQ(r.outcome, Outcome::Abandoned) << r.message;
        restart();
        r = mendline::runRecovery(parts);
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.restored, 7u);
        EXPECT_EQ(r.renamed, 3u);
        for (const auto& named : {"star*x.txt as star_x.txt", "sub/Case file.txt as sub/Case file (2).txt",
                                  "sub/case file.txt as sub/case file (3).txt"})
            EXPECT_NE(r.message.find(named), std::string::npos) << r.message;

        // Each file whole under its name, read from its own entry.
        mendline::SimMountService fresh(drive->device);
        auto volumes = fresh.mountAll(nullptr);
        ASSERT_EQ(volumes.size(), 1u);
        std::vector<mendline::VolumeEntry> entries;
        ASSERT_TRUE(volumes[0]->list(entries, nullptr));
        std::map<std::string, std::string> onDrive;
        for (const auto& e : entries) {
            if (e.folder) continue;
            std::string error;
            ASSERT_TRUE(volumes[0]->readFile(e.path, temp / "read-back", nullptr, &error)) << error;
            std::ifstream in(temp / "read-back", std::ios::binary);
            onDrive[e.path] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(onDrive, comesBack);
        // The code page name is the 8.3 entry alone, byte 0x90 as it was.
        const fs::path image = temp / "names.img";
        volumeDigest(*drive->device, image);
        mendline::FatTree fat;
        ASSERT_TRUE(mendline::readFatTree(image, 0, fat, nullptr));
        const auto* cafe = fat.find("CAFE\xC3\x89.TXT");
        ASSERT_TRUE(cafe);
        EXPECT_TRUE(cafe->longEntryOffsets.empty());
        EXPECT_EQ(mendline::codePageBytes(cafe->shortPath), "CAFE\x90.TXT");
        std::string report;
        EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &report)) << report;
    }
}

// The back-up disk fills while a file is read into the back-up's folder (the copy comes out
// short and mcopy says nothing of it): the back-up ends saying so, no question is asked, nothing
// is erased and the drive is not said to have changed.
TEST_F(Recovery, FullBackupDiskEndsTheBackupWithNothingErased) {
    const struct {
        const char* name;
        int atRead;  // of docs/photo.raw: 1 while the manifest is made, 2 while the files are copied
    } cases[] = {{"while the files are listed", 1}, {"while the files are copied", 2}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root = std::make_unique<mendline::BackupRoot>(temp / ("full-" + std::to_string(++n)));
        parts.root = root.get();
        int asked = 0, reads = 0;
        parts.allowUnsaved = [&](const std::string&, const std::string&) { return ++asked, true; };
        parts.allowLoss = [&](const std::vector<std::string>&) { return ++asked, true; };
        faulty->afterRead = [&](const fs::path& to) {
            if (fs::file_size(to) < 300 * 1024 || ++reads != c.atRead) return;
            fs::resize_file(to, fs::file_size(to) / 2);
            root->freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(4096); };
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
        EXPECT_NE(r.message.find("back-up disk"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("nothing was erased"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("changed"), std::string::npos) << r.message;
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(step->runs, 0);
        EXPECT_TRUE(root->pending().empty());
        expectDriveHoldsSource();
    }
}

// A tmpfs of its own at `at`, unmounted at the end; not mounted where the machine lets the test
// make none.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const char* options) : m_at(at) {
        fs::create_directories(at);
        m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
        if (!m_mounted) m_why = std::strerror(errno);
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }

private:
    fs::path m_at;
    bool m_mounted = false;
    std::string m_why;
};

// The same on a real file system too small for the copy, where the machine lets the test make one.
TEST_F(Recovery, FullBackupDiskOfARealFileSystem) {
    const fs::path tiny = temp / "tiny";
    const SmallDisk disk(tiny, "size=4m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (" << disk.why() << ")";
    root = std::make_unique<mendline::BackupRoot>(tiny / "backups");
    parts.root = root.get();
    int asked = 0;
    parts.allowUnsaved = [&](const std::string&, const std::string&) { return ++asked, true; };
    // Once the first file is copied, another program fills the disk.
    int reads = 0;
    faulty->afterRead = [&](const fs::path&) {
        if (++reads != 7) return;  // the drive's 6 files were read for the manifest
        std::ofstream filler(tiny / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), std::streamsize(chunk.size())) && filler.flush()) {
        }
    };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
    EXPECT_NE(r.message.find("back-up disk"), std::string::npos) << r.message;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(step->runs, 0);
    expectDriveHoldsSource();
}

// A back-up disk that takes no new file once the files are written back is said as it is, not as
// one without room: one remounted read-only (where the test may mount one), else a folder this user
// may not write (what an immutable folder also answers). Writable again, the drive's next start
// completes the check.
TEST_F(Recovery, BackupDiskTakingNoFileIsSaidAsItIs) {
    const fs::path disk = temp / "disk";
    const SmallDisk mounted(disk, "size=16m");
    if (!mounted.mounted() && ::geteuid() == 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << mounted.why() << "), and root writes any folder";
    root = std::make_unique<mendline::BackupRoot>(disk / "backups");
    parts.root = root.get();
    fs::path folder;
    parts.progress = [&](RunStep s) {
        if (s != RunStep::Restored) return true;
        folder = root->runFolders().at(0);
        if (mounted.mounted())
            EXPECT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        else
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        return true;
    };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    const std::string said = "the back-up disk holding " + root->path().string() +
                             (mounted.mounted() ? " is read-only" : " takes no new file in " + folder.string() + " (");
    EXPECT_NE(r.message.find(said), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("no room"), std::string::npos) << r.message;
    if (mounted.mounted()) ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    else fs::permissions(folder, fs::perms::owner_all);
    ASSERT_EQ(restart().size(), 1u);
    EXPECT_EQ(mendline::runRecovery(parts).outcome, Outcome::Done);
    expectDriveHoldsSource();
}

// A back-up disk with room for the copies but not for reading the largest file once more beside
// them (the checks that follow the copy do) ends the back-up before anything is copied, its empty
// folder gone.
TEST_F(Recovery, RoomForTheChecksIsAskedBeforeTheCopy) {
    std::uint64_t files = 0, largest = 0, entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(temp / "source")) {
        ++entries;
        if (!e.is_regular_file()) continue;
        files += e.file_size();
        largest = std::max<std::uint64_t>(largest, e.file_size());
    }
    const std::uint64_t copies = files + mendline::kBackupRoomMargin + mendline::kBackupRoomPerEntry * entries;
    root->freeSpace = [&](const fs::path&) { return std::optional<std::uint64_t>(copies + largest - 1); };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
    EXPECT_NE(r.message.find("the back-up needs " + std::to_string(copies + largest) + " bytes"), std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("Nothing of the drive was saved, so its back-up folder"), std::string::npos) << r.message;
    EXPECT_TRUE(root->runFolders().empty());
    EXPECT_EQ(step->runs, 0);
    expectDriveHoldsSource();
}

// A back-up that stops before it holds a copy of any file leaves no folder behind, and says so
// (one refused room before the copy: above): a disk that fills at the first file, a file of the
// drive that cannot be read (and is not left out).
TEST_F(Recovery, ABackupStoppedBeforeItsFirstCopyLeavesNoFolder) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> free;  // what the back-up disk says it has free
        const char* why;
    } cases[] = {
        {"the disk full at the first file", 1, "has no room for "},
        {"a file of the drive unreadable", std::nullopt, "The back-up failed; nothing was erased: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("stopped-" + std::to_string(++n));
        if (c.free) root->freeSpace = [&c](const fs::path&) { return c.free; };
        faulty->faultOp = FaultyMounts::Op::Read;
        faulty->faultAt = 0;
        faulty->calls[0] = 0;
        faulty->fault = [] { return false; };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
        EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("Nothing of the drive was saved, so its back-up folder " + (root->path() / "").string()),
                  std::string::npos)
            << r.message;
        EXPECT_TRUE(r.backupFolder.empty()) << r.backupFolder;
        EXPECT_TRUE(root->runFolders().empty());
        EXPECT_TRUE(root->pending().empty());
        EXPECT_EQ(step->runs, 0);
        expectDriveHoldsSource();
    }
}

// The volume's label comes back in its root directory and its boot sector alike, as the drive
// held it (a leading blank, a character of the code page, the long form mlabel keeps of a label
// 8.3 cannot hold), and a volume that had none gets none (the recovery's format would give it
// its own). How a label is kept is no damage: nobody is asked, whatever fsck.fat says of it; two
// places that differ come back as the root directory held it.
TEST_F(Recovery, TheVolumesLabelComesBack) {
    const struct {
        std::string set;  // as mlabel is given it
        std::optional<std::string> boot;  // other bytes in the boot sector
        std::pair<std::string, std::string> back;  // root directory (as mlabel shows it), boot sector
    } cases[] = {
        {"MY DRIVE#1", {}, {"MY DRIVE#1", "MY DRIVE#1"}},
        {"", {}, {"", ""}},
        {"  LEAD", {}, {"  LEAD", "  LEAD"}},
        {"CAF\xC3\x89", {}, {"CAF\xC3\x89", "CAF\x90"}},
        {"A+B=C;D[1]", {}, {"A+B=C;D[1] (abbr=A~B~C;D~1~ )", "A~B~C;D~1~"}},
        {"my drive", {}, {"MY DRIVE", "MY DRIVE"}},  // mlabel keeps it in capitals in the root only
        {"ROOT", "BOOT", {"ROOT", "ROOT"}},
        {"ROOT \xC3\x89T\xC3\x89", "BOOT\x80\xFF", {"ROOT \xC3\x89T\xC3\x89", "ROOT \x90T\x90"}},
    };
    int asked = 0;
    parts.allowDamaged = [&](const std::vector<std::string>&) { return ++asked, false; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        mendline_test::setLabel(*drive->device, c.set, c.boot);
        const auto r = mendline::runRecovery(parts);
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.message.find("damaged"), std::string::npos) << r.message;
        EXPECT_EQ(mendline_test::labelsOf(*drive->device), c.back);
    }
    EXPECT_EQ(asked, 0);
}

}  // namespace
