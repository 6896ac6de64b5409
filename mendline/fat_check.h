#pragma once
// The structure of a FAT volume as fsck.fat sees it, and its volume label made to agree: a
// volume image or a partition's device node, neither mounted meanwhile.
#include <optional>
#include <string>

namespace mendline {

enum class StructureCheck {
    // Sound as a freshly formatted volume is: a label kept in the root directory only (as the
    // card engine's format leaves it) is no finding.
    Sound,
    // The label's two copies are first made to agree; then fsck.fat finds nothing at all.
    Settled,
    // Whatever may touch the files: a file whose chain is shorter than its size, chains that
    // cross, broken folders. A label kept in the root only, a dirty bit, a wrong free count
    // and clusters no file holds are no finding.
    Files,
};

// Runs `fsck.fat -n` on `target`; false with the findings in *finding: a line or two, or with
// Files every finding on a line of its own (a file's path with what is wrong with it).
bool checkFatStructure(const std::string& target, StructureCheck mode, std::string* finding);

// Gives the volume the label `wanted` in its root directory and its boot sector (empty: no
// label); without one, the boot sector takes the root directory's label. Nothing is written
// when they agree already; *changed tells whether anything was.
bool settleFatLabel(const std::string& target, const std::optional<std::string>& wanted, bool* changed,
                    std::string* error);
// The label mlabel reads (the root directory's); empty: none.
std::optional<std::string> readFatLabel(const std::string& target, std::string* error);

}  // namespace mendline
