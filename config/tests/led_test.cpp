// Section LED.
#include "config/corvane_config_led.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

class LedTest : public cfgtest::SectionTest {};

TEST_F(LedTest, LoadTable) {
    struct Case {
        const char* name;
        const char* fileText;
        std::uint16_t idle, strength, current;
        const char* logged;  // key named by the log line, or nullptr
    };
    // In the malformed row "x" has no digits and gives 0, while "2.9" is read up to the point and
    // gives 2. Neither is logged, as only out-of-range numbers are. CURRENT=-1 must give 0 and not
    // wrap to 65535.
    const Case cases[] = {
        {"no section", "[OTHERS]\n", 0, 0, 0, nullptr},
        {"stored values", "[LED]\nIDLE=1\nSTRENGTH=3\nCURRENT=65535\n", 1, 3, 65535, nullptr},
        // 65539 would wrap to 3 ("Flash fast"): refused instead.
        {"out of range", "[LED]\nIDLE=1\nSTRENGTH=65539\nCURRENT=-1\n", 1, 0, 0,
         "LED STRENGTH=65539"},
        {"malformed", "[LED]\nIDLE=x\nSTRENGTH=2.9\n", 0, 2, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = logText().size();
        TCorvaneConfigLed section;
        // Leaves a value and a set flag behind, so the load has to replace the 9, even where the
        // key is absent, and clear the flag.
        section.setIdle(9);
        EXPECT_TRUE(section.load(iniFile("l.cfg", c.fileText)));
        EXPECT_FALSE(section.isModified());
        EXPECT_EQ(section.getIdle(), c.idle);
        EXPECT_EQ(section.getStrength(), c.strength);
        EXPECT_EQ(section.getCurrent(), c.current);
        const std::string added = logText().substr(logBefore);
        // A row that names no key demands complete silence in the log, not just the absence of a
        // certain line.
        if (c.logged)
            EXPECT_NE(added.find(c.logged), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
}

TEST_F(LedTest, RoundTripSummaryAndModifiedFlag) {
    TCorvaneConfigLed first;
    first.load(file("none.cfg"));
    EXPECT_EQ(first.summary(), "0-0-0");
    // 0 is already the loaded value, so this is no change.
    first.setIdle(0);
    EXPECT_FALSE(first.isModified());
    first.setIdle(1);
    EXPECT_TRUE(first.isModified());
    EXPECT_EQ(first.summary(), "1-0-0");
    first.setStrength(2);
    // 40000 lies above 32767, so a signed 16-bit step on the way to the file or back would turn it
    // negative.
    first.setCurrent(40000);
    first.save(file("one.cfg"));
    EXPECT_FALSE(first.isModified());

    TCorvaneConfigLed second;
    second.load(file("one.cfg"));
    EXPECT_EQ(second.getIdle(), 1);
    EXPECT_EQ(second.getStrength(), 2);
    EXPECT_EQ(second.getCurrent(), 40000);
    EXPECT_EQ(second.summary(), "1-2-40000");
    second.save(file("two.cfg"));
    // Equal bytes after a second save show that loading the first file lost or altered nothing.
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
}

}  // namespace
