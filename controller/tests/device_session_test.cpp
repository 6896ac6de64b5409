// The device session on simulated devices of every family: open, identification with the
// flash-list selection and the code-bank check, retries, flash-detect modes, an unknown flash,
// chip counting and the device information.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "controller/device_session.h"
#include "controller/error_catalogue.h"
#include "platform/path_resolver.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/temp_folder.h"
#include "session_fixtures.h"
#include "sim/faults.h"

using namespace session_test;

namespace {

// Gives each family two flash chips in the form its profile uses, groups for C16 and C26 and chip
// enables for the rest. The tests build on this count of two, as do the lists generated from the
// profile.
sim::Profile profileOf(sim::Family family) {
    sim::Profile p = sim::Profile::forFamily(family);
    if (family == sim::Family::C16 || family == sim::Family::C26)
        p.groups = {0, 2};
    else
        p.ces = {0, 1};
    return p;
}

class DeviceSessionTest : public ::testing::Test {
protected:
    // A session fed with the generated folders, as the slot feeds it.
    std::unique_ptr<TDeviceSession> sessionFor(const SimPart& part) {
        // Both folders are set before the session is handed out, because identify looks for the
        // flash list in one and for the code bank in the other.
        auto s = std::make_unique<TDeviceSession>();
        s->setFlashListFolder(part.flashListRoot());
        s->setCodeBankFolder(part.codeBankRoot());
        return s;
    }
    // Holds the folders generated for each SimPart. Tests change or delete files in it between two
    // calls of identify to see the result change.
    SafeTempFolder tmp;
};

// The values that differ between the families the parameterised test runs for; the name also
// becomes part of the test's name and of the device's path.
struct FamilyCase {
    const char* name;
    sim::Family family;
    const char* model;
    const char* part;
};

// GoogleTest finds this overload by argument type and prints the short name on a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class UsbThreeFamilyTest : public DeviceSessionTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(UsbThreeFamilyTest, OpensIdentifiesAndMatchesTheGeneratedList) {
    const FamilyCase& c = GetParam();
    SimPart part(profileOf(c.family), tmp.path(), std::string("session-") + c.name);
    auto session = sessionFor(part);

    // Session calls report success as 0, not as true, here and for getLastResult.
    ASSERT_EQ(session->open(part.path()), 0);
    EXPECT_EQ(session->getModelName(), c.model);
    EXPECT_EQ(session->getChipId(), part.profile().chipId);
    EXPECT_EQ(session->getFlashId(), "5AA531323334");
    ASSERT_NE(session->getController(), nullptr);
    EXPECT_TRUE(session->getController()->isOpen());

    EXPECT_EQ(session->getCeCount(), 2);
    EXPECT_EQ(session->getSecondChannel(), 0);
    ASSERT_EQ(session->identify(), TDeviceSession::kIdentified);
    EXPECT_EQ(session->getLastResult(), 0);
    TFlashListSelector* selector = session->getFlashListSelector();
    ASSERT_EQ(selector->getMatchCount(), 1);
    EXPECT_EQ(selector->getMatch(0)->getPartNumber(0), c.part);
    EXPECT_EQ(selector->getMatch(0)->getFlashId(), "5AA531323334");
    // One match was found, so index 1 is the first one out of range, and it must give null.
    EXPECT_EQ(selector->getMatch(1), nullptr);
    ASSERT_EQ(selector->getItemCount(), 1);
    EXPECT_EQ(selector->getItem(0)->getPartNumber(), c.part);
    EXPECT_EQ(selector->getItem(0)->getCeCount(), 2);
    EXPECT_EQ(selector->flashIdOfPartNumber(c.part), "5AA531323334");
    EXPECT_EQ(selector->partNumberOfFlashId("5AA531323334"), c.part);
    // An unknown part number comes back unchanged instead of as an empty text, so a caller cannot
    // take a nonempty result as proof of a hit. findItemByPartNumber tells the two apart with
    // null.
    EXPECT_EQ(selector->flashIdOfPartNumber("NOPART"), "NOPART");
    EXPECT_EQ(selector->findItemByPartNumber("NOPART"), nullptr);

