#include "platform/program_folder.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/path_form.h"

namespace platform {
namespace {

std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::filesystem::path>& overrideFolder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

const std::filesystem::path& realProgramFile() {
    // The executable does not move while it runs: look it up once.
    static const std::filesystem::path file = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : p;
    }();
    return file;
}

}  // namespace

std::filesystem::path programFile() { return realProgramFile(); }

std::filesystem::path programFolder() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideFolder()) return *overrideFolder();
    }
    return realProgramFile().parent_path();
}

void setProgramFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(overrideMutex());
    if (folder.empty()) {
        overrideFolder().reset();
        return;
    }
    // Keep the "no trailing slash" promise for overrides too.
    overrideFolder() = withoutTrailingSeparator(folder);
}

}  // namespace platform
