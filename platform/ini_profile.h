#pragma once
// Private-profile INI files: reads that behave like the Windows profile functions the stored
// files were made for, and writes that change one value and keep every other byte.
//
// Reading rules: a section header is a line "[name]" (spaces around the name ignored); a line
// whose first non-blank character is ';' is a comment; a key line is "key=value". Section and
// key names compare case-insensitively (ASCII) and the first matching section, and the first
// matching key in it, win. The value is the text after the first '=', trimmed, with one pair
// of matching surrounding quotes (" or ') removed; a read returns at most 259 characters.
//
// Writing replaces the value of the first matching key in place (the line up to and with the
// '=' stays, the rest of the line becomes the value), appends a missing key after the last key
// line of its section (right after the header when the section has none), and a missing
// section at the end of the file. New lines take the file's line-end style (CRLF for a new
// file). Each write runs under the file's write lock (threads and processes), goes to a temp
// file in the same folder and is renamed over the original, so a reader never sees half a file.
// The write lock is a lock file beside the file, ".<name>.WriteMutex.lock", that only those who
// may write the file open (platform::NamedLock::beside, LockAccess::Writers): a user who may only
// read the file or its folder holds up no writer, whatever it locks.
// Integer reads follow the platform's integer conversion: optional sign, then a lower-case
// base prefix ("0x" hexadecimal, "0o" octal, "0b" binary) or decimal digits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Longest text a read returns (a 260-character buffer with its terminator).
inline constexpr std::size_t kProfileValueMax = 259;

// --- In-memory engine: the same rules on the text of a file -----------------------------

// The value of the first matching key of the first matching section, before the length cut;
// nullopt when the section or key is missing.
std::optional<std::string> findProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);

// The value cut to kProfileValueMax characters, or the default (trailing blanks removed,
// cut the same way) when the key is missing.
std::string readProfileString(std::string_view text, std::string_view section,
                              std::string_view key, std::string_view defaultText);

// Integer value: optional sign, an optional base prefix ("0x", "0o", "0b", lower case only)
// and the leading digits of that base (wrapping at 32 bits); a value without a leading digit
// gives 0; a missing key or an empty value gives the default.
int readProfileInt(std::string_view text, std::string_view section, std::string_view key,
                   int defaultValue);

// The integer conversion of readProfileInt on one value text.
int parseProfileInt(std::string_view value);
// Whether the value holds a number by that conversion (a digit of its base after the sign and
// prefix), rather than reading as 0 for want of one.
bool isProfileInt(std::string_view value);

// What a read makes of the raw text after the '=': trimmed, one pair of matching
// surrounding quotes removed (not cut).
std::string profileValueText(std::string_view rawValue);

// Whether section, key and value can be written so that they read back as given: no line
// breaks or NUL anywhere, no ']' in the section, no '=' in the key, a key that is not empty
// and does not start with '[' or ';' once trimmed.
bool isWritableProfileEntry(std::string_view section, std::string_view key, std::string_view value);

// The text with the key set to the value (rules above); nullopt when the entry is not
// writable. Text outside the changed or added line(s) is kept byte for byte.
std::optional<std::string> replaceProfileValue(std::string_view text, std::string_view section,
                                               std::string_view key, std::string_view value);

// The section names in file order, each once (a later section of the same name is never read).
std::vector<std::string> profileSectionNames(std::string_view text);

// The entries of the first matching section: every line that is neither blank nor a comment,
// trimmed ("key=value", or a line without '='); nullopt when there is no such section.
std::optional<std::vector<std::string>> profileSectionEntries(std::string_view text,
                                                              std::string_view section);

// The text without the first entry of the section named `key`: its key line, or a line without
// '=' that is the name itself. Text outside that line is kept byte for byte; the text comes back
// unchanged when there is no such entry.
std::string removeProfileKey(std::string_view text, std::string_view section, std::string_view key);

// --- Files -------------------------------------------------------------------------------

// The whole text of the file in one read, as every read below sees it (the in-memory rules
// above apply to it); none, and why when given, when it is missing, cannot be read, is not a
// regular file or is too large to be a settings file.
std::optional<std::string> readProfileFile(const std::filesystem::path& file, std::string* why = nullptr);

