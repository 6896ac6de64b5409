#pragma once
// A test's own program folder (OwnProgramFolder) with a simulated line prepared on it by
// scripts/prepare-sim-data.sh, and the build's programs started there (Program).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "own_program_folder.h"

namespace line_test {

namespace fs = std::filesystem;

using ::readText;

// Removed at the end unless the test failed (then it is named on stderr).
class TLineFolder {
public:
    explicit TLineFolder(std::string tag) : tag_(std::move(tag)) {}
    ~TLineFolder();
    TLineFolder(const TLineFolder&) = delete;
    TLineFolder& operator=(const TLineFolder&) = delete;

    // Makes the folder and runs scripts/prepare-sim-data.sh on it with `arguments`.
    ::testing::AssertionResult prepare(const std::vector<std::string>& arguments);
    // Runs a program to its end with the folder's environment, its output in `<root>/<log>`;
    // that output when it did not end with 0.
    ::testing::AssertionResult runToEnd(const std::vector<std::string>& argv, const std::string& log) const;

    const fs::path& root() const { return folder_.root; }
    const fs::path& bin() const { return folder_.bin; }
    const fs::path& runtime() const { return folder_.runtime; }
    fs::path line() const { return folder_.runtime / "sim-line"; }
    fs::path log(const std::string& name) const { return folder_.root / name; }
    // The programs' environment: the folder's runtime folder, offscreen, no display.
    const std::map<std::string, std::string>& environment() const { return environment_; }

private:
    const std::string tag_;
    OwnProgramFolder folder_;
    std::map<std::string, std::string> environment_;
};

}  // namespace line_test
