// One start of a drive's recovery on a simulated drive kept in a folder, as the recovery
// program's slot runs it, for the tests that kill it: every command takes the device's time, so
// a write-back lasts seconds. Each step of the run is appended to the progress file as it is
// reached, with the milliseconds since the start.
//
//   mendline_recovery_helper DRIVE_FOLDER BACKUP_ROOT PORT PROGRESS_FILE [STOP_AT]
//
// STOP_AT names a step where the run ends as it stands, as if killed there.
//
// Exit 0 when every file is back on the drive, 1 for any other end (its message on stdout), 2
// for a wrong call.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "mendline/recovery_run.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"
#include "platform/scsi_transport.h"
#include "sim/faults.h"

namespace {

const char* stepName(mendline::RunStep s) {
    static const char* names[] = {"ManifestWritten", "BackupVerified",  "PendingRecorded",
                                  "Held",            "Recovered",       "Restored",
                                  "RestoreVerified", "RecordCleared",   "Finished"};
    return names[int(s)];
}

// The engine's recovery as the drive keeps it: what it wrote is in the drive's files at once.
struct KeptRecoveryStep : mendline_test::SimRecoveryStep {
    using SimRecoveryStep::SimRecoveryStep;
    bool recover(std::string* error) override {
        const bool ok = SimRecoveryStep::recover(error);
        device->flush(nullptr);
        return ok;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s DRIVE_FOLDER BACKUP_ROOT PORT PROGRESS_FILE [STOP_AT]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::string error;
    auto device = sim::SimDevice::open(folder, &error);
    if (!device) {
        std::printf("%s\n", error.c_str());
        return 2;
    }
    // The device's time, slept: 2 ms and 200 ms a MiB for each write.
    device->setRealTime(true);
    device->addFault(*sim::parseFaultRule("op=0x2A count=0 action=delay delay_ms=2 ms_per_mib=200", nullptr));
    const std::string name = folder.filename().string();
    platform::sim_registry::add(name, device);

    mendline::SimMountService mounts(device, std::filesystem::path(argv[2]).parent_path());
    mendline::ControllerIdentitySource identity("sim:" + name, argv[3]);
    KeptRecoveryStep step(device);
    mendline::BackupRoot root(argv[2]);
    std::ofstream progress(argv[4], std::ios::app);

    mendline::RecoveryParts parts;
    parts.mounts = &mounts;
    parts.identity = &identity;
    parts.step = &step;
    parts.root = &root;
    parts.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    const auto started = std::chrono::steady_clock::now();
    parts.progress = [&](mendline::RunStep s) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        progress << stepName(s) << " " << ms.count() << std::endl;
        return argc < 6 || stepName(s) != std::string(argv[5]);
    };
    // A drive the run cannot tell to be the one whose files wait (killed during the engine's
    // erase) is the one here: the helper says so, as the operator would.
    parts.allowDriveInDoubt = [&](const mendline::DriveInDoubt& d) {
        progress << "Asked " << d.why << std::endl;
        return true;
    };
    const auto report = mendline::runRecovery(parts);
    progress << "End " << int(report.outcome) << std::endl;
    std::printf("%s\n", report.message.c_str());
    device->flush(nullptr);
    platform::sim_registry::remove(name);
    return report.ok() ? 0 : 1;
}
