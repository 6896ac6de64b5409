#pragma once
// The structure of a FAT volume as fsck.fat sees it, and its volume label made to agree: a
// volume image or a partition's device node, neither mounted meanwhile.
#include <optional>
#include <string>
#include <vector>

namespace mendline {

enum class StructureCheck {
    // Sound as a freshly formatted volume is: how the label is kept (in the root directory only,
    // as the card engine's format leaves it, or a label fsck.fat takes for not valid) is no finding.
    Sound,
    // The label is first settled (settleFatLabel); then fsck.fat finds nothing but how the label
    // is kept.
    Settled,
};

// Runs `fsck.fat -n` on `target`; false with the findings in *finding (a line or two).
bool checkFatStructure(const std::string& target, StructureCheck mode, std::string* finding);

// One thing fsck.fat finds wrong that may touch the files: a file whose chain is shorter than
// its size, chains that cross, a broken folder, FATs that differ.
struct FatFinding {
    std::vector<std::string> paths;  // the files and folders it names, relative, as fsck.fat writes them
    std::string text;                // what it says of them, whole
};
// What `fsck.fat -n` finds on `target`, each finding whole: how the label is kept, a dirty bit,
// a wrong free count and clusters no file holds are none. False (*error) when fsck.fat cannot run.
bool findFatDamage(const std::string& target, std::vector<FatFinding>& found, std::string* error);

// Gives the volume the label `wanted` (empty: no label; none: the root directory's). Nothing is
// written while the root directory holds it and the boot sector holds it too or none ("NO NAME",
// as the format leaves it); else both places take it. *changed tells whether anything was.
bool settleFatLabel(const std::string& target, const std::optional<std::string>& wanted, bool* changed,
                    std::string* error);
// The label mlabel reads (the root directory's); empty: none.
std::optional<std::string> readFatLabel(const std::string& target, std::string* error);

}  // namespace mendline
