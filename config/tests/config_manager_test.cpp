// The configuration manager: start-up from default.ini, the current file and the port-map
// file; save, save as and switching files.
#include "config/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "fixtures/mgr/mgr_fixture.h"
#include "platform/tests/swapped_entry.h"
#include "platform/ini_profile.h"

namespace {

namespace fs = std::filesystem;
using mgrtest::readText;
using mgrtest::writeText;

class ConfigManagerTest : public mgrtest::MgrTest {
protected:
    void TearDown() override {
        TConfigManager::deleteInstance();
        TSerialNoGenerator::selectPcNumberFile(0);
        MgrTest::TearDown();
    }
    // The program folder and drive C of the line-1 PC.
    void installFixtures() {
        fs::copy(mgrtest::fixtureFolder() / "program", programDir(), fs::copy_options::recursive);
        fs::copy(mgrtest::fixtureFolder() / "drive_c", driveC(), fs::copy_options::recursive);
    }
    fs::path portMapPath() const { return driveC() / "corvane_port_map.cfg"; }
    std::string programFile(const std::string& name) const { return (programDir() / name).string(); }
    static std::string value(const std::string& section, const std::string& key, const fs::path& file) {
        return platform::getProfileString(section, key, "<missing>", file);
    }
};

TEST_F(ConfigManagerTest, StartUpFromTheProgramFolder) {
    installFixtures();
    TConfigManager* m = TConfigManager::getInstance();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(TConfigManager::getInstance(), m);

    // default.ini
    EXPECT_EQ(m->getCurrentFile(), "line1.cfg");
    EXPECT_EQ(m->getDisableFlashSelect(), 1);
    EXPECT_EQ(m->getEnableBarCode(), 2);
    EXPECT_EQ(m->getUsbSlotRotate(), 3);
    EXPECT_EQ(m->getUsbSlotx8(), 1);
    EXPECT_EQ(m->getEnableQcInMp(), 1);
    EXPECT_EQ(m->getWXPOnTheFly(), 1);
    EXPECT_EQ(m->getW2KOnTheFly(), 0);
    EXPECT_EQ(m->getWarnOnChange(), 5);
    EXPECT_EQ(m->getPcInfoMode(), 1);
    EXPECT_EQ(m->getEnableSwitch(), 1);
    EXPECT_EQ(m->getSwitchSSorHS(), 0);
    EXPECT_EQ(TSerialNoGenerator::getPcNumberFile(), "pc.ini");
    EXPECT_EQ(m->getPortMapFile(), "C:\\corvane_port_map.cfg");

    // Debug records: the sorting file is present (values cut to 8 bits), the result file not.
    const TDebugSorting sorting = m->getDebugSorting();
    EXPECT_TRUE(sorting.filePresent);
    EXPECT_TRUE(sorting.loaded);
    EXPECT_EQ(sorting.sortDebugStartChipH, 0x1f);
    EXPECT_EQ(sorting.sortDebugStartChipL, 0x20);
    EXPECT_EQ(sorting.sortDebugChipH, 0x0a);
    EXPECT_EQ(sorting.sortDebugChipL, 0);
    EXPECT_FALSE(m->getDebugSortResult().filePresent);

    // The sections of line1.cfg, PORT_MAPPING from drive C, AUTO_HANDLER gaps from the defaults.
    EXPECT_EQ(m->getProduction()->getQuantity(), 16);
    EXPECT_EQ(m->getVendor()->getUsbVid(), "1a2b");
    EXPECT_EQ(m->getVendor()->getUsbSnCurrent(), 100);
    EXPECT_EQ(m->getPartition()->getHidden(), 1);
    EXPECT_EQ(m->getLed()->getIdle(), 2);
    EXPECT_EQ(m->getOthers()->getLogPath(), "log");
    EXPECT_EQ(m->getColors()->getFinish(), 65280);
    EXPECT_EQ(m->getBin()->getOption(), 3);
    EXPECT_EQ(m->getCodeBase()->getEntry(0).getCodeBank(), "CodeBank");
    EXPECT_EQ(m->getMpBin()->getMpOption(), "Erase All + MP");
    EXPECT_EQ(m->getQcCheckItem()->getEnableQc(), 1);
    EXPECT_EQ(m->getAutoHandler()->getCatalog(), 1);
    EXPECT_EQ(m->getAutoHandler()->getIp(), "10.0.0.5");
    EXPECT_EQ(m->getAutoHandler()->getPort(), 6000);
    ASSERT_NE(m->getPortMapping()->getMapping(0), nullptr);
    EXPECT_EQ(m->getPortMapping()->getMapping(0)->getHubName(), "Hub A");
    EXPECT_EQ(m->getPortMapping()->getMapping(0)->getPort(), 3);

    // The stored digest is not the values' digest: CHECK_SUM alone is modified.
    EXPECT_TRUE(m->isModified());
    EXPECT_TRUE(m->getCheckSum()->isModified());
    EXPECT_FALSE(m->getProduction()->isModified());
    EXPECT_EQ(m->getCheckSum()->getValue(),
              TCryptoMd5::digestOf(m->buildSummary().substr(0, TConfigManager::kHashedLength)));
}

TEST_F(ConfigManagerTest, FreshProgramFolderLoadsSavesAndChecks) {
    TConfigManager* m = TConfigManager::getInstance();
    EXPECT_EQ(m->getCurrentFile(), programFile("default.cfg"));
    EXPECT_EQ(m->getSwitchSSorHS(), 1);
    EXPECT_EQ(m->getUsbSlotx8(), 0);
    EXPECT_EQ(m->getPcInfoMode(), 0);
    EXPECT_FALSE(m->getDebugSorting().filePresent);
    EXPECT_FALSE(m->getDebugSorting().loaded);
    EXPECT_EQ(m->getVendor()->getUsbPid(), "4401");
    // An empty stored digest never matches.
    EXPECT_TRUE(m->isModified());
    EXPECT_EQ(m->getCheckSum()->getValue().size(), 32u);

    m->save("");
    EXPECT_TRUE(fs::exists(programDir() / "default.cfg"));
    EXPECT_FALSE(m->isModified());
    EXPECT_FALSE(fs::exists(programDir() / "default.ini")) << "nothing but save-as writes default.ini";

    // The next start finds its checksum.
    TConfigManager::deleteInstance();
    m = TConfigManager::getInstance();
    EXPECT_FALSE(m->isModified());
}

TEST_F(ConfigManagerTest, MissingCurrentFileFallsBackToDefaultCfg) {
    writeText(programDir() / "default.ini", "[CONFIG_FILE]\r\nCurrentFile=gone.cfg\r\n");
    writeText(programDir() / "default.cfg", "[PRODUCTION]\r\nQUANTITY=4\r\n");
    TConfigManager* m = TConfigManager::getInstance();
    EXPECT_EQ(m->getCurrentFile(), programFile("default.cfg"));
    EXPECT_EQ(m->getProduction()->getQuantity(), 4);
    EXPECT_EQ(value("CONFIG_FILE", "CurrentFile", programDir() / "default.ini"), "gone.cfg");
}

// What a configuration holds of what the line needs: a file that is no configuration at all
// (random bytes, another kind of file) is refused; one without the folders of the flash lists
// and code banks (as the manager's own save of a defaults run leaves it) is only warned of; a
// missing file takes its defaults, as it always did. Each says the file.
TEST_F(ConfigManagerTest, AConfigurationIsRefusedOnlyWhenItIsNoneAndWarnedOfWithoutItsFolders) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        const char* refusal;
        const char* warning;
    } cases[] = {
        {"TheLinesOwn", "[VENDOR]\r\nUSB_VID=C0FE\r\n[code_base]\r\nFLASH_LIST_00=F\r\nCODE_BANK_00=B\r\n", "", ""},
        {"RandomBytes", std::string("\x8f\x01[\xe2\n=\x00\x7f\r\nZ\x93", 12), "holds none of a configuration's sections", ""},
        {"AnotherKindOfFile", "[Unit]\nDescription=x\n", "holds none of a configuration's sections", ""},
        {"EmptyFile", "", "holds none of a configuration's sections", ""},
        {"ASaveOfADefaultsRun", "[CHECK_SUM]\r\nVALUE=c711b19136d735858499d790e10ffbed\r\n", "",
         "has no [CODE_BASE] FLASH_LIST_00 or CODE_BANK_00: no drive can be identified"},
        {"WithoutItsCodeBanks", "[CODE_BASE]\r\nFLASH_LIST_00=F\r\n", "", "has no [CODE_BASE] CODE_BANK_00: no drive"},
        {"Missing", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(programDir() / "default.cfg");
        if (c.text) writeText(programDir() / "default.cfg", *c.text);
        TConfigManager::deleteInstance();
        const TConfigManager::LineNeeds needs = TConfigManager::getInstance()->lineNeeds();
        for (const auto& [said, expected] : {std::pair{needs.refusal, c.refusal}, std::pair{needs.warning, c.warning}}) {
            if (*expected == '\0') {
                EXPECT_EQ(said, "");
                continue;
            }
            EXPECT_EQ(said.rfind("configuration " + programFile("default.cfg") + " ", 0), 0u) << said;
            EXPECT_NE(said.find(expected), std::string::npos) << said;
        }
    }
}

