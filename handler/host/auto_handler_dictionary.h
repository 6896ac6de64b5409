#pragma once
// The handler dictionary: an INI file that defines the words a handler machine and the program
// exchange: the framing of every text (prefix and suffix), the command words with the reply
// word and the action of each, the greeting, and the texts that stand for slot result codes in
// a status reply. The dictionary takes received texts apart and builds the replies; it knows
// nothing of transports or slots.
//
// Received texts are handled by their length: a zero byte inside is an ordinary byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handler/host/dictionary_entries.h"

// A handler's text holds characters (0x20 to 0x7E), tabs, line ends and zero bytes; any other
// byte makes it line noise.
bool isHandlerText(std::string_view text);

// What may follow the exit's word for the text to be the exit: nothing but spaces. A stray
// argument, a zero byte or noise after it makes the text another one, so none of them ends
// production.
bool endsAtItsWord(std::string_view rest);

struct TAutoHandlerStatus {
    std::uint16_t code = 0;
    std::string text;
    // Two entries are the same entry when their codes are equal.
    bool operator==(const TAutoHandlerStatus& other) const { return code == other.code; }
};

struct TAutoHandlerCommand {
    std::string context;   // the command word
    std::string response;  // the reply word
    std::int32_t hasSpace = 0;
    std::int32_t feedBack = 0;
    std::int32_t actionCode = 0;
};

// What the program does on a command (TAutoHandlerCommand::actionCode); any other code is a
// status query.
enum THandlerAction : std::int32_t {
    kHandlerStartByMask = 16,
    kHandlerStopAndEject = 21,
    kHandlerExit = 23,
};

class TAutoHandlerDictionary {
public:
    // Longest text of the dictionary and longest argument taken from a received text.
    static constexpr std::size_t kTextMax = 259;
    // Entries read per list; a larger COUNT is cut to this.
    static constexpr std::int32_t kMaxEntries = 1000;
    // Widest printed code; a larger LENGTH is cut to this, a negative one counts as 0.
    static constexpr std::int32_t kMaxCodeWidth = 32;
    // Largest dictionary file read.
    static constexpr std::size_t kMaxFileSize = 1 << 20;

    TAutoHandlerDictionary() = default;

    // Reads the file (a bare name is taken in the program folder). A missing file gives every
    // default: no commands, no status entries, an empty greeting. A file with commands is taken
    // only when every command and status entry its COUNTs count is whole (TDictionaryEntries)
    // and its [STATUS] COUNT is there (the slot texts of the answers): else nothing of it is
    // taken, and lastLoad() says the first key missing or broken. Always true.
    bool load(const std::string& fileName);
    // The same rules on the text of a dictionary file.
    void loadText(std::string_view iniText);
    // What the last load gave.
    const TDictionaryLoad& lastLoad() const { return m_load; }

    // The greeting: prefix, HELLO and suffix.
    const std::string& getHello() const { return m_hello; }
    const std::string& getPrefix() const { return m_prefix; }
    const std::string& getSuffix() const { return m_suffix; }
    const std::vector<TAutoHandlerCommand>& getCommands() const { return m_commands; }
    const std::vector<TAutoHandlerStatus>& getStatusEntries() const { return m_statusEntries; }

    // Takes a received text apart: the first prefix anywhere, then the first suffix in what is
    // left; what remains, after any spaces, must begin with a command's word, the first in file
    // order that does. A word ending in a letter must not run on into more letters (STATUS is not
    // ST), and the exit's word must be followed by nothing but spaces. The argument is the rest
    // without spaces, at most kTextMax characters. False (outputs untouched) when the prefix, the
    // suffix or such a word is missing, or when the text is no handler text (isHandlerText).
    bool parseCommand(std::string_view received, TAutoHandlerCommand& command,
                      std::string& argument) const;

    // prefix + response [+ " " when hasSpace is 1 and the argument is not empty] + argument +
    // suffix. False (reply untouched) when the command is not answered (feedBack 0).
    bool buildResponse(const TAutoHandlerCommand& command, std::string_view argument,
                       std::string& reply) const;

    // The text of the first status entry with this code (true), or the code printed in LENGTH
    // digits of BASE (false).
    bool statusText(std::uint16_t code, std::string& text) const;

    // The texts of `count` codes joined in order, separated by one space when
    // SEPARATE_BY_SPACE is nonzero. `failed` (when given) marks the codes of failed slots: a
    // failed slot never reads as a passed one (the text of code 0), so where its entry says
    // that, its code is printed instead.
    std::string formatStatusReply(const std::uint16_t* codes, std::size_t count,
                                  const bool* failed = nullptr) const;

private:
    std::string printedCode(std::uint16_t code) const;
    void loadStatusEntries(TDictionaryEntries& entries);
    void loadCommandEntries(TDictionaryEntries& entries);

    std::int32_t m_statusCount = 0;
    std::int32_t m_separateBySpace = 0;
    std::int32_t m_codeLength = 4;
    char m_codeBase = 'X';  // one of X x d u o
    std::vector<TAutoHandlerStatus> m_statusEntries;
    std::string m_prefix;
    std::string m_suffix;
    std::int32_t m_commandCount = 0;
    std::string m_hello;
    std::vector<TAutoHandlerCommand> m_commands;
    TDictionaryLoad m_load;
};
