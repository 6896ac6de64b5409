// USB serial numbers from the VENDOR format: the field table, the PC number, the daily reset,
// the MAC field and malformed formats.
#include "config/serial_no_generator.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/mgr/mgr_fixture.h"

namespace {

using mgrtest::clockAt;
using mgrtest::writeText;

class SerialNoGeneratorTest : public mgrtest::MgrTest {
protected:
    void SetUp() override {
        MgrTest::SetUp();
        TSerialNoGenerator::selectPcNumberFile(0);
        writeText(driveC() / "pcinfo.ini", "[PC_INFO]\r\nNUMBER=1A5\r\n");
    }
    void TearDown() override {
        TSerialNoGenerator::selectPcNumberFile(0);
        MgrTest::TearDown();
    }

    // Counter 12, production line 3, slot port 5, clock 2024-07-05 09:08:07.
    static TSerialNoGenerator generator(std::tm time = clockAt(2024, 7, 5)) {
        TSerialNoGenerator g([time] { return time; });
        g.setCounter(12);
        g.setProductionLine(3);
        g.setUsbPort(5);
        return g;
    }
};

TEST_F(SerialNoGeneratorTest, FieldTable) {
    struct Case {
        const char* format;
        const char* expected;
        std::int32_t counter = 12;
        std::tm time = clockAt(2024, 7, 5);
    };
    const Case cases[] = {
        {"SN$4Yd$2md$2dd$4nd", "SN202407050012"},
        {"$2yd$1mx$2nx", "2470C"},
        {"ab-$2ud-$1pd", "AB-05-3"},
        {"$2Px$3Hd", "1A5009"},
        {"$2Yd$0nd", "24"},
        // Each date letter, with its width and conversion.
        {"$4Yd|$2Yd|$2yd|$2md|$1mx|$2dd|$2Hd|$2Id|$2Md|$2Sd", "2024|24|24|07|7|05|09|09|08|07"},
        {"$2mx-$2mo-$2Hd-$2Id", "0C-14-21-09", 12, clockAt(2023, 12, 31, 21, 0, 0)},
        {"$2Id$2Hd", "1200", 12, clockAt(2023, 1, 1, 0, 0, 0)},
        {"$2yd", "05", 12, clockAt(2105, 1, 1)},
        // The counter under every conversion and width.
        {"$9nd", "000000007", 7},
        {"$4nx", "FFFF", -1},
        {"$9nX", "0FFFFFFFF", -1},
        {"$4nd", "2345", 12345},
        {"$5nd|$2nd", "-0005|-5", -5},
        {"$9nu", "294967295", -1},
        {"$4no|$3ni", "0017|015", 15},
        {"$0nd", "", 99},
        // PC number: never cut, zero-padded up to the width.
        {"$4Px|$1Px|$0Pd", "01A5|1A5|421"},
        // MAC: twelve digits whatever width and conversion say.
        {"$9id", "02FC0000A1B2"},
        {"<$1ix>", "<02FC0000A1B2>"},
        // No fields, literal text, letters outside the table.
        {"", ""},
        {"abc-xyz_09", "ABC-XYZ_09"},
        {"A$2QdB", "AB"},
        // printf directives in the literal text stay text.
        {"%s%n%x%%$2nd", "%S%N%X%%12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TSerialNoGenerator g = generator(c.time);
        g.setCounter(c.counter);
        g.setFormat(c.format);
        EXPECT_EQ(g.getSerialNo(), c.expected);
        EXPECT_TRUE(g.isMacOk());
    }
}

TEST_F(SerialNoGeneratorTest, MalformedFormatGivesNoSerialNumber) {
    const char* formats[] = {"$2n", "SN$", "$", "ab$2", "$x4d", "$-nd", "$2n%", "$2ns", "$2nl", "$2nd$",
                             "$4nd$2n", "$:nd"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        TSerialNoGenerator g = generator();
        g.setDailyReset(true);
        g.setFormat(format);
        g.setClock([] { return clockAt(2024, 7, 6); });  // a new day: would reset the counter
        setNetworkCard(false);                            // and an i field would clear the flag
        EXPECT_TRUE(TSerialNoGenerator::checkFormat(format).has_value());
        try {
            g.getSerialNo();
            ADD_FAILURE() << "no error";
        } catch (const TSerialNoFormatError& e) {
            EXPECT_NE(std::string(e.what()).find("USB serial-number format"), std::string::npos);
        }
        // Nothing of the expansion happened.
        EXPECT_EQ(g.getCounter(), 12);
        EXPECT_EQ(g.getDay(), 5);
        EXPECT_TRUE(g.isMacOk());
        setNetworkCard(true);
    }
    TSerialNoGenerator g = generator();
    EXPECT_THROW(g.formatField('4', 'n', 's'), TSerialNoFormatError);
    EXPECT_THROW(g.formatField('/', 'n', 'd'), TSerialNoFormatError);
    EXPECT_EQ(g.formatField('4', 'n', 'd'), "0012");
    EXPECT_EQ(g.formatField('2', 'Z', 'd'), "");
}

TEST_F(SerialNoGeneratorTest, PcNumberFile) {
    TSerialNoGenerator g = generator();
    g.setFormat("$4Px");
    EXPECT_EQ(TSerialNoGenerator::getPcNumberFile(), "pcinfo.ini");
    EXPECT_EQ(g.getSerialNo(), "01A5");
    // Read anew for every field.
    writeText(driveC() / "pcinfo.ini", "[PC_INFO]\r\nNUMBER=2b\r\n");
    EXPECT_EQ(g.getSerialNo(), "002B");
    writeText(driveC() / "pcinfo.ini", "[PC_INFO]\r\nOTHER=1\r\n");
    EXPECT_EQ(g.getSerialNo(), "0000");
    std::filesystem::remove(driveC() / "pcinfo.ini");
    EXPECT_EQ(g.getSerialNo(), "0000");

    // Any other mode: pc.ini, three hexadecimal digits at the start of the file.
    TSerialNoGenerator::selectPcNumberFile(2);
    EXPECT_EQ(TSerialNoGenerator::getPcNumberFile(), "pc.ini");
    EXPECT_EQ(g.getSerialNo(), "0000");
    writeText(driveC() / "pc.ini", "  1a2b\r\n");
    EXPECT_EQ(g.getSerialNo(), "01A2");
    EXPECT_EQ(TSerialNoGenerator::readPcNumber(), 0x1a2);
    writeText(driveC() / "pc.ini", "zz\r\n");
    EXPECT_EQ(g.getSerialNo(), "0000");
}

TEST_F(SerialNoGeneratorTest, DailyReset) {
    std::tm today = clockAt(2024, 7, 4);
    TSerialNoGenerator g([&today] { return today; });
    g.setCounter(7);
    g.setFormat("$2dd$3nd");
    g.setDailyReset(true);
    EXPECT_EQ(g.getSerialNo(), "04007");

    // The next day: the first field already resets, before the n field of the same number.
    today = clockAt(2024, 7, 5);
    EXPECT_EQ(g.getSerialNo(), "05000");
    EXPECT_EQ(g.getCounter(), 0);
    g.setCounter(3);
    EXPECT_EQ(g.getSerialNo(), "05003");

    // Only the day of the month counts: the 5th of the next month is no new day.
    today = clockAt(2024, 8, 5);
    EXPECT_EQ(g.getSerialNo(), "05003");

    // Without the flag the day moves on and the counter stays.
    g.setDailyReset(false);
    today = clockAt(2024, 8, 6);
    EXPECT_EQ(g.getSerialNo(), "06003");
    EXPECT_EQ(g.getDay(), 6);

    // An empty format touches nothing.
    g.setDailyReset(true);
    g.setFormat("");
    today = clockAt(2024, 8, 7);
    EXPECT_EQ(g.getSerialNo(), "");
    EXPECT_EQ(g.getCounter(), 3);
    EXPECT_EQ(g.getDay(), 6);
}

TEST_F(SerialNoGeneratorTest, MacFieldWithoutAdapter) {
    TSerialNoGenerator g = generator();
    g.setFormat("A$2id-$2nd");
    setNetworkCard(false);
    EXPECT_EQ(g.getSerialNo(), "A-12");
    EXPECT_FALSE(g.isMacOk());
    std::string mac = "kept";
    EXPECT_FALSE(getMacAddress(mac));
    EXPECT_EQ(mac, "kept");

    // A format without i leaves the flag as it is.
    g.setFormat("$2nd");
    EXPECT_EQ(g.getSerialNo(), "12");
    EXPECT_FALSE(g.isMacOk());

    setNetworkCard(true);
    g.setFormat("$2id");
    EXPECT_EQ(g.getSerialNo(), kMac);
    EXPECT_TRUE(g.isMacOk());
}

TEST_F(SerialNoGeneratorTest, LettersAndCopy) {
    const std::string letters = "YymdHIMSiPupn";
    for (int id = 1; id <= TSerialNoGenerator::kFieldCount; ++id) {
        EXPECT_EQ(TSerialNoGenerator::letterOf(id), letters[id - 1]);
        EXPECT_EQ(TSerialNoGenerator::fieldOf(letters[id - 1]), id);
    }
    EXPECT_EQ(TSerialNoGenerator::fieldOf('Q'), 0);
    EXPECT_EQ(TSerialNoGenerator::fieldOf('N'), 0);
    EXPECT_EQ(TSerialNoGenerator::letterOf(0), '\0');
    EXPECT_EQ(TSerialNoGenerator::letterOf(14), '\0');

    TSerialNoGenerator source = generator(clockAt(2024, 7, 9));
    source.setFormat("$1ix");
    setNetworkCard(false);
    source.getSerialNo();
    source.setDailyReset(true);
    TSerialNoGenerator copy;
    copy = source;
    EXPECT_EQ(copy.getFormat(), "$1ix");
    EXPECT_EQ(copy.getCounter(), 12);
    EXPECT_EQ(copy.getProductionLine(), 3);
    EXPECT_EQ(copy.getUsbPort(), 5);
    EXPECT_TRUE(copy.getDailyReset());
    EXPECT_EQ(copy.getDay(), 9);
    EXPECT_FALSE(copy.isMacOk());
}

}  // namespace
