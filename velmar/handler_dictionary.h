#pragma once
// The bridge program's handler dictionary: an INI file that tells how the handler machine frames
// a command (prefix and suffix), which command words exist, what each one does and what is
// answered, the greeting sent after connecting, and the handler's words for the five slot
// states of a reply. It knows no transport and no window.
//
// File: section STATUS with STATUS_COUNT, STATUS_SPACE_EN, STATUS_00.. and HELLO; section
// COMMANDS with COMMAND_COUNT, COMMAND_PREFIX, COMMAND_SUFFIX and per command COMMAND_NAME_nn,
// COMMAND_OP_nn and COMMAND_RESPOND_nn. Values never become a format.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/corvane_config.h"
#include "handler/host/dictionary_entries.h"

// What a command does (COMMAND_OP_nn).
enum THandlerOperation : std::uint16_t {
    kOpNone = 0,
    kOpClear = 1,  // answer only
    kOpStart = 2,  // start by slot mask, answer with the slots' states when they end
    kOpStop = 3,
    kOpExit = 4,
};

struct THandlerCommand {
    std::string name;
    std::uint16_t operation = kOpNone;
    std::string respond;
    // The argument of the last text that matched this command.
    std::string argument;
};

class THandlerDictionary : public TCorvaneConfig {
public:
    // Entries read per list; a larger count is cut to this.
    static constexpr std::uint16_t kMaxEntries = 1000;

    // A bare name means the program's folder. The file is read whole, once, and taken apart in
    // memory. A missing file or key gives the defaults: no commands, no status texts, empty
    // greeting, prefix and suffix. The file is taken only when every status text and command its
    // counts count is whole (TDictionaryEntries; a command that answers nothing may go without
    // its respond text), and its STATUS_COUNT is there where a command answers (the slot texts of
    // the answers): else nothing of it is, and lastLoad() says the first key missing or broken.
    // Always true.
    bool load(std::string fileName) override;
    // What the last load gave: why it read no file (none named, missing, unreadable), the entry
    // that was not whole, what it holds.
    const TDictionaryLoad& lastLoad() const { return m_load; }
    // The dictionary is never written.
    bool save(std::string fileName) override;
    std::string summary() const override { return {}; }

    std::uint16_t getStatusCount() const { return std::uint16_t(m_statusTexts.size()); }
    // The word for slot state `index`, with its blank when STATUS_SPACE_EN is set; empty for an
    // index outside the list.
    std::string getStatusText(int index) const;
    bool getStatusSpace() const { return m_statusSpace; }
    const std::string& getHello() const { return m_hello; }
    const std::string& getPrefix() const { return m_prefix; }
    const std::string& getSuffix() const { return m_suffix; }
    std::size_t getCommandCount() const { return m_commands.size(); }
    const THandlerCommand& getCommand(std::size_t index) const { return m_commands.at(index); }

    // Takes a received text apart, read up to its first zero byte: the name runs from behind the
    // first prefix to the first blank after it, the argument from behind that blank to the last
    // suffix (or to the zero byte, in a text the suffix closes past it: a mask with zero bytes is
    // cut there), every blank in it skipped. The match is the first command, in file order, whose
    // name holds the received name; a stop or an exit only by its whole name, an exit only with
    // nothing but blanks after it and nothing cut off, and an empty name is none. Answers it with
    // its argument set, or null; null also for a text the prefix does not open or the suffix does
    // not close, and for line noise (a byte between the prefix and the last suffix, past a zero
    // byte too, that is no handler text).
    const THandlerCommand* matchCommand(std::string_view received);

    // prefix + respond [+ " " + result when the result is not empty] + suffix.
    std::string buildReply(const THandlerCommand& command, std::string_view result) const;

private:
    // What lies between the first prefix and the last suffix behind it; none when either is
    // missing.
    std::optional<std::string_view> frameBody(std::string_view text) const;

    TDictionaryLoad m_load;
    bool m_statusSpace = false;
    std::vector<std::string> m_statusTexts;
    std::string m_hello;
    std::string m_prefix;
    std::string m_suffix;
    std::vector<THandlerCommand> m_commands;
};
