#pragma once
// Included by a program's main source alone, never by a library's or a test's: SIGTERM, SIGINT
// and SIGHUP are held from the program's load (before any library it uses starts up) until its
// ui::TTerminationSignals takes them, which must then be the first thing its main does. Only
// the system's loading of the libraries comes before.
#include "ui/termination_signals.h"

namespace ui::load {

inline void holdTerminationSignals(int, char**, char**) { TTerminationSignals::holdUntilTaken(); }

// Run by the loader before every library's own start-up code.
[[gnu::used, gnu::section(".preinit_array")]] static void (*const kHoldTerminationSignals)(int, char**, char**) =
    holdTerminationSignals;

}  // namespace ui::load
