#pragma once
// What every step of one recovery run shares: the parts it works through, its options, the
// drive as identified, and how it reports a step or a note. A step whose progress hook answers
// false ends the run where it stands (RunStopped), as if the program had died.
#include <filesystem>
#include <string>

#include "mendline/recovery_run.h"

namespace mendline {

struct RunStopped {};

struct RunContext {
    RecoveryParts& parts;
    const RecoveryOptions& options;
    TDeviceIdentity device;

    void step(RunStep s) const {
        if (parts.progress && !parts.progress(s)) throw RunStopped{};
    }
    void note(const std::string& text) const {
        if (parts.note) parts.note(text);
    }
};

inline RunReport report(RunReport::Outcome outcome, std::string message, const std::filesystem::path& folder = {}) {
    RunReport r;
    r.outcome = outcome;
    r.message = std::move(message);
    r.backupFolder = folder;
    return r;
}

}  // namespace mendline
