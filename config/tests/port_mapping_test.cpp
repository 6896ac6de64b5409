// Section PORT_MAPPING and the fixed port-map file.
#include "config/corvane_config_port_mapping.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// The name is passed to load and save exactly like this and getFileName returns it unchanged. Only
// file access maps it below the test root, where mapPath finds the same file.
constexpr const char* kPortMapFile = "C:\\corvane_port_map.cfg";

// The port-map file is named as stored; the drive root of the test folder holds drive C.
class PortMappingTest : public cfgtest::SectionTest {
protected:
    // The real place of kPortMapFile in the test folder. The two must name the same file, or the
    // tests would write one file and load another.
    cfgtest::fs::path mapPath() const { return root() / "drives" / "c" / "corvane_port_map.cfg"; }
    void writeMap(const std::string& text) const { cfgtest::writeText(mapPath(), text); }
    std::string mapText() const { return readText(mapPath()); }
};

// The index counts from 0 and the keys from 1, so index 4 is P05. The null check ends only this
// helper, before the record is used; the calling test goes on.
void expectRecord(const TCorvaneConfigPortMapping& s, int index, const std::string& name,
                  const std::string& path, std::uint16_t port) {
    SCOPED_TRACE(index);
    const auto record = s.getMapping(index);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getHubName(), name);
    EXPECT_EQ(record->getHubPath(), path);
    EXPECT_EQ(record->getPort(), port);
}

