#include "base/precopy_image_lock.h"

#include "platform/named_lock.h"
#include "platform/path_resolver.h"

std::unique_ptr<platform::NamedLock> precopyImageLock() {
    // Only those who may write the image folder: a user who may only read the drive root must not
    // hold up every pre-copy.
    return platform::NamedLock::beside(platform::findPath(kImageFolder), kImageLockName, platform::LockAccess::Writers);
}
