/*
 * Parses text tables and serves their texts by number, falling back to the caller's built-in text.
 * parse checks each line in turn (id, escapes, UTF-8, duplicates) and keeps the good ones. A
 * language switch builds a complete new state aside and then swaps it in atomically, so a lookup
 * works on one consistent snapshot without waiting for the switch. Before a table text is handed
 * out, its printf arguments are compared with those of the built-in text, because callers may use
 * it as a format.
 */
#include "base/language_resource.h"

#include <cctype>
#include <cstring>

#include "platform/folder_handle.h"
#include "platform/program_folder.h"
#include "base/system_logger.h"

namespace {

// Decodes each character to its code point, because correct lead and continuation bits alone would
// still admit overlong forms and surrogates. ASCII bytes take the short path.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character whose continuation bytes would run past the end is rejected before they are
        // read.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point that needs this many bytes. The pair C0 AF decodes to 0x2F,
        // which fits in one byte, so it is refused as overlong.
        const std::uint32_t minimum = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Length of `text` cut to at most `maxBytes` without splitting a UTF-8 character.
std::size_t cutLength(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // text[n] is the first byte dropped. If it is a continuation byte, its character began
    // earlier, so the cut moves back to that lead byte. With a limit of 259 and a two-byte
    // character at 258 and 259, the result is 258.
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Takes digits only, without sign or spaces. A leading zero does not mean octal: "010" is 10. A
// bare "0x" is too short for the prefix test and then fails at the 'x'.
bool parseId(std::string_view text, std::uint32_t* id) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value * base + digit;
        // Checking after every digit keeps the value within 32 bits before the next
        // multiplication, so the 64-bit sum cannot wrap on a long id.
        if (value > 0xFFFFFFFFull) return false;
    }
    *id = static_cast<std::uint32_t>(value);
    return true;
}

// On failure `out` holds the part converted so far and `problem` says why.
bool unescape(std::string_view text, std::string* out, std::string* problem) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            *problem = "backslash at the end of the text";
            return false;
        }
        // The increment steps onto the escaped character, and the loop's own then passes it. A
        // doubled backslash followed by n thus gives a backslash and the letter, not a line break.
        switch (text[++i]) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case '\\': *out += '\\'; break;
            default:
                *problem = std::string("unknown escape \\") + text[i];
                return false;
        }
    }
    return true;
}

// The printf arguments a text takes, one word per argument; false for conversions that are
// never acceptable in a table text (%n, positional arguments, broken conversions).
bool formatArguments(std::string_view s, std::vector<std::string>* args) {
    // Flags and literal widths or precisions leave no trace, since they take no argument: "%08x"
    // and "%d" both give "int". A star does take one, so "%-*.2f" gives "int", "double". On a
    // false return the list may be partly filled.
    args->clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (++i >= s.size()) return false;
        if (s[i] == '%') continue;
        while (i < s.size() && std::strchr("-+ #0'", s[i])) ++i;
        if (i < s.size() && s[i] == '*') {
            args->push_back("int");
            ++i;
        } else {
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        // Digits followed by '$' were an argument position, not a width.
        if (i < s.size() && s[i] == '$') return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i < s.size() && s[i] == '*') {
                args->push_back("int");
                ++i;
            } else {
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            }
        }
        // The length modifier becomes part of the word, so "%d" and "%ld" do not match; they read
        // arguments of different types.
        std::string length;
        while (i < s.size() && std::strchr("hlLqjzt", s[i])) length += s[i++];
        if (i >= s.size()) return false;
        const char conversion = s[i];
        if (std::strchr("diouxXc", conversion)) {
            args->push_back("int" + length);
        } else if (std::strchr("fFeEgGaA", conversion)) {
            args->push_back("double" + length);
        } else if (conversion == 's') {
            args->push_back("string" + length);
        } else if (conversion == 'p') {
            args->push_back("pointer");
        } else {
            return false;
        }
    }
    return true;
}

// __LINE__ is that of this helper for every message, so `where` is what tells the callers apart.
void logLine(int level, const char* where, const std::string& text) {
    TSystemLogger::instance().log(level, where, __LINE__, text.c_str());
}

}  // namespace

// One byte is kept for the terminator. A null buffer or size 0 writes nothing; size 1 gives an
// empty string.
void copyTextToBuffer(std::string_view text, char* buffer, std::size_t size) {
    if (!buffer || size == 0) return;
    const std::size_t n = cutLength(text, size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

bool sameFormatArguments(std::string_view text, std::string_view model) {
    std::vector<std::string> a, b;
    if (!formatArguments(text, &a)) return false;
    // A built-in text such as "100%" is no valid format, so the table text may replace it only if
    // it contains no percent sign at all, not even "%%".
    if (!formatArguments(model, &b)) return a.empty() && text.find('%') == std::string_view::npos;
    return a == b;
}

// ---- TTextTable ----------------------------------------------------------------------------

TTextTable TTextTable::parse(std::string_view content, const std::string& source, std::vector<std::string>* problems) {
    TTextTable table;
    // A leading UTF-8 byte order mark would otherwise become part of the first line and spoil its
    // id.
    if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    std::size_t lineNumber = 0;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // The last line may lack a line feed; taking the whole remainder then ends the loop.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        // Counted before blank and comment lines are skipped, so reported numbers match the file
        // as an editor shows it.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;

        auto report = [&](const std::string& what) {
            if (problems) problems->push_back(source + " line " + std::to_string(lineNumber) + ": " + what);
        };
        // Only the first tab separates; later ones belong to the text.
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            report("no tab between the id and the text");
            continue;
        }
        std::uint32_t id = 0;
        if (!parseId(line.substr(0, tab), &id)) {
            report("bad id \"" + std::string(line.substr(0, tab)) + "\"");
            continue;
        }
        std::string text, problem;
        if (!unescape(line.substr(tab + 1), &text, &problem)) {
            report(problem);
            continue;
        }
        // Has to come before the cut below, which finds character boundaries by their continuation
        // bytes.
        if (!validUtf8(text)) {
            report("text is not UTF-8");
            continue;
        }
        // Tested before the empty-text check, so an empty repeat is reported too. An empty first
        // text is not stored, and a later line may still supply that id.
        if (table.m_texts.count(id)) {
            report("id " + std::to_string(id) + " given twice; the first text is kept");
            continue;
        }
        if (text.empty()) continue;  // an empty text is no text: the default stands
        // 259 bytes and a terminator fill exactly the kBufferSize buffer of loadString, so a table
        // text is not cut again there.
        text.resize(cutLength(text, kMaxTextBytes));
        table.m_texts.emplace(id, std::move(text));
    }
    return table;
}

