// The identification commands of every family, read the way the host reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/command_table.h"
#include "sim_test_support.h"

using namespace simtest;
using sim::Family;
using sim::Profile;

namespace {

// The host's chip counting over the C8 reply: a group holds a chip unless more than n/2 of
// its n-1 neighbouring byte pairs are 00 00, or more than n/2 are FF FF.
struct ChipCount {
    // Chips found in the even groups. Odd groups are not added to it; they set the flag below
    // instead.
    int count = 0;
    int secondChannel = 0;
};
// Reads 16 groups of n bytes, so the table must hold at least 16 * n bytes: 96 for a six-byte ID,
// 80 for a five-byte one. The 512-byte reply covers both.
ChipCount countChips(const std::vector<std::uint8_t>& t, int n) {
    ChipCount c;
    for (int g = 0; g < 16; ++g) {
        int zeros = 0, ones = 0;
        // The pairs overlap: bytes i and i + 1, then i + 1 and i + 2, which gives n - 1 of them.
        for (int i = 0; i + 1 < n; ++i) {
            std::uint8_t a = t[std::size_t(g * n + i)], b = t[std::size_t(g * n + i + 1)];
            zeros += a == 0 && b == 0;
            ones += a == 0xFF && b == 0xFF;
        }
        // With n = 5 the limit is 2, so three of the four pairs must match for a group to be
        // empty. 5A 00 00 00 00 has three zero pairs and counts as no chip, although its first
        // byte is set; 5A C3 16 26 01 has none and counts.
        if (zeros > n / 2 || ones > n / 2) continue;
        if (g % 2 == 0) ++c.count;
        else c.secondChannel = 1;
    }
    return c;
}

std::string hexText(const std::vector<std::uint8_t>& d, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", d[i]);
        s += b;
    }
    return s;
}

// One device and what the host should make of it. The name also becomes part of the test's name,
// so it must be unique and made of letters, digits and underscores.
struct IdCase {
    const char* name;
    Family family;
    std::uint32_t chipId;
    std::uint8_t revision;
    std::vector<int> cesOrGroups;
    int expectedChips;
    const char* expectedIdText;  // what readFlashIdText renders
    const char* expectedModel;
};

// GoogleTest finds this by argument type and prints the name in messages instead of the raw bytes
// of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

// Starts from the family's defaults and replaces what the table gives. The same list is taken as
// groups for C16 and C26 and as chip enables for the others, so a new family of the group kind has
// to be added to the condition.
Profile profileFor(const IdCase& c) {
    Profile p = Profile::forFamily(c.family);
    p.chipId = c.chipId;
    p.revision = c.revision;
    if (c.family == Family::C16 || c.family == Family::C26) p.groups = c.cesOrGroups;
    else p.ces = c.cesOrGroups;
    return p;
}

class SimIdentificationTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(SimIdentificationTest, AnswersEveryIdentificationCommandAsTheHostReadsIt) {
    const IdCase& c = GetParam();
    auto dev = sim::SimDevice::createInMemory(profileFor(c));

    // CA, plain and signed: the chip id big-endian in bytes 0-3, whatever the buffer held.
    for (auto ca : {cdb({0xCA}), cdb({0xCA, 'C', 'V', 'S', 'I', 'G', '0', '1', 0x01})}) {
        auto r = in(*dev, ca, 512);
        ASSERT_TRUE(r.good());
        EXPECT_EQ(be32(r.data, 0), c.chipId);
        // No residual means that the device delivered all 512 bytes, not just the ones looked at
        // here.
        EXPECT_EQ(r.result.residual, 0u);
    }
    // CB: the host takes byte 0 OR byte 1.
    auto cb = in(*dev, cdb({0xCB}), 512);
    ASSERT_TRUE(cb.good());
    // Joined with OR as the host does, so the revision may stand in either byte as long as the
    // other adds no bits of its own.
    EXPECT_EQ(std::uint8_t(cb.data[0] | cb.data[1]), c.revision);