// The program may be started from any folder: the file CurrentFile names is looked for where
// it is read from, the program folder, and a fall-back is logged.
TEST_F(ConfigManagerTest, CurrentFileDoesNotDependOnTheCurrentFolder) {
    installFixtures();
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::current_path(elsewhere);
    TConfigManager* m = TConfigManager::getInstance();
    EXPECT_EQ(m->getCurrentFile(), "line1.cfg");
    EXPECT_EQ(m->getVendor()->getUsbVid(), "1a2b");
    EXPECT_TRUE(m->getDebugSorting().filePresent);
    EXPECT_EQ(m->getDebugSorting().sortDebugStartChipH, 0x1f);
    TConfigManager::deleteInstance();

    // A file of that name in the current folder does not stand in for a missing one.
    fs::copy_file(programDir() / "line1.cfg", elsewhere / "line1.cfg");
    fs::remove(programDir() / "line1.cfg");
    writeText(programDir() / "default.cfg", "[PRODUCTION]\r\nQUANTITY=4\r\n");
    m = TConfigManager::getInstance();
    EXPECT_EQ(m->getCurrentFile(), programFile("default.cfg"));
    EXPECT_EQ(m->getProduction()->getQuantity(), 4);
    EXPECT_NE(logText().find("line1.cfg cannot be read; " + programFile("default.cfg") + " is loaded instead"),
              std::string::npos);
}