    // A second identification keeps the open controller.
    TCorvane* controller = session->getController();
    ASSERT_EQ(session->identify(), TDeviceSession::kIdentified);
    EXPECT_EQ(session->getController(), controller);
    EXPECT_TRUE(controller->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Families, UsbThreeFamilyTest,
                         ::testing::Values(FamilyCase{"U3", sim::Family::U3, "CV4411", "SIMU3-A1"},
                                           FamilyCase{"C21", sim::Family::C21, "CV4421", "SIMC21-A1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSessionTest, UsbTwoFamiliesAreRefusedAtOpenInEveryMode) {
    // The refusal must hold for every pairing of these three families with the three modes, each
    // tried on a new session.
    for (sim::Family family : {sim::Family::C16, sim::Family::C26, sim::Family::Foreign}) {
        SimPart part(profileOf(family), tmp.path(), "session-usb2");
        for (int mode : {0, 1, 2}) {
            auto session = sessionFor(part);
            session->setFlashDetectMode(mode);
            session->setChipId(0x23110901);  // a configured chip id does not open the door
            // Clears the last error, so that a code left by the previous round cannot satisfy the
            // check below.
            storeLastError(0);
            EXPECT_EQ(session->open(part.path()), 1) << sim::familyKey(family) << " mode " << mode;
            // The refusal has its own code: never 0 ("Success").
            EXPECT_EQ(lastError(), family == sim::Family::Foreign ? 30 : 38);
            EXPECT_EQ(session->getIdentity()->getControllerId(), 0);
            EXPECT_EQ(session->getController(), nullptr);
        }
    }
}

// The USB 2.0 controllers never pass open, but a session given their chip id identifies them
// with the list from the drive's root folder, where their lists are searched.
TEST_F(DeviceSessionTest, UsbTwoFamiliesIdentifyFromConfiguredValues) {
    struct Case {
        sim::Family family;
        std::int32_t controllerId;
        const char* part;
    } cases[] = {{sim::Family::C16, 0x2300, "SIMC16-A1"}, {sim::Family::C26, 0x2200, "SIMC26-A1"}};
    for (const Case& c : cases) {
        SafeTempFolder folder;
        // The drive root is set before the part is generated and put back to empty at the end of
        // the round, since it applies outside this test and the folder goes away with the round.
        platform::setDriveRoot(folder.path() / "drives");
        sim::FixtureOptions options;
        options.driveRoot = folder.path() / "drives";
        SimPart part(profileOf(c.family), folder.path(), "session-usb2-configured", options);
        auto s = sessionFor(part);
        // Mode 2 makes the session work from the values set here. No open comes first, so the chip
        // id, revision, flash ID and chip count that identify needs must all be supplied.
        s->setFlashDetectMode(2);
        s->setChipId(part.profile().chipId);
        s->setRevision(part.profile().revision);
        s->setFlashId("5AC3162601");
        s->setCeCount(2);
        EXPECT_EQ(s->identify(), TDeviceSession::kIdentified) << c.part;
        EXPECT_EQ(s->getIdentity()->getControllerId(), c.controllerId);
        ASSERT_EQ(s->getFlashListSelector()->getMatchCount(), 1);
        IFlashList* list = s->getFlashListSelector()->getMatch(0);
        // Confirms which kind of list was chosen, so the entry checks below run on a USB 2.0 list
        // and not on one that merely has the same part number.
        EXPECT_EQ(list->isUsb2List(), 1);
        EXPECT_EQ(list->getPartNumber(0), c.part);
        EXPECT_EQ(list->getEntryCeCount(0), 2);
        EXPECT_TRUE(list->buildParameterBlock(0));
        platform::setDriveRoot({});
    }
}

TEST_F(DeviceSessionTest, MissingDeviceOrFailedChipIdReadFailsOpen) {
    TDeviceSession session;
    EXPECT_EQ(session.open("sim:no-such-device"), 1);
    EXPECT_EQ(session.getLastResult(), 1);

    SimPart part(profileOf(sim::Family::U3), tmp.path(), "session-ca-fail");
    sim::FaultRule rule;
    rule.opcode = 0xCA;
    // The rule covers ten attempts, as many as one command makes, so the first open uses it up and
    // fails, and the second finds the device answering again.
    rule.count = 10;  // every attempt of one command
    part.device().addFault(rule);
    auto s = sessionFor(part);
    EXPECT_EQ(s->open(part.path()), 1);
    // The slot's retry: the next open reads the chip id again.
    s->setFlashIdReinit(2);
    EXPECT_EQ(s->open(part.path()), 0);
    EXPECT_EQ(s->getFlashId(), "5AA531323334");
    // A session whose first open failed must be fully usable after the retry, up to a complete
    // identification.
    EXPECT_EQ(s->identify(), 0);
}

TEST_F(DeviceSessionTest, UnknownFlashAndMissingFilesGiveTheirResults) {
    SimPart part(profileOf(sim::Family::U3), tmp.path(), "session-unknown");
    const std::filesystem::path lists = tmp.path() / "FLASH_LIST_00/2311/FlashList/2311";
    const std::filesystem::path dirIni = tmp.path() / "CODE_BANK_00/2311/directory.ini";

    // The folder holds only a list of another flash.
    std::filesystem::remove(lists / "SIMU3-A1.txt");
    // A valid list, but for another flash ID, so the scan has something to read and still nothing
    // to match.
    writeFile(lists / "OTHER.txt", "[FLASH_LIST]\nFLASH_ID=98DE94937650\nPART_NUM=OTHER\nPCE=2\nCHANNEL=1\n");
    auto s = sessionFor(part);
    ASSERT_EQ(s->open(part.path()), 0);
    // Cleared so that the code 42 below must come from this identify. It stands for lists that
    // were found without a match, whereas an absent list gives 41 further down.
    storeLastError(0);
    EXPECT_EQ(s->identify(), TDeviceSession::kNoFlashList);
    EXPECT_EQ(lastError(), 42);
    EXPECT_EQ(s->getFlashListSelector()->getMatchCount(), 0);
    // The foreign list still counts as an item: items are the lists that were read, matches the
    // ones that fit the flash.
    EXPECT_EQ(s->getFlashListSelector()->getItemCount(), 1);

    // With the list still unfit, removing directory.ini makes both searches fail, which has a
    // result of its own.
    std::filesystem::remove(dirIni);
    EXPECT_EQ(s->identify(), TDeviceSession::kNeither);

    // The flash ID is in lower case here, and the list must match the device's upper-case text all
    // the same. With the list found, the absent directory.ini is the one failure left.
    writeFile(lists / "SIMU3-A1.txt", "[FLASH_LIST]\nFLASH_ID=5aa531323334\nPART_NUM=SIMU3-A1\nPCE=2\nCHANNEL=1\n");
    EXPECT_EQ(s->identify(), TDeviceSession::kNoDirectoryIni);

    std::filesystem::remove_all(lists);
    storeLastError(0);
    EXPECT_EQ(s->identify(), TDeviceSession::kNeither);
    EXPECT_EQ(lastError(), 41);
}

TEST_F(DeviceSessionTest, ListsThatCannotBeReadAreSkipped) {
    // Captures the log from before the first scan, so that the message about the skipped link can
    // be looked up at the end.
    CapturedLog log;
    SimPart part(profileOf(sim::Family::U3), tmp.path(), "session-unreadable");
    const std::filesystem::path lists = tmp.path() / "FLASH_LIST_00/2311/FlashList/2311";
    // Sorted before the real list: a link to itself and a link to nothing.
    std::filesystem::create_symlink("A-LOOP.txt", lists / "A-LOOP.txt");
    // Opening the first link fails because it leads to itself, opening this one because its target
    // does not exist. Neither may stop the scan from reaching the real list.
    std::filesystem::create_symlink("gone.txt", lists / "B-GONE.txt");
    auto s = sessionFor(part);
    ASSERT_EQ(s->open(part.path()), 0);
    EXPECT_EQ(s->identify(), TDeviceSession::kIdentified);
    EXPECT_EQ(s->getFlashListSelector()->getMatchCount(), 1);
    EXPECT_NE(log.text().find("A-LOOP.txt cannot be read; skipped"), std::string::npos);

    // Nothing readable at all: the folder has no list.
    std::filesystem::remove(lists / "SIMU3-A1.txt");
    storeLastError(0);
    EXPECT_EQ(s->identify(), TDeviceSession::kNoFlashList);
    // The two broken links are still in the folder, but they do not count as lists: the code is
    // 41, as for an empty folder, and not 42.
    EXPECT_EQ(lastError(), 41);
}

TEST_F(DeviceSessionTest, CeCountIsHalvedUntilAListMatches) {
    struct Case {
        int override;
        int listPce;
        int expected;
    } cases[] = {
        {6, 1, TDeviceSession::kIdentified},  // 6, 3, 1
        {6, 3, TDeviceSession::kIdentified},
        {6, 2, TDeviceSession::kNoFlashList},
        {8, 2, TDeviceSession::kIdentified},  // 8, 4, 2
        {0, 5, TDeviceSession::kIdentified},  // any count
        {-1, 5, TDeviceSession::kNoFlashList},
    };
    SimPart part(profileOf(sim::Family::U3), tmp.path(), "session-halving");
    const std::filesystem::path list = tmp.path() / "FLASH_LIST_00/2311/FlashList/2311/SIMU3-A1.txt";
    for (const Case& c : cases) {
        // The list file is rewritten for each case while the part stays the same, so the chip
        // count in the list is the one thing about it that changes.
        writeFile(list, "[FLASH_LIST]\nFLASH_ID=5AA531323334\nPART_NUM=SIMU3-A1\nPCE=" + std::to_string(c.listPce) +
                            "\nCHANNEL=1\n");
        auto s = sessionFor(part);
        // Mode 2 keeps the configured chip id and flash ID, so each case differs just in the chip
        // count set below and the count in the list.
        s->setFlashDetectMode(2);
        s->setChipId(0x23111406);
        s->setFlashId("5AA531323334");
        s->setCeCount(c.override);
        ASSERT_EQ(s->open(part.path()), 0);
        EXPECT_EQ(s->identify(), c.expected) << c.override << " against " << c.listPce;
    }
}

TEST_F(DeviceSessionTest, FlashDetectModeChoosesWhatIsCompared) {
    SimPart part(profileOf(sim::Family::U3), tmp.path(), "session-detect");
    // In mode 2 the configured text is compared as a flash ID, in modes 1 and 3 as a part number,
    // without regard to case. Each of the modes 1 and 2 is also tried with the text that suits the
    // other, which must find nothing.
    struct Case {
        int mode;
        const char* configured;
        int expected;
    } cases[] = {
        {2, "5AA531323334", TDeviceSession::kIdentified},
        {2, "SIMU3-A1", TDeviceSession::kNoFlashList},
        {1, "simu3-a1", TDeviceSession::kIdentified},
        {1, "5AA531323334", TDeviceSession::kNoFlashList},
        {3, "SIMU3-A1", TDeviceSession::kIdentified},
    };
    for (const Case& c : cases) {
        auto s = sessionFor(part);
        s->setFlashDetectMode(c.mode);
        s->setChipId(0x23110782);
        s->setRevision(0x80);
        s->setFlashId(c.configured);
        s->setCeCount(2);
        ASSERT_EQ(s->open(part.path()), 0);
        // The configured values stay: the chip id and the flash ID text are not read from the device.
        EXPECT_EQ(s->getChipId(), 0x23110782u);
        EXPECT_EQ(s->getFlashId(), c.configured);
        // The selector's switch follows the mode: off for mode 2 and on for 1 and 3. It is checked
        // before identify, so open must already have set it.
        EXPECT_EQ(s->getFlashListSelector()->getMatchByPartNumber(), c.mode == 2 ? 0 : 1);
        EXPECT_EQ(s->identify(), c.expected) << "mode " << c.mode << " " << c.configured;
    }
}

TEST_F(DeviceSessionTest, SecondChannelChipsNeedAListWithTwoChannels) {
    sim::Profile p = profileOf(sim::Family::U3);
    // The same six-byte ID twice: the first half belongs to the first channel, and the repeated
    // second half makes the session see chips on a second one.
    p.flashId = {0x5A, 0xA5, 0x31, 0x32, 0x33, 0x34, 0x5A, 0xA5, 0x31, 0x32, 0x33, 0x34};
    SimPart part(p, tmp.path(), "session-second");
    auto s = sessionFor(part);
    ASSERT_EQ(s->open(part.path()), 0);
    int second = -1, count = -1;
    std::uint8_t presence[TDeviceSession::kPresenceMapSize];
    // Filled with a value that is not expected, so the 0 found at entry 200 shows that
    // detectChipCount wrote the map even far behind the two chips present.
    std::fill(std::begin(presence), std::end(presence), 0xEE);
    ASSERT_TRUE(s->detectChipCount(&second, &count, presence));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(presence[200], 0);
    EXPECT_EQ(s->identify(), TDeviceSession::kNoFlashList);  // the generated list has CHANNEL=1

    // Only CHANNEL changes to 2 in the rewritten list. The session stays open and identify reads
    // the folder again, so the new file is enough for a match.
    writeFile(tmp.path() / "FLASH_LIST_00/2311/FlashList/2311/SIMU3-A1.txt",
              "[FLASH_LIST]\nFLASH_ID=5AA531323334\nPART_NUM=SIMU3-A1\nPCE=2\nCHANNEL=2\n");
    EXPECT_EQ(s->identify(), TDeviceSession::kIdentified);
}

TEST_F(DeviceSessionTest, DeviceInformationByResultCode) {
    TDeviceSession s;
    std::vector<TInfoItem> items;
    // The value shown is not always the plain code: 0x6FFE must appear as 7000, while 0x6001 below
    // appears as 6001.
    s.setResultCode(0x6FFE);
    ASSERT_TRUE(s.getDeviceInfo(items, true));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].label, "Error Code:");
    EXPECT_EQ(items[0].value, "7000");
    EXPECT_EQ(items[1].value, "Get MAC Address Fail");

    items.clear();
    s.setResultCode(0x6001);
    ASSERT_TRUE(s.getDeviceInfo(items, true));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value, "6001");
    EXPECT_EQ(items[1].value, "CE Error");
}

