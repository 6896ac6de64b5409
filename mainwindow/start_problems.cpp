/*
 * Words the refusals for a missing data folder: one function looks at the disk itself and answers
 * empty when nothing is wrong, the other only words a failure its caller has already found.
 */
#include "mainwindow/start_problems.h"

#include <cstdlib>
#include <system_error>

#include "platform/path_resolver.h"
#include "platform/program_folder.h"

namespace fs = std::filesystem;

std::string portMapFolderProblem(const std::string& storedPortMap) {
    const fs::path folder = platform::findPath(storedPortMap).parent_path();
    // With an error code passed, a folder whose status cannot be read does not throw; it counts as
    // no directory and goes on to the text.
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (fs::is_directory(status)) return {};
    const char* named = std::getenv("CORVANE_DRIVE_ROOT");
    // A variable set to nothing counts as unset, so the advice to unset it is left out.
    const bool ownRoot = named != nullptr && *named != '\0';
    const std::string root = platform::driveRoot().string();
    const std::string where = ownRoot ? "drive C: of the drive root " + root + " that CORVANE_DRIVE_ROOT names"
                                      : "drive C: of the program folder's drive root " + root;
    // Making Cor-Image with -p makes the port map's folder above it too, so one command is enough.
    std::string text = "the port map " + storedPortMap + " cannot be saved: its folder " + folder.string() + " (" +
                       where + ") " + (fs::exists(status) ? "is not a folder" : "does not exist") +
                       ": make it with mkdir -p " + (folder / "Cor-Image").string() +
                       " (Cor-Image holds the pre-copy image; scripts/prepare-sim-data.sh makes both)";
    if (ownRoot) text += ", or unset CORVANE_DRIVE_ROOT to use " + (platform::programFolder() / "drives").string();
    return text;
}

// Checks nothing; `why` goes into the brackets as given.
std::string noSimulatedLine(const fs::path& line, const std::string& why) {
    return "no simulated line in " + line.string() + " (" + why +
           "): scripts/prepare-sim-data.sh makes one there (it prepares the line in $CORVANE_SIM_DIR, else in sim-line "
           "of the runtime folder, as the programs look for it), or name a prepared line's folder in CORVANE_SIM_DIR";
}
