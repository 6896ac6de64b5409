#pragma once
// The bridge program of the handler connection types (AUTO_HANDLER CATALOG): started from the
// program folder at start-up, found through its local link before a record is sent, and closed
// at exit through its window class, whoever started it.
#include <functional>
#include <string>
#include <sys/types.h>

// Starts the program file of the catalog's handler-program entry from the program folder, by
// absolute path, without arguments and without waiting. "Velmar.exe" is also found as
// "velmar" (names are matched without regard to case). False without an entry, for a name
// that is no plain file name, or when the program could not be started.
bool startBridgeProgram(int catalog);
// The local link of the catalog's bridge program (the socket named after its window class in
// the runtime folder), or empty when there is no entry or no such link.
std::string findBridgeWindow(int catalog);
// With an entry for the catalog: posts WM_CLOSE to the window of the entry's class (its local
// link), no waiting, whether or not this process started that program. Nothing happens without
// an entry or when no such window is served.
void closeBridgeProgram(int catalog);

// The process the last startBridgeProgram started, or -1.
pid_t bridgeProgramPid();

namespace setup {
// How a window class is found: answers the link's path or empty. The default looks for the
// socket "<runtime folder>/<window class>.link".
using BridgeWindowFinder = std::function<std::string(const std::string& windowClass)>;
void setBridgeWindowFinder(BridgeWindowFinder finder);  // empty restores the default
std::string defaultBridgeWindow(const std::string& windowClass);
}  // namespace setup
