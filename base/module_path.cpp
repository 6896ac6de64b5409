#include "base/module_path.h"

#include "platform/program_folder.h"

TModulePath& TModulePath::instance() {
    // Never destroyed: loggers may still ask for it from other objects' destructors at exit.
    static TModulePath* const path = new TModulePath();
    return *path;
}

TModulePath::TModulePath() {
    std::string folder = platform::programFolder().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    const std::string name = platform::programFile().filename().string();
    const std::size_t dot = name.rfind('.');
    directory_ = folder;
    fileName_ = name.substr(0, dot);
    extension_ = dot == std::string::npos ? std::string() : name.substr(dot);
    fullPath_ = directory_ + fileName_ + extension_;
}