// In a program folder that a group writes, another member may leave a FIFO where a settings file
// goes (default.ini, the configuration it names, the port map): the start takes the defaults,
// the configuration's fall-back saying what stands there, and waits on none of them; at
// default.ini the manager names it for the program, which then does not start.
TEST_F(ConfigManagerTest, AFifoWhereASettingsFileGoesIsPassedOverWithoutWaiting) {
    struct Case {
        const char* name;
        fs::path fifo;
        int quantity;      // of the configuration loaded
        const char* said;  // in the system log, empty for nothing
    };
    const Case cases[] = {
        {"the named configuration", programDir() / "line1.cfg", 4, "line1.cfg cannot be read ("},
        {"default.ini", programDir() / "default.ini", 4, ""},
        {"the port map", driveC() / "corvane_port_map.cfg", 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(programDir() / "default.ini", "[CONFIG_FILE]\r\nCurrentFile=line1.cfg\r\n");
        writeText(programDir() / "line1.cfg", "[PRODUCTION]\r\nQUANTITY=7\r\n");
        writeText(programDir() / "default.cfg", "[PRODUCTION]\r\nQUANTITY=4\r\n");
        fs::create_directories(driveC());
        fs::remove(c.fifo);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0666), 0);
        const int started = platform::test_support::runBounded([&] {
            TConfigManager* m = TConfigManager::getInstance();
            const int quantity = m->getProduction()->getQuantity();
            m->getPortMapping()->getMapping(0);
            const std::string named = "default.ini " + c.fifo.string() + " cannot be read: " + c.fifo.string() +
                                      " is a FIFO of user root (uid 0), mode 0644, where a file goes: remove it";
            if (m->defaultIniProblem() != (c.fifo.filename() == "default.ini" ? named : std::string())) return 2;
            return quantity == c.quantity ? 0 : 1;
        });
        EXPECT_EQ(started, 0) << "-1: the start waited on the FIFO";
        if (*c.said) {
            EXPECT_NE(logText().find(std::string(c.said) + c.fifo.string() + " is a FIFO of user root"),
                      std::string::npos)
                << logText();
        }
        fs::remove(c.fifo);
    }
}

