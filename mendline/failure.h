#pragma once
// The one shape of a failure that Mendline's parts report: the reason into the caller's text
// (when asked for), and false.
#include <string>

namespace mendline {

inline bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace mendline
