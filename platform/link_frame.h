#pragma once
// The frames of the local link: every message on a connection is one frame (a post, a send or
// the reply to a send), cut out of the byte stream by a reader that trusts nothing it is given.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class LinkFrameKind : std::uint8_t { Send = 1, Post = 2, Reply = 3 };

struct LinkFrame {
    LinkFrameKind kind = LinkFrameKind::Send;
    std::uint8_t depth = 0;
    std::uint32_t sequence = 0;  // a reply carries the sequence of the send it answers
    std::uint32_t message = 0;
    std::int64_t param = 0;      // send and post: the message's number parameter; reply: the answer
    std::vector<std::uint8_t> data;
};

// Header: magic "CVLK", kind, depth, two zero bytes, sequence, message, param (8 bytes) and the
// data length, little-endian; then the data.
constexpr std::size_t kLinkHeaderSize = 28;
constexpr std::size_t kLinkMaxData = 64 * 1024;
constexpr int kLinkMaxDepth = 4;

std::vector<std::uint8_t> encodeLinkFrame(const LinkFrame& frame);

// Cuts a byte stream into frames. A malformed header (wrong magic, unknown kind, nonzero
// reserved bytes, too much data, data on a reply) fails the stream for good: after that no
// frame comes out, since nothing behind it can be trusted.
class LinkFrameReader {
public:
    // False once the stream failed.
    bool feed(const std::uint8_t* bytes, std::size_t size);
    std::optional<LinkFrame> next();
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    void parse();

    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::deque<LinkFrame> frames_;
    std::string error_;
};

}  // namespace platform
