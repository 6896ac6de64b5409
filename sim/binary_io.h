#pragma once
// Little-endian record writer and bounds-checked reader for the simulator's image files.
// Every image ends with a CRC-32 of what precedes it, so a damaged file is refused whole.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/bytes.h"

namespace sim {

// Text files that end in a line "crc <8 hex digits>" over everything before it (the device
// state file, line.ini): a file cut short or damaged is refused whole.
std::string withChecksumLine(const std::string& body);
// The body of such a text; nullopt (with *error) when the line is missing or does not match.
std::optional<std::string> checkedBody(const std::string& text, std::string* error);

// True when the file at path begins with the 8-byte magic (an image of that kind).
bool fileStartsWith(const std::filesystem::path& path, const char magic[8]);

class BinaryWriter {
public:
    explicit BinaryWriter(const char magic[8]) { bytes(magic, 8); }
    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) buf_.push_back(std::uint8_t(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) buf_.push_back(std::uint8_t(v >> (8 * i)));
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    void blob(const std::vector<std::uint8_t>& v) {
        u64(v.size());
        bytes(v.data(), v.size());
    }
    void text(const std::string& s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
    // Appends the CRC and hands the finished image out.
    std::vector<std::uint8_t> finish() {
        u32(crc32(buf_.data(), buf_.size()));
        return std::move(buf_);
    }

private:
    std::vector<std::uint8_t> buf_;
};

class BinaryReader {
public:
    // Checks magic and CRC; ok() is false (with error()) when either is wrong.
    BinaryReader(const std::string& data, const char magic[8], std::string what);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool atEnd() const { return pos_ >= end_; }

    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    bool bytes(void* out, std::size_t n);
    std::vector<std::uint8_t> blob(std::size_t maxSize);
    std::string text(std::size_t maxSize);
    void fail(const std::string& why);

private:
    bool need(std::size_t n);
    const std::string& data_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::string what_;
    std::string error_;
};

}  // namespace sim
