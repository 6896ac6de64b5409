// Save As of a whole configuration, the way the main window runs it on the GUI thread: the
// manager writes default.ini, copies the current file and saves every section into the copy.
// Two cases: the current file is the full configuration the program writes from its defaults
// (every key of every section), and there is no current file yet, so every key of the new file
// is written from the sections.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_manager.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "base/system_logger.h"

namespace {

namespace fs = std::filesystem;

// A program folder with default.ini and a full configuration in it, drive C beside it.
struct ProgramFolder {
    fs::path root;

    explicit ProgramFolder(bool withConfiguration = true) {
        std::string pattern = (fs::temp_directory_path() / "config-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "drives" / "c");
        fs::create_directories(root / "log");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("CORVANE_RUNTIME_DIR", (root / "run").c_str(), 1);
        platform::setProgramFolder(root / "bin");
        platform::setDriveRoot(root / "drives");
        TSystemLogger::instance().setFolder((root / "log").string());
        std::ofstream(root / "bin" / "default.ini") << "[CONFIG_FILE]\r\nCurrentFile=default.cfg\r\n";
        if (withConfiguration) {
            // The full configuration: what a Save As of the defaults writes.
            TConfigManager first;
            first.writeCurrentFile("default.cfg");
        }
    }
    ~ProgramFolder() {
        platform::setProgramFolder({});
        platform::setDriveRoot({});
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::size_t configLines() const {
        std::ifstream in(root / "bin" / "default.cfg");
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
};

void BM_SaveAsWholeConfiguration(benchmark::State& state) {
    ProgramFolder folder;
    TConfigManager manager;
    int n = 0;
    for (auto _ : state) {
        // A new file each time, as a Save As to another name does.
        const std::string name = "copy" + std::to_string(n++ % 4) + ".cfg";
        if (!manager.writeCurrentFile(name)) state.SkipWithError("save as failed");
    }
    state.counters["config_lines"] = static_cast<double>(folder.configLines());
}
BENCHMARK(BM_SaveAsWholeConfiguration)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveAsWithoutCurrentFile(benchmark::State& state) {
    ProgramFolder folder(false);
    TConfigManager manager;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "new" + std::to_string(n++) + ".cfg";
        state.ResumeTiming();
        if (!manager.writeCurrentFile(name)) state.SkipWithError("save as failed");
        state.PauseTiming();
        fs::remove(folder.root / "bin" / name);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SaveAsWithoutCurrentFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
