#include "platform/program_arguments.h"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

// The options every application of the toolkit reads (its platform layer, its widgets, the X11
// window system's), by name without the dash.
constexpr std::string_view kTakingValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                             "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                             "display", "geometry", "style", "stylesheet"};
// Those that take their value after "=" ("-style=fusion").
constexpr std::string_view kValueAfterEquals[] = {"style", "stylesheet", "qmljsdebugger", "dialogs", "fontengine"};
constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

bool isToolkitOption(const std::string& arg, bool* takesValue) {
    if (takesValue) *takesValue = false;
    std::string_view name(arg);
    // The toolkit takes "--platform" as it takes "-platform".
    if (name.starts_with("--")) name.remove_prefix(2);
    else if (name.starts_with("-")) name.remove_prefix(1);
    else return false;
    if (const auto equals = name.find('='); equals != std::string_view::npos)
        return listed(kValueAfterEquals, name.substr(0, equals));
    if (listed(kFlags, name)) return true;
    if (!listed(kTakingValue, name)) return false;
    if (takesValue) *takesValue = true;
    return true;
}

std::string toolkitPlatform(int argc, char** argv) {
    std::string platform;
    for (int n = 1; n + 1 < argc; ++n) {
        const std::string_view arg = argv[n];
        if (arg == "-platform" || arg == "--platform") platform = argv[++n];
    }
    return platform;
}

std::vector<std::string> ownArguments(int argc, char** argv, const std::vector<std::string>& takingValue) {
    std::vector<std::string> own;
    bool ownValue = false;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (ownValue) {
            own.push_back(arg);
            ownValue = false;
            continue;
        }
        bool toolkitValue = false;
        if (isToolkitOption(arg, &toolkitValue)) {
            if (toolkitValue) ++n;  // its value goes to the toolkit with it
            continue;
        }
        own.push_back(arg);
        ownValue = std::find(takingValue.begin(), takingValue.end(), arg) != takingValue.end();
    }
    return own;
}

}  // namespace platform
