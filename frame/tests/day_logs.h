#pragma once
// The day files of a log folder (its "*.log" files, not its subfolders), one after the other, for
// tests that ask which folder a program's or a library's log lines went to.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace frame_test {

inline std::string dayLogs(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() == ".log") {
            std::ifstream in(e.path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return text;
}

}  // namespace frame_test
