/*
 * Checks and decodes the simulator's stored data in two forms: text closed by a checksum line, and
 * binary images framed by an 8-byte magic and a trailing CRC. The reader verifies the whole image
 * in its constructor before it hands out a single field. After that its errors are sticky: the
 * first failure is kept, and later reads return zero or empty values, so a caller can read a whole
 * record and test ok() once.
 */
#include "sim/binary_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/folder_handle.h"

namespace sim {

std::string withChecksumLine(const std::string& body) {
    char line[32];
    std::snprintf(line, sizeof line, "crc %08X\n", crc32(body.data(), body.size()));
    return body + line;
}

std::optional<std::string> checkedBody(const std::string& text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The last occurrence is taken, since the body may contain "crc " itself; it must begin a
    // line. Position 0 is allowed and means an empty body.
    auto at = text.rfind("crc ");
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return fail("no checksum line (file cut short)");
    std::string rest = text.substr(at + 4);
    // Eight digits and the newline make nine characters, so text appended after the checksum line
    // is refused too.
    if (rest.size() != 9 || rest[8] != '\n') return fail("checksum mismatch (file damaged)");
    std::uint32_t stored = 0;
    for (int i = 0; i < 8; ++i) {
        char c = rest[std::size_t(i)];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return fail("checksum mismatch (file damaged)");
        stored = stored << 4 | std::uint32_t(d);
    }
    // The sum covers everything before "crc ", including the newline that ends the body.
    if (stored != crc32(text.data(), at)) return fail("checksum mismatch (file damaged)");
    return text.substr(0, at);
}

bool fileStartsWith(const std::filesystem::path& path, const char magic[8]) {
    char head[8] = {};
    // A FIFO in its place would hold the reader for ever: only a regular file is opened.
    const platform::Descriptor in = platform::openFileAt(path, O_RDONLY);
    // A file shorter than the magic gives a short read and so counts as not matching.
    return in && ::pread(in.get(), head, sizeof head, 0) == ssize_t(sizeof head) &&
           std::memcmp(head, magic, sizeof head) == 0;
}

// Only a reference to the data is kept, so the string must outlive the reader.
BinaryReader::BinaryReader(const std::string& data, const char magic[8], std::string what)
    : data_(data), what_(std::move(what)) {
    // Twelve bytes are the least possible: eight of magic and four of CRC.
    if (data.size() < 12 || std::memcmp(data.data(), magic, 8) != 0) {
        error_ = what_ + ": not a simulator image of this kind (bad header)";
        return;
    }
    std::size_t body = data.size() - 4;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= std::uint32_t(std::uint8_t(data[body + i])) << (8 * i);
    if (crc32(data.data(), body) != stored) {
        error_ = what_ + ": checksum mismatch (file damaged)";
        return;
    }
    // Set only after both checks; a refused image keeps both positions at 0, so atEnd() is true at
    // once.
    pos_ = 8;
    end_ = body;
}

void BinaryReader::fail(const std::string& why) {
    // Later failures are mostly consequences of the first, so only that one is kept. Moving to the
    // end also stops loops that run until atEnd().
    if (error_.empty()) error_ = what_ + ": " + why;
    pos_ = end_;
}

bool BinaryReader::need(std::size_t n) {
    if (!error_.empty()) return false;
    // Compares with what is left instead of adding n to the position, which could overflow for a
    // huge n.
    if (end_ - pos_ < n) {
        fail("truncated record");
        return false;
    }
    return true;
}

std::uint8_t BinaryReader::u8() {
    if (!need(1)) return 0;
    return std::uint8_t(data_[pos_++]);
}

std::uint32_t BinaryReader::u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(data_[pos_++])) << (8 * i);
    return v;
}

std::uint64_t BinaryReader::u64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::uint8_t(data_[pos_++])) << (8 * i);
    return v;
}

bool BinaryReader::bytes(void* out, std::size_t n) {
    if (!need(n)) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
}

std::vector<std::uint8_t> BinaryReader::blob(std::size_t maxSize) {
    std::uint64_t n = u64();
    // The length is checked before the allocation, so a wrong record cannot ask for more than
    // maxSize bytes.
    if (n > maxSize) {
        fail("record length out of range");
        return {};
    }
    std::vector<std::uint8_t> v(n);
    if (!bytes(v.data(), n)) return {};
    return v;
}

std::string BinaryReader::text(std::size_t maxSize) {
    auto v = blob(maxSize);
    return std::string(v.begin(), v.end());
}

}  // namespace sim
