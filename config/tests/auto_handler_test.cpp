// Section AUTO_HANDLER, with its defaults from "Default\default.cfg".
#include "config/corvane_config_auto_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// The defaults file is named relative to the current folder, the program folder in use.
class AutoHandlerTest : public cfgtest::SectionTest {
protected:
    void SetUp() override {
        // The base set-up runs first because root() is used right after it. With root() current,
        // the relative defaults name leads to the file that writeDefaults stores.
        SectionTest::SetUp();
        cfgtest::fs::current_path(root());
    }
    void writeDefaults(const std::string& text) {
        cfgtest::writeText(root() / "Default" / "default.cfg", text);
    }
};

// The tables fill this by position, in the same order in which summary() prints the values.
// Swapping two members of the same type would still compile and shift the expected values.
struct Values {
    std::uint16_t catalog;
    const char* ip;
    std::uint16_t port, comPort;
    std::int32_t baudRate;
    std::uint16_t parity, byteSize, stopBits;
};

// Uses EXPECT, not ASSERT, so that one run reports each field that differs.
void expectValues(const TCorvaneConfigAutoHandler& s, const Values& v) {
    EXPECT_EQ(s.getCatalog(), v.catalog);
    EXPECT_EQ(s.getIp(), v.ip);
    EXPECT_EQ(s.getPort(), v.port);
    EXPECT_EQ(s.getComPort(), v.comPort);
    EXPECT_EQ(s.getBaudRate(), v.baudRate);
    EXPECT_EQ(s.getParity(), v.parity);
    EXPECT_EQ(s.getByteSize(), v.byteSize);
    EXPECT_EQ(s.getStopBits(), v.stopBits);
}