TEST_F(ConfigManagerTest, SaveAsRewritesTheFileOncePerSection) {
    installFixtures();
    TConfigManager* m = TConfigManager::getInstance();
    const fs::path copy = programDir() / "copy.cfg";
    int rewrites = 0;
    platform::setProfileReplaceObserver([&](const fs::path& temp) {
        if (temp.filename().string().rfind(".copy.cfg.tmp", 0) == 0) ++rewrites;
    });
    const bool saved = m->writeCurrentFile(copy.string());
    platform::setProfileReplaceObserver({});
    EXPECT_TRUE(saved);
    // The copy of the current file, then at most one rewrite for each of the twelve sections
    // of the file (a section whose text is there already changes nothing).
    EXPECT_GE(rewrites, 2);
    EXPECT_LE(rewrites, 13);
    EXPECT_EQ(value("VENDOR", "USB_VID", copy), "1a2b");
}

TEST_F(ConfigManagerTest, SaveWritesOnlyModifiedSectionsItMay) {
    installFixtures();
    TConfigManager* m = TConfigManager::getInstance();
    m->save("");  // brings the digest up to date
    ASSERT_FALSE(m->isModified());
    const fs::path line1 = programDir() / "line1.cfg";

    // BIN is not asked (nor are COLORS and CODE_BASE, which have no setters).
    m->getBin()->setOption(5);
    EXPECT_TRUE(m->getBin()->isModified());
    EXPECT_FALSE(m->isModified());

    m->getProduction()->setQuantity(8);
    EXPECT_TRUE(m->isModified());
    m->getPortMapping()->clearModified();
    m->save("");
    EXPECT_EQ(value("PRODUCTION", "QUANTITY", line1), "8");
    EXPECT_EQ(value("BIN", "OPTION", line1), "3");
    EXPECT_EQ(value("COLORS", "FINISH", line1), "65280");
    EXPECT_EQ(value("CODE_BASE", "CODE_BANK_00", line1), "CodeBank");
    EXPECT_FALSE(m->isModified());

    // A modified PORT_MAPPING goes to the port-map file, never into the configuration.
    TCorvanePortMapping record;
    record.setHubName("Hub B");
    record.setHubPath("/sys/bus/usb/devices/2-1");
    record.setPort(4);
    m->getPortMapping()->setMapping(1, &record, false);
    m->save("");
    EXPECT_EQ(value("PORT_MAPPING", "P02_HUB_NAME", portMapPath()), "Hub B");
    EXPECT_EQ(value("PORT_MAPPING", "P02_HUB_NAME", line1), "<missing>");
}

