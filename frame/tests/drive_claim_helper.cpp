// Another program of the simulated line that claims a drive for a run and keeps it until it is
// killed, its process named as that program's is.
//   frame_drive_claim_helper <runtime folder> <line folder> <drive name> <program>
// Writes "claimed" on stdout once it holds the drive, then waits; writes the refusal and ends
// with 3 when another holds it, 4 when the drive is not on the line, 2 on bad arguments.
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "frame/drive_claim.h"
#include "platform/scsi_transport.h"
#include "sim/sim_line_registry.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    ::setenv("CORVANE_RUNTIME_DIR", argv[1], 1);
    std::string error;
    if (!sim::attachLine(argv[2], &error) || !platform::sim_registry::find(argv[3])) {
        std::printf("no drive %s on the line: %s\n", argv[3], error.c_str());
        return 4;
    }
    std::string process = argv[4];
    for (char& c : process) c = char(std::tolower(static_cast<unsigned char>(c)));
    ::prctl(PR_SET_NAME, process.c_str());
    TClaimRefusal refusal;
    const auto claim = TDriveClaim::take(std::string("sim:") + argv[3], TDriveUse::of(argv[4]), &refusal);
    if (!claim) {
        std::printf("%s\n", refusal.text("").c_str());
        return 3;
    }
    std::printf("claimed\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