TEST_F(DeviceSessionTest, DeviceInformationDetailsOfAnOpenDevice) {
    SimPart part(profileOf(sim::Family::U3), tmp.path(), "session-info");
    auto s = sessionFor(part);
    ASSERT_EQ(s->open(part.path()), 0);
    // The first index is the channel, the second the chip. Entries that are not set keep 0xFFFF
    // and are left out, so chip 0 shows one channel and chip 3 shows both.
    s->odbtCounts(0)[0] = 10;
    s->odbtCounts(0)[3] = 7;
    s->odbtCounts(1)[3] = 9;
    s->odbtCounts(1)[5] = 4;  // channel 1 alone shows nothing
    std::vector<TInfoItem> items;
    ASSERT_TRUE(s->getDeviceInfo(items, true));
    // Returns a pointer into items, or null if the label is absent, so each lookup must be checked
    // before use and none may be kept after items is cleared.
    auto find = [&](const std::string& label) -> const TInfoItem* {
        for (const auto& i : items)
            if (i.label == label) return &i;
        return nullptr;
    };
    ASSERT_NE(find("Error Code:"), nullptr);
    EXPECT_EQ(find("Error Code:")->value, "0000");
    ASSERT_NE(find("VID:"), nullptr) << "information block 1 unreadable";
    {
        EXPECT_EQ(find("VID:")->value.size(), 4u);
        EXPECT_NE(find("Pressline Version:"), nullptr);
        ASSERT_NE(find("FW Version:"), nullptr);
        char chip[16];
        // The firmware version is shown as the chip id in eight upper-case hex digits with leading
        // zeros, so the expected text is built the same way.
        std::snprintf(chip, sizeof chip, "%08X", part.profile().chipId);
        EXPECT_EQ(find("FW Version:")->value, chip);
        ASSERT_NE(find("ODBT_CE[0]:"), nullptr);
        EXPECT_EQ(find("ODBT_CE[0]:")->value, "CH0:10");
        ASSERT_NE(find("ODBT_CE[3]:"), nullptr);
        EXPECT_EQ(find("ODBT_CE[3]:")->value, "CH0:7, CH1:9");
        EXPECT_EQ(find("ODBT_CE[5]:"), nullptr);
        // The label ends with a space, which belongs to the text compared.
        ASSERT_NE(find("DDR Function: "), nullptr);
        EXPECT_TRUE(find("DDR Function: ")->value == "SDR" || find("DDR Function: ")->value == "DDR");
        EXPECT_NE(find("Run-time Defect Blocks:"), nullptr);
        EXPECT_NE(find("Serial No:"), nullptr);
    }

    items.clear();
    // Without the details flag, even an open device yields two items, as in the test by result
    // code.
    ASSERT_TRUE(s->getDeviceInfo(items, false));
    EXPECT_EQ(items.size(), 2u);
}

