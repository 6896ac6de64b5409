#pragma once
// What the setup pages ask of the rest of the program: the production page's rescan and its
// current-setting panel, and closing the main window. The program sets these links when it
// builds its windows; a link that is not set does nothing. Set and called on the GUI thread.
#include <functional>
#include <string>

struct TSetupLinks {
    // Gives every slot its device again, so identification uses the changed setting.
    std::function<void()> rescanSlots;
    // The VID, PID and serial-number lines of the production page's current-setting panel.
    std::function<void(const std::string&)> setVidText;
    std::function<void(const std::string&)> setPidText;
    std::function<void(const std::string&)> setSerialNoText;
    // Closes the main window through its normal close path; the reason goes to the log (and
    // to an unattended run's last words).
    std::function<void(const std::string& reason)> closeMainWindow;
};

// The program's links (one set per process).
TSetupLinks& setupLinks();

namespace setup {
// Calls a link when it is set.
template <typename Link, typename... Args>
void callLink(const Link& link, Args&&... args) {
    if (link) link(std::forward<Args>(args)...);
}
}  // namespace setup
