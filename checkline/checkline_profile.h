#pragma once
// The quality-check program as the shared frame composes it: its lock (shared with the
// production program, so the two never run at once), caption, tabs, device events, steps, page
// choices and the quality-check run flow of its slots.
#include "frame/program_profile.h"

namespace checkline {

const TProgramProfile& programProfile();

}  // namespace checkline