TEST_F(DeviceSessionTest, NewSessionDefaults) {
    TDeviceSession s;
    EXPECT_EQ(s.getCeCountOverride(), -1);
    EXPECT_FALSE(s.isBusy());
    // With no controller open and no override set, both counts must answer -1 instead of trying to
    // reach a device.
    EXPECT_EQ(s.getCeCount(), -1);  // nothing to count on
    EXPECT_EQ(s.getSecondChannel(), -1);
    for (int j = 0; j < TDeviceSession::kOdbtChipEnables; ++j) {
        // 0xFFFF marks a count that has not been set, which is what keeps untouched chips out of
        // the device information.
        EXPECT_EQ(s.odbtCounts(0)[j], 0xFFFF);
        EXPECT_EQ(s.odbtCounts(1)[j], 0xFFFF);
    }
    s.setBusy(true);
    EXPECT_TRUE(s.isBusy());
    // Setting a count replaces the -1, and getCeCount then returns it without any device.
    s.setCeCount(4);
    EXPECT_EQ(s.getCeCount(), 4);
}

// The simulator answers every accepted chip id the way the identification table names it.
TEST_F(DeviceSessionTest, SimulatorChipIdsIdentifyAsTheGeneratorNamesThem) {
    for (sim::Family family : {sim::Family::U3, sim::Family::C21, sim::Family::C16, sim::Family::C26}) {
        for (std::uint32_t chipId : sim::familyChipIds(family)) {
            for (std::uint8_t revision : {std::uint8_t(0x80), std::uint8_t(0x81)}) {
                sim::Profile p = profileOf(family);
                p.chipId = chipId;
                p.revision = revision;
                // The device lives in memory, because this test needs no generated folders. It
                // reads the version values over SCSI and gives them to the identity directly,
                // without a session.
                auto device = sim::SimDevice::createInMemory(p);
                platform::sim_registry::add("session-ids", device->connect());
                TScsiIo io;
                ASSERT_TRUE(io.openByPath("sim:session-ids"));
                std::uint32_t read = 0;
                std::uint8_t rev = 0;
                ASSERT_TRUE(readFirmwareVersion(io, &read));
                ASSERT_TRUE(readHardwareVersion(io, &rev));
                TControllerIdentity identity;
                identity.setChipId(read);
                identity.setRevision(rev);
                // The chip id is shown in hex on failure, since the loops run through many of them
                // under one test name. Stopping here keeps the name checks below from running on
                // an identity that was not found.
                ASSERT_TRUE(identity.identify()) << std::hex << chipId;
                EXPECT_EQ(identity.getModelName(), p.modelName());
                // The folder name computed by the program must equal the one the generator uses,
                // or a generated list would lie where the session does not look.
                EXPECT_EQ(identity.getFlashListFolderName(), sim::fixtureFolderName(p));
                EXPECT_EQ(identity.getControllerId(), std::int32_t(sim::controllerId(family)));
                EXPECT_EQ(identity.getIdByteCount(), sim::idByteCount(family));
                // The same name is used in every round, so it has to be released before the next
                // device is added.
                platform::sim_registry::remove("session-ids");
            }
        }
    }
}

