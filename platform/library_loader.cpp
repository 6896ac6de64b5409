#include "platform/library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/library_trust.h"
#include "platform/program_folder.h"

namespace platform {
namespace {

std::optional<DynamicLibrary> fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
}

bool isInside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    const auto relative = file.lexically_relative(folder);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

// The name a privileged process loads a checked file under: its descriptor's, /proc/self/fd/N.
// The loader knows a library by the name it was opened under, so a number freed and given to
// another library would get the first one back: each file's descriptor is kept while the process
// lives (one for each library file it ever loads), and a file loaded again goes by the same one.
std::string descriptorName(int fd) {
    static std::mutex mutex;
    static std::map<std::pair<dev_t, ino_t>, int> kept;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return {};
    }
    std::lock_guard lock(mutex);
    const auto [at, added] = kept.try_emplace({info.st_dev, info.st_ino}, fd);
    if (!added) ::close(fd);
    return "/proc/self/fd/" + std::to_string(at->second);
}

void* openLibrary(const std::filesystem::path& file, std::string* problem) {
    if (!runsPrivileged()) return ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Loaded through the descriptor the check looked at, so the file cannot be swapped between
    // the two.
    const int fd = openTrustedFile(file, problem);
    if (fd < 0) {
        *problem += "; " + untrustedLibraryAdvice();
        return nullptr;
    }
    const std::string name = descriptorName(fd);
    return name.empty() ? nullptr : ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

DynamicLibrary::DynamicLibrary(void* handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void DynamicLibrary::close() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

void* DynamicLibrary::symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return ::dlsym(handle_, name);
}

std::optional<DynamicLibrary> DynamicLibrary::open(const std::string& fileName,
                                                   std::string* error) {
    if (fileName.empty()) return fail(error, "no library name given");
    const std::filesystem::path given(fileName);
    const bool bareName = fileName.find('/') == std::string::npos &&
                          fileName.find('\\') == std::string::npos;
    if (!bareName && !given.is_absolute())
        return fail(error, "refused to load \"" + fileName +
                               "\": give a bare file name or an absolute path in the program "
                               "folder");

    std::error_code ec;
    const auto folder = std::filesystem::canonical(programFolder(), ec);
    if (ec) return fail(error, "program folder " + programFolder().string() + ": " + ec.message());

    const auto candidate = bareName ? folder / given : given;
    const auto file = std::filesystem::canonical(candidate, ec);
    if (ec) return fail(error, "cannot load " + candidate.string() + ": " + ec.message());
    if (!isInside(file, folder))
        return fail(error, "refused to load " + candidate.string() + ": " + file.string() +
                               " is not in the program folder " + folder.string());
    if (!std::filesystem::is_regular_file(file, ec))
        return fail(error, "cannot load " + file.string() + ": not a regular file");

    std::string refused;
    void* handle = openLibrary(file, &refused);
    if (!refused.empty()) return fail(error, "refused to load " + file.string() + ": " + refused);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(error, "cannot load " + file.string() + ": " + (why ? why : "unknown error"));
    }
    return DynamicLibrary(handle, file);
}

}  // namespace platform
