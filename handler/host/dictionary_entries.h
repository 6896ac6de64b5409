#pragma once
// The counted lists of a handler dictionary file (a COUNT, then the keys of each entry, numbered
// KEY_00, KEY_01, ...), read so that a list is taken only when every entry it counts is whole:
// each key the entry uses is there and each number reads as one. A file cut short, or mistyped,
// is then refused with the first key that is not, rather than taken for less: a missing word
// would match every text, a missing action would turn a start into a status query. Used by both
// dictionaries: the plug-ins' (sections COMMAND and STATUS) and the bridge program's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// KEY_nn: the entry's number printed with at least two digits.
std::string dictionaryEntryKey(std::string_view name, std::int32_t index);

class TDictionaryEntries {
public:
    // `text`: the whole dictionary file, which must outlive the reader.
    explicit TDictionaryEntries(std::string_view text) : m_text(text) {}

    // The key's value; "" when it is missing, which is the problem when `needed`.
    std::string text(std::string_view section, const std::string& key, bool needed = true);
    // The key's number; 0 when it is missing (the problem when `needed`) or holds no number (the
    // problem always).
    std::int32_t number(std::string_view section, const std::string& key, bool needed = true);
    bool has(std::string_view section, const std::string& key) const;
    // The file's text, for reads that note nothing.
    std::string_view file() const { return m_text; }

    // The first key missing or broken, as "[SECTION] KEY is missing" or "... is no number
    // ("value")"; empty while every key read was whole.
    const std::string& problem() const { return m_problem; }
    // A problem of the caller's own (the first one stays).
    void note(std::string problem);

private:
    // The value as a read gives it; none when missing (the problem when `needed`).
    std::optional<std::string> find(std::string_view section, const std::string& key, bool needed);

    std::string_view m_text;
    std::string m_problem;
};

// What one load of a handler dictionary gave, and how it is said at the start.
struct TDictionaryLoad {
    std::string file;          // as default.ini names it; empty when it names none
    std::string readProblem;   // why no file was read; empty when one was
    std::string entryProblem;  // the first key missing or broken: nothing of the file was taken
    std::string countKey;      // the key that counts the commands, named for a file with none
    std::size_t commands = 0;
    std::size_t statusTexts = 0;

    // Why the dictionary answers nothing, with what to do (`program`: what to start again);
    // empty when it has commands.
    std::string problem(const std::string& program) const;
    // The line for the log: the problem, or what was loaded.
    std::string line(const std::string& program) const;
};
