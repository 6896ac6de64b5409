#pragma once
// The folders of the process's own logs, held once per process. The program and each card
// library it loads link their own copy of the loggers, each with singletons of its own; the
// copies of a log that follow the process read its folder here, so all of them write to the
// same day's file wherever the program puts it (this library is loaded once per process).
#include <string>

namespace platform {

// The folder set for the log `name` (as the settings hold it, not resolved); empty when none is.
std::string logFolder(const std::string& name);
void setLogFolder(const std::string& name, const std::string& folder);
// The folder set for `name`; when none is, `fallback`, which is then kept as set.
std::string keptLogFolder(const std::string& name, const std::string& fallback);

}  // namespace platform