TEST_F(PortMappingTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;  // nullptr: no port-map file
        // The one record the row is about. The 15 others must stay empty, which catches values
        // that land on the wrong port.
        int index;
        const char* hubName;
        const char* hubPath;
        std::uint16_t port;
        // Text the load must add to the log. With nullptr the load must log nothing at all.
        const char* logged;
    };
    // In the last row "two" gives port 0 without a log line, and P1_PORT is ignored because the
    // keys need two digits: record 0 stays empty.
    const Case cases[] = {
        {"no file", nullptr, 15, "", "", 0, nullptr},
        {"only path and port of P03",
         "[PORT_MAPPING]\nP03_HUB_PATH=\\\\?\\usb#vid_05e3\nP03_PORT=2\n", 2, "",
         "\\\\?\\usb#vid_05e3", 2, nullptr},
        {"full record of P16",
         "[PORT_MAPPING]\nP16_HUB_NAME=Generic USB Hub\nP16_HUB_PATH=/sys/bus/usb/1-2\n"
         "P16_PORT=7\n",
         15, "Generic USB Hub", "/sys/bus/usb/1-2", 7, nullptr},
        // 65537 would wrap to port 1 of the hub: refused, the port is not mapped.
        {"port above 65535", "[PORT_MAPPING]\nP05_HUB_PATH=hub\nP05_PORT=65537\n", 4, "", "hub", 0,
         "PORT_MAPPING P05_PORT=65537"},
        {"malformed port", "[PORT_MAPPING]\nP05_HUB_PATH=hub\nP05_PORT=two\nP1_PORT=3\n", 4, "",
         "hub", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the map of the row before, which a row without a file would otherwise load.
        cfgtest::fs::remove(mapPath());
        if (c.fileText) writeMap(c.fileText);
        // The log runs on through all rows, so only the part after this mark belongs to the
        // current one.
        const std::size_t logBefore = logText().size();
        TCorvaneConfigPortMapping section;
        EXPECT_TRUE(section.load(kPortMapFile));
        EXPECT_FALSE(section.isModified());
        EXPECT_EQ(section.getFileName(), kPortMapFile);
        for (int i = 0; i < TCorvaneConfigPortMapping::kPortCount; ++i) {
            if (i == c.index)
                expectRecord(section, i, c.hubName, c.hubPath, c.port);
            else
                expectRecord(section, i, "", "", 0);
        }
        // The mappings never appear in the summary, even when a record is filled.
        EXPECT_EQ(section.summary(), "");
        const std::string added = logText().substr(logBefore);
        if (c.logged)
            EXPECT_NE(added.find(c.logged), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
}

TEST_F(PortMappingTest, SetMappingWithoutWriteNowChangesMemoryUntilTheSave) {
    TCorvaneConfigPortMapping section;
    section.load(kPortMapFile);
    const TCorvanePortMapping record("Hub A", "path-a", 3);
    // With false, only memory changes and the flag goes on; the file does not even exist yet.
    section.setMapping(4, &record, false);
    EXPECT_TRUE(section.isModified());
    expectRecord(section, 4, "Hub A", "path-a", 3);
    EXPECT_FALSE(cfgtest::fs::exists(mapPath()));

    // The empty name stands for the one given to load. The load found no file there, and the save
    // creates it.
    section.save("");
    EXPECT_FALSE(section.isModified());
    const std::string text = mapText();
    EXPECT_NE(text.find("P05_HUB_NAME=Hub A"), std::string::npos);
    EXPECT_NE(text.find("P05_HUB_PATH=path-a"), std::string::npos);
    EXPECT_NE(text.find("P05_PORT=3"), std::string::npos);
    // Keys go port by port.
    EXPECT_LT(text.find("P01_PORT="), text.find("P02_HUB_NAME="));

    // A null record clears the port to empty texts and port 0, and counts as a change.
    section.setMapping(4, nullptr, false);
    expectRecord(section, 4, "", "", 0);
    EXPECT_TRUE(section.isModified());
}

TEST_F(PortMappingTest, SetMappingWithWriteNowWritesTheFileOnly) {
    writeMap("[PORT_MAPPING]\nP05_HUB_NAME=Old\nP05_HUB_PATH=old\nP05_PORT=1\n");
    TCorvaneConfigPortMapping section;
    section.load(kPortMapFile);
    // Kept across the reload further down to show that a load puts new records in place and does
    // not overwrite the old ones.
    const auto held = section.getMapping(4);
    {
        // The record ends with this block, so the checks below would expose a section that still
        // relied on it.
        const TCorvanePortMapping temporary("New", "new", 9);
        section.setMapping(4, &temporary, true);
    }
    // With true, the values go straight to the file. Memory keeps the old record and the flag
    // stays off until the next load brings both together.
    EXPECT_FALSE(section.isModified());
    expectRecord(section, 4, "Old", "old", 1);
    EXPECT_EQ(mapText(), "[PORT_MAPPING]\nP05_HUB_NAME=New\nP05_HUB_PATH=new\nP05_PORT=9\n");
    section.load(kPortMapFile);
    expectRecord(section, 4, "New", "new", 9);
    EXPECT_EQ(held->getHubName(), "Old");  // a held record outlives the reload unchanged

    // The held record itself: nothing is written, even where the file differs from memory.
    const TCorvanePortMapping other("X", "x", 2);
    // Makes the file differ from memory: the file now holds X, the section still New.
    section.setMapping(4, &other, true);
    const std::string before = mapText();
    // Passing the section's own record for this index does nothing, so X stays in the file.
    section.setMapping(4, section.getMapping(4).get(), true);
    EXPECT_EQ(mapText(), before);
    section.setMapping(4, section.getMapping(3).get(), true);  // another held record: written
    // Record 3 is empty, and an empty text is written as a single blank after the equals sign.
    EXPECT_EQ(mapText(), "[PORT_MAPPING]\nP05_HUB_NAME= \nP05_HUB_PATH= \nP05_PORT=0\n");
    // Valid indexes run from 0 to 15, so 16 and -1 are just outside at either end. For such an
    // index getMapping returns null.
    section.setMapping(16, &other, true);
    section.setMapping(-1, &other, false);
    EXPECT_EQ(section.getMapping(16), nullptr);
}

TEST_F(PortMappingTest, ResetAllWritesEveryKeyEmptyAndKeepsTheFlag) {
    writeMap("[PORT_MAPPING]\nP02_HUB_NAME=Hub\nP02_HUB_PATH=p\nP02_PORT=4\n");
    TCorvaneConfigPortMapping section;
    section.load(kPortMapFile);
    // The reset clears the records and writes the file at once, without a save.
    section.resetAll();
    EXPECT_FALSE(section.isModified());
    expectRecord(section, 1, "", "", 0);
    const std::string text = mapText();
    // Builds the expected lines for P01 to P16. The two-digit number is part of the key, and the
    // blank before the line end stands for an empty text.
    for (int n = 1; n <= 16; ++n) {
        char keys[3][40];
        std::snprintf(keys[0], sizeof keys[0], "P%02d_HUB_NAME= \n", n);
        std::snprintf(keys[1], sizeof keys[1], "P%02d_HUB_PATH= \n", n);
        std::snprintf(keys[2], sizeof keys[2], "P%02d_PORT=0\n", n);
        for (const char* key : keys) EXPECT_NE(text.find(key), std::string::npos) << key;
    }
    // The flag goes on even though the record is already empty. The reset must then leave it on,
    // just as it left it off above.
    section.setMapping(0, nullptr, false);
    section.resetAll();
    EXPECT_TRUE(section.isModified());
}

TEST_F(PortMappingTest, SaveLoadRoundTripIsByteIdentical) {
    TCorvaneConfigPortMapping first;
    first.load(kPortMapFile);
    // Fills records 0, 3, 6, 9, 12 and 15, so both ends and the gaps between filled records are
    // covered. Each gets port i + 1, since 0 would look like an unmapped port.
    for (int i = 0; i < 16; i += 3) {
        const TCorvanePortMapping record("Hub " + std::to_string(i),
                                         "\\\\?\\usb#" + std::to_string(i),
                                         static_cast<std::uint16_t>(i + 1));
        first.setMapping(i, &record, false);
    }
    first.save("");
    const std::string once = mapText();
    TCorvaneConfigPortMapping second;
    second.load(kPortMapFile);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(second.getMapping(i)->getHubPath(), first.getMapping(i)->getHubPath());
        EXPECT_EQ(second.getMapping(i)->getPort(), first.getMapping(i)->getPort());
    }
    second.save("");
    EXPECT_EQ(mapText(), once);
    // A save under another name must give the same text, so the content does not depend on the
    // file being rewritten.
    second.save(file("copy.cfg"));
    EXPECT_EQ(readText(file("copy.cfg")), once);
}

// The records are there from construction on, so callers may read a mapping before any load. The
// first and last index stand for the rest.
TEST_F(PortMappingTest, RecordsExistBeforeTheFirstLoad) {
    TCorvaneConfigPortMapping section;
    expectRecord(section, 0, "", "", 0);
    expectRecord(section, 15, "", "", 0);
}

}  // namespace
