#pragma once
// Helpers of the CV2321 engine tests: a temporary folder, files and configuration records.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/cv2321/llf_config.h"

namespace cv2321test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void writeText(const std::filesystem::path& file, const std::string& text);

// An image of `kind` whose every field holds a value made from its offset and `seed`, with the
// 8LC SLC byte set so that the record is accepted.
cv2321::TConfigImage sampleImage(cv2321::ConfigKind kind, std::uint32_t seed);

// A configuration file: the header line, then one line per record.
std::string configFile(const std::vector<std::string>& records);

}  // namespace cv2321test
