#pragma once
// A copy of the run command (scripts/run.sh and the helpers it sources) under a folder of a
// test's own, for tests that put stand-ins beside it in place of the installer, the build, the
// line's preparation or its check.
#include <filesystem>
#include <fstream>
#include <string>

namespace run_command_test {

// `root`/scripts holds run.sh and scripts/lib as the source tree has them.
inline void copyRunCommand(const std::filesystem::path& source, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "scripts/lib");
    fs::copy_file(source / "scripts/run.sh", root / "scripts/run.sh");
    for (const char* helper : {"scripts/lib/usage.sh", "scripts/lib/ini.sh", "scripts/lib/interrupt.sh",
                               "scripts/lib/trust.sh"})
        fs::copy_file(source / helper, root / helper);
}

// An executable script that runs `body`.
inline void writeStub(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/bash\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace run_command_test