// A flash-list or code-bank folder this process is refused is no missing one: its refusal names
// it, whose it is and what to do (the slot logs it, an unattended run's line says it), and no
// code bank of the current folder stands in for it, as one does for a missing folder.
TEST(SettingFolders, ARefusedFlashListOrCodeBankFolderIsNamedAndNotStoodInFor) {
    namespace fs = std::filesystem;
    using platform::test_support::OtherUser;
    // Changing the owner of the link and running code as another user both need root, so without
    // it the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const platform::test_support::TempFolder temp{"setting-folders"};
    ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0) << "the other user writes what it found there";
    const fs::path closed = temp.path() / "closed", shared = temp.path() / "shared", link = shared / "link",
                   current = temp.path() / "current", said = temp.path() / "said";
    // The files are written before the folder is closed, and they would be valid finds. A result
    // of nothing found is thus due to the refusal and not to empty folders.
    writeFile(closed / "lists/FlashList/2311/SIMU3-A1.txt", "[FLASH_LIST]\nFLASH_ID=5AA531323334\n");
    writeFile(closed / "banks/2311/directory.ini", "[SIMU3-A1]\n");
    // This is the file that may stand in when the code-bank folder is missing; each case runs with
    // its folder as the working directory.
    writeFile(current / "directory.ini", "[SIMU3-A1]\n");
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    constexpr OtherUser kRoot{0, 0}, kOutsider{60341, 60340};
    fs::create_directory_symlink(closed, link);
    // lchown changes the link itself, where chown would follow it and change the closed folder.
    // The link then belongs to the outsider and lies in a folder with mode 0777.
    ASSERT_EQ(::lchown(link.c_str(), kOutsider.uid, kOutsider.gid), 0);

    // The first case runs as the outsider, whom mode 0700 shuts out. The second runs as root, who
    // could enter the folder, so its refusal can come only from the link. The third has no
    // refusal, and there the current folder may be used.
    const struct {
        const char* name;
        fs::path folder;
        OtherUser as;
        std::string refusal;  // empty: the folder is missing, and the current folder stands in
    } cases[] = {
        {"a folder this user may not search", closed, kOutsider,
         "this user may not search the folder " + closed.string() +
             " (user root (uid 0), group root (gid 0), mode 0700): ask its owner (user root (uid 0)) or root for access to it"},
        {"another user's link in a folder others may write", link, kRoot,
         link.string() + " is a symbolic link of user uid 60341 in a folder other users may write, which is not followed"},
        {"a missing folder", temp.path() / "missing", kOutsider, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the results of the case before, so they cannot be read again if this one writes
        // none. A file left by root might also be closed to the outsider of the next case.
        fs::remove(said);
        ASSERT_EQ(platform::test_support::runAs(c.as, [&] {
                      if (::chdir(current.c_str()) != 0) return 2;
                      TFlashListUsb3 list;
                      TFlashListSelector selector;
                      selector.setTemplate(&list);
                      selector.setFolder((c.folder / "lists").string());
                      TDirectoryLookup lookup;
                      lookup.setFolder((c.folder / "banks/2311").string());
                      // The result is kept first, because getRefusal in the output below has to be
                      // read after the lookup has run.
                      const bool found = lookup.lookup();
                      // The results go through a file, one per line, and the return value just
                      // tells whether the steps were carried out. scanFolder comes before
                      // getRefusal in the chain, so the refusal belongs to that scan.
                      std::ofstream(said) << selector.scanFolder(kControllerIdCv4411) << "\n" << selector.getRefusal()
                                          << "\n" << found << "\n" << lookup.getRefusal() << "\n";
                      return 0;
                  }),
                  0);
        // The four lines are read in the order they were written. An empty refusal is an empty
        // line, so the lines after it keep their place.
        std::ifstream in(said);
        std::string listed, listRefusal, found, bankRefusal;
        std::getline(in, listed);
        std::getline(in, listRefusal);
        std::getline(in, found);
        std::getline(in, bankRefusal);
        EXPECT_EQ(listed, "0");
        EXPECT_EQ(found, c.refusal.empty() ? "1" : "0") << "the current folder's directory.ini";
        // Both refusals are held to the same expected text. rfind with position 0 compares the
        // beginning alone, so the message must start with that text and may go on after it.
        for (const std::string& refusal : {listRefusal, bankRefusal}) {
            if (c.refusal.empty()) EXPECT_EQ(refusal, "");
            else EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
        }
    }
}

}  // namespace
