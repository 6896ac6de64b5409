#include "frame/precopy_image.h"

#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include "base/precopy_image_lock.h"
#include "base/run_settings.h"
#include "base/system_logger.h"
#include "config/corvane_config_partition.h"
#include "platform/folder_handle.h"
#include "platform/named_lock.h"
#include "platform/path_resolver.h"

namespace {

void logLine(int level, const std::string& text) {
    TSystemLogger::instance().log(level, "TPrecopyImageFolder", __LINE__, text.c_str());
}

// The image lock within its bound; false, logged, when it is held or cannot be taken at all.
bool takeLock(platform::NamedLock& lock, const char* what) {
    try {
        if (lock.try_lock_for(TPrecopyImageFolder::kLockWait)) return true;
        logLine(3, std::string("pre-copy image folder not ") + what + ": the image lock " + lock.filePath().string() +
                       " is held by " + lock.holderText());
    } catch (const std::exception& e) {
        logLine(3, std::string("pre-copy image folder not ") + what + ": " + e.what());
    }
    return false;
}

bool emptyLocked() {
    if (TRunSettings::instance().busySlots() != 0) return false;
    return TPrecopyImageFolder::emptyFolder(platform::findPath(TPrecopyImageFolder::kFolder));
}

}  // namespace

std::uint64_t TPrecopyImageFolder::folderSize(const std::filesystem::path& folder) {
    // Walked as the pre-copy walks the folder the settings name.
    return platform::bytesOfFilesUnder(folder);
}

bool TPrecopyImageFolder::emptyFolder(const std::filesystem::path& folder) {
    // The folder is shared by the drive root's group: whatever a member puts in it is removed as
    // a name, folder by folder through descriptors, never followed out of it.
    const platform::FolderHandle at = platform::FolderHandle::make(folder);
    if (!at) return false;
    const auto entries = at.list();
    if (!entries) return false;
    bool ok = true;
    for (const platform::FolderHandle::Entry& e : *entries)
        if (!at.removeTree(e.name)) ok = false;
    return ok;
}

bool TPrecopyImageFolder::clearForBatch() {
    const auto lock = precopyImageLock();
    if (!takeLock(*lock, "emptied")) return false;
    std::unique_lock hold(*lock, std::adopt_lock);
    return emptyLocked();
}

void TPrecopyImageFolder::startSlot(bool clearFirst, TCorvaneConfigPartition* partition) {
    const auto lock = precopyImageLock();
    const bool locked = takeLock(*lock, "prepared");
    if (locked && clearFirst) emptyLocked();
    if (partition && partition->getLun0WriteProtect() != 0) {
        const std::uint64_t size = folderSize(partition->resolveLun0Precopy());
        if (size > std::numeric_limits<std::uint32_t>::max()) {
            logLine(3, "pre-copy folder larger than 4 GiB: its size is taken as 4 GiB");
        }
        partition->setPrecopyFolderSize(std::uint32_t(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max())));
    }
    TRunSettings::instance().slotStarted();
    if (locked) lock->unlock();
}
