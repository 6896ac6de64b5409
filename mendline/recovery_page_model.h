#pragma once
// What the recovery page decides, apart from its widgets: which drives its list offers, which
// drive a choice hands to the slot, and which operator actions it takes while the slot runs.
// While a recovery runs the drive's files are between the drive and the back-up, so every
// action but Stop is refused until the last file is back. The page (GUI thread) asks the model
// and applies the answers; the slot's worker reads a drive's port through portPathOf.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mendline {

// One drive of the list.
struct TDriveEntry {
    std::string driveName;   // "sdc", or the simulator's name; empty when none was found
    std::string devicePath;  // the slot's device path
    std::string portPath;    // hub path and port: part of the drive's identity

    bool operator==(const TDriveEntry&) const = default;
};

class TRecoveryPageModel {
public:
    enum class Action { Start, Stop, Scan, Eject, Setup, ChooseDrive, Language, Close };
    // Stop is always taken; everything else waits until the slot's run has ended.
    static bool allowed(Action action, bool slotBusy);

    struct Controls {
        bool start = false, setup = false, scan = false, eject = false, stop = true, driveList = false;
    };
    static Controls controls(bool slotBusy);

    // A new enumeration. The list is refilled whenever the drives differ from the ones shown
    // (a drive replaced by another with the same count included), and the slot's device is
    // cleared then, unless its run goes on.
    struct ListChange {
        bool refill = false;
        bool clearSlot = false;
    };
    ListChange devicesFound(std::vector<TDriveEntry> drives, bool slotBusy);
    std::vector<TDriveEntry> drives() const;

    // The drive at `index` of the list, for the slot; none while the slot runs or out of range.
    std::optional<TDriveEntry> choose(int index, bool slotBusy) const;

    // The port of a device path in the list (from any thread); empty when it is not listed.
    std::string portPathOf(const std::string& devicePath) const;

    // The list item of a drive: its name, or "(no drive name)" so the item stays visible.
    static std::string itemText(const TDriveEntry& drive);
    // What the list shows while no drive is chosen (nothing is chosen for the operator, and an
    // unattended run chooses none): how many drives it offers.
    static std::string noChoiceText(std::size_t drives);
    // What the report box says before a run has ended there: the drives found and how one is
    // recovered, so that the window (and an unattended run's picture) shows what the run found.
    // With automatic production on, choosing a drive is what starts its recovery.
    static std::string drivesFoundText(const std::vector<TDriveEntry>& drives, bool choosingStarts);

private:
    mutable std::mutex m_mutex;
    std::vector<TDriveEntry> m_drives;
};

}  // namespace mendline
