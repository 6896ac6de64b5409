// corvane-station: the settings files and folders the suite's scripts write (station_command.h).
#include <iostream>
#include <string>
#include <vector>

#include "station/station_command.h"

int main(int argc, char** argv) {
    return station::runStationCommand(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout, std::cerr);
}