TEST_F(ConfigManagerTest, SaveAsWritesTheWholeConfiguration) {
    installFixtures();
    TConfigManager* m = TConfigManager::getInstance();
    m->getProduction()->setDelay(250);
    m->getBin()->setOption(6);  // never saved by Save, but part of the configuration
    const fs::path copy = root() / "saved" / "line1-copy.cfg";
    fs::create_directories(copy.parent_path());
    fs::remove(portMapPath());

    // Save as, as the main window does it: record, then open.
    m->writeCurrentFile(copy.string());
    m->openFile(copy.string());

    const fs::path ini = programDir() / "default.ini";
    EXPECT_EQ(value("CONFIG_FILE", "CURRENT_FILE", ini), copy.string());
    EXPECT_EQ(value("CONFIG_FILE", "CONFIG_PATH", ini), ".\\");
    EXPECT_EQ(value("CONFIG_FILE", "CurrentFile", ini), copy.string());
    EXPECT_EQ(m->getCurrentFile(), copy.string());

    // Every setting reached the new file: changed ones, the sections Save never writes, the
    // items only read, and a section this program does not know.
    EXPECT_EQ(value("PRODUCTION", "DELAY", copy), "250");
    EXPECT_EQ(value("PRODUCTION", "QUANTITY", copy), "16");
    EXPECT_EQ(value("BIN", "OPTION", copy), "6");
    EXPECT_EQ(value("COLORS", "FINISH", copy), "65280");
    EXPECT_EQ(value("CODE_BASE", "FLASH_LIST_00", copy), "FlashList");
    EXPECT_EQ(value("QC_Check_Item", "Check_P_Block", copy), "1");
    EXPECT_EQ(value("LINE_NOTES", "NOTE", copy), "line 1, hall B");
    EXPECT_EQ(value("VENDOR", "USB_SN_CURRENT", copy), "100");
    EXPECT_EQ(value("PORT_MAPPING", "P01_HUB_NAME", copy), "<missing>");
    // The port-map file is written again.
    EXPECT_EQ(value("PORT_MAPPING", "P01_HUB_NAME", portMapPath()), "Hub A");
    // The original is untouched.
    EXPECT_EQ(readText(programDir() / "line1.cfg"),
              readText(mgrtest::fixtureFolder() / "program" / "line1.cfg"));

    // Reopened, the copy loads what was saved. Its digest was taken at the last load, before
    // the changes, so CHECK_SUM alone takes the new one; once saved, the file checks.
    EXPECT_EQ(m->getProduction()->getDelay(), 250);
    EXPECT_EQ(m->getBin()->getOption(), 6);
    EXPECT_TRUE(m->getCheckSum()->isModified());
    EXPECT_FALSE(m->getProduction()->isModified());
    m->save("");

    // The next start opens the copy.
    TConfigManager::deleteInstance();
    m = TConfigManager::getInstance();
    EXPECT_EQ(m->getCurrentFile(), copy.string());
    EXPECT_EQ(m->getProduction()->getDelay(), 250);
    EXPECT_FALSE(m->isModified());
}

TEST_F(ConfigManagerTest, SwitchFiles) {
    installFixtures();
    writeText(programDir() / "line2.cfg", "[PRODUCTION]\r\nQUANTITY=2\r\n[VENDOR]\r\nUSB_SN_CURRENT=7\r\n");
    TConfigManager* m = TConfigManager::getInstance();

    // The current name again reloads nothing: changes in memory stay.
    m->getProduction()->setQuantity(9);
    m->openFile("line1.cfg");
    EXPECT_EQ(m->getProduction()->getQuantity(), 9);

    m->openFile("line2.cfg");
    EXPECT_EQ(m->getCurrentFile(), "line2.cfg");
    EXPECT_EQ(m->getProduction()->getQuantity(), 2);
    EXPECT_EQ(m->getVendor()->getUsbSnCurrent(), 7);
    EXPECT_EQ(m->getBin()->getOption(), 0);
    // PORT_MAPPING comes from the one port-map file whichever file is current.
    ASSERT_NE(m->getPortMapping()->getMapping(0), nullptr);
    EXPECT_EQ(m->getPortMapping()->getMapping(0)->getHubName(), "Hub A");
    // default.ini still names the file of the last save as.
    EXPECT_EQ(value("CONFIG_FILE", "CurrentFile", programDir() / "default.ini"), "line1.cfg");

    // The same file in another spelling is another name: it is loaded.
    m->getProduction()->setQuantity(3);
    m->openFile("LINE2.cfg");
    EXPECT_EQ(m->getProduction()->getQuantity(), 2);

    // clearModified drops the flags of every section.
    m->getBin()->setOption(1);
    m->getVendor()->setUsbPid("1");
    m->clearModified();
    EXPECT_FALSE(m->isModified());
    EXPECT_FALSE(m->getBin()->isModified());
}

