/*
 * Runs TComPortEnumerator against a fixture tree and against listing functions written in the
 * tests. enumerate calls the listing function, which fills a record array and a count and returns
 * nonzero for success; getCount and getPort then answer from that result. The tests pin what
 * happens when the listing is absent, fails, or reports a count outside the record array.
 */
#include "base/com_port_enumerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fixture(const std::string& name) {
    return std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/platform/tests/fixtures/usb/" + name;
}

TEST(ComPortEnumerator, ListsTheSerialPortsOfThePc) {
    TComPortEnumerator enumerator(makeRs232Lister(fixture("dev"), fixture("sys")));
    ASSERT_TRUE(enumerator.enumerate());
    ASSERT_EQ(enumerator.getCount(), 3);
    struct Expected {
        const char* shown;
        int number;
        const char* description;
    } expected[] = {
        {"COM1 (ttyS0)", 1, "Serial port"},
        {"COM33 (ttyUSB0)", 33, "FTDI FT232R USB UART"},
        {"COM65 (ttyACM0)", 65, "USB modem"},
    };
    for (int i = 0; i < 3; ++i) {
        TComPortInfo info;
        ASSERT_TRUE(enumerator.getPort(i, &info));
        EXPECT_STREQ(info.text2, expected[i].shown);
        EXPECT_EQ(info.portNumber, expected[i].number);
        EXPECT_STREQ(info.text3, expected[i].description);
    }
    TComPortInfo info;
    // Three ports give the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_FALSE(enumerator.getPort(3, &info));
    EXPECT_FALSE(enumerator.getPort(-1, &info));
}

TEST(ComPortEnumerator, NoPortsIsASuccessWithAnEmptyList) {
    TComPortEnumerator enumerator(makeRs232Lister("/nonexistent/dev", "/nonexistent/sys"));
    EXPECT_TRUE(enumerator.enumerate());
    EXPECT_EQ(enumerator.getCount(), 0);
}

TEST(ComPortEnumerator, MissingOrFailingListingGivesNoPorts) {
    TComPortEnumerator missing(nullptr);
    EXPECT_FALSE(missing.enumerate());
    EXPECT_EQ(missing.getCount(), 0);

    bool fail = false;
    // fail is captured by reference, so one enumerator sees a good listing and then a failed one.
    // The failed call still writes a record and a count of 1; the return value alone must decide,
    // and the earlier port must not linger.
    TComPortEnumerator enumerator([&](TComPortInfo* records, std::int32_t* count) -> std::uint8_t {
        std::memset(&records[0], 0, sizeof records[0]);
        records[0].portNumber = 3;
        *count = 1;
        return fail ? 0 : 1;
    });
    ASSERT_TRUE(enumerator.enumerate());
    EXPECT_EQ(enumerator.getCount(), 1);
    fail = true;
    EXPECT_FALSE(enumerator.enumerate());
    EXPECT_EQ(enumerator.getCount(), 0);
}

TEST(ComPortEnumerator, CountFromTheListingStaysWithinTheRecords) {
    std::int32_t reported = 0;
    TComPortEnumerator enumerator([&](TComPortInfo* records, std::int32_t* count) -> std::uint8_t {
        for (int i = 0; i < TComPortEnumerator::kMaxPorts; ++i) {
            std::memset(records[i].text2, 'x', sizeof records[i].text2);  // no terminator
            records[i].portNumber = static_cast<std::uint8_t>(i + 1);
        }
        *count = reported;
        return 1;
    });
    // 40 is cut to the 16 records there are and -3 counts as none; enumerate still succeeds in
    // both cases.
    for (std::int32_t value : {40, -3}) {
        reported = value;
        ASSERT_TRUE(enumerator.enumerate());
        EXPECT_EQ(enumerator.getCount(), value < 0 ? 0 : 16);
    }
    reported = 16;
    ASSERT_TRUE(enumerator.enumerate());
    TComPortInfo info;
    ASSERT_TRUE(enumerator.getPort(15, &info));
    // The listing filled text2 with 'x' to its last byte, so the enumerator itself has to end the
    // text.
    EXPECT_EQ(std::strlen(info.text2), 259u);
    EXPECT_EQ(info.portNumber, 16);
}

}  // namespace
