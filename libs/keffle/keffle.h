#pragma once
// libKeffle.so for applications on a finished drive's side: which drives answer the
// controllers' id command, the public/private switch, the password hint of information block 1,
// and the disable-disk commands to the USB storage disks. The entry points keep their C++
// (type-encoding) names; bind them by those names. A drive is named by its disk's kernel name
// ("sdc") or a simulated device's name.
//
// Texts going out are terminated and never longer than the capacity the caller passes; texts
// coming in are read up to their field width. Each call opens its own handle, so calls may run
// on several threads.
#include <cstdint>

#define KEFFLE_EXPORT __attribute__((visibility("default")))

// The drives whose device answers the controller id command, as terminated names one after
// another and one more terminator at the end. False when the list does not fit (the names that
// fit are there, *count says how many).
KEFFLE_EXPORT bool fnCvGetDriveLetter(char* names, std::uint32_t capacity, std::uint32_t* count);
// Switches the drive between its public and private area.
KEFFLE_EXPORT bool fnCvSwitchPublicPrivate(const char* drive);
// The password (up to 16 characters) and hint (up to 32) of the drive's present area. Nothing
// is written unless both reads succeed and both texts fit their buffers.
KEFFLE_EXPORT bool fnCvGetPasswordHint(const char* drive, char* password, std::uint32_t passwordCapacity,
                                       char* hint, std::uint32_t hintCapacity);
// Stores a password of up to 16 and a hint of up to 32 characters for the present area; the
// block is written back only when it was read whole.
KEFFLE_EXPORT bool fnCvSetPasswordHint(const char* drive, const char* password, const char* hint);
// The three disable-disk register writes to every USB storage disk that answers the controller
// id command. True unless a disk that answered refused them.
KEFFLE_EXPORT bool fnCvDisableDisk();

namespace keffle {
// Names under which the library exports the entry points.
constexpr const char* kLibrary = "libKeffle.so";
constexpr const char* kGetDriveLetter = "_Z18fnCvGetDriveLetterPcjPj";
constexpr const char* kSwitchPublicPrivate = "_Z23fnCvSwitchPublicPrivatePKc";
constexpr const char* kGetPasswordHint = "_Z19fnCvGetPasswordHintPKcPcjS1_j";
constexpr const char* kSetPasswordHint = "_Z19fnCvSetPasswordHintPKcS0_S0_";
constexpr const char* kDisableDisk = "_Z15fnCvDisableDiskv";

using GetDriveLetterFn = bool (*)(char*, std::uint32_t, std::uint32_t*);
using SwitchPublicPrivateFn = bool (*)(const char*);
using GetPasswordHintFn = bool (*)(const char*, char*, std::uint32_t, char*, std::uint32_t);
using SetPasswordHintFn = bool (*)(const char*, const char*, const char*);
using DisableDiskFn = bool (*)();
}  // namespace keffle
