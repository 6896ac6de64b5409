#pragma once
// A program's own arguments on a command line it shares with its toolkit: those that begin
// with "--", each with the value that follows one of those that take one. The rest (the
// toolkit's own, "-platform offscreen") are left to the toolkit.
#include <string>
#include <vector>

namespace platform {

std::vector<std::string> ownArguments(int argc, char** argv, const std::vector<std::string>& takingValue);

}  // namespace platform
