#pragma once
// The structure of a FAT volume as fsck.fat sees it, and its volume label made to agree: a
// volume image or a partition's device node, neither mounted meanwhile.
#include <string>

namespace mendline {

enum class StructureCheck {
    // Sound as a freshly formatted volume is: a label kept in the root directory only (as the
    // card engine's format leaves it) is no finding.
    Sound,
    // The label's two copies are first made to agree; then fsck.fat finds nothing at all.
    Settled,
};

// Runs `fsck.fat -n` on `target`; false with the findings (a line or two) in *finding.
bool checkFatStructure(const std::string& target, StructureCheck mode, std::string* finding);

// The boot sector takes the root directory's volume label (nothing is written when they agree
// or the root holds none); *changed tells whether anything was written.
bool settleFatLabel(const std::string& target, bool* changed, std::string* error);

}  // namespace mendline