// Each case lays the current file over the defaults file, with zeros and an empty address beneath
// both. Numbers are read from their leading digits: "115200baud" gives 115200, "8.5" gives 8 and
// "tcp" gives 0. A value outside the range of its field is dropped, not cut down, so the layer
// below shows through.
TEST_F(AutoHandlerTest, LoadTable) {
    struct Case {
        const char* name;
        const char* defaults;  // nullptr: no defaults file
        const char* current;
        Values expected;
        const char* summary;
        const char* logged;
    };
    const Case cases[] = {
        {"neither file has the section",
         nullptr,
         "[LED]\n",
         {0, "", 0, 0, 0, 0, 0, 0},
         "0--0-0-0-0-0-0",
         nullptr},
        {"defaults fill missing keys",
         "[AUTO_HANDLER]\nCATALOG=4\nPORT=5000\nIP=10.0.0.9\n",
         "[LED]\n",
         {4, "10.0.0.9", 5000, 0, 0, 0, 0, 0},
         "4-10.0.0.9-5000-0-0-0-0-0",
         nullptr},
        {"current file overrides",
         "[AUTO_HANDLER]\nCATALOG=4\nBAUD_RATE=9600\n",
         "[AUTO_HANDLER]\nCATALOG=2\nIP=192.168.1.20\nPORT=6000\nCOM_PORT=3\nPARITY=2\nBYTE_SIZE="
         "8\n"
         "STOP_BITS=2\n",
         {2, "192.168.1.20", 6000, 3, 9600, 2, 8, 2},
         "2-192.168.1.20-6000-3-9600-2-8-2",
         nullptr},
        // 70000 would wrap to port 4464: refused, the default stays.
        {"out of range port",
         "[AUTO_HANDLER]\nPORT=5000\n",
         "[AUTO_HANDLER]\nPORT=70000\nCOM_PORT=-3\n",
         {0, "", 5000, 0, 0, 0, 0, 0},
         "0--5000-0-0-0-0-0",
         "AUTO_HANDLER PORT=70000"},
        {"out of range default",
         "[AUTO_HANDLER]\nCATALOG=65536\n",
         "[LED]\n",
         {0, "", 0, 0, 0, 0, 0, 0},
         "0--0-0-0-0-0-0",
         "AUTO_HANDLER CATALOG=65536"},
        {"malformed values",
         nullptr,
         "[AUTO_HANDLER]\nCATALOG=tcp\nBAUD_RATE=115200baud\nBYTE_SIZE=8.5\n",
         {0, "", 0, 0, 115200, 0, 8, 0},
         "0--0-0-115200-0-8-0",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the defaults of the previous case; otherwise a case without a defaults file
        // would still find one.
        cfgtest::fs::remove_all(root() / "Default");
        if (c.defaults) writeDefaults(c.defaults);
        // The log keeps growing through the loop, so only the part added by this load is examined.
        const std::size_t logBefore = logText().size();
        TCorvaneConfigAutoHandler section;
        EXPECT_TRUE(section.load(iniFile("a.cfg", c.current)));
        // Values taken from the defaults file do not count as a modification.
        EXPECT_FALSE(section.isModified());
        expectValues(section, c.expected);
        EXPECT_EQ(section.summary(), c.summary);
        const std::string added = logText().substr(logBefore);
        // A case that names no log text demands silence, so malformed numbers such as "tcp" must
        // pass without a message, unlike those out of range.
        if (c.logged)
            EXPECT_NE(added.find(c.logged), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
}

TEST_F(AutoHandlerTest, DefaultsAreWrittenIntoTheCurrentFileByTheNextSave) {
    writeDefaults("[AUTO_HANDLER]\nCATALOG=4\nPORT=5000\n");
    const std::string name = iniFile("a.cfg", "[OTHERS]\nLANGUAGE=en\n");
    TCorvaneConfigAutoHandler section;
    section.load(name);
    section.save("");
    // With the defaults file gone, 4 and 5000 can only come from the saved file.
    cfgtest::fs::remove_all(root() / "Default");
    TCorvaneConfigAutoHandler reloaded;
    reloaded.load(name);
    EXPECT_EQ(reloaded.getCatalog(), 4);
    EXPECT_EQ(reloaded.getPort(), 5000);
}

TEST_F(AutoHandlerTest, RoundTripIsByteIdentical) {
    TCorvaneConfigAutoHandler first;
    first.load(file("none.cfg"));
    first.setCatalog(3);
    first.setIp("10.1.2.3");
    // The largest value 16 bits can hold; one more would be refused, as the load table shows for
    // CATALOG.
    first.setPort(65535);
    first.setComPort(4);
    first.setBaudRate(115200);
    first.setParity(1);
    first.setByteSize(7);
    first.setStopBits(1);
    first.save(file("one.cfg"));
    TCorvaneConfigAutoHandler second;
    second.load(file("one.cfg"));
    expectValues(second, {3, "10.1.2.3", 65535, 4, 115200, 1, 7, 1});
    second.save(file("two.cfg"));
    // Comparing bytes also catches differences in layout or key order that the getters cannot
    // show.
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
}

TEST_F(AutoHandlerTest, HandlerProgramsAndModifiedFlag) {
    TCorvaneConfigAutoHandler section;
    EXPECT_FALSE(section.getHandlerProgram(0).has_value());  // not loaded yet
    section.load(file("none.cfg"));
    // Loaded a second time: if a load added its programs to the earlier ones, index 5 below would
    // hold a value.
    section.load(file("none.cfg"));
    for (int index = 0; index < 5; ++index) {
        const auto program = section.getHandlerProgram(index);
        // ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(program.has_value());
        EXPECT_EQ(program->getProgramFile(), "Velmar.exe");
        EXPECT_EQ(program->getWindowClass(), "VELMAR");
    }
    EXPECT_FALSE(section.getHandlerProgram(5).has_value());
    EXPECT_FALSE(section.getHandlerProgram(-1).has_value());

    // Setting a value the section already holds must not mark it modified; the port goes from 0 to
    // 1 and does.
    section.setCatalog(0);
    section.setIp("");
    EXPECT_FALSE(section.isModified());
    section.setPort(1);
    EXPECT_TRUE(section.isModified());
}

}  // namespace
