#include "base/precopy_image_lock.h"

#include "platform/named_lock.h"
#include "platform/path_resolver.h"

std::unique_ptr<platform::NamedLock> precopyImageLock() {
    return platform::NamedLock::beside(platform::findPath(kImageFolder), kImageLockName);
}
