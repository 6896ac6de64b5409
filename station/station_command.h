#pragma once
// The corvane-station command: the settings files and folders that the suite's scripts write, done
// by the suite's own code (the INI engine of the programs, the descriptors of
// platform/folder_handle.h) and never by name, for scripts that root runs in folders a line's
// group may write (scripts/install.sh, scripts/prepare-sim-data.sh, scripts/run.sh).
#include <iosfwd>
#include <string>
#include <vector>

namespace station {

// Runs the command line `arguments` (without the program's name): its answer on `out`, what went
// wrong on `err` ("corvane-station: ...", or the name --for gives), the text of `file create` from
// `in`. The exit code: 0 done, 1 failed, 2 wrong command line.
int runStationCommand(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                      std::ostream& err);

}  // namespace station
