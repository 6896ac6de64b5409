#include "velmar/handler_dictionary.h"

#include <algorithm>
#include <iterator>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/dictionary_entries.h"
#include "platform/ini_profile.h"

namespace {

constexpr const char* kStatus = "STATUS";
constexpr const char* kCommands = "COMMANDS";

int boundedCount(std::int32_t count) {
    return std::clamp<std::int32_t>(count, 0, THandlerDictionary::kMaxEntries);
}

// The operations that answer the handler machine (an exit and an operation of no meaning do not).
bool answers(std::uint16_t operation) { return operation == kOpClear || operation == kOpStart || operation == kOpStop; }

}  // namespace

bool THandlerDictionary::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    clearModified();
    // The whole file in one read, taken apart in memory: a file replaced meanwhile gives the old
    // keys or the new ones, never some of each, nor none because it was read once a key.
    std::optional<std::string> file;
    std::string readProblem;
    if (fileName.empty()) readProblem = "no file named";
    else file = platform::readProfileFile(ini.getFileName(), &readProblem);
    if (!file && readProblem.empty()) readProblem = ini.getFileName() + " not read";
    TDictionaryEntries entries(file ? std::string_view(*file) : std::string_view());
    const auto readText = [&](const char* section, const std::string& key) {
        return platform::readProfileString(entries.file(), section, key, "");
    };

    const int statusCount = boundedCount(entries.number(kStatus, "STATUS_COUNT", false));
    m_statusSpace = std::uint16_t(platform::readProfileInt(entries.file(), kStatus, "STATUS_SPACE_EN", 0)) != 0;
    m_statusTexts.clear();
    for (int i = 0; i < statusCount && entries.problem().empty(); ++i) {
        std::string text = entries.text(kStatus, dictionaryEntryKey("STATUS", i));
        if (m_statusSpace) text += ' ';
        m_statusTexts.push_back(std::move(text));
    }
    m_hello = readText(kStatus, "HELLO");

    const int commandCount = boundedCount(entries.number(kCommands, "COMMAND_COUNT", false));
    m_prefix = readText(kCommands, "COMMAND_PREFIX");
    m_suffix = readText(kCommands, "COMMAND_SUFFIX");
    m_commands.clear();
    for (int i = 0; i < commandCount && entries.problem().empty(); ++i) {
        // The keys a command uses: one that answers nothing may go without a reply word.
        const std::string op = dictionaryEntryKey("COMMAND_OP", i);
        const auto operation = std::uint16_t(platform::readProfileInt(entries.file(), kCommands, op, 0));
        THandlerCommand command;
        command.name = entries.text(kCommands, dictionaryEntryKey("COMMAND_NAME", i));
        command.operation = std::uint16_t(entries.number(kCommands, op));
        command.respond = entries.text(kCommands, dictionaryEntryKey("COMMAND_RESPOND", i), answers(operation));
        m_commands.push_back(std::move(command));
    }
    // Without it every answer's slot texts would be empty (a file whose commands come before its
    // STATUS section, cut between them): a start answered with no slot's result.
    const bool answering = std::any_of(m_commands.begin(), m_commands.end(),
                                       [](const THandlerCommand& c) { return answers(c.operation); });
    if (answering && !entries.has(kStatus, "STATUS_COUNT")) entries.note("[STATUS] STATUS_COUNT is missing");
    // Nothing of a file cut short is taken: a part of it answers wrongly.
    if (!entries.problem().empty()) {
        m_statusSpace = false;
        m_statusTexts.clear();
        m_hello.clear();
        m_prefix.clear();
        m_suffix.clear();
        m_commands.clear();
    }
    m_load = TDictionaryLoad{};
    m_load.file = fileName;
    m_load.readProblem = readProblem;
    m_load.entryProblem = entries.problem();
    m_load.countKey = "COMMAND_COUNT";
    m_load.commands = m_commands.size();
    m_load.statusTexts = m_statusTexts.size();
    return true;
}

bool THandlerDictionary::save(std::string fileName) {
    bindForSave(fileName);
    clearModified();
    return true;
}

std::string THandlerDictionary::getStatusText(int index) const {
    if (index < 0 || std::size_t(index) >= m_statusTexts.size()) return {};
    return m_statusTexts[std::size_t(index)];
}

std::optional<std::string_view> THandlerDictionary::frameBody(std::string_view text) const {
    std::size_t start = 0;
    if (!m_prefix.empty()) {
        const std::size_t at = text.find(m_prefix);
        if (at == std::string_view::npos) return std::nullopt;
        start = at + m_prefix.size();
    }
    std::size_t end = text.size();
    if (!m_suffix.empty()) {
        const std::size_t at = text.rfind(m_suffix);
        if (at == std::string_view::npos || at < start) return std::nullopt;
        end = at;
    }
    return text.substr(start, end - start);
}

const THandlerCommand* THandlerDictionary::matchCommand(std::string_view received) {
    // The whole text must be framed, and free of line noise past a zero byte too: cut at one,
    // noise's short "names" (an empty one, a letter) would be part of some command's.
    const std::optional<std::string_view> whole = frameBody(received);
    if (!whole || !isHandlerText(*whole)) return nullptr;
    const std::string_view read = received.substr(0, std::min(received.find('\0'), received.size()));
    // The prefix lies past the zero byte: nothing of the text is read.
    const auto opened = std::size_t(whole->data() - received.data());
    if (opened > read.size()) return nullptr;
    // Closed before the zero byte, or past it: then the text is read up to the zero, and what
    // followed in it is unknown. Without a suffix a text runs on past the zero.
    const std::optional<std::string_view> closed = frameBody(read);
    const bool cut = read.size() < received.size() && (!closed || m_suffix.empty());
    const std::string_view body = closed ? *closed : read.substr(opened);
    const std::size_t blank = body.find(' ');
    const std::string_view name = body.substr(0, blank);
    const std::string_view argument = blank == std::string_view::npos ? std::string_view() : body.substr(blank + 1);

    // Neither nothing nor a cut name is a stop or an exit: a few bytes of noise ("[ 1]", "[E]",
    // "[P]") would run them. Nor is an exit with anything after its word: a stray argument or
    // noise would end production.
    if (name.empty()) return nullptr;
    for (THandlerCommand& command : m_commands) {
        if (command.name.find(name) == std::string::npos) continue;
        if ((command.operation == kOpStop || command.operation == kOpExit) && command.name != name) continue;
        if (command.operation == kOpExit && (cut || !endsAtItsWord(argument))) continue;
        // Blanks in an argument are skipped, as the plug-ins skip them: counted as characters of a
        // start's mask, each would start a slot nobody selected.
        command.argument.clear();
        std::copy_if(argument.begin(), argument.end(), std::back_inserter(command.argument), [](char c) { return c != ' '; });
        return &command;
    }
    return nullptr;
}

std::string THandlerDictionary::buildReply(const THandlerCommand& command, std::string_view result) const {
    std::string reply = m_prefix + command.respond;
    if (!result.empty()) {
        reply += ' ';
        reply += result;
    }
    return reply + m_suffix;
}
