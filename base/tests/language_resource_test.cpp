// Language and error texts: table form, lookup with fallback, switching under readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/faultbook_texts.h"
#include "base/language_resource.h"
#include "base/system_logger.h"
#include "platform/tests/swapped_entry.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own and removes it with everything in it at the end. The process
// id keeps test programs running side by side apart, the counter keeps apart the folders made
// within one of them.
class TempFolder {
public:
    TempFolder() {
        static int n = 0;
        m_path = fs::temp_directory_path() / ("texts-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempFolder() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }
    void write(const std::string& name, const std::string& content) const {
        // Binary mode writes the bytes unchanged, and the temporary stream is flushed and closed
        // when the statement ends, before the code under test reads the file.
        std::ofstream(m_path / name, std::ios::binary) << content;
    }

private:
    fs::path m_path;
};

fs::path shippedTexts() {
    // The source tree: from the test environment, else from where this file lies.
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    const fs::path root = source ? fs::path(source) : fs::path(__FILE__).parent_path() / "../../..";
    return root / "data" / "texts";
}

}  // namespace

TEST(TextTable, LibraryForLanguage) {
    struct Case {
        const char* code;
        const char* file;
    };
    // Letter case is ignored but the whole code must match: "twn" is not taken for "tw". Codes
    // without a table of their own, the empty one included, get English.
    for (const Case& c : {Case{"tw", "tw.txt"}, Case{"TW", "tw.txt"}, Case{"cn", "cn.txt"}, Case{"Cn", "cn.txt"},
                          Case{"en", "en.txt"}, Case{"de", "en.txt"}, Case{"", "en.txt"}, Case{"twn", "en.txt"}}) {
        EXPECT_EQ(TLanguageResource::libraryForLanguage(c.code), c.file) << c.code;
    }
}

TEST(TextTable, BadLinesAreReportedAndTheRestKept) {
    const std::string longText(130 * 3, 'x');
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\xE4\xB8\xAD";  // 130 CJK characters, 390 bytes
    const std::string content = "\xEF\xBB\xBF# header\r\n"
                                "1000\tCorvane Pressline\r\n"
                                "\n"
                                "1001 no tab here\n"
                                "12a\tbad id\n"
                                "1002\tbad \\q escape\n"
                                "1003\tbad \xFF\xFE bytes\n"
                                "1000\tsecond text for 1000\n"
                                "0x6000\tUser Stop\n"
                                "1205\tSorting Flash\\n%d%% complete\\t\\\\\n"
                                "1206\t\n"
                                "1207\t" + wide + "\n"
                                "99999999999\ttoo big\n"
                                "1208\ttrailing \\";
    std::vector<std::string> problems;
    TTextTable table = TTextTable::parse(content, "cn.txt", &problems);
    ASSERT_NE(table.find(1000), nullptr);
    EXPECT_EQ(*table.find(1000), "Corvane Pressline");
    ASSERT_NE(table.find(0x6000), nullptr);
    EXPECT_EQ(*table.find(0x6000), "User Stop");
    ASSERT_NE(table.find(1205), nullptr);
    // The escapes for newline, tab and backslash are decoded, while %% stays as it is, since the
    // text is a format string.
    EXPECT_EQ(*table.find(1205), "Sorting Flash\n%d%% complete\t\\");
    EXPECT_EQ(table.find(1206), nullptr);  // empty: no text
    ASSERT_NE(table.find(1207), nullptr);
    // A character is 3 bytes here: 86 of them make 258, and an 87th would need 261.
    EXPECT_EQ(table.find(1207)->size(), 258u);  // cut to 259 bytes on a character boundary
    // Kept are 1000, 0x6000, 1205 and 1207. The empty 1206 is dropped without a message, and
    // cutting 1207 is not reported either.
    EXPECT_EQ(table.size(), 4u);

    const std::vector<std::string> expected = {
        "cn.txt line 4: no tab between the id and the text",
        "cn.txt line 5: bad id \"12a\"",
        "cn.txt line 6: unknown escape \\q",
        "cn.txt line 7: text is not UTF-8",
        "cn.txt line 8: id 1000 given twice; the first text is kept",
        "cn.txt line 13: bad id \"99999999999\"",
        "cn.txt line 14: backslash at the end of the text",
    };
    EXPECT_EQ(problems, expected);
}

TEST(TextTable, FormatArgumentsMustMatchTheBuiltInText) {
    struct Case {
        const char* text;
        const char* model;
        bool same;
    };
    // A printf-style call reads its arguments by the conversions in the text, so a translation
    // with another kind or number of them would read the wrong arguments. Width and precision may
    // differ, as in %5.2f against %.1f; the length in %ld may not. %n is refused even against
    // itself, and so is a numbered argument such as %1$s.
    for (const Case& c : {Case{"完成 %d%%", "Sorting Flash\n%d%% complete", true},
                          Case{"%s", "Sorting Flash\n%d%% complete", false},
                          Case{"%d %d", "%d", false},
                          Case{"%5.2f秒", "%.1f s", true},
                          Case{"%n", "%n", false},
                          Case{"%1$s", "%s", false},
                          Case{"无格式", "plain", true},
                          Case{"%s", "plain", false},
                          Case{"SN: %s, Count: %d", "SN: %s, Count: %d", true},
                          Case{"%ld", "%d", false}}) {
        EXPECT_EQ(sameFormatArguments(c.text, c.model), c.same) << c.text << " / " << c.model;
    }
}

class LanguageLookup : public ::testing::Test {
protected:
    void SetUp() override {
        folder.write("en.txt", "1000\tCorvane Pressline\n1210\tFinished\n");
        folder.write("cn.txt", "1000\t科瓦恩 量产\n1205\t排序 %s\n1206\t低格 %d%%\n");
        texts.setTextFolder(folder.path());
    }
    // Declared before texts, so the folder is removed only after texts is destroyed.
    TempFolder folder;
    TLanguageResource texts;
};

TEST_F(LanguageLookup, TableTextOrTheCallersDefault) {
    EXPECT_FALSE(texts.hasTable());
    EXPECT_EQ(texts.loadString(1000, "Corvane Pressline"), "Corvane Pressline");

    texts.setLanguage("CN");
    EXPECT_EQ(texts.loadedName(), "cn.txt");
    EXPECT_EQ(texts.loadString(1000, "Corvane Pressline"), "科瓦恩 量产");
    EXPECT_EQ(texts.loadString(1210, "Finished"), "Finished");           // not in the table
    EXPECT_EQ(texts.loadString(1206, "LLF\n%d%% complete"), "低格 %d%%");
    EXPECT_EQ(texts.loadString(1205, "Sorting Flash\n%d%% complete"),  // would take a string
              "Sorting Flash\n%d%% complete");

    texts.setLanguage("de");
    EXPECT_EQ(texts.loadedName(), "en.txt");
    // The default differs from the table text here, so the answer can only have come from en.txt.
    EXPECT_EQ(texts.loadString(1210, "Done"), "Finished");

    texts.setLanguage("tw");  // missing: English instead
    EXPECT_EQ(texts.loadedName(), "en.txt");
    texts.loadDLL("../en.txt");
    EXPECT_EQ(texts.loadedName(), "en.txt");
}

// The fallback and a bad table line each leave a line in the system log.
TEST_F(LanguageLookup, FallbackAndBadLinesAreLogged) {
    TempFolder logs;
    TSystemLogger::instance().setFolder(logs.path().string());
    folder.write("cn.txt", "1000\t科瓦恩\n1001 broken\n");
    texts.setLanguage("tw");
    texts.setLanguage("cn");
    // The logger is one shared instance, so it is pointed away from the temporary folder before
    // the files are read and removed.
    TSystemLogger::instance().setFolder("");
    std::string all;
    for (const auto& entry : fs::directory_iterator(logs.path())) {
        std::ifstream in(entry.path());
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    // A log line starts with a number, 2 for the fallback to English and 3 for a bad table line.
    // The name of the log file is not assumed; the files in the folder were read together.
    EXPECT_TRUE(std::regex_search(all, std::regex("2, [0-9:]{8}, tw\\.txt not found, reload en\\.txt\\.")))
        << all;
    EXPECT_TRUE(std::regex_search(all, std::regex("3, [0-9:]{8}, cn\\.txt line 2: no tab between the id and the text")))
        << all;
    EXPECT_EQ(texts.loadString(1000, "x"), "科瓦恩");
}

TEST_F(LanguageLookup, SameLanguageIsNotLoadedAgain) {
    texts.setLanguage("cn");
    folder.write("cn.txt", "1000\tchanged\n");
    // cn is already loaded, so the changed file is not read; going to en and back is what makes it
    // read again.
    texts.setLanguage("cn");
    EXPECT_EQ(texts.loadString(1000, "x"), "科瓦恩 量产");
    texts.setLanguage("en");
    texts.setLanguage("cn");
    EXPECT_EQ(texts.loadString(1000, "x"), "changed");
}

TEST_F(LanguageLookup, NoTablesAtAllGiveTheDefaults) {
    fs::remove(folder.path() / "en.txt");
    fs::remove(folder.path() / "cn.txt");
    texts.setLanguage("cn");
    EXPECT_FALSE(texts.hasTable());
    EXPECT_EQ(texts.loadString(1000, "Corvane Pressline"), "Corvane Pressline");
    EXPECT_EQ(texts.loadString(1000, nullptr), "");
}

// The texts' folder is a group's on a shared station: a FIFO another member put where a table
// goes is passed over as a missing table (English, else the callers' defaults), not waited on.
TEST_F(LanguageLookup, AFifoWhereATableGoesIsPassedOverWithoutWaiting) {
    fs::remove(folder.path() / "cn.txt");
    ASSERT_EQ(::mkfifo((folder.path() / "cn.txt").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
    // does here. runBounded keeps such a wait from hanging the test run; the lambda returns 0 or
    // 1, so -1 is left to mean the wait.
    const int loaded = platform::test_support::runBounded([&] {
        texts.setLanguage("cn");
        return texts.loadedName() == "en.txt" && texts.loadString(1210, "Done") == "Finished" ? 0 : 1;
    });
    EXPECT_EQ(loaded, 0) << "-1: the load waited on the FIFO";
}

TEST_F(LanguageLookup, BufferFormCutsOnACharacterBoundary) {
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xE4\xB8\xAD";
    char buffer[TLanguageResource::kBufferSize];
    // No table is loaded, so the default of 300 bytes is what gets cut. The 'z' filling makes a
    // misplaced terminator visible: strlen would then count past 258.
    std::memset(buffer, 'z', sizeof buffer);
    texts.loadString(1, wide.c_str(), buffer);
    EXPECT_EQ(std::strlen(buffer), 258u);
    EXPECT_EQ(std::string(buffer), wide.substr(0, 258));
}

TEST_F(LanguageLookup, SwitchingWhileOtherThreadsRead) {
    folder.write("tw.txt", "1000\t科瓦恩 量產\n");
    // A reader may see the text of any of the three languages, but whole: a mixture of two, or a
    // piece of one, is not in this set. The English text equals the default, so reads before the
    // first load pass too.
    const std::set<std::string> valid = {"Corvane Pressline", "科瓦恩 量产", "科瓦恩 量產"};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            char buffer[TLanguageResource::kBufferSize];
            while (!stop.load()) {
                texts.loadString(1000, "Corvane Pressline", buffer);
                if (!valid.count(buffer)) ++bad;
            }
        });
    }
    const char* codes[] = {"en", "cn", "tw"};
    // Neighbouring codes differ, so each call is a real switch and is not skipped as the same
    // language.
    for (int i = 0; i < 300; ++i) texts.setLanguage(codes[i % 3]);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(FaultbookTexts, CodesAboveTheCatalogue) {
    TempFolder folder;
    folder.write("errors.txt", "1000\tOpen card fail\n0x6000\tUser Stop\n");
    TFaultbookTexts texts(folder.path() / "errors.txt");
    EXPECT_EQ(texts.getText(1000), "Open card fail");
    EXPECT_EQ(texts.getText(0x6000), "User Stop");
    // An id without a text gives "Unknown", and lastText follows the latest getText call, not the
    // latest one that found something.
    EXPECT_EQ(texts.getText(0x6001), "Unknown");
    EXPECT_EQ(texts.lastText(), "Unknown");

    TFaultbookTexts missing(folder.path() / "none.txt");
    EXPECT_FALSE(missing.hasTable());
    EXPECT_EQ(missing.getText(1000), "Unknown");
}

// The tables that ship with the programs: they parse cleanly, the translations cover the
// English ids and take the same arguments.
TEST(ShippedTexts, TablesParseAndAgree) {
    std::map<std::string, TTextTable> tables;
    for (const char* name : {"en.txt", "cn.txt", "tw.txt", "errors.txt"}) {
        std::vector<std::string> problems;
        ASSERT_TRUE(TTextTable::load(shippedTexts() / name, &tables[name], &problems)) << name;
        // The message after << is built only when the check fails, so front() is not reached with
        // an empty list.
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    const TTextTable& en = tables["en.txt"];
    ASSERT_NE(en.find(1000), nullptr);
    EXPECT_EQ(*en.find(1000), "Corvane Pressline");
    ASSERT_NE(en.find(1205), nullptr);
    EXPECT_EQ(*en.find(1205), "Sorting Flash\n%d%% complete");
    for (const char* name : {"cn.txt", "tw.txt"}) {
        const TTextTable& other = tables[name];
        EXPECT_GE(other.size(), en.size()) << name;
        // Tables are asked by id, so each id up to 99999 is tried and those English lacks are
        // skipped. Translations may hold further ids; the size check above allows for that.
        for (std::uint32_t id = 0; id < 100000; ++id) {
            const std::string* english = en.find(id);
            if (!english) continue;
            const std::string* text = other.find(id);
            ASSERT_NE(text, nullptr) << name << " lacks " << id;
            EXPECT_TRUE(sameFormatArguments(*text, *english)) << name << " " << id << ": " << *text;
        }
    }
    const TTextTable& errors = tables["errors.txt"];
    ASSERT_NE(errors.find(0x6000), nullptr);
    EXPECT_EQ(*errors.find(0x6000), "User Stop");
    ASSERT_NE(errors.find(0x7000), nullptr);
}
