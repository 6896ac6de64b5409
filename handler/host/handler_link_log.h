#pragma once
// The handler link's lines in the system log, for the link's source files.
#include <string>

#include "base/system_logger.h"

namespace handler_link_detail {

inline void logLine(int level, const std::string& text) {
    TSystemLogger::instance().log(level, "THandlerLink", 0, text.c_str());
}

}  // namespace handler_link_detail
