// Section OTHERS, with the Setup password kept as a salted hash.
#include "config/corvane_config_others.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/section_fixture.h"

namespace {

using cfgtest::readText;

// Hashes made by the tests use the lowest work factor; one test checks the default.
class OthersTest : public cfgtest::SectionTest {
protected:
    // The iteration count is a static setting shared by the whole process, so it is lowered again
    // before each test. kHashOfSecret is computed earlier, during static initialisation, and so
    // has to pass its 1000 itself.
    void SetUp() override {
        SectionTest::SetUp();
        TCorvaneConfigOthers::setPasswordIterations(TCorvaneConfigOthers::kMinPasswordIterations);
    }
    void TearDown() override {
        // Zero selects the default work factor again. Without this the low count would carry over
        // to whatever test runs next in the same process.
        TCorvaneConfigOthers::setPasswordIterations(0);
        SectionTest::TearDown();
    }
};

// A cheap hash for tests that only need the stored form.
const std::string kHashOfSecret = TCorvaneConfigOthers::hashPassword("Secret", 1000);

// Each row is written to a file and loaded into a new section. A file without the section still
// counts as a successful load and leaves the defaults.
TEST_F(OthersTest, LoadTable) {
    struct Case {
        const char* name;
        std::string fileText;
        const char* language;
        bool autoProduction;
        const char* logPath;
        bool modified;  // a clear-text password is upgraded at the next save
    };
    // Only a stored value in the full hash form loads unmodified. The last row has the right
    // prefix but "x" as its count, so it is handled like clear text: hashed in memory and flagged
    // for the next save. "Yes" and "1" both read as true, "on" as false.
    const Case cases[] = {
        {"no section", "[LED]\nIDLE=1\n", "", false, "", false},
        {"stored values",
         "[OTHERS]\nLANGUAGE=tw\nAUTO_PRODUCTION=Yes\nLOG_PATH=C:\\Logs\\Line 4\nPASSWORD=" +
             kHashOfSecret + "\n",
         "tw", true, "C:\\Logs\\Line 4", false},
        {"clear-text password of an older file",
         "[OTHERS]\nLANGUAGE=cn\nAUTO_PRODUCTION=1\nLOG_PATH=/var/log/corvane\nPASSWORD=Secret\n",
         "cn", true, "/var/log/corvane", true},
        {"malformed values", "[OTHERS]\nAUTO_PRODUCTION=on\nPASSWORD=pbkdf2-sha256$x$00$11\n", "",
         false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigOthers section;
        EXPECT_TRUE(section.load(iniFile("o.cfg", c.fileText)));
        EXPECT_EQ(section.getLanguage(), c.language);
        EXPECT_EQ(section.getAutoProduction(), c.autoProduction);
        EXPECT_EQ(section.getLogPath(), c.logPath);
        EXPECT_EQ(section.isModified(), c.modified);
        // Holds for every row: after a load the section has either no password or a hash, whatever
        // the file contained.
        const std::string stored = section.getPassword();
        EXPECT_TRUE(stored.empty() || TCorvaneConfigOthers::isPasswordHash(stored)) << stored;
    }
}

TEST_F(OthersTest, ClearTextPasswordIsReplacedByItsHashAtTheNextSave) {
    const std::string name = iniFile("old.cfg", "[OTHERS]\nLANGUAGE=en\nPASSWORD=Secret\n");
    TCorvaneConfigOthers section;
    section.load(name);
    // The load has already replaced the clear text in memory, so these checks run against the
    // hash. Case matters, and an empty entry is refused once a password is set.
    EXPECT_TRUE(section.checkPassword("Secret"));
    EXPECT_FALSE(section.checkPassword("secret"));
    EXPECT_FALSE(section.checkPassword(""));
    // The summary carries the stored password, so this would fail if the load kept the clear text.
    EXPECT_EQ(section.summary().find("Secret"), std::string::npos);
    // An empty name saves to the file the section was loaded from.
    section.save("");

    const std::string text = readText(name);
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    EXPECT_NE(text.find("PASSWORD=pbkdf2-sha256$1000$"), std::string::npos);

    TCorvaneConfigOthers again;
    again.load(name);
    EXPECT_FALSE(again.isModified());
    // A stored hash is taken over as it is. Hashing it again would draw a new salt and give a
    // different string.
    EXPECT_EQ(again.getPassword(), section.getPassword());
    EXPECT_TRUE(again.checkPassword("Secret"));
}

// Without a random source no salt can be made: the stored password stays as it is (never an
// empty one that opens Setup to anyone), the file is not rewritten, and the log says why.
TEST_F(OthersTest, PasswordThatCannotBeHashedKeepsSetupClosed) {
    const std::string name = iniFile("old.cfg", "[OTHERS]\nLANGUAGE=en\nPASSWORD=Secret\n");
    // The source is static and reports failure without filling the buffer, so the load below gets
    // no salt.
    TCorvaneConfigOthers::setRandomSource([](unsigned char*, std::size_t) { return false; });
    TCorvaneConfigOthers section;
    section.load(name);
    // An empty function brings the normal source back. This has to happen before the second load
    // below, which needs a salt for its upgrade.
    TCorvaneConfigOthers::setRandomSource({});
    // The stored value is not a hash, so no entry matches it, not even the right password. The
    // empty entry matters most: it is accepted only where no password is stored.
    EXPECT_FALSE(section.checkPassword(""));
    EXPECT_FALSE(section.checkPassword("Secret"));
    // Nothing in memory changed, so the failed upgrade must not ask for a save.
    EXPECT_FALSE(section.isModified());
    EXPECT_NE(logText().find("password of " + name + " could not be hashed"), std::string::npos);

    // A save of the section keeps the stored value; a later load upgrades it.
    section.setLanguage("cn");
    EXPECT_TRUE(section.save(""));
    // The save carries the clear text along unchanged. Dropping it here would leave a file without
    // a password.
    EXPECT_NE(readText(name).find("PASSWORD=Secret"), std::string::npos);
    TCorvaneConfigOthers again;
    again.load(name);
    EXPECT_TRUE(again.checkPassword("Secret"));
    EXPECT_TRUE(again.isModified());
}

TEST_F(OthersTest, HashesAreSaltedAndRefuseMalformedForms) {
    const std::string a = TCorvaneConfigOthers::hashPassword("pw", 1000);
    const std::string b = TCorvaneConfigOthers::hashPassword("pw", 1000);
    // Equal passwords give different strings because each hash has its own salt. Hashes therefore
    // have to be compared through verifyPassword, not as text.
    EXPECT_NE(a, b);
    EXPECT_TRUE(TCorvaneConfigOthers::verifyPassword(a, "pw"));
    EXPECT_TRUE(TCorvaneConfigOthers::verifyPassword(b, "pw"));
    EXPECT_FALSE(TCorvaneConfigOthers::verifyPassword(a, "pw "));
    // An empty password has no hash. The empty string is the stored form of "no password".
    EXPECT_EQ(TCorvaneConfigOthers::hashPassword(""), "");

    // 32 hex digits make a 16-byte salt, and 64 make the 32 bytes of a SHA-256 result.
    const std::string salt(32, '0');
    const std::string hash(64, 'a');
    // The form is prefix, count, salt and hash, separated by "$". In order, the rows have no form
    // at all, no hash, a count of zero, a count that is too large, a letter in the count, a hash
    // of 62 digits, a salt that is short and not hex, and another algorithm name.
    const std::string malformed[] = {
        "pw",
        "pbkdf2-sha256$1000$" + salt,
        "pbkdf2-sha256$0$" + salt + "$" + hash,
        "pbkdf2-sha256$99999999$" + salt + "$" + hash,
        "pbkdf2-sha256$10x0$" + salt + "$" + hash,
        "pbkdf2-sha256$1000$" + salt + "$" + hash.substr(2),
        "pbkdf2-sha256$1000$0g$" + hash,
        "pbkdf2-sha1$1000$" + salt + "$" + hash,
    };
    for (const std::string& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TCorvaneConfigOthers::isPasswordHash(text));
        EXPECT_FALSE(TCorvaneConfigOthers::verifyPassword(text, "pw"));
    }
    // The same salt and hash pass in a correct string, so the refusals above come from the altered
    // parts.
    EXPECT_TRUE(TCorvaneConfigOthers::isPasswordHash("pbkdf2-sha256$1000$" + salt + "$" + hash));
}

TEST_F(OthersTest, WorkFactorDefaultsTo600000AndStoredHashesKeepTheirOwn) {
    // Uses the minimum set in SetUp, which is 1000.
    const std::string cheap = TCorvaneConfigOthers::hashPassword("pw");
    EXPECT_EQ(cheap.rfind("pbkdf2-sha256$1000$", 0), 0u) << cheap;
    // A count below the minimum is raised to it, so 1 becomes 1000. Zero is not raised but means
    // the default.
    TCorvaneConfigOthers::setPasswordIterations(1);
    EXPECT_EQ(TCorvaneConfigOthers::passwordIterations(),
              TCorvaneConfigOthers::kMinPasswordIterations);
    TCorvaneConfigOthers::setPasswordIterations(0);
    EXPECT_EQ(TCorvaneConfigOthers::passwordIterations(), 600000u);
    const std::string strong = TCorvaneConfigOthers::hashPassword("pw");
    EXPECT_EQ(strong.rfind("pbkdf2-sha256$600000$", 0), 0u) << strong;
    // The count is read from the stored string: this hash was made with 1000 and still verifies
    // while the setting is 600000. Changing the setting therefore locks nobody out.
    EXPECT_TRUE(TCorvaneConfigOthers::verifyPassword(cheap, "pw"));
}

TEST_F(OthersTest, SetPasswordStoresAHashAndChangesOnlyOnANewPassword) {
    TCorvaneConfigOthers section;
    // The file does not exist, so the section holds its defaults, including no password.
    section.load(file("none.cfg"));
    EXPECT_TRUE(section.checkPassword(""));  // no password: an empty entry opens Setup
    EXPECT_FALSE(section.checkPassword("x"));

    section.setPassword("Line4!");
    EXPECT_TRUE(section.isModified());
    EXPECT_TRUE(TCorvaneConfigOthers::isPasswordHash(section.getPassword()));
    EXPECT_TRUE(section.checkPassword("Line4!"));

    const std::string stored = section.getPassword();
    // The flag is still on from the first call and would hide what the next one does.
    section.clearModified();
    // The entry is checked against the stored hash first. Hashing it anew would change the salt,
    // and with it the stored text and the flag, for the same password.
    section.setPassword("Line4!");
    EXPECT_FALSE(section.isModified());
    EXPECT_EQ(section.getPassword(), stored);

    // An empty password removes the stored one, which counts as a change.
    section.setPassword("");
    EXPECT_TRUE(section.isModified());
    EXPECT_EQ(section.getPassword(), "");
    EXPECT_TRUE(section.checkPassword(""));
}

TEST_F(OthersTest, SaveLoadRoundTripIsByteIdentical) {
    TCorvaneConfigOthers first;
    first.setLanguage("CN");
    first.setAutoProduction(true);
    first.setLogPath("log\\system");
    first.setPassword("abc");
    first.save(file("one.cfg"));

    TCorvaneConfigOthers second;
    second.load(file("one.cfg"));
    EXPECT_EQ(second.getLanguage(), "CN");
    EXPECT_TRUE(second.getAutoProduction());
    EXPECT_EQ(second.getLogPath(), "log\\system");
    // The stored hashes match as text, so neither the save nor the load made a new one.
    EXPECT_EQ(second.getPassword(), first.getPassword());
    EXPECT_EQ(second.summary(), first.summary());
    second.save(file("two.cfg"));
    EXPECT_EQ(readText(file("one.cfg")), readText(file("two.cfg")));
}

TEST_F(OthersTest, SummaryCarriesTheHashAndTheDisplayFormMasksIt) {
    TCorvaneConfigOthers section;
    section.load(iniFile("o.cfg",
                         "[OTHERS]\nLANGUAGE=en\nAUTO_PRODUCTION=1\nLOG_PATH=logs\n"
                         "PASSWORD=" +
                             kHashOfSecret + "\n"));
    // Language, automatic production as 0 or 1, log path and stored password, joined by hyphens.
    EXPECT_EQ(section.summary(), "en-1-logs-" + kHashOfSecret);
    EXPECT_EQ(section.displaySummary(), "en-1-logs-***");
    // Loading from a missing file clears the values of the load before. Only the 0 of the flag
    // remains between the empty language, path and password.
    section.load(file("none.cfg"));
    EXPECT_EQ(section.summary(), "-0--");
}

TEST_F(OthersTest, LogPathStaysAsWrittenAndResolvesWhenUsed) {
    // The folders on disk are spelled "Logs/Line4" and the stored path "logs\line4", so resolving
    // has to map drive E below the test root and ignore case.
    cfgtest::fs::create_directories(root() / "drives" / "e" / "Logs" / "Line4");
    TCorvaneConfigOthers section;
    section.load(iniFile("o.cfg", "[OTHERS]\nLOG_PATH=E:\\logs\\line4\n"));
    EXPECT_EQ(section.getLogPath(), "E:\\logs\\line4");
    // Both sides are made canonical so that only the folder counts, not its spelling. This also
    // requires the folder to exist.
    EXPECT_EQ(cfgtest::fs::canonical(section.resolveLogPath()),
              cfgtest::fs::canonical(root() / "drives" / "e" / "Logs" / "Line4"));
    section.setLogPath("");
    EXPECT_TRUE(section.resolveLogPath().empty());
}

TEST_F(OthersTest, LanguageIndexAndCode) {
    struct Case {
        const char* code;
        int index;
    };
    // Case is ignored. An unknown or empty code gives 0, the index of English.
    for (const Case& c :
         {Case{"en", 0}, Case{"CN", 1}, Case{"cn", 1}, Case{"Tw", 2}, Case{"de", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TCorvaneConfigOthers::languageIndex(c.code), c.index);
    }
    EXPECT_EQ(TCorvaneConfigOthers::languageCode(2), "tw");
    EXPECT_EQ(TCorvaneConfigOthers::languageCode(1), "cn");
    // Index 0 and everything outside 0 to 2 give "en", so a bad index never yields an empty code.
    for (int index : {0, 3, -1, 1000}) EXPECT_EQ(TCorvaneConfigOthers::languageCode(index), "en");

    TCorvaneConfigOthers section;
    section.load(iniFile("o.cfg", "[OTHERS]\nLANGUAGE=CN\n"));
    EXPECT_EQ(section.getLanguageIndex(), 1);
    // The index ignores case but the section keeps the text as written, so the same "CN" is no
    // change.
    section.setLanguage("CN");
    EXPECT_FALSE(section.isModified());
    section.setLanguage(TCorvaneConfigOthers::languageCode(2));
    EXPECT_TRUE(section.isModified());
}

}  // namespace
