#pragma once
// User texts by number from the text table of the chosen language, each lookup with the
// caller's built-in English text as fallback. Tables are UTF-8 files in the program's
// "texts" folder (en.txt, cn.txt, tw.txt); see TTextTable for their form.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// One parsed text table. Form of a file:
//   # comment lines and empty lines are skipped
//   <id><TAB><text>
// The id is decimal or 0x-prefixed hexadecimal. In the text, \n is a line break, \t a tab
// and \\ a backslash; any other backslash sequence is an error. Texts are cut to 259 bytes
// (on a character boundary). A bad line is reported and skipped; every other line is kept.
class TTextTable {
public:
    static constexpr std::size_t kMaxTextBytes = 259;

    // Parses `content`; each problem is reported as "<source> line <n>: <what>".
    static TTextTable parse(std::string_view content, const std::string& source,
                            std::vector<std::string>* problems);
    // Reads and parses a file; false when it cannot be read.
    static bool load(const std::filesystem::path& file, TTextTable* table, std::vector<std::string>* problems);

    const std::string* find(std::uint32_t id) const;
    std::size_t size() const { return m_texts.size(); }

private:
    std::map<std::uint32_t, std::string> m_texts;
};

// True when `text` takes the same printf arguments, in the same order, as `model`; a table
// text is used as a format only when it passes this test against the built-in text.
bool sameFormatArguments(std::string_view text, std::string_view model);

class TLanguageResource {
public:
    static constexpr const char* kEnglishLibrary = "en.txt";
    static constexpr std::size_t kBufferSize = 260;

    // The process's holder; no table is loaded until setLanguage.
    static TLanguageResource& instance();
    TLanguageResource();
    TLanguageResource(const TLanguageResource&) = delete;
    TLanguageResource& operator=(const TLanguageResource&) = delete;

    // "tw" and "cn" (any case) give their tables, any other code English.
    static std::string libraryForLanguage(const std::string& code);
    void setLanguage(const std::string& code);
    // Loads the named table from the text folder; a missing one is replaced by English (with a
    // log line); the table already loaded is not loaded again.
    void loadDLL(const std::string& name);

    // The text of `id` from the loaded table, or `defaultText` when the table has none (or its
    // text would take other printf arguments than the default). Safe from any thread while
    // another switches the language.
    std::string loadString(std::uint32_t id, const char* defaultText) const;
    // The same into a caller's buffer of kBufferSize bytes (cut on a character boundary).
    void loadString(std::uint32_t id, const char* defaultText, char* buffer) const;

    std::string loadedName() const;
    bool hasTable() const;

    // Folder of the tables; the "texts" folder beside the program unless set.
    void setTextFolder(const std::filesystem::path& folder);
    std::filesystem::path textFolder() const;

private:
    struct Loaded {
        std::string name;
        std::shared_ptr<const TTextTable> table;  // null when the file could not be read
        mutable std::mutex reportedMutex;
        mutable std::set<std::uint32_t> reported;  // ids whose format mismatch was logged
    };

    std::atomic<std::shared_ptr<const Loaded>> m_loaded;
    mutable std::mutex m_switchMutex;  // one language switch at a time
    mutable std::mutex m_folderMutex;
    std::filesystem::path m_folder;
};

// Copies `text` into a buffer of `size` bytes, cut on a UTF-8 character boundary.
void copyTextToBuffer(std::string_view text, char* buffer, std::size_t size);
