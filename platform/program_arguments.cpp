#include "platform/program_arguments.h"

#include <algorithm>

namespace platform {

std::vector<std::string> ownArguments(int argc, char** argv, const std::vector<std::string>& takingValue) {
    std::vector<std::string> own;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        const bool value =
            !own.empty() && std::find(takingValue.begin(), takingValue.end(), own.back()) != takingValue.end();
        if (value || arg.rfind("--", 0) == 0) own.push_back(arg);
    }
    return own;
}

}  // namespace platform
