#pragma once
// What a program says when it does not start for want of a folder of its data, with what to do.
#include <filesystem>
#include <string>

// The folder of the port map (a stored path such as "C:\corvane_port_map.cfg", drive C: of the
// drive root) when it is not there: every mapping of the line's scan would be lost at its save.
// Empty when the folder stands.
std::string portMapFolderProblem(const std::string& storedPortMap);

// No simulated line in `line`, `why` (the folder missing, no line in it): where the preparation
// makes one and how another is named.
std::string noSimulatedLine(const std::filesystem::path& line, const std::string& why);
