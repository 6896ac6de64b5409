// The plug-ins' configuration layer: following "default.ini" to the file with AUTO_HANDLER, and
// the INI accessor's typed reads and writes, key removal and section listings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handler/plugins/plugin_config.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"

namespace fs = std::filesystem;
using namespace handler_plugin;

namespace {

// Points the plug-ins' program folder at a temporary folder, so bare names such as "default.ini"
// are found among files the test has just written. A test writes its input with write(), runs the
// configuration classes or loaders on it, and compares returned values or, through read(), the
// exact bytes left on disk. GoogleTest builds a new fixture for each test, so nothing in these
// members carries over from one test to the next. Within a test the files do stay, so the loops
// over cases rewrite their input file on each pass.
class PluginConfigTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setProgramFolder(folder_.path()); }
    // The folder setting lives outside the fixture, so it is put back to an empty path here;
    // otherwise it would still name this test's folder after the fixture is gone.
    void TearDown() override { platform::setProgramFolder({}); }
    // Creates missing parent folders, which "shared/default.cfg" relies on, and replaces any
    // earlier content. Binary mode keeps each \r\n as written on every platform. The stream is a
    // temporary, closed at the end of its statement, so the code under test sees the complete
    // file.
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((folder_.path() / relative).parent_path());
        std::ofstream(folder_.path() / relative, std::ios::binary) << text;
    }
    // Reads the raw bytes, so line endings and comment lines count in comparisons. A file that
    // can't be opened gives an empty string rather than an error.
    std::string read(const fs::path& relative) {
        std::ifstream in(folder_.path() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    platform::test_support::TempFolder folder_{"corvane-plugin-config"};
};

// AUTO_HANDLER under [DATA_SOURCE] picks the file: 1 leads to CURRENT_FILE in CONFIG_PATH, 2 to
// default.cfg in COR_FILES. The two target files hold different addresses, so the address returned
// shows which one was followed.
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
    // The port 70000 doesn't fit 16 bits: 70000 - 65536 leaves 4464, which the cases leading to
    // line.cfg expect. Where no file is chosen, the expected result is an empty address and port
    // 0, although line.cfg exists.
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
        // Replaces the whole file, so no key from the previous case can steer this one.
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
    // The selector is 2 here, yet the values below come from line.cfg, the CURRENT_FILE. The
    // serial loader therefore doesn't follow the selector to default.cfg, which this test never
    // writes.
    write("default.ini", "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=.\\\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=2\r\n");
    write("line.cfg", "[AUTO_HANDLER]\r\nCOM_PORT=3\r\nPARITY=2\r\nBYTE_SIZE=7\r\nSTOP_BITS=2\r\n");
    const TSerialSettings s = loadSerialSettings("default.ini");
    EXPECT_EQ(s.comPort, 3);
    EXPECT_EQ(s.baudRate, 0);  // missing: 0, not the constructor's 115200
    EXPECT_EQ(s.byteSize, 7);
    EXPECT_EQ(s.parity, 2);
    EXPECT_EQ(s.stopBits, 2);
}

// Kind 1 joins CONFIG_PATH and CURRENT_FILE, kind 2 joins COR_FILES and default.cfg, and the kinds
// 0 and 3 give an empty path. The result is compared as text with backslashes, whatever separator
// the host uses.
TEST_F(PluginConfigTest, BuildPathJoinsFolderAndFile) {
    struct Case {
        const char* configPath;
        const char* corFiles;
        int kind;
        std::string path;
    };
    // A backslash is added only where a non-empty folder lacks one: "C:\Lines" gains it, while
    // ".\" and "D:\Shared\" don't get a second. An empty folder leaves the bare file name, as a
    // leading backslash would point to the root.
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
    // Folder and name are 300 characters each in the file, so the joined path must be cut as well,
    // not just its parts.
    EXPECT_EQ(file.buildPath(1).size(), 259u);
}

// The setters compare with the value held in the object, so load() has to come first for an
// unchanged port to be recognised.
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
    // PORT is replaced where it stands, IP is new and goes to the end of the section, and the
    // comment line above the section survives.
    EXPECT_EQ(read("line.cfg"), "; kept\r\n[AUTO_HANDLER]\r\nPORT=6000\r\nIP=10.0.0.1\r\n");
    EXPECT_EQ(section.summary(), "");

    // A save writes every key in table order; an unloaded object writes the constructor values.
    TCorvaneConfigAutoHandler fresh;
    // The baud rate of 115200 and byte size of 8 show that these are constructor values; a load
    // from a file without those keys would have given 0.
    EXPECT_TRUE(fresh.save("new.cfg"));
    EXPECT_EQ(read("new.cfg"),
              "[AUTO_HANDLER]\r\nCATALOG=0\r\nIP=\r\nPORT=0\r\nCOM_PORT=0\r\nBAUD_RATE=115200\r\nPARITY=0\r\n"
              "BYTE_SIZE=8\r\nSTOP_BITS=0\r\n");
}

