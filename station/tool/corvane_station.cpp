// corvane-station: the settings files and folders the suite's scripts write (station_command.h).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "station/station_command.h"

int main(int argc, char** argv) {
    // A file-size limit fails the write, which is said, rather than ending the tool mid-way.
    std::signal(SIGXFSZ, SIG_IGN);
    return station::runStationCommand(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout, std::cerr);
}
