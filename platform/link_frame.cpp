/*
 * Turns link frames into bytes and cuts a received byte stream back into frames. Received bytes
 * gather in a buffer, complete frames move from it to a queue, and next() hands them out in
 * arrival order. The first bad header sets the error text, which is also the failed flag, and from
 * then on feed() refuses input.
 */
#include "platform/link_frame.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace platform {
namespace {

// Stored little-endian, so the bytes on the wire read 43 56 4C 4B, the letters in order.
constexpr std::uint32_t kMagic = 0x4B4C5643;  // "CVLK"

}  // namespace

std::vector<std::uint8_t> encodeLinkFrame(const LinkFrame& frame) {
    // The vector starts zeroed, which leaves bytes 6 and 7 at the zero the reader insists on. Data
    // over kLinkMaxData, or any on a reply, would fail the receiving stream.
    std::vector<std::uint8_t> bytes(kLinkHeaderSize + frame.data.size());
    platform::putLe32(&bytes[0], kMagic);
    bytes[4] = static_cast<std::uint8_t>(frame.kind);
    bytes[5] = frame.depth;
    platform::putLe32(&bytes[8], frame.sequence);
    platform::putLe32(&bytes[12], frame.message);
    platform::putLe64(&bytes[16], static_cast<std::uint64_t>(frame.param));
    platform::putLe32(&bytes[24], static_cast<std::uint32_t>(frame.data.size()));
    std::copy(frame.data.begin(), frame.data.end(), bytes.begin() + kLinkHeaderSize);
    return bytes;
}

bool LinkFrameReader::feed(const std::uint8_t* bytes, std::size_t size) {
    if (failed()) return false;
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    parse();
    return !failed();
}

void LinkFrameReader::parse() {
    while (!failed() && buffer_.size() - start_ >= kLinkHeaderSize) {
        const std::uint8_t* h = buffer_.data() + start_;
        const std::uint32_t length = platform::le32(h + 24);
        const std::uint8_t kind = h[4];
        if (platform::le32(h) != kMagic) error_ = "not a link frame";
        else if (kind < 1 || kind > 3) error_ = "unknown frame kind " + std::to_string(kind);
        else if (h[6] != 0 || h[7] != 0) error_ = "reserved bytes set";
        else if (length > kLinkMaxData) error_ = "frame of " + std::to_string(length) + " bytes";
        else if (kind == std::uint8_t(LinkFrameKind::Reply) && length != 0) error_ = "reply with data";
        if (failed()) break;
        // The header is good but its data is still on the way: a frame with 10 data bytes needs
        // 38, so with 30 buffered it waits for the next feed().
        if (buffer_.size() - start_ < kLinkHeaderSize + length) break;
        LinkFrame frame;
        frame.kind = static_cast<LinkFrameKind>(kind);
        frame.depth = h[5];
        frame.sequence = platform::le32(h + 8);
        frame.message = platform::le32(h + 12);
        frame.param = static_cast<std::int64_t>(platform::le64(h + 16));
        frame.data.assign(h + kLinkHeaderSize, h + kLinkHeaderSize + length);
        frames_.push_back(std::move(frame));
        start_ += kLinkHeaderSize + length;
    }
    // Frames cut earlier but not yet taken with next() are dropped as well.
    if (failed()) {
        buffer_.clear();
        start_ = 0;
        frames_.clear();
    } else if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        // Used bytes are erased only once they make up half the buffer, so a move never copies
        // more than was consumed: with 38 of 60 used, 22 bytes move down.
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
}

std::optional<LinkFrame> LinkFrameReader::next() {
    if (frames_.empty()) return std::nullopt;
    LinkFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

}  // namespace platform
