/*
 * Keeps the list of drives last found and decides what the page may do with it while the slot is
 * idle or busy. A scan hands in a new list and learns what to redraw; a choice by index or a
 * lookup by device path then reads that list. The stored list is shared under a mutex, and callers
 * get copies, so a later scan cannot change what they hold. The captions are built from their
 * arguments alone.
 */
#include "mendline/recovery_page_model.h"

namespace mendline {

bool TRecoveryPageModel::allowed(Action action, bool slotBusy) { return action == Action::Stop || !slotBusy; }

TRecoveryPageModel::Controls TRecoveryPageModel::controls(bool slotBusy) {
    Controls c;
    // Follows the same rule as allowed(): stopping stays possible while the rest waits for an idle
    // slot. Keep the two in step.
    c.start = c.setup = c.scan = c.eject = c.driveList = !slotBusy;
    c.stop = true;
    return c;
}

TRecoveryPageModel::ListChange TRecoveryPageModel::devicesFound(std::vector<TDriveEntry> drives, bool slotBusy) {
    std::lock_guard lock(m_mutex);
    ListChange change;
    // The comparison must come before the move. An unchanged list asks for no redraw.
    if (drives == m_drives) return change;
    m_drives = std::move(drives);
    change.refill = true;
    // A busy slot keeps its display, so a drive appearing or vanishing does not wipe a run in
    // progress.
    change.clearSlot = !slotBusy;
    return change;
}

std::vector<TDriveEntry> TRecoveryPageModel::drives() const {
    std::lock_guard lock(m_mutex);
    return m_drives;
}

std::optional<TDriveEntry> TRecoveryPageModel::choose(int index, bool slotBusy) const {
    if (!allowed(Action::ChooseDrive, slotBusy)) return std::nullopt;
    std::lock_guard lock(m_mutex);
    // With three drives, -1 and 3 both give no choice.
    if (index < 0 || std::size_t(index) >= m_drives.size()) return std::nullopt;
    return m_drives[std::size_t(index)];
}

std::string TRecoveryPageModel::portPathOf(const std::string& devicePath) const {
    std::lock_guard lock(m_mutex);
    // The first match wins; an unknown path gives an empty text.
    for (const auto& d : m_drives)
        if (d.devicePath == devicePath) return d.portPath;
    return {};
}

std::string TRecoveryPageModel::itemText(const TDriveEntry& drive) {
    return drive.driveName.empty() ? "(no drive name)" : drive.driveName;
}

std::string TRecoveryPageModel::noChoiceText(std::size_t drives) {
    if (drives == 0) return "No drive found";
    return drives == 1 ? "1 drive found: choose it" : std::to_string(drives) + " drives found: choose one";
}

std::string TRecoveryPageModel::drivesFoundText(const std::vector<TDriveEntry>& drives, bool choosingStarts) {
    if (drives.empty()) return "No drive found. A drive plugged in is listed in the Driver Letter list above.";
    std::string text = std::to_string(drives.size()) + (drives.size() == 1 ? " drive" : " drives") + " found: ";
    for (std::size_t i = 0; i < drives.size(); ++i)
        text += (i ? ", " : "") + itemText(drives[i]);
    if (choosingStarts)
        return text + ". Choosing one in the Driver Letter list above starts its recovery (automatic production is "
                      "on): it saves the drive's files, recovers it and puts them back.";
    return text + ". Choose one in the Driver Letter list above; Start then saves its files, recovers it and puts "
                  "them back.";
}

}  // namespace mendline