// Bad lines do not make this fail: a readable file gives true even if no text was kept. When the
// read fails, `table` is left as it was.
bool TTextTable::load(const std::filesystem::path& file, TTextTable* table, std::vector<std::string>* problems) {
    // The program folder may be a group's: a FIFO at the name would hold the start for ever, and
    // another member's link there is not followed.
    const auto content = platform::readFileAt(file, std::size_t(64) << 20, nullptr, true);
    if (!content) return false;
    *table = parse(*content, file.filename().string(), problems);
    return true;
}

// The pointer leads into the table's map, so the caller must keep the table alive while using it.
const std::string* TTextTable::find(std::uint32_t id) const {
    auto it = m_texts.find(id);
    return it == m_texts.end() ? nullptr : &it->second;
}

// ---- TLanguageResource ---------------------------------------------------------------------

TLanguageResource& TLanguageResource::instance() {
    static TLanguageResource holder;
    return holder;
}

// Starts with an empty state rather than a null pointer, so readers can dereference m_loaded
// without a test. Its empty name matches no table file, so the first loadDLL does load.
TLanguageResource::TLanguageResource() : m_loaded(std::make_shared<const Loaded>()) {}

std::string TLanguageResource::libraryForLanguage(const std::string& code) {
    std::string lower;
    // tolower is undefined for negative values, which a plain char above 127 may have; hence the
    // cast.
    for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "tw") return "tw.txt";
    if (lower == "cn") return "cn.txt";
    return kEnglishLibrary;
}

void TLanguageResource::setLanguage(const std::string& code) { loadDLL(libraryForLanguage(code)); }

void TLanguageResource::loadDLL(const std::string& requested) {
    std::lock_guard lock(m_switchMutex);
    std::string name = requested;
    const std::filesystem::path folder = textFolder();
    std::error_code ec;
    // Only plain file names of the text folder are tables.
    const bool plain = !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
    // A name that is not plain is rejected before the disk is touched. With the error code the
    // test does not throw; an error counts as not found.
    if (!plain || !std::filesystem::is_regular_file(folder / name, ec)) {
        logLine(2, "TLanguageResource::loadDLL", name + " not found, reload " + kEnglishLibrary + ".");
        name = kEnglishLibrary;
    }
    if (m_loaded.load()->name == name) return;

    auto next = std::make_shared<Loaded>();
    next->name = name;
    auto table = std::make_shared<TTextTable>();
    std::vector<std::string> problems;
    // If the read fails, the state still takes the name but has no table, and every lookup gives
    // the caller's default.
    if (TTextTable::load(folder / name, table.get(), &problems)) next->table = std::move(table);
    for (const auto& problem : problems) logLine(3, "TLanguageResource::loadDLL", problem);
    // Lookups in progress hold a reference to the old state, which is freed when the last of them
    // ends. The new state has an empty `reported` set, so mismatches are logged afresh after a
    // switch.
    m_loaded.store(std::move(next));
}

std::string TLanguageResource::loadString(std::uint32_t id, const char* defaultText) const {
    const std::string_view fallback = defaultText ? defaultText : "";
    // Taken once and kept for the whole call: the text pointer below stays valid even if the
    // language is switched meanwhile.
    const std::shared_ptr<const Loaded> loaded = m_loaded.load();
    const std::string* text = loaded->table ? loaded->table->find(id) : nullptr;
    if (!text) return std::string(fallback);
    if (!sameFormatArguments(*text, fallback)) {
        // A table text is never trusted as a format the caller does not expect.
        std::lock_guard lock(loaded->reportedMutex);
        // insert tells whether the id is new, so a text looked up repeatedly is logged once per
        // loaded table.
        if (loaded->reported.insert(id).second) {
            logLine(3, "TLanguageResource::loadString",
                    loaded->name + ": text " + std::to_string(id) + " takes other arguments than \"" +
                        std::string(fallback) + "\"; the built-in text is used");
        }
        return std::string(fallback);
    }
    return *text;
}

// Unlike table texts, a long default text can be cut here.
void TLanguageResource::loadString(std::uint32_t id, const char* defaultText, char* buffer) const {
    copyTextToBuffer(loadString(id, defaultText), buffer, kBufferSize);
}

std::string TLanguageResource::loadedName() const { return m_loaded.load()->name; }

bool TLanguageResource::hasTable() const { return m_loaded.load()->table != nullptr; }

// Affects later loads only; the table in use stays. An empty path brings back the default folder.
void TLanguageResource::setTextFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(m_folderMutex);
    m_folder = folder;
}

std::filesystem::path TLanguageResource::textFolder() const {
    std::lock_guard lock(m_folderMutex);
    return m_folder.empty() ? platform::programFolder() / "texts" : m_folder;
}
