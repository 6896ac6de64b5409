#pragma once
// A program's own arguments on a command line it shares with its toolkit. The toolkit's own
// options ("-platform offscreen", "--platform offscreen", "-style=fusion", "-reverse" ...) are
// left to the toolkit, each with its value; every other argument is the program's, so that its
// reader refuses what is neither its own nor the toolkit's.
#include <string>
#include <vector>

namespace platform {

// argv[1..] without the toolkit's options; the argument after one of `takingValue` is the
// program's value whatever it looks like.
std::vector<std::string> ownArguments(int argc, char** argv, const std::vector<std::string>& takingValue);

// Whether `arg` is one of the toolkit's options (with one dash or two); `takesValue` tells
// whether the next argument is its value.
bool isToolkitOption(const std::string& arg, bool* takesValue = nullptr);

// The platform the command line names for the toolkit ("-platform offscreen", "--platform
// offscreen"; the last one, as the toolkit takes it), or empty.
std::string toolkitPlatform(int argc, char** argv);

}  // namespace platform
