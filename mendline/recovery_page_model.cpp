#include "mendline/recovery_page_model.h"

namespace mendline {

bool TRecoveryPageModel::allowed(Action action, bool slotBusy) { return action == Action::Stop || !slotBusy; }

TRecoveryPageModel::Controls TRecoveryPageModel::controls(bool slotBusy) {
    Controls c;
    c.start = c.setup = c.scan = c.eject = c.driveList = !slotBusy;
    c.stop = true;
    return c;
}

TRecoveryPageModel::ListChange TRecoveryPageModel::devicesFound(std::vector<TDriveEntry> drives, bool slotBusy) {
    std::lock_guard lock(m_mutex);
    ListChange change;
    if (drives == m_drives) return change;
    m_drives = std::move(drives);
    change.refill = true;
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
    if (index < 0 || std::size_t(index) >= m_drives.size()) return std::nullopt;
    return m_drives[std::size_t(index)];
}

std::string TRecoveryPageModel::portPathOf(const std::string& devicePath) const {
    std::lock_guard lock(m_mutex);
    for (const auto& d : m_drives)
        if (d.devicePath == devicePath) return d.portPath;
    return {};
}

std::string TRecoveryPageModel::itemText(const TDriveEntry& drive) {
    return drive.driveName.empty() ? "(no drive name)" : drive.driveName;
}

}  // namespace mendline
