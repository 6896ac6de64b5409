#pragma once
// Loading the suite's own shared libraries (card libraries, handler plug-ins) by name.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// One dlopen handle, closed when the object goes. Move-only.
class DynamicLibrary {
public:
    // `fileName` is a bare file name (looked up in programFolder()) or an absolute path.
    // Either way the file, with every symbolic link resolved, must be a regular file inside
    // programFolder() (or a folder under it); anything else (relative paths with folders,
    // Windows-style paths, files elsewhere) is refused, so a setting or a stored file cannot
    // make the program run code from an arbitrary place. Loaded with RTLD_NOW | RTLD_LOCAL.
    // A privileged process (platform::runsPrivileged) loads only a file that root alone may
    // change (platform::openTrustedFile), through the descriptor that was looked at.
    // On failure answers nullopt and, when `error` is given, a text saying why.
    static std::optional<DynamicLibrary> open(const std::string& fileName,
                                              std::string* error = nullptr);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // Address of an exported symbol, nullptr when there is none.
    void* symbol(const char* name) const;

    // An exported function as a function-pointer type T, nullptr when there is none.
    template <typename T>
    T function(const char* name) const {
        return reinterpret_cast<T>(symbol(name));
    }

    // The canonical path that was loaded.
    const std::filesystem::path& path() const { return path_; }

private:
    DynamicLibrary(void* handle, std::filesystem::path path);
    void close();

    void* handle_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace platform
