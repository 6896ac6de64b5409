// The section base: binding to files, the modified flag, summaries, 16-bit keys and reloads
// under concurrent readers.
#include "config/corvane_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/corvane_config_port_mapping.h"
#include "config/corvane_config_production.h"
#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// A minimal section: one text, one number and one 16-bit number in section "T".
class TTestSection : public TCorvaneConfig {
public:
    // The ini is read into locals before this method takes the exclusive lock, so readers are held
    // up only for the three assignments and see either the old set of values or the new one.
    bool load(std::string fileName) override {
        const TAccessIni ini = bindForLoad(fileName);
        std::string text = ini.readString("T", "TEXT", "");
        const std::int32_t number = ini.readInt("T", "NUMBER", 0);
        // Unlike the plain 32-bit read above, this one checks the range: a missing or empty key
        // and a number outside 0 to 65535 all yield the default, 7.
        const std::uint16_t word = readUInt16(ini, "T", "WORD", 7, "TTestSection::load");
        std::unique_lock lock(m_lock);
        text_ = std::move(text);
        number_ = number;
        word_ = word;
        // Cleared while the exclusive lock is still held, so the flag changes together with the
        // values it describes.
        m_modified.store(false);
        return true;
    }
    // A shared lock is enough because the members are only read here, so getters on other threads
    // can go on while the keys are written.
    bool save(std::string fileName) override {
        const TAccessIni ini = bindForSave(fileName);
        std::shared_lock lock(m_lock);
        ini.writeString("T", "TEXT", text_);
        ini.writeInt("T", "NUMBER", number_);
        ini.writeInt("T", "WORD", word_);
        m_modified.store(false);
        return true;
    }
    std::string summary() const override {
        std::shared_lock lock(m_lock);
        // The format is printf-like, so the text goes in as a C string. Its pointer stays valid
        // because the lock keeps a writer from replacing text_ during the call.
        return formatSummary("%s-%d", text_.c_str(), number_);
    }

    std::string getText() const { return get(text_); }
    // assign compares before it stores: an equal value leaves the modified flag alone, which
    // SetterMarksModifiedOnlyOnAChange relies on.
    void setText(const std::string& value) { assign(text_, value); }
    std::int32_t getNumber() const { return get(number_); }
    void setNumber(std::int32_t value) { assign(number_, value); }
    // There is no setter for this one, so after construction its value can come only from load.
    std::uint16_t getWord() const { return get(word_); }

private:
    std::string text_;
    std::int32_t number_ = 0;
    // The default is 7 and not 0 so that a refused value can be told from a stored 0 and from a
    // wrapped one: 65536 would wrap to 0 and 65539 to 3.
    std::uint16_t word_ = 7;
};

class SectionBaseTest : public cfgtest::SectionTest {};

TEST_F(SectionBaseTest, BaseOperationsBindTheFileAndClearTheFlag) {
    TCorvaneConfig base;
    EXPECT_EQ(base.getFileName(), "");
    EXPECT_TRUE(base.load(file("missing.cfg")));
    EXPECT_FALSE(base.isModified());
    EXPECT_EQ(base.getFileName(), file("missing.cfg"));
    EXPECT_EQ(base.summary(), "");
    // An empty name means the file bound last, here the one given to load, even though that file
    // was missing then. The named save after it moves the binding.
    EXPECT_TRUE(base.save(""));
    EXPECT_EQ(base.getFileName(), file("missing.cfg"));
    EXPECT_TRUE(base.save(file("other.cfg")));
    EXPECT_EQ(base.getFileName(), file("other.cfg"));
}

TEST_F(SectionBaseTest, MissingFileLoadsDefaultsAndALaterSaveCreatesIt) {
    TTestSection section;
    // Gives the load something to overwrite. A load that skipped absent keys would leave "before"
    // in place.
    section.setText("before");
    EXPECT_TRUE(section.load(file("new.cfg")));
    EXPECT_EQ(section.getText(), "");
    EXPECT_EQ(section.getNumber(), 0);
    EXPECT_EQ(section.getWord(), 7);
    EXPECT_FALSE(section.isModified());
    // Loading a missing file only binds its name. The file appears with the first save, which can
    // use an empty name because of that binding.
    EXPECT_FALSE(cfgtest::fs::exists(file("new.cfg")));

    section.setNumber(5);
    EXPECT_TRUE(section.save(""));
    EXPECT_NE(readText(file("new.cfg")).find("NUMBER=5"), std::string::npos);
}

