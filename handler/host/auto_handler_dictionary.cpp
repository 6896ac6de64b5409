/*
 * Turns the text of a handler dictionary into command and status tables, then uses them to take
 * received texts apart and to build replies. load passes the file's text to loadText, which fills
 * the tables through one TDictionaryEntries that keeps the first broken key; if one is noted, the
 * object falls back to its defaults. parseCommand gives a copy of the matching command, which
 * buildResponse frames with the same prefix and suffix, while formatStatusReply joins the texts
 * statusText finds or prints. Nothing here locks, so a load must not overlap other calls on the
 * same object.
 */
#include "handler/host/auto_handler_dictionary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>

#include "base/system_logger.h"
#include "config/access_ini.h"
#include "platform/folder_handle.h"
#include "platform/ini_profile.h"

namespace {

constexpr const char* kStatus = "STATUS";
constexpr const char* kCommand = "COMMAND";

std::int32_t boundedCount(std::int32_t count, const char* section) {
    // The count later goes through a cast to std::size_t for reserve, where a negative one would
    // turn huge. COUNT -3 gives 0 without a log line; 1200 gives 1000 and one.
    if (count < 0) return 0;
    if (count > TAutoHandlerDictionary::kMaxEntries) {
        const std::string line = std::string("Handler dictionary: ") + section + " COUNT " +
                                 std::to_string(count) + " cut to " +
                                 std::to_string(TAutoHandlerDictionary::kMaxEntries);
        TSystemLogger::instance().log(1, __func__, __LINE__, line.c_str());
        return TAutoHandlerDictionary::kMaxEntries;
    }
    return count;
}

// The dictionary default.ini names, read as every file a setting names: never through another
// user's link, never from a FIFO; its first kMaxFileSize bytes. None (and why) when it does not open.
std::optional<std::string> readFile(const std::string& path, std::string& why) {
    const platform::Descriptor in = platform::openFileAt(path, O_RDONLY, 0, &why, true);
    if (!in) {
        why = path + " not read" + (why.empty() ? std::string() : ": " + why);
        return std::nullopt;
    }
    std::string text(TAutoHandlerDictionary::kMaxFileSize, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(in.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    text.resize(got);
    return text;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool isHandlerText(std::string_view text) {
    // Characters, spaces, line ends and zero bytes (a mask's "no slot"); any other byte is noise.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7F) || byte == 0 || byte == '\t' || byte == '\r' || byte == '\n';
    });
}

bool endsAtItsWord(std::string_view rest) { return rest.find_first_not_of(' ') == std::string_view::npos; }

bool TAutoHandlerDictionary::load(const std::string& fileName) {
    std::optional<std::string> text;
    std::string why = "no file named";
    if (!fileName.empty()) {
        TAccessIni ini;
        ini.setFileName(fileName);
        text = readFile(ini.getFileName(), why);
    }
    // Without a file the empty text still goes through loadText, so the tables of an earlier load
    // do not linger. File name and read problem are set after it because loadText resets m_load.
    loadText(text.value_or(std::string()));
    m_load.file = fileName;
    m_load.readProblem = text ? std::string() : why;
    return true;
}

void TAutoHandlerDictionary::loadText(std::string_view text) {
    TDictionaryEntries entries(text);
    m_statusCount = boundedCount(entries.number(kStatus, "COUNT", false), kStatus);
    m_separateBySpace = platform::readProfileInt(text, kStatus, "SEPARATE_BY_SPACE", 0);
    m_codeLength = std::clamp(platform::readProfileInt(text, kStatus, "LENGTH", 4), 0, kMaxCodeWidth);
    // The base picks one of the integer conversions; it never becomes part of a format.
    const std::string base = platform::readProfileString(text, kStatus, "BASE", "X");
    if (base.size() == 1 && std::string_view("Xxduo").find(base[0]) != std::string_view::npos) {
        m_codeBase = base[0];
    } else {
        m_codeBase = 'X';
        const std::string line = "Handler dictionary: BASE \"" + base + "\" is no integer conversion; X is used";
        TSystemLogger::instance().log(1, __func__, __LINE__, line.c_str());
    }
    loadStatusEntries(entries);

    m_prefix = platform::readProfileString(text, kCommand, "PREFIX", "");
    m_suffix = platform::readProfileString(text, kCommand, "SUFFIX", "");
    m_commandCount = boundedCount(entries.number(kCommand, "COUNT", false), kCommand);
    m_hello = m_prefix + platform::readProfileString(text, kCommand, "HELLO", "") + m_suffix;
    loadCommandEntries(entries);
    // Without it every answer's slot texts would be codes run together (a file cut before its
    // STATUS section): "0000" for a passed slot.
    if (!m_commands.empty() && !entries.has(kStatus, "COUNT")) entries.note("[STATUS] COUNT is missing");

    // Nothing of a file cut short is taken: a part of it answers wrongly.
    if (!entries.problem().empty()) *this = TAutoHandlerDictionary();
    // Filled after the possible reset, so a refused file reports 0 commands and 0 status texts
    // beside its problem.
    m_load = TDictionaryLoad{};
    m_load.countKey = "[COMMAND] COUNT";
    m_load.entryProblem = entries.problem();
    m_load.commands = m_commands.size();
    m_load.statusTexts = m_statusEntries.size();
}

void TAutoHandlerDictionary::loadStatusEntries(TDictionaryEntries& entries) {
    m_statusEntries.clear();
    m_statusEntries.reserve(static_cast<std::size_t>(m_statusCount));
    // A noted problem ends the loop and, being shared through entries, also keeps
    // loadCommandEntries from reading its list; loadText then drops the partial one.
    for (std::int32_t i = 0; i < m_statusCount && entries.problem().empty(); ++i) {
        TAutoHandlerStatus entry;
        entry.code = static_cast<std::uint16_t>(entries.number(kStatus, dictionaryEntryKey("ERROR_CODE", i)));
        entry.text = entries.text(kStatus, dictionaryEntryKey("STATUS_CODE", i));
        m_statusEntries.push_back(std::move(entry));
    }
}

void TAutoHandlerDictionary::loadCommandEntries(TDictionaryEntries& entries) {
    m_commands.clear();
    m_commands.reserve(static_cast<std::size_t>(m_commandCount));
    for (std::int32_t i = 0; i < m_commandCount && entries.problem().empty(); ++i) {
        // The keys a command uses: an exit is never answered, nor is a command with FEED_BACK 0,
        // so theirs may go without a reply word and a space.
        const std::string feedBack = dictionaryEntryKey("FEED_BACK", i);
        const std::string actionCode = dictionaryEntryKey("ACTION_CODE", i);
        // These two reads note nothing; they settle which keys the noting reads below need.
        // ACTION_CODE 23 makes RESPONSE, HAS_SPACE and FEED_BACK optional; 16 with FEED_BACK 0
        // frees just RESPONSE and HAS_SPACE. CONTEXT and ACTION_CODE are needed either way.
        const bool exits = platform::readProfileInt(entries.file(), kCommand, actionCode, 0) == kHandlerExit;
        const bool answered = !exits && platform::readProfileInt(entries.file(), kCommand, feedBack, 0) != 0;
        TAutoHandlerCommand command;
        command.context = entries.text(kCommand, dictionaryEntryKey("CONTEXT", i));
        command.response = entries.text(kCommand, dictionaryEntryKey("RESPONSE", i), answered);
        command.hasSpace = entries.number(kCommand, dictionaryEntryKey("HAS_SPACE", i), answered);
        command.feedBack = entries.number(kCommand, feedBack, !exits);
        command.actionCode = entries.number(kCommand, actionCode);
        m_commands.push_back(std::move(command));
    }
}

// With prefix "@", suffix "*" and a command word ST, "@ ST 01 10*" becomes " ST 01 10", then the
// body "ST 01 10" and the argument "0110". The work is done on a copy; command and argument are
// set just before returning true.
bool TAutoHandlerDictionary::parseCommand(std::string_view received, TAutoHandlerCommand& command,
                                          std::string& argument) const {
    std::string text(received);
    const std::size_t prefixAt = text.find(m_prefix);
    if (prefixAt == std::string::npos) return false;
    // Bytes before the prefix stay and become the start of the text. The suffix is looked for
    // after this erase, so an equal prefix and suffix need two occurrences. An empty prefix or
    // suffix is found at 0 and erases nothing.
    text.erase(prefixAt, m_prefix.size());
    const std::size_t suffixAt = text.find(m_suffix);
    if (suffixAt == std::string::npos) return false;
    text.erase(suffixAt, m_suffix.size());
    // Tested once the framing is gone, so PREFIX and SUFFIX may hold bytes that are no handler
    // text.
    if (!isHandlerText(text)) return false;

    // The word begins the text: a word found further in (ordinary words, line noise) runs nothing.
    const std::string_view body = std::string_view(text).substr(std::min(text.find_first_not_of(' '), text.size()));
    for (const TAutoHandlerCommand& candidate : m_commands) {
        // File order decides: with ST listed before ST2, the text ST2 is taken as ST with the
        // argument 2, because just letters are barred after the word.
        if (!body.starts_with(candidate.context)) continue;
        const std::string_view rest = body.substr(candidate.context.size());
        // A longer word that begins with the command's (STATUS for ST, EXAMPLE for EX) is not it.
        if (!candidate.context.empty() && isLetter(candidate.context.back()) && !rest.empty() && isLetter(rest.front()))
            continue;
        // The exit takes no argument: anything after its word makes the text another one.
        if (candidate.actionCode == kHandlerExit && !endsAtItsWord(rest)) continue;
        std::string rested(rest);
        rested.erase(std::remove(rested.begin(), rested.end(), ' '), rested.end());
        if (rested.size() > kTextMax) rested.resize(kTextMax);
        command = candidate;
        argument = std::move(rested);
        return true;
    }
    return false;
}

bool TAutoHandlerDictionary::buildResponse(const TAutoHandlerCommand& command,
                                           std::string_view argument, std::string& reply) const {
    if (command.feedBack == 0) return false;
    // The reply is put together in a local, so argument may be a view into reply. With the framing
    // "@" and "*", response OK and hasSpace 1, "0110" gives "@OK 0110*" and an empty argument
    // "@OK*".
    std::string text = m_prefix + command.response;
    if (!argument.empty() && command.hasSpace == 1) text += ' ';
    text.append(argument);
    text += m_suffix;
    reply = std::move(text);
    return true;
}

// text is set in both cases, so formatStatusReply can ignore the result.
bool TAutoHandlerDictionary::statusText(std::uint16_t code, std::string& text) const {
    for (const TAutoHandlerStatus& entry : m_statusEntries) {
        if (entry.code == code) {
            text = entry.text.substr(0, kTextMax);
            return true;
        }
    }
    text = printedCode(code);
    return false;
}

std::string TAutoHandlerDictionary::printedCode(std::uint16_t code) const {
    // A 16-bit value takes at most 6 digits (octal), so the clamped LENGTH bounds the output at
    // kMaxCodeWidth and the extra bytes hold the closing zero.
    char printed[kMaxCodeWidth + 8];
    // LENGTH is a least width: code 26 with LENGTH 4 prints 001A in X and 0026 in d, and with
    // LENGTH 0 just 1A in X.
    const int width = m_codeLength;
    const unsigned value = code;
    switch (m_codeBase) {
    case 'x': std::snprintf(printed, sizeof printed, "%0*x", width, value); break;
    case 'd': std::snprintf(printed, sizeof printed, "%0*d", width, static_cast<int>(value)); break;
    case 'u': std::snprintf(printed, sizeof printed, "%0*u", width, value); break;
    case 'o': std::snprintf(printed, sizeof printed, "%0*o", width, value); break;
    default: std::snprintf(printed, sizeof printed, "%0*X", width, value); break;
    }
    return printed;
}

std::string TAutoHandlerDictionary::formatStatusReply(const std::uint16_t* codes, std::size_t count,
                                                      const bool* failed) const {
    std::string passed;
    statusText(0, passed);
    std::string reply;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && m_separateBySpace != 0) reply += ' ';
        std::string text;
        statusText(codes[i], text);
        // Texts are compared, not codes: when the entries of 0 and 7 both read P, a failed 7 goes
        // out as 0007 (LENGTH 4, BASE X) and a passed one as P.
        if (failed && failed[i] && text == passed) text = printedCode(codes[i]);
        reply += text;
    }
    return reply;
}
