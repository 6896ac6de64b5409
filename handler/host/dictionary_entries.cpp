/*
 * Looks keys up in the dictionary text, remembers the first one missing or broken, and words the
 * outcome of a load for the log. text and number both go through find, which notes a missing key
 * when it is needed. Reads carry on after a problem with "" or a number such as 0, so the caller
 * has to check problem() before using the values. TDictionaryLoad puts into words the fields that
 * the loading code stored in it.
 */
#include "handler/host/dictionary_entries.h"

#include <cstdio>

#include "platform/ini_profile.h"

std::string dictionaryEntryKey(std::string_view name, std::int32_t index) {
    char number[16];
    // Two digits are a least width: index 7 gives _07 and 100 gives _100.
    std::snprintf(number, sizeof number, "%02d", static_cast<int>(index));
    return std::string(name) + "_" + number;
}

void TDictionaryEntries::note(std::string problem) {
    if (m_problem.empty()) m_problem = std::move(problem);
}

bool TDictionaryEntries::has(std::string_view section, const std::string& key) const {
    return platform::findProfileValue(m_text, section, key).has_value();
}

std::optional<std::string> TDictionaryEntries::find(std::string_view section, const std::string& key, bool needed) {
    std::optional<std::string> value = platform::findProfileValue(m_text, section, key);
    if (!value) {
        if (needed) note("[" + std::string(section) + "] " + key + " is missing");
        return std::nullopt;
    }
    // As every read of the file cuts it.
    if (value->size() > platform::kProfileValueMax) value->resize(platform::kProfileValueMax);
    return value;
}

std::string TDictionaryEntries::text(std::string_view section, const std::string& key, bool needed) {
    return find(section, key, needed).value_or(std::string());
}

std::int32_t TDictionaryEntries::number(std::string_view section, const std::string& key, bool needed) {
    const std::optional<std::string> value = find(section, key, needed);
    // A missing key ends here, so it is not judged as a number as well.
    if (!value) return 0;
    if (!platform::isProfileInt(*value)) note("[" + std::string(section) + "] " + key + " is no number (\"" + *value + "\")");
    return platform::parseProfileInt(*value);
}

std::string TDictionaryLoad::problem(const std::string& program) const {
    const std::string unanswered = ": every text from the handler machine goes unanswered; ";
    if (file.empty())
        return "No handler dictionary named in default.ini [DATA_SOURCE] AUTO_HANDLER_DICTIONARY" + unanswered +
               "name one there and start " + program + " again";
    const std::string mend = "mend the file and start " + program + " again";
    // The order of the tests matters: a refused file has 0 commands too, so its broken key must be
    // told before the empty command list.
    if (!entryProblem.empty())
        return "Handler dictionary " + file + " is not loaded: " + entryProblem +
               " (each entry up to its COUNT needs its keys)" + unanswered + mend;
    if (commands == 0)
        return "Handler dictionary " + file + " has no commands (" +
               (readProblem.empty() ? countKey + " is 0 or missing" : readProblem) + ")" + unanswered + mend;
    return {};
}

std::string TDictionaryLoad::line(const std::string& program) const {
    if (std::string said = problem(program); !said.empty()) return said;
    return "Handler dictionary " + file + ": " + std::to_string(commands) + " commands, " +
           std::to_string(statusTexts) + " status texts";
}
