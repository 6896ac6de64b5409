// The back-up's manifest: every name a FAT volume can hold survives the text form, and a
// damaged or cut manifest is refused rather than restoring part of a back-up as if whole.
#include <gtest/gtest.h>

#include "mendline/backup_manifest.h"

namespace {

using mendline::BackupManifest;
using mendline::ManifestEntry;

const std::string kHash(64, 'a');

BackupManifest sample() {
    BackupManifest m;
    m.device = {"SN 0042\t%", "sim-hub-1:3"};
    m.created = 1765700000;
    m.entries.push_back({0, true, "docs", 0, 1765600000, 0x10, ""});
    m.entries.push_back({0, false, "docs/plan [v2] 100%.txt", 19, 1765600002, 0x21, kHash});
    m.entries.push_back({1, false, "Résumé été.txt", 0, -5, 0x07, std::string(64, '0')});
    // Kept in the back-up under another name, and cut short by the drive's own FAT.
    m.entries.push_back({0, false, "docs/" + std::string(90, 'n') + ".txt", 512, 0, 0x20, kHash,
                         "docs/nnn~3.txt", std::uint64_t(307217), "shares clusters with docs/a.txt; 100% cut"});
    // Going back under a name FAT holds, a trailing blank kept.
    m.entries.push_back({0, false, "docs/CASE.txt ", 0, 0, 0x20, kHash, "", std::nullopt, "", "docs/CASE (2).txt "});
    m.labels = {{0, "  CAF\xC3\x89"}, {1, ""}};
    m.findings = {"volume 2: FATs differ: using the first"};
    return m;
}

TEST(Manifest, RoundTripKeepsEveryField) {
    const auto m = sample();
    std::string error;
    const auto back = mendline::parseManifest(mendline::formatManifest(m), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->device, m.device);
    EXPECT_EQ(back->created, m.created);
    EXPECT_EQ(back->entries, m.entries);
    EXPECT_EQ(back->labels, m.labels);
    EXPECT_EQ(back->findings, m.findings);
    EXPECT_EQ(back->entries.back().writtenPath(), "docs/CASE (2).txt ");
    EXPECT_EQ(back->entries[1].writtenPath(), back->entries[1].path);
    EXPECT_EQ(back->fileCount(), 4u);
    EXPECT_EQ(back->totalBytes(), 531u);
}

// A back-up made before names were stored apart and labels kept: each copy under the drive's
// name, no label known.
TEST(Manifest, BackupOfAnEarlierVersionReadsAsItWasMade) {
    const std::string text = "corvane-backup 1\ndevice\tSN1\thub:1\ncreated\t5\nfolder\t0\t4\t10\tdocs\n"
                             "file\t0\t3\t4\t20\t" + kHash + "\tdocs/a.txt\nend\t2\n";
    std::string error;
    const auto m = mendline::parseManifest(text, &error);
    ASSERT_TRUE(m) << error;
    ASSERT_EQ(m->entries.size(), 2u);
    EXPECT_EQ(m->entries[1].storedPath(), "docs/a.txt");
    EXPECT_FALSE(m->entries[1].listedSize);
    EXPECT_TRUE(m->labels.empty());
}

TEST(Manifest, DamagedTextIsRefused) {
    const std::string good = mendline::formatManifest(sample());
    const std::string head = "corvane-backup 1\ndevice\tS\tP\ncreated\t1\n";
    const std::string file = "file\t0\t1\t2\t20\t" + kHash + "\t";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"other header", "backup 2\n"},
        {"cut short", good.substr(0, good.rfind("end"))},
        {"count differs", head + file + "a\nend\t2\n"},
        {"text after the end", good + "file\t0\t1\t2\t20\t" + kHash + "\tb\n"},
        {"parent folder", head + file + "../escape\nend\t1\n"},
        {"absolute path", head + file + "/etc/passwd\nend\t1\n"},
        {"empty component", head + file + "a//b\nend\t1\n"},
        {"encoded slash dot", head + file + "a/%2E%2E\nend\t1\n"},
        {"control character", head + file + "a%0Ab\nend\t1\n"},
        {"bad hash", head + "file\t0\t1\t2\t20\tXYZ\ta\nend\t1\n"},
        {"bad size", head + "file\t0\t-1\t2\t20\t" + kHash + "\ta\nend\t1\n"},
        {"bad escape", head + file + "a%G1\nend\t1\n"},
        {"unknown record", head + "link\ta\tb\nend\t0\n"},
        {"no device", "corvane-backup 1\ncreated\t1\nend\t0\n"},
        {"stored name of no entry", head + "stored\tx\nend\t0\n"},
        {"stored name outside", head + file + "a\nstored\t../x\nend\t1\n"},
        {"cut size not above the size", head + file + "a\ncut\t1\nend\t1\n"},
        {"cut folder", head + "folder\t0\t2\t10\ta\ncut\t9\nend\t1\n"},
        {"label twice", head + "label\t0\tA\nlabel\t0\tB\nend\t0\n"},
        {"new name of no entry", head + "renamed\tx\nend\t0\n"},
        {"new name outside", head + file + "a\nrenamed\t../x\nend\t1\n"},
        {"new name twice", head + file + "a\nrenamed\tb\nrenamed\tc\nend\t1\n"},
        {"finding of no entry", head + "damaged\tx\nend\t0\n"},
        {"empty finding", head + "finding\t%\nend\t0\n"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(mendline::parseManifest(c.text, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// The records that tell a drive at a later start: the recovered volumes with the serial numbers
// the run gave them, and the volumes the files were saved from. A recovered drive's record of
// an earlier version holds the engine's serial numbers: not marked.
TEST(DriveRecords, RoundTripAndDamagedTextIsRefused) {
    mendline::RecoveredDrive recovered;
    recovered.marked = true;
    recovered.serials = {{0, 0x1234ABCDu}};
    recovered.formatted = {{0, 0x647A695Cu}};
    recovered.entries.push_back({0, false, "manual.pdf", 512, 0, 0, ""});
    const auto back = mendline::parseRecovered(mendline::formatRecovered(recovered), nullptr);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->marked);
    EXPECT_EQ(back->serials, recovered.serials);
    EXPECT_EQ(back->formatted, recovered.formatted);
    EXPECT_EQ(back->entries, recovered.entries);
    const auto earlier = mendline::parseRecovered("corvane-recovered 1\nvolume\t0\t647a695c\nend\t0\n", nullptr);
    ASSERT_TRUE(earlier);
    EXPECT_FALSE(earlier->marked);
    EXPECT_TRUE(earlier->formatted.empty());

    const mendline::OriginalVolumes original = {{0, {0x647A695Cu, 36864000, 512}}, {1, {std::nullopt, 0, 0}}};
    EXPECT_EQ(mendline::parseOriginal(mendline::formatOriginal(original), nullptr), original);
    for (const std::string bad : {"corvane-original 1\nvolume\t0\tzz\t1\t1\nend\t1\n",
                                  "corvane-original 1\nvolume\t0\t-\t1\t1\nvolume\t0\t-\t1\t1\nend\t2\n",
                                  "corvane-original 1\nvolume\t0\t-\t1\t1\n", "corvane-recovered 1\nend\t0\n"}) {
        std::string error;
        EXPECT_FALSE(mendline::parseOriginal(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_FALSE(mendline::parseRecovered("corvane-recovered 1\nvolume\t0\t1\nmarked\nend\t0\n", nullptr));
}

TEST(Manifest, SafeRelativePaths) {
    for (const char* good : {"a", "a/b", "a b/c.d", "...", "a..b"}) EXPECT_TRUE(mendline::isSafeRelativePath(good)) << good;
    for (const char* bad : {"", "/a", "a/", "..", "a/../b", "./a", "a\\b", "a\x01"})
        EXPECT_FALSE(mendline::isSafeRelativePath(bad)) << bad;
}

}  // namespace
