// The entry points of libDunmore.so: controller objects and the file-version record for outside
// applications. The library keeps no state; each object lives until it is released here.
#include <cstring>
#include <new>

#include "config/config_manager.h"
#include "contracts/card_contracts.h"
#include "controller/cv2311.h"
#include "controller/cv2316.h"
#include "controller/scsi_io.h"
#include "libs/dunmore/dunmore.h"

namespace {

// The record as the library keeps it: the text it allocated, which is the only one it frees.
struct TOwnedFileVersion : TFileVersionObject {
    char* owned = nullptr;
};

template <class T>
TScsiIo* create() {
    try {
        return new (std::nothrow) T();
    } catch (...) {
        return nullptr;
    }
}

// The pass-through of these objects asks this library's own configuration for the driver mode.
[[gnu::constructor]] void useLibraryConfiguration() { TScsiIo::setDriverModeQuery(&TScsiIo::driverModeFromConfig); }
// That configuration is created at the first command and goes with the library.
[[gnu::destructor]] void dropLibraryConfiguration() { TConfigManager::deleteInstance(); }

}  // namespace

CORVANE_EXPORT TScsiIo* CreateScsiIoObject() { return create<TScsiIo>(); }
CORVANE_EXPORT TScsiIo* CreateCv2311Object() { return create<TCv2311>(); }
CORVANE_EXPORT TScsiIo* CreateCv2316Object() { return create<TCv2316>(); }

// One function under three names: the virtual destructor picks the class and closes the handle.
CORVANE_EXPORT void ReleaseScsiIoObject(TScsiIo* object) { delete object; }
CORVANE_EXPORT void ReleaseCv2311Object(TScsiIo* object) __attribute__((alias("ReleaseScsiIoObject")));
CORVANE_EXPORT void ReleaseCv2316Object(TScsiIo* object) __attribute__((alias("ReleaseScsiIoObject")));

CORVANE_EXPORT TFileVersionObject* CreateFileVersionObject() {
    try {
        return new (std::nothrow) TOwnedFileVersion();
    } catch (...) {
        return nullptr;
    }
}

CORVANE_EXPORT bool SetFileVersionObject(TFileVersionObject* record, std::uint32_t value, const char* text) {
    if (!record) return false;
    auto* own = static_cast<TOwnedFileVersion*>(record);
    char* copy = nullptr;
    if (text) {
        const std::size_t n = std::strlen(text);
        copy = new (std::nothrow) char[n + 1];
        if (!copy) return false;
        std::memcpy(copy, text, n + 1);
    }
    delete[] own->owned;
    own->owned = copy;
    own->buffer = copy;
    own->value = value;
    return true;
}

CORVANE_EXPORT void ReleaseFileVersionObject(TFileVersionObject* record) {
    if (!record) return;
    auto* own = static_cast<TOwnedFileVersion*>(record);
    delete[] own->owned;
    delete own;
}