TEST_F(ConfigManagerTest, ManagerOfItsOwn) {
    installFixtures();
    // A card library's manager reads the same folder and is independent of the program's.
    TConfigManager own;
    EXPECT_EQ(own.getCurrentFile(), "line1.cfg");
    EXPECT_NE(TConfigManager::getInstance(), &own);
    own.getProduction()->setQuantity(1);
    EXPECT_EQ(TConfigManager::getInstance()->getProduction()->getQuantity(), 16);
}

}  // namespace

namespace {

// The default.ini that ships in the program folder gives the same start as none at all.
TEST_F(ConfigManagerTest, ShippedDefaultIni) {
    fs::copy_file(mgrtest::fixtureFolder() / ".." / ".." / ".." / ".." / "data" / "default.ini",
                  programDir() / "default.ini");
    TConfigManager* m = TConfigManager::getInstance();
    EXPECT_EQ(m->getCurrentFile(), programFile("default.cfg"));
    EXPECT_FALSE(m->getDebugSorting().filePresent);
    EXPECT_FALSE(m->getDebugSortResult().filePresent);
    for (const std::int32_t value : {m->getDisableFlashSelect(), m->getEnableBarCode(), m->getUsbSlotRotate(),
                                     m->getUsbSlotx8(), m->getEnableQcInMp(), m->getWXPOnTheFly(),
                                     m->getW2KOnTheFly(), m->getWarnOnChange(), m->getPcInfoMode(),
                                     m->getEnableSwitch()}) {
        EXPECT_EQ(value, 0);
    }
    EXPECT_EQ(m->getSwitchSSorHS(), 1);
}

}  // namespace

namespace {

// A file that cannot be written is a failed save: reported, and the changes stay to be saved.
TEST_F(ConfigManagerTest, FailedWritesAreReported) {
    installFixtures();
    TConfigManager* m = TConfigManager::getInstance();
    const std::string nowhere = (root() / "missing-folder" / "x.cfg").string();
    m->getVendor()->setUsbPid("77");

    // A save as that cannot make its file changes nothing: not default.ini, not the sections'
    // file.
    EXPECT_FALSE(m->writeCurrentFile(nowhere));
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_EQ(value("CONFIG_FILE", "CurrentFile", programDir() / "default.ini"), "line1.cfg");
    EXPECT_TRUE(m->getVendor()->isModified());
    EXPECT_NE(logText().find("cannot write the file"), std::string::npos);

    // A save that cannot write keeps the changes to be saved.
    EXPECT_FALSE(m->save(nowhere));
    EXPECT_TRUE(m->getVendor()->isModified());
    EXPECT_NE(logText().find("USB_SN_CURRENT"), std::string::npos);
    // The sections stay bound to the name they were given; saved to a good file, they check.
    EXPECT_FALSE(m->save(""));
    EXPECT_TRUE(m->save(programFile("line1.cfg")));
    EXPECT_FALSE(m->isModified());
    EXPECT_EQ(value("VENDOR", "USB_PID", programDir() / "line1.cfg"), "77");
}

}  // namespace

namespace {

// The maker signature the USB 2.0 system block carries: seven upper-case letters or the default.
TEST_F(ConfigManagerTest, MakerSignatureIsSevenCapitalsOrTheDefault) {
    const struct {
        const char* ini;
        const char* expected;
    } cases[] = {
        {"", "CORVANE"},
        {"[CONTROLLER]\r\nMAKER_SIGNATURE=LINEONE\r\n", "LINEONE"},
        {"[CONTROLLER]\r\nMAKER_SIGNATURE=SHORT\r\n", "CORVANE"},
        {"[CONTROLLER]\r\nMAKER_SIGNATURE=lineone\r\n", "CORVANE"},
        {"[CONTROLLER]\r\nMAKER_SIGNATURE=LINE 01\r\n", "CORVANE"},
    };
    for (const auto& c : cases) {
        writeText(programDir() / "default.ini", c.ini);
        EXPECT_EQ(TConfigManager::getInstance()->getMakerSignature(), c.expected) << c.ini;
        TConfigManager::deleteInstance();
    }
}

}  // namespace
