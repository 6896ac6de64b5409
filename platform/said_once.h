#pragma once
// What a process has said once, shared by every copy of the code that says it: the program and
// the card libraries it loads each carry their own loggers, and all of them reach this one
// registry (this library is loaded once per process).
#include <string>

namespace platform {

// Records `key` as said; true when it was not said already (since it was last forgotten).
bool noteSaid(const std::string& key);
// `key` may be said again.
void forgetSaid(const std::string& key);

}  // namespace platform