TEST_F(SectionBaseTest, EmptyNameSavesToTheFileLastSavedTo) {
    const std::string first = iniFile("first.cfg", "[T]\nTEXT=one\n");
    TTestSection section;
    section.load(first);
    // Saving under a name rebinds the section, so the later save with an empty name goes to
    // second.cfg and first.cfg must keep its exact bytes.
    section.save(file("second.cfg"));
    section.setText("two");
    section.save("");
    EXPECT_NE(readText(file("second.cfg")).find("TEXT=two"), std::string::npos);
    EXPECT_EQ(readText(first), "[T]\nTEXT=one\n");
}

TEST_F(SectionBaseTest, SetterMarksModifiedOnlyOnAChange) {
    TTestSection section;
    section.load(iniFile("a.cfg", "[T]\nTEXT=x\nNUMBER=3\n"));
    // Both values equal what the file held, so neither call may set the flag.
    section.setText("x");
    section.setNumber(3);
    EXPECT_FALSE(section.isModified());
    section.setNumber(4);
    EXPECT_TRUE(section.isModified());
    section.clearModified();
    EXPECT_FALSE(section.isModified());
    section.setText("y");
    EXPECT_TRUE(section.isModified());
    section.save("");
    EXPECT_FALSE(section.isModified());
    // "z" is never saved. The reload must drop it, clear the flag and bring back "y", which the
    // save above put into a.cfg.
    section.setText("z");
    section.load(file("a.cfg"));
    EXPECT_FALSE(section.isModified());
    EXPECT_EQ(section.getText(), "y");
}

// A save that cannot reach its file says so, with why, and keeps the changes marked for saving.
// It is said once (in the system log and on stderr) until the section reaches the file again:
// a scan writes the port map slot by slot.
TEST_F(SectionBaseTest, FailedSaveAnswersFalseSaysWhyOnceAndStaysModified) {
    // Counts occurrences by restarting the search one character after each hit. The phrases
    // counted here cannot overlap themselves, so each message counts once.
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    const std::string folder = file("no-such-folder");
    const std::string missingFolder = folder + "/p.cfg";
    const std::string why = ": cannot write " + missingFolder + ": its folder " + folder + " does not exist; its values are not saved";
    TCorvaneConfigProduction production;
    // p.cfg lies in a folder that exists, which gives the test a reachable target for the
    // successful save at the end.
    production.load(file("p.cfg"));
    production.setLoops(4);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(production.save(missingFolder));
    // The failed save has still bound the section to the unreachable path, so the empty name tries
    // that path again and fails again, this time without a second message.
    EXPECT_FALSE(production.save(""));
    EXPECT_TRUE(production.isModified());
    // The log goes on over further lines with a long message: its start is counted there.
    const std::string productionSaid = "Section PRODUCTION could not be written to " + missingFolder + why;
    EXPECT_EQ(count(logText(), "Section PRODUCTION could not be written to"), 1u) << logText();

    TCorvaneConfigPortMapping ports;
    ports.load(missingFolder);
    const TCorvanePortMapping record("hub", "path", 1);
    // The slot writes and the resetAll after them all aim at the missing folder, yet a single line
    // is expected for the whole series.
    for (int port = 0; port < 16; ++port) ports.setMapping(port, &record, true);
    EXPECT_FALSE(ports.resetAll());
    const std::string portsSaid = "Section PORT_MAPPING could not be written to " + missingFolder + why;
    EXPECT_EQ(count(logText(), "Section PORT_MAPPING could not be written to"), 1u) << logText();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The full text is compared on stderr, where it is not split. Both sections fail on the same
    // path and each still gets its own message, so the "say it once" state belongs to the section.
    EXPECT_EQ(count(errors, productionSaid), 1u) << errors;
    EXPECT_EQ(count(errors, portsSaid), 1u) << errors;

    // Written once the folder is there; a later failure is said again.
    std::filesystem::create_directory(folder);
    // The successful write ends the silence. Once the folder is removed again, the next failing
    // setMapping adds the second log line.
    EXPECT_TRUE(ports.resetAll());
    std::filesystem::remove_all(folder);
    ports.setMapping(0, &record, true);
    EXPECT_EQ(count(logText(), "Section PORT_MAPPING could not be written to"), 2u) << logText();

    EXPECT_TRUE(production.save(file("p.cfg")));
    EXPECT_FALSE(production.isModified());
}

