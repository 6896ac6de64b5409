#pragma once
// What a drive taken on the operator's word gets back: the waiting back-up's files and what it
// held of its own. It decides which of its own entries stand beside the waiting ones: a file the
// waiting back-up holds as the drive holds it, or what a write-back cut short leaves of one (its
// bytes or zeros where a cluster was not written yet), is the waiting back-up's; a file where a waiting entry stands with other bytes (or
// a file where a folder stands) is left off, kept in the drive's own back-up and named at the end;
// the rest goes back too, in the waiting back-up's folders where names meet. Both sets are put in
// the "taken" part of the drive's own run folder, linked to their copies (copied where the
// back-up disk links nothing), so the write-back never depends on the waiting folder again.
#include <string>
#include <vector>

#include "mendline/drive_match.h"
#include "mendline/run_context.h"

namespace mendline {

class TakenBackup {
public:
    // `own`: the drive's own back-up (its manifest may list nothing).
    TakenBackup(const RunContext& run, const BackupRecords& waiting, const BackupRecords& own)
        : m_run(run), m_waiting(waiting), m_own(own) {}

    // Writes the taken part of the own folder, with the waiting folder's name and what is left
    // off; false with *why (nothing is erased then).
    bool make(std::string* why);

    // What goes back onto the drive, and its own entries that cannot.
    const BackupManifest& manifest() const { return m_taken; }
    const std::vector<ManifestEntry>& leftOff() const { return m_leftOff; }

private:
    const RunContext& m_run;
    const BackupRecords& m_waiting;
    const BackupRecords& m_own;
    BackupManifest m_taken;
    std::vector<ManifestEntry> m_leftOff;
};

}  // namespace mendline
