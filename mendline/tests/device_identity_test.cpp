// A drive's identity: text from the device is bounded and printable before it reaches a label
// or a path, and a drive that gives no serial number is not identified at all.
#include <gtest/gtest.h>

#include "mendline/device_identity.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace {

// Blanks at the front go, each byte that is not printable ASCII becomes '?', and the length stops
// at max; a field of NULs alone gives an empty text. "A\x01\xFF" "B" is split because \xFFB would
// be read as one hex escape.
TEST(DeviceText, BoundedAndPrintable) {
    const struct {
        std::string raw;
        std::size_t max;
        std::string bounded;
    } cases[] = {
        {"  SN0042\0\0\0", 25, "SN0042"},
        {std::string("A\x01\xFF" "B", 4), 25, "A??B"},
        {"0123456789", 4, "0123"},
        {std::string(25, '\xFF'), 25, std::string(25, '?')},
        {std::string(5, '\0'), 25, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mendline::boundedDeviceText(c.raw, c.max), c.bounded) << c.raw;

    // Dots, slash and blank each turn into an underscore, so the six characters stay six and
    // cannot climb out of a folder.
    EXPECT_EQ(mendline::fileNamePart("../x y", 40), "___x_y");
    // An empty text still yields a usable name part.
    EXPECT_EQ(mendline::fileNamePart("", 40), "none");
    EXPECT_EQ(mendline::fileNamePart("abcdef", 3), "abc");
}

TEST(DeviceIdentity, SerialFromTheControllerOrNone) {
    auto device = sim::SimDevice::createInMemory(sim::Profile::forFamily(sim::Family::U3));
    platform::sim_registry::add("mend-identity", device);
    std::vector<std::uint8_t> page(512, 0);
    const std::string field = "00000000000000000\x07SN/0042";  // 25 bytes, a control byte inside
    // The 25 bytes fill offsets 18 to 42 of the page, where the identification looks for the
    // serial number.
    std::copy(field.begin(), field.end(), page.begin() + 18);
    device->withLock([&](sim::SimDevice& d) {
        d.persistent().setBlob("UBLOCK_PAGE1", page);
        return true;
    });

    mendline::ControllerIdentitySource source("sim:mend-identity", "sim-hub-1:3");
    std::string error;
    auto identity = source.identify(&error);
    ASSERT_TRUE(identity) << error;
    // Only the control byte is replaced; the slash is printable and stays in the serial number, so
    // fileKey() has to remove it.
    EXPECT_EQ(identity->usbSerial, "00000000000000000?SN/0042");
    EXPECT_EQ(identity->portPath, "sim-hub-1:3");
    EXPECT_EQ(identity->fileKey().find('/'), std::string::npos);

    device->unplug();
    EXPECT_FALSE(source.identify(&error));
    EXPECT_FALSE(error.empty());
    mendline::ControllerIdentitySource noPort("sim:mend-identity", "");
    // Plugged in again first, so that the refusal below comes from the empty port path and not
    // from an absent drive.
    device->plug();
    EXPECT_FALSE(noPort.identify(&error));
    platform::sim_registry::remove("mend-identity");
}

}  // namespace