TEST_F(SectionBaseTest, SummaryIsCutTo4095Characters) {
    TTestSection section;
    // The uncut summary would be 5002 characters, 5000 of text plus "-0". The cut falls inside the
    // text, so the number is lost entirely.
    section.setText(std::string(5000, 'q'));
    const std::string text = section.summary();
    EXPECT_EQ(text.size(), TCorvaneConfig::kSummarySize - 1);
    EXPECT_EQ(text, std::string(4095, 'q'));
}

TEST_F(SectionBaseTest, SixteenBitKeysRefuseOutOfRangeValuesWithALogLine) {
    struct Case {
        const char* value;
        std::uint16_t expected;
        bool logged;
    };
    // Refused values fall back to 7 with a log line: 65539 does not become 3, and -1 does not
    // become 65535. "12abc" yields its leading digits and an empty value yields the default, both
    // without a log line.
    const Case cases[] = {
        {"0", 0, false}, {"65535", 65535, false}, {"65536", 7, true}, {"65539", 7, true},
        {"-1", 7, true}, {"12abc", 12, false},    {"", 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The log grows from row to row, so only the part added by this load is searched.
        const std::string before = logText();
        TTestSection section;
        section.load(iniFile("w.cfg", std::string("[T]\nWORD=") + c.value + "\n"));
        EXPECT_EQ(section.getWord(), c.expected);
        const std::string added = logText().substr(before.size());
        EXPECT_EQ(added.find("T WORD=") != std::string::npos, c.logged) << added;
    }
}

// An empty secret stays empty, which still shows that none is set. One character and twenty give
// the same mask.
TEST(SectionMask, SecretsAreMaskedWithoutTheirLength) {
    EXPECT_EQ(TCorvaneConfig::maskSecret(""), "");
    EXPECT_EQ(TCorvaneConfig::maskSecret("a"), "***");
    EXPECT_EQ(TCorvaneConfig::maskSecret("a much longer secret"), "***");
}

// Readers on other threads see either the old or the new configuration, whole, while the
// window thread reloads and edits the section.
TEST_F(SectionBaseTest, ReloadIsSafeForConcurrentReaders) {
    // The texts differ in both letter and length, so a string mixed from the two configurations
    // matches neither.
    const std::string textA(250, 'A');
    const std::string textB(120, 'B');
    // Each file ties its text to its own number, A to 1 and B to 2, so a value taken from the
    // wrong configuration shows up as a bad pair. The P01 keys fill slot 0.
    const std::string fileA = iniFile("a.cfg", "[PRODUCTION]\nDEFAULT_FLASH=" + textA +
                                                   "\nQUANTITY=1\n[PORT_MAPPING]\n"
                                                   "P01_HUB_PATH=" +
                                                   textA + "\nP01_PORT=1\n");
    const std::string fileB = iniFile("b.cfg", "[PRODUCTION]\nDEFAULT_FLASH=" + textB +
                                                   "\nQUANTITY=2\n[PORT_MAPPING]\n"
                                                   "P01_HUB_PATH=" +
                                                   textB + "\nP01_PORT=2\n");
    TCorvaneConfigProduction production;
    TCorvaneConfigPortMapping ports;
    // Both sections are loaded before the readers start. Otherwise their first reads would find
    // neither text and count as bad.
    production.load(fileA);
    ports.load(fileA);

    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    auto whole = [&](const std::string& text) { return text == textA || text == textB; };
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!whole(production.getDefaultFlash())) ++badReads;
                const std::string summary = production.summary();
                // rfind with position 0 tests for a prefix. Text and quantity come from one
                // summary call and must belong together, whereas the getter call before it may
                // have seen the other configuration.
                const bool consistent = (summary.rfind("0-" + textA + "-1-", 0) == 0) ||
                                        (summary.rfind("0-" + textB + "-2-", 0) == 0);
                if (!consistent) ++badReads;
                // A record stays valid and unchanged while held across reloads.
                auto record = ports.getMapping(0);
                const std::string path = record->getHubPath();
                const int port = record->getPort();
                if (!((path == textA && port == 1) || (path == textB && port == 2))) ++badReads;
                // Reads the same held record a second time, so a reload that altered it in place
                // between the two reads is counted.
                if (record->getHubPath() != path) ++badReads;
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        // The first pass loads B because A is already in memory, so every pass really changes the
        // values.
        const std::string& next = (i % 2) ? fileA : fileB;
        // The two sections reload one after the other, so a reader may meet production from one
        // file and ports from the other. The readers therefore never compare across sections.
        production.load(next);
        ports.load(next);
    }
    // The readers loop until this is set, so it has to come before the joins. The joins must
    // finish before the locals the lambdas hold by reference go out of scope.
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(badReads.load(), 0);
}

}  // namespace
