#pragma once
// The recovery program as the shared frame composes it: its own lock (it runs beside the
// production program), the fixed caption, one tab, arrivals and removals scanned at once, no
// setup pages, handler links or helper program, nothing saved at close, and a close refused
// while a drive's files are between the drive and their back-up.
#include "frame/program_profile.h"

namespace mendline {

const TProgramProfile& programProfile();

}  // namespace mendline
