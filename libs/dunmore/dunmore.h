#pragma once
// What an outside application needs to use libDunmore.so: the file-version record and the
// entry points, bound by name after loading the library. The controller objects are the
// controller-access classes (controller/scsi_io.h, cv2311.h, cv2316.h) and are used through
// their virtual operations only; every object goes back through a release entry point of the
// library that made it.
#include <cstdint>

class TScsiIo;

// A 32-bit value and a text. The library allocates the text (SetFileVersionObject) and frees it
// (ReleaseFileVersionObject); a text the caller puts into `buffer` itself stays the caller's.
struct TFileVersionObject {
    std::uint32_t value = 0;
    char* buffer = nullptr;
};

namespace dunmore {
using CreateScsiIoObjectFn = TScsiIo* (*)();
using ReleaseScsiIoObjectFn = void (*)(TScsiIo*);
using CreateFileVersionObjectFn = TFileVersionObject* (*)();
using ReleaseFileVersionObjectFn = void (*)(TFileVersionObject*);
// Stores the value and a copy of the text (null: no text); false when out of memory.
using SetFileVersionObjectFn = bool (*)(TFileVersionObject*, std::uint32_t value, const char* text);

constexpr const char* kLibrary = "libDunmore.so";
constexpr const char* kCreateScsiIoObject = "CreateScsiIoObject";
constexpr const char* kCreateCv2311Object = "CreateCv2311Object";
constexpr const char* kCreateCv2316Object = "CreateCv2316Object";
constexpr const char* kReleaseScsiIoObject = "ReleaseScsiIoObject";
constexpr const char* kReleaseCv2311Object = "ReleaseCv2311Object";
constexpr const char* kReleaseCv2316Object = "ReleaseCv2316Object";
constexpr const char* kCreateFileVersionObject = "CreateFileVersionObject";
constexpr const char* kReleaseFileVersionObject = "ReleaseFileVersionObject";
constexpr const char* kSetFileVersionObject = "SetFileVersionObject";
}  // namespace dunmore
