#pragma once
// The station folder of an installed line: what the programs write (default.ini, the
// configurations, log/, drives/, backup/), its group's, set up by root (scripts/install.sh) and
// again after every install.
//
// Root works there in a folder that every member of the group may write: a member may put a
// symbolic link, a FIFO or a hard link at any name and swap it in between two steps that name the
// same entry. So everything here goes through descriptors (platform/folder_handle.h): a folder is
// entered without following a link, a file is opened without following one and without waiting
// on a FIFO, and its group and mode are set on the descriptor. A link, FIFO, socket or device
// node is left as it is (its group means nothing), and so is a file with more than one name (a
// hard link a member made could lead to any file of its disk): such a file is named when it is not
// already as it should be.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/folder_handle.h"

namespace station {

// What a step said: each line a sentence, without the program's name.
using Say = std::function<void(const std::string& line)>;

// The station folder at `path`, made where missing (the folders above it as `mkdir -p` makes them,
// never through another user's link), given to this user and `group` with mode 2770. Invalid when
// something else than a folder stands there (said, with what to do).
platform::FolderHandle openStation(const std::filesystem::path& path, gid_t group, const Say& say);

// The folder `relative` (such as "drives/c/Cor-Image") inside the station, each folder on its way
// made where missing and given to this user and `group` with mode 2770. False when something else
// than a folder stands on the way (said).
bool makeStationFolder(const platform::FolderHandle& station, const std::filesystem::path& relative, gid_t group,
                       const Say& say);

// Gives everything in the station the group and its owner's read and write (and search for a
// folder; execute where the owner has it), every folder the set-group-id bit, every lock file
// ".*.lock" mode 0660, and takes write from every file kept in backup/*/files/. Links, FIFOs,
// sockets, device nodes and files with more than one name are left as they are, the last named
// when they are not as they should be. False when a folder could not be read or a change was
// refused (each said); the rest is shaped all the same.
bool shapeStation(const platform::FolderHandle& station, gid_t group, const Say& say);

}  // namespace station