// A missing or unreadable file reads like an empty one.
std::string getProfileString(std::string_view section, std::string_view key,
                             std::string_view defaultText, const std::filesystem::path& file);
int getProfileInt(std::string_view section, std::string_view key, int defaultValue,
                  const std::filesystem::path& file);

// The name of the write lock (its file: ".<file name>.WriteMutex.lock" beside the file).
inline constexpr const char* kProfileWriteLockName = "WriteMutex";
// A write waits for each holding of the write lock by another writer this long at most (a queue
// of them however long): one held longer is a writer stopped or hung, and the write fails,
// naming it. Below the serial-number counter's bound, whose holder writes the counter.
inline constexpr std::chrono::milliseconds kProfileWriteLockBound{10000};
// Tests: another bound for every write of the process.
void setProfileWriteLockBound(std::chrono::milliseconds bound);

// Read-modify-write of one key under the file's lock. False (file unchanged) when the entry
// is not writable, the folder is missing, the file may not be written (no write permission
// for this process, or no write bit at all: a read-only file), its write lock is not had (a
// holding past kProfileWriteLockBound, or a lock file this process may not open) or any step of
// the write fails.
// The replaced file keeps its permission bits and, where this process may give it, its group
// (keepWhoMayUse); a new file gets 0666 less the umask, and the folder's group where that may
// write the folder (shareAsFolder).
//
// The temp file is created 0600 and takes the file's mode only right before it replaces the
// file, so a crash never leaves a copy that others may read. Temp files whose writers died
// are removed by the next write of the same file, under its lock.
bool writeProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::filesystem::path& file);

// Why a write of the file would be refused now, as writeProfileString decides it (a file this
// process may not open for writing, or one without any write bit; a folder in which it may not
// make the temp file that replaces it), with the path; empty when the write could go ahead. Its
// write lock is not looked at: the write says what stood in its way there.
std::string profileWriteProblem(const std::filesystem::path& file);
struct ProfileEntry {
    std::string section;
    std::string key;
    std::string value;
};

// writeProfileString for several keys in one read-modify-write: the entries are applied in
// order and the file is replaced once. One entry that is not writable refuses the whole
// batch. No entries: true, and nothing is touched. On failure `why`, when given, says what stood
// in the way, with the file (the write lock's holder named); empty for an entry not writable.
bool writeProfileStrings(std::span<const ProfileEntry> entries, const std::filesystem::path& file,
                         std::string* why = nullptr);

// The names and the entries of a file's sections (the in-memory rules above).
std::vector<std::string> getProfileSectionNames(const std::filesystem::path& file);
std::optional<std::vector<std::string>> getProfileSection(std::string_view section,
                                                          const std::filesystem::path& file);

// Removes the key (removeProfileKey) under the write rules above. True when it is gone,
// including when it, or the file, was never there (nothing is written then); false when the
// file could not be rewritten.
bool deleteProfileKey(std::string_view section, std::string_view key, const std::filesystem::path& file);

// Runs `change` on the file's text (empty for a missing file) under the same lock and write rules,
// and replaces the file with what it answers when that differs; `change` answers nullopt to refuse
// (false, the file unchanged). For an edit that depends on what the file holds (a key added only
// where it is missing), decided and written in one step. `why` as writeProfileStrings says it
// (empty for a refused change).
bool editProfileFile(const std::filesystem::path& file,
                     const std::function<std::optional<std::string>(const std::string& text)>& change,
                     std::string* why = nullptr);

// Replaces the whole file with `text` under the same lock and temp-file rules. `mode` gives
// the file these permission bits (and no more); without it an existing file keeps its own.
bool replaceProfileFile(const std::filesystem::path& file, std::string_view text,
                        std::optional<unsigned> mode = std::nullopt);

// Tests: called with the temp file once it holds the new text, before it replaces the file
// (the moment at which a crash would leave it behind); it sees every replacing write of the
// process (platform::setReplaceObserver). An empty function removes it.
void setProfileReplaceObserver(std::function<void(const std::filesystem::path& temp)> observer);

}  // namespace platform
