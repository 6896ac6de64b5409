#pragma once
// The running program's own path, split once at first use. Every relative file name of the
// programs refers to its folder.
//
// Linux has no drive letters: the drive is empty and the directory is the program folder
// (platform::programFolder) with a trailing "/", so getDrive() + getDirectory() + "log" is
// still the log folder beside the program.
#include <string>

class TModulePath {
public:
    static TModulePath& instance();

    // Reads the program folder and the executable name now.
    TModulePath();

    std::string getFullPath() const { return fullPath_; }
    std::string getDrive() const { return drive_; }
    std::string getDirectory() const { return directory_; }
    std::string getFileName() const { return fileName_; }
    std::string getExtension() const { return extension_; }

private:
    std::string fullPath_;
    std::string drive_;
    std::string directory_;
    std::string fileName_;
    std::string extension_;
};