    // C8: chips counted from the table, and the flash ID text of the first bytes.
    int n = sim::idByteCount(c.family);
    auto c8 = in(*dev, cdb({0xC8}), 512);
    ASSERT_TRUE(c8.good());
    auto chips = countChips(c8.data, n);
    EXPECT_EQ(chips.count, c.expectedChips);
    // The U3 rows with CEs 0 and 1 and with CEs 0 and 2 both expect two chips and no second
    // channel, so each chip has to answer in an even group.
    EXPECT_EQ(chips.secondChannel, 0);
    EXPECT_EQ(hexText(c8.data, std::size_t(n)), c.expectedIdText);

    EXPECT_EQ(dev->profile().modelName(), c.expectedModel);
    // Shows that all the commands above are ones the family knows, since an unknown one would have
    // been logged.
    EXPECT_EQ(dev->countEvents(sim::event::kUnexpectedCommand), 0u);
}

// The two C16 rows with chip ID 0x23161102 differ in revision, and 0x80 or 0x81 alone decides
// between the AA and BA models. The CV4406 and CV4403 rows belong to the same family but get their
// model name through another chip ID.
INSTANTIATE_TEST_SUITE_P(
    Families, SimIdentificationTest,
    ::testing::Values(IdCase{"U3_two_CEs", Family::U3, 0x23111406, 0x80, {0, 1}, 2, "5AA531323334", "CV4411"},
                      IdCase{"U3_CEs_0_and_2", Family::U3, 0x23110782, 0x81, {0, 2}, 2, "5AA531323334", "CV4411"},
                      IdCase{"C21", Family::C21, 0x23210832, 0x80, {0}, 1, "5AA531323334", "CV4421"},
                      IdCase{"C16_AA", Family::C16, 0x23161102, 0x80, {0, 2}, 2, "5AC3162601", "CV4416AA"},
                      IdCase{"C16_BA", Family::C16, 0x23161102, 0x81, {0}, 1, "5AC3162601", "CV4416BA"},
                      IdCase{"CV4406", Family::C16, 0x00101006, 0x80, {0, 4}, 2, "5AC3162601", "CV4406"},
                      IdCase{"CV4403", Family::C16, 0x55390200, 0x80, {0}, 1, "5AC3162601", "CV4403"},
                      IdCase{"C26", Family::C26, 0x23170101, 0x80, {0}, 1, "5AC3162601", "CV4426A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimIdentificationTest, C26ReportsVersionWordAndProducedFlagInTheChipIdReply) {
    for (bool produced : {false, true}) {
        Profile p = Profile::forFamily(Family::C26);
        p.fwVersion2 = 0;
        p.produced = produced;
        auto dev = sim::SimDevice::createInMemory(p);
        auto r = in(*dev, cdb({0xCA}), 512);
        ASSERT_TRUE(r.good());
        EXPECT_EQ(be32(r.data, 16), 0u);
        EXPECT_EQ(r.data[128], produced ? 0x80 : 0x00);
    }
}

TEST(SimIdentificationTest, DeviceStringOnlyWhereTheFamilyHasIt) {
    for (Family f : {Family::C16, Family::C26}) {
        auto dev = sim::SimDevice::createInMemory(Profile::forFamily(f));
        auto r = in(*dev, cdb({0xD8, 0x01}), 512);
        ASSERT_TRUE(r.good());
        // Compares up to the first zero byte, so the reply has to end the string with one.
        EXPECT_STREQ(reinterpret_cast<const char*>(r.data.data()), ("CORVANE SIM " + dev->profile().modelName()).c_str());
    }
    auto u3 = sim::SimDevice::createInMemory(Profile::forFamily(Family::U3));
    auto r = in(*u3, cdb({0xD8, 0x01}), 512);
    EXPECT_TRUE(r.result.checkCondition());
    EXPECT_EQ(u3->countEvents(sim::event::kUnexpectedCommand), 1u);
}

TEST(SimIdentificationTest, CommandsAFamilyLacksAreCarriedCheckConditionsThatLeaveTheBufferAlone) {
    // Commands that the given family does not answer, some of which other families do.
    struct Case {
        Family family;
        std::vector<std::uint8_t> cdb;
    };
    std::vector<Case> cases = {{Family::U3, cdb({0xCF})},       {Family::C21, cdb({0xF3})},
                               {Family::C26, cdb({0xC0}, 10)},  {Family::Foreign, cdb({0xCA})},
                               {Family::Foreign, cdb({0xC8})},  {Family::U3, cdb({0x1A}, 12)}};
    for (const auto& c : cases) {
        auto dev = sim::SimDevice::createInMemory(Profile::forFamily(c.family));
        // The buffer is filled with 0xEE first, so that a reply which wrote anything, even zeros,
        // would show in the comparison below.
        auto r = in(*dev, c.cdb, 512, 0xEE);
        // The transport carries the command and the refusal comes as status with sense data: key
        // 05 is an illegal request and code 20 an invalid command operation code.
        ASSERT_TRUE(r.result.accepted());
        EXPECT_TRUE(r.result.checkCondition());
        EXPECT_EQ(r.senseKey(), 0x05);
        EXPECT_EQ(r.asc(), 0x20);
        EXPECT_EQ(r.data, std::vector<std::uint8_t>(512, 0xEE));
        EXPECT_EQ(dev->countEvents(sim::event::kUnexpectedCommand), 1u) << std::hex << int(c.cdb[0]);
    }
}

TEST(SimIdentificationTest, StrictSignatureRefusesAWrongSignedChipIdRead) {
    Profile p = Profile::forFamily(Family::U3);
    auto lenient = sim::SimDevice::createInMemory(p);
    // Differs from the accepted signature in its first letter alone. The lenient device answers
    // and logs the mismatch; the strict one refuses with code 24, an invalid field in the command.
    auto wrong = cdb({0xCA, 'X', 'V', 'S', 'I', 'G', '0', '1', 0x01});
    EXPECT_TRUE(in(*lenient, wrong, 512).good());
    EXPECT_EQ(lenient->countEvents(sim::event::kSignatureMismatch), 1u);

    p.strictSignature = true;
    auto strict = sim::SimDevice::createInMemory(p);
    auto r = in(*strict, wrong, 512);
    EXPECT_TRUE(r.result.checkCondition());
    EXPECT_EQ(r.asc(), 0x24);
    EXPECT_TRUE(in(*strict, cdb({0xCA}), 512).good()) << "the plain form carries no signature";
}

TEST(SimIdentificationTest, UnknownFlashReadsZerosUntilTheResetSequenceCompletes) {
    Profile p = Profile::forFamily(Family::U3);
    p.raw.set("FAULT", "UNKNOWN_FLASH", "1");
    auto dev = sim::SimDevice::createInMemory(p);
    auto first = in(*dev, cdb({0xC8}), 512);
    // While the flash is unknown, both ways of reading its ID, the C8 table and the mailbox at
    // 0xF60004, have to give zeros.
    EXPECT_EQ(first.data, std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(in(*dev, c0(0xF60004), 12).data, std::vector<std::uint8_t>(12, 0));

    // The host's reset sequence: 0xFC4090 := 0, C7, 0xFC4090 := 6.
    ASSERT_TRUE(none(*dev, c1(0xFC4090, 0)).good());
    ASSERT_TRUE(in(*dev, cdb({0xC7}), 0).good());
    // Checked between the steps because the ID may appear only after the last write; a model that
    // woke up on C7 would hide a host that leaves the write out.
    EXPECT_EQ(in(*dev, cdb({0xC8}), 512).data[0], 0x00) << "C7 alone completes nothing";
    ASSERT_TRUE(none(*dev, c1(0xFC4090, 6)).good());

    auto second = in(*dev, cdb({0xC8}), 512);
    EXPECT_EQ(hexText(second.data, 6), "5AA531323334");
    auto mailbox = in(*dev, c0(0xF60004), 12);
    EXPECT_EQ(std::vector<std::uint8_t>(mailbox.data.begin(), mailbox.data.begin() + 6),
              std::vector<std::uint8_t>(second.data.begin(), second.data.begin() + 6));
    EXPECT_NE(le32(in(*dev, c0(0xFCB010), 4).data, 0) & 0x40, 0u);
    // The three steps together count as one reset.
    EXPECT_EQ(dev->state().flashResets, 1u);
}

}  // namespace
