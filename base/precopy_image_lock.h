#pragma once
// The pre-copy image folder and its lock. The image in it is shared by everyone who writes the
// folder (stations sharing a program folder or drive root, whatever their runtime folder or
// user), so the lock around building, finding and emptying the image is kept with the folder,
// and only they take it.
#include <filesystem>
#include <memory>

namespace platform {
class NamedLock;
}

// Stored form of the folder (drive C of the path resolver).
inline constexpr const char* kImageFolder = "C:\\Cor-Image";
inline constexpr const char* kImageLockName = "CreateImgMutex";

// The image lock: "<parent>/.Cor-Image.CreateImgMutex.lock", beside the folder rather than in
// it, so emptying the folder never takes the lock away from its holder. The object opens no
// file; taking the lock throws when its file cannot be opened or made.
std::unique_ptr<platform::NamedLock> precopyImageLock();
