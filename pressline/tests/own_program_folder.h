#pragma once
// A program folder and a runtime folder of a test's own, under a new temporary folder: the
// programs and libraries of the build's program folder linked into it (copied where the file
// system refuses a link) with the data the build puts beside them. The configuration files are
// left out: the line's preparation (scripts/prepare-sim-data.sh) writes them.
#include <stdlib.h>

#include <filesystem>
#include <string>

struct OwnProgramFolder {
    std::filesystem::path root, bin, runtime;

    // Empty when made, else what went wrong.
    std::string make(const std::string& prefix) {
        namespace fs = std::filesystem;
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
        root = pattern;
        bin = root / "bin";
        runtime = root / "runtime";
        fs::create_directories(bin);
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        const char* built = std::getenv("CORVANE_BIN_DIR");
        if (built == nullptr) return "CORVANE_BIN_DIR is not set";
        for (const auto& e : fs::directory_iterator(built)) {
            const std::string name = e.path().filename().string();
            std::error_code ec;
            if (e.is_regular_file()) {
                if (name.ends_with(".cfg")) continue;
                const bool program = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none ||
                                     name.ends_with(".so");
                if (program) fs::create_hard_link(e.path(), bin / name, ec);
                if (!program || ec) fs::copy_file(e.path(), bin / name, ec);
            } else if (e.is_directory() && (name == "texts" || name == "ui" || name == "sim")) {
                fs::copy(e.path(), bin / name, fs::copy_options::recursive, ec);
            }
            if (ec) return name + ": " + ec.message();
        }
        return {};
    }
};
