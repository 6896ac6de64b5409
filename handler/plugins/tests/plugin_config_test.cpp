// The plug-ins' configuration layer: following "default.ini" to the file with AUTO_HANDLER.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "handler/plugins/plugin_config.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"

namespace fs = std::filesystem;
using namespace handler_plugin;

namespace {

class PluginConfigTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setProgramFolder(folder_.path()); }
    void TearDown() override { platform::setProgramFolder({}); }
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((folder_.path() / relative).parent_path());
        std::ofstream(folder_.path() / relative, std::ios::binary) << text;
    }
    std::string read(const fs::path& relative) {
        std::ifstream in(folder_.path() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    platform::test_support::TempFolder folder_{"corvane-plugin-config"};
};

TEST_F(PluginConfigTest, NetworkSettingsFollowDataSourceToTheirFile) {
    const std::string handler = "[AUTO_HANDLER]\r\nIP=10.1.2.3\r\nPORT=70000\r\n";  // port cut to 16 bits
    write("line.cfg", handler);
    write("shared/default.cfg", "[AUTO_HANDLER]\r\nIP=10.9.9.9\r\nPORT=5000\r\n");
    struct Case {
        const char* what;
        std::string defaultIni;
        std::string ip;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"current file in the program folder",
         "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=.\\\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=1\r\n",
         "10.1.2.3", 70000 & 0xFFFF},
        {"default.cfg in COR_FILES without a trailing backslash",
         "[CONFIG_FILE]\r\nCOR_FILES=shared\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=2\r\n", "10.9.9.9", 5000},
        {"empty CONFIG_PATH is the program folder, not a root",
         "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=1\r\n",
         "10.1.2.3", 70000 & 0xFFFF},
        {"no DATA_SOURCE: nothing is read",
         "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=.\\\r\n", "", 0},
        {"DATA_SOURCE 0: nothing is read",
         "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=0\r\n", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("default.ini", c.defaultIni);
        const TNetworkSettings s = loadNetworkSettings("default.ini");
        EXPECT_EQ(s.ip, c.ip);
        EXPECT_EQ(s.port, c.port);
    }
    // An empty or null name reads nothing.
    EXPECT_EQ(loadNetworkSettings("").ip, "");
    EXPECT_EQ(loadNetworkSettings(nullptr).ip, "");
}

TEST_F(PluginConfigTest, SerialSettingsComeFromTheCurrentFileAndMissingKeysReadAsZero) {
    write("default.ini", "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=.\\\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=2\r\n");
    write("line.cfg", "[AUTO_HANDLER]\r\nCOM_PORT=3\r\nPARITY=2\r\nBYTE_SIZE=7\r\nSTOP_BITS=2\r\n");
    const TSerialSettings s = loadSerialSettings("default.ini");
    EXPECT_EQ(s.comPort, 3);
    EXPECT_EQ(s.baudRate, 0);  // missing: 0, not the constructor's 115200
    EXPECT_EQ(s.byteSize, 7);
    EXPECT_EQ(s.parity, 2);
    EXPECT_EQ(s.stopBits, 2);
}

TEST_F(PluginConfigTest, BuildPathJoinsFolderAndFile) {
    struct Case {
        const char* configPath;
        const char* corFiles;
        int kind;
        std::string path;
    };
    const Case cases[] = {
        {".\\", "", 1, ".\\line.cfg"},
        {"C:\\Lines", "", 1, "C:\\Lines\\line.cfg"},
        {"", "", 1, "line.cfg"},
        {"", "D:\\Shared\\", 2, "D:\\Shared\\default.cfg"},
        {"", "", 2, "default.cfg"},
        {".\\", "x", 0, ""},
        {".\\", "x", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configPath) + "|" + c.corFiles + "|" + std::to_string(c.kind));
        write("default.ini", std::string("[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=") + c.configPath +
                                 "\r\nCOR_FILES=" + c.corFiles + "\r\n");
        TCorvaneConfigFile file;
        file.load("default.ini");
        EXPECT_EQ(file.buildPath(c.kind), c.path);
    }
    // Texts stay within 259 characters.
    write("default.ini", "[CONFIG_FILE]\r\nCURRENT_FILE=" + std::string(300, 'f') + "\r\nCONFIG_PATH=" +
                             std::string(300, 'p') + "\r\n");
    TCorvaneConfigFile file;
    file.load("default.ini");
    EXPECT_EQ(file.getCurrentFile().size(), 259u);
    EXPECT_EQ(file.buildPath(1).size(), 259u);
}

TEST_F(PluginConfigTest, SettersWriteOneKeyOnlyWhenTheValueChanges) {
    write("line.cfg", "; kept\r\n[AUTO_HANDLER]\r\nPORT=5000\r\n");
    TCorvaneConfigAutoHandler section;
    section.load("line.cfg");
    EXPECT_FALSE(section.isModified());
    const std::string before = read("line.cfg");
    section.setPort(5000);  // the value it holds: nothing written
    EXPECT_EQ(read("line.cfg"), before);
    section.setPort(6000);
    section.setIp("10.0.0.1");
    EXPECT_EQ(read("line.cfg"), "; kept\r\n[AUTO_HANDLER]\r\nPORT=6000\r\nIP=10.0.0.1\r\n");
    EXPECT_EQ(section.summary(), "");

    // A save writes every key in table order; an unloaded object writes the constructor values.
    TCorvaneConfigAutoHandler fresh;
    EXPECT_TRUE(fresh.save("new.cfg"));
    EXPECT_EQ(read("new.cfg"),
              "[AUTO_HANDLER]\r\nCATALOG=0\r\nIP=\r\nPORT=0\r\nCOM_PORT=0\r\nBAUD_RATE=115200\r\nPARITY=0\r\n"
              "BYTE_SIZE=8\r\nSTOP_BITS=0\r\n");
}

}  // namespace
