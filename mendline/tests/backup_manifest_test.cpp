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
    EXPECT_EQ(back->fileCount(), 2u);
    EXPECT_EQ(back->totalBytes(), 19u);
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
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(mendline::parseManifest(c.text, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(Manifest, SafeRelativePaths) {
    for (const char* good : {"a", "a/b", "a b/c.d", "...", "a..b"}) EXPECT_TRUE(mendline::isSafeRelativePath(good)) << good;
    for (const char* bad : {"", "/a", "a/", "..", "a/../b", "./a", "a\\b", "a\x01"})
        EXPECT_FALSE(mendline::isSafeRelativePath(bad)) << bad;
}

}  // namespace
