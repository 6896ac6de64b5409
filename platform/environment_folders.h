#pragma once
// The folders (and the one file) the environment names to the suite's programs: CORVANE_SIM_DIR,
// CORVANE_DRIVE_ROOT, CORVANE_RUNTIME_DIR, CORVANE_LOCK_DIR, XDG_RUNTIME_DIR and
// CORVANE_WINDOW_TEXTS. A program moves to its own folder at start, and reads some of them before
// and some after: a relative one would name two places.
namespace platform {

// Makes each relative one of them whole, from the folder the program was started in, once, at the
// very start of main (before any thread and any change of folder), so that the program and what it
// starts take one place for it. False, said on stderr as `program`'s refusal to start, when it
// could not: one is relative and the starting folder cannot be named (give a whole path).
bool anchorEnvironmentFolders(const char* program);

}  // namespace platform
