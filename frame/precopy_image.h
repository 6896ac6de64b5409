#pragma once
// The pre-copy image folder the USB 3.0 engine builds its image in (once per batch, under the
// image lock, precopyImageLock) and every slot of the batch copies from. It is emptied before a
// batch, under the same lock, and never while a slot of this program runs: the count of running
// slots (TRunSettings) changes under that lock too, so emptying and starting never interleave.
// Another station sharing the folder may empty it meanwhile: a slot keeps the image it opened,
// and the image is built again when next needed.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/precopy_image_lock.h"

class TCorvaneConfigPartition;

class TPrecopyImageFolder {
public:
    // Stored form of the folder (drive C of the path resolver).
    static constexpr const char* kFolder = kImageFolder;
    static constexpr std::chrono::milliseconds kLockWait{10000};

    // Counts a starting slot busy. With `clearFirst` and no slot running, the folder is emptied
    // first; a write-protected LUN0 gets the size of its pre-copy folder.
    static void startSlot(bool clearFirst, TCorvaneConfigPartition* partition);
    // Empties the folder (creating it when missing) unless a slot runs; false when a slot runs,
    // the lock could not be taken or the folder could not be emptied.
    static bool clearForBatch();

    // Sum of the sizes of the files in the folder and its subfolders; 0 when it cannot be listed.
    static std::uint64_t folderSize(const std::filesystem::path& folder);
    // Removes everything inside the folder; creates it when missing.
    static bool emptyFolder(const std::filesystem::path& folder);
};
