#include "platform/library_loader.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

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

    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(error, "cannot load " + file.string() + ": " + (why ? why : "unknown error"));
    }
    return DynamicLibrary(handle, file);
}

}  // namespace platform