// Joins with commas and no trailing one; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

// Each case runs one operation on a newly written file and checks two things: the result turned
// into text, and the file's bytes afterwards. Reads and refused writes must leave the file
// untouched.
TEST_F(PluginConfigTest, TheAccessorReadsWritesAndListsByTheSuitesIniRules) {
    // The key w holds valid UTF-8, while the bytes of l are not valid UTF-8 and so exercise the
    // Latin-1 fallback. The key he is present but empty, which must read differently from a
    // missing key.
    const std::string values =
        "[S]\r\nd=2.5\r\nnd=abc\r\nb1=Yes\r\nb2=ENABLE\r\nb3=2\r\nh=1A\r\nhe=\r\n"
        "w=caf\xc3\xa9\r\nl=\xe9t\xe9\r\n";
    const std::string plain = "; top\r\n[S]\r\nk=old\r\n";
    // Holds the awkward lines for listing and clearing: an entry without '=', a comment inside a
    // section, spaces around '=', and a last section with no entries.
    const std::string sections = "[S]\r\na=1\r\n bare \r\n; note\r\nb = 2\r\n[T]\r\nx=1\r\n[E]\r\n";
    using Op = std::function<std::string(TAccessIni&)>;
    // Puts the returned flag before the names so one string checks both; "false " with nothing
    // after it also proves that the list stayed empty.
    const auto listing = [](bool listed, const std::vector<std::string>& names) {
        return std::string(listed ? "true " : "false ") + joined(names);
    };
    const Op sectionNames = [&](TAccessIni& a) {
        std::vector<std::string> names;
        const bool listed = a.readSectionNames(names);
        return listing(listed, names);
    };
    // The returned closure outlives this call, so it copies the section pointer; capturing the
    // parameter by reference would leave it dangling.
    const auto sectionKeys = [&](const char* section) -> Op {
        return [=](TAccessIni& a) {
            std::vector<std::string> keys;
            const bool listed = a.readSectionKeys(section, keys);
            return listing(listed, keys);
        };
    };
    const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
    struct Case {
        const char* what;
        std::string before;
        Op op;
        std::string result;
        std::optional<std::string> after;  // none: the file is unchanged
    };
    // Defaults apply only to missing keys: "abc" reads as 0 and not 7, "2" as false despite a
    // default of true, and an empty hex value as 0 and not 255. Hex text 1A gives 1 * 16 + 10 =
    // 26. Section and key names match in any case, as "s" and "K" show. Deleting a missing key
    // succeeds, but clearing a missing section reports false.
    const Case cases[] = {
        {"double", values, [](TAccessIni& a) { return std::to_string(a.readDouble("S", "d", 9)); }, "2.500000", {}},
        {"double missing: the default", values, [](TAccessIni& a) { return std::to_string(a.readDouble("s", "x", 1.25)); }, "1.250000", {}},
        {"double not a number", values, [](TAccessIni& a) { return std::to_string(a.readDouble("S", "nd", 7)); }, "0.000000", {}},
        {"bool yes in any case", values, [&](TAccessIni& a) { return yes(a.readBool("S", "b1", false)); }, "true", {}},
        {"bool enable", values, [&](TAccessIni& a) { return yes(a.readBool("S", "b2", false)); }, "true", {}},
        {"bool another number", values, [&](TAccessIni& a) { return yes(a.readBool("S", "b3", true)); }, "false", {}},
        {"bool missing: the default", values, [&](TAccessIni& a) { return yes(a.readBool("S", "x", true)); }, "true", {}},
        {"hex", values, [](TAccessIni& a) { return std::to_string(a.readHex("S", "h", "0")); }, "26", {}},
        {"hex empty", values, [](TAccessIni& a) { return std::to_string(a.readHex("S", "he", "ff")); }, "0", {}},
        {"hex missing: the default text", values, [](TAccessIni& a) { return std::to_string(a.readHex("S", "x", "ff")); }, "255", {}},
        {"wide text from UTF-8", values,
         [](TAccessIni& a) { return std::string(a.readStringW(L"S", L"w", L"") == L"caf\u00e9" ? "ok" : "bad"); }, "ok", {}},
        {"wide text, Latin-1 bytes kept", values,
         [](TAccessIni& a) { return std::string(a.readStringW(L"S", L"l", L"") == L"\u00e9t\u00e9" ? "ok" : "bad"); }, "ok", {}},
        {"wide default", values,
         [](TAccessIni& a) { return std::string(a.readStringW(L"S", L"x", L"d\u00e9f") == L"d\u00e9f" ? "ok" : "bad"); }, "ok", {}},
        {"write hex: lower case, no prefix", plain, [&](TAccessIni& a) { return yes(a.writeHex("S", "k", 0xBEEF)); }, "true",
         "; top\r\n[S]\r\nk=beef\r\n"},
        {"write hex of the top bit", plain, [&](TAccessIni& a) { return yes(a.writeHex("S", "k", 0x80000000u)); }, "true",
         "; top\r\n[S]\r\nk=80000000\r\n"},
        {"write bool", plain, [&](TAccessIni& a) { return yes(a.writeBool("S", "k", true) && a.writeBool("S", "j", false)); },
         "true", "; top\r\n[S]\r\nk=1\r\nj=0\r\n"},
        {"write double: one decimal", plain, [&](TAccessIni& a) { return yes(a.writeDouble("S", "k", -3.14159)); }, "true",
         "; top\r\n[S]\r\nk=-3.1\r\n"},
        {"write wide text as UTF-8", plain, [&](TAccessIni& a) { return yes(a.writeStringW(L"S", L"k", L"caf\u00e9")); }, "true",
         "; top\r\n[S]\r\nk=caf\xc3\xa9\r\n"},
        {"write empty text: empty", plain, [&](TAccessIni& a) { return yes(a.writeString("S", "k", "")); }, "true",
         "; top\r\n[S]\r\nk=\r\n"},
        {"a value that would break the line is refused", plain, [&](TAccessIni& a) { return yes(a.writeString("S", "k", "a\nb")); },
         "false", {}},
        {"delete a key", plain, [&](TAccessIni& a) { return yes(a.deleteKey("s", "K")); }, "true", "; top\r\n[S]\r\n"},
        {"delete a missing key", plain, [&](TAccessIni& a) { return yes(a.deleteKey("S", "gone")); }, "true", {}},
        {"section names", sections,
         sectionNames,
         "true S,T,E", {}},
        {"no section names", "k=v\r\n",
         sectionNames,
         "false ", {}},
        {"section keys: entries with '='", sections,
         sectionKeys("S"),
         "true a,b", {}},
        {"section keys of an empty section", sections,
         sectionKeys("E"),
         "false ", {}},
        {"section keys of a missing section", sections,
         sectionKeys("Z"),
         "false ", {}},
        {"clear a section: every entry, the line without '=' too", sections,
         [&](TAccessIni& a) { return yes(a.clearSection("S")); }, "true", "[S]\r\n; note\r\n[T]\r\nx=1\r\n[E]\r\n"},
        {"clear a missing section", sections, [&](TAccessIni& a) { return yes(a.clearSection("Z")); }, "false", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("access.ini", c.before);
        TAccessIni access;
        access.setFileName("access.ini");
        EXPECT_EQ(c.op(access), c.result);
        // Runs after the operation has returned; a case without expected content falls back to the
        // bytes written before it.
        EXPECT_EQ(read("access.ini"), c.after.value_or(c.before));
    }

    // Without a file nothing is read, written or listed.
    TAccessIni none;
    std::vector<std::string> names;
    // With no file name set, the caller's default comes back. Deleting a key now fails, unlike
    // deleting a missing key from an existing file.
    EXPECT_EQ(none.readDouble("S", "d", 1.5), 1.5);
    EXPECT_FALSE(none.writeHex("S", "k", 1));
    EXPECT_FALSE(none.deleteKey("S", "k"));
    EXPECT_FALSE(none.readSectionNames(names));
    EXPECT_FALSE(none.clearSection("S"));
}

TEST_F(PluginConfigTest, TheBaseSummaryListsTheNamedSectionAndTheSectionsOverrideIt) {
    write("line.cfg", "[AUTO_HANDLER]\r\nCATALOG=4\r\nIP = \"10.0.0.1\"\r\nbare\r\n[OTHER]\r\nX=1\r\n");
    TCorvaneConfigAutoHandler handler;
    handler.load("line.cfg");
    EXPECT_EQ(handler.getSectionName(), "AUTO_HANDLER");
    // The qualified name bypasses the override and runs the base version. It drops the spaces
    // around '=' and the quotes, skips the entry without '=', and stops at the next section.
    EXPECT_EQ(handler.TCorvaneConfig::summary(), "CATALOG=4\r\nIP=10.0.0.1\r\n");
    EXPECT_EQ(handler.TCorvaneConfig::summary(), "CATALOG=4\r\nIP=10.0.0.1\r\n") << "built anew each time";
    EXPECT_EQ(handler.summary(), "");

    // The key list holds at most 260 bytes (names with a zero after each, and a last zero) ...
    std::string many = "[AUTO_HANDLER]\r\n";
    for (int i = 0; i < 40; ++i) many += "KEY_" + std::to_string(100 + i) + "=v\r\n";
    // The object isn't loaded again, so the base summary has to read the keys from the file as it
    // now stands.
    write("line.cfg", many);
    // Each name takes 7 characters and a zero, 8 bytes. 32 names use 256 bytes and the last zero
    // makes 257; a 33rd would need 265, over the 260 allowed. The other 8 keys are left out.
    EXPECT_EQ(handler.TCorvaneConfig::summary().size(), 32u * std::string("KEY_100=v\r\n").size());
    // ... and the summary at most 4095 characters, in whole lines.
    many = "[AUTO_HANDLER]\r\n";
    for (int i = 10; i < 30; ++i) many += "K" + std::to_string(i) + "=" + std::string(250, 'w') + "\r\n";
    write("line.cfg", many);
    // A line is 256 characters, so 15 make 3840 and a 16th would reach 4096, one too many. The 20
    // short names need only 81 bytes, so here the summary's limit applies and not the key list's.
    EXPECT_EQ(handler.TCorvaneConfig::summary().size(), 15u * (3 + 1 + 250 + 2));

    TCorvaneConfigFile file;
    TCorvaneConfigDataSource source;
    EXPECT_EQ(file.getSectionName(), "");
    EXPECT_EQ(source.getSectionName(), "");
    EXPECT_EQ(file.TCorvaneConfig::summary(), "") << "no section named";
}

// The starting file has only AUTO_HANDLER, so each tested key is missing at first and its setter
// must append exactly one line.
TEST_F(PluginConfigTest, EveryDataSourceSetterWritesItsOneKeyOnlyOnAChange) {
    using Setter = std::function<void(TCorvaneConfigDataSource&)>;
    using Getter = std::function<std::string(const TCorvaneConfigDataSource&)>;
    struct Case {
        const char* key;
        Setter set;
        Getter get;
        const char* written;
    };
    const auto n = [](std::int32_t v) { return std::to_string(v); };
    // The numbers are 1 or 2 because a missing key reads as 0, and setting 0 would count as no
    // change.
    const Case cases[] = {
        {"PRODUCTION", [](auto& s) { s.setProduction(1); }, [&](const auto& s) { return n(s.getProduction()); }, "1"},
        {"VENDOR", [](auto& s) { s.setVendor(2); }, [&](const auto& s) { return n(s.getVendor()); }, "2"},
        {"PARTITION", [](auto& s) { s.setPartition(1); }, [&](const auto& s) { return n(s.getPartition()); }, "1"},
        {"LED", [](auto& s) { s.setLed(2); }, [&](const auto& s) { return n(s.getLed()); }, "2"},
        {"OTHERS", [](auto& s) { s.setOthers(1); }, [&](const auto& s) { return n(s.getOthers()); }, "1"},
        {"BIN", [](auto& s) { s.setBin(2); }, [&](const auto& s) { return n(s.getBin()); }, "2"},
        {"QC_CHECK_ITEM", [](auto& s) { s.setQcCheckItem(1); }, [&](const auto& s) { return n(s.getQcCheckItem()); }, "1"},
        {"CODE_BASE", [](auto& s) { s.setCodeBase(2); }, [&](const auto& s) { return n(s.getCodeBase()); }, "2"},
        {"PORT_MAPPING", [](auto& s) { s.setPortMapping(1); }, [&](const auto& s) { return n(s.getPortMapping()); }, "1"},
        {"AUTO_HANDLER_DICTIONARY", [](auto& s) { s.setAutoHandlerDictionary("dict.ini"); },
         [](const auto& s) { return s.getAutoHandlerDictionary(); }, "dict.ini"},
        {"SETUP_PAGE", [](auto& s) { s.setSetupPage("pages"); }, [](const auto& s) { return s.getSetupPage(); }, "pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string before = "[DATA_SOURCE]\r\nAUTO_HANDLER=1\r\n";
        write("default.ini", before);
        TCorvaneConfigDataSource source;
        source.load("default.ini");
        c.set(source);
        EXPECT_EQ(c.get(source), c.written);
        const std::string after = before + c.key + "=" + c.written + "\r\n";
        EXPECT_EQ(read("default.ini"), after);
        // Puts the old file back without telling the object. If the second call wrote anything,
        // the key would reappear, so an unchanged file proves that the setter compares with the
        // value in memory and not with the file.
        write("default.ini", before);
        c.set(source);  // the value it holds: nothing written
        EXPECT_EQ(read("default.ini"), before);
        // Setters write straight to the file, so no change is left pending for a later save.
        EXPECT_FALSE(source.isModified());
    }
}

}  // namespace
