#pragma once
// The areas the card engine lays out on a drive, as its settings block (information block 1)
// lists them: the public and the private area of each data partition (LUN0, LUN1). Each is a
// disk of its own to the host; the CD-ROM partition holds the engine's image, no user files.
#include <cstdint>
#include <string>
#include <vector>

namespace mendline {

struct DriveArea {
    std::uint64_t first = 0, count = 0;  // sectors of the logical store
    int lun = 0;
    bool privateArea = false;
    std::string name;  // "LUN1", "the private area of LUN0"
};

// The data areas of `block` (512 bytes) within `capacity` sectors; an empty list when the block
// lays nothing out. False (with *error) when the block lists more than three partitions or an
// area past the capacity.
bool laidOutAreas(const std::uint8_t* block, std::uint64_t capacity, std::vector<DriveArea>& out, std::string* error);

// Whether the host's `disks` (one per LUN the kernel shows) reach every area `block` lays out.
// A private area stays behind the drive's view switch, so the host cannot back it up.
bool hostReachesEveryArea(const std::uint8_t* block, std::size_t disks, std::string* error);

}  // namespace mendline
