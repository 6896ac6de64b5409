// Another program of the simulated line, under a runtime folder of its own, trying to take a
// drive of the line for raw work.
//   production_volume_lock_helper <runtime folder> <line folder> <drive name>
// Exit 0 when the drive was taken (and let go), 3 when it was not (the reason on stderr), 4 when
// the drive is not on the line, 2 on bad arguments.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "engines/production/volume_control.h"
#include "platform/scsi_transport.h"
#include "sim/sim_line_registry.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    ::setenv("CORVANE_RUNTIME_DIR", argv[1], 1);
    std::string error;
    if (!sim::attachLine(argv[2], &error) || !platform::sim_registry::find(argv[3])) {
        std::fprintf(stderr, "no drive %s on the line: %s\n", argv[3], error.c_str());
        return 4;
    }
    auto volume = production::systemVolumeControl().open(argv[3], &error);
    const int code = volume && volume->lock(&error) ? 0 : 3;
    if (code != 0) std::fprintf(stderr, "%s\n", error.c_str());
    volume.reset();
    sim::detachLine();
    return code;
}
