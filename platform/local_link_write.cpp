// How frames go out on the local link: never waiting. What a socket does not take at once waits
// in its connection's outbox, and the I/O thread writes it as the peer reads; a peer that takes
// nothing within the bound, or lets too much wait, is dropped.
#include <algorithm>
#include <string>

#include "platform/local_link.h"

namespace platform {
namespace {

// Carries posts and sends from a message to a peer's socket or outbox. Each frame is put by
// putLocked under the peer's writeMutex_, and afterPut then acts on the result with that mutex
// released: it closes a dropped peer or wakes the I/O thread. writeWaiting later flushes what
// stayed behind. Where both locks are needed, writeMutex_ is taken before mutex_, and the reverse
// order could deadlock.
LinkFrame frameOf(LinkFrameKind kind, const LinkMessage& message) {
    LinkFrame frame;
    frame.kind = kind;
    frame.message = message.message;
    frame.param = message.param;
    frame.data = message.data;
    return frame;
}

}  // namespace

// Gives -1 when nothing waits, else the milliseconds left, at least 0. With a bound of 5000 and a
// stall that began 1200 ms ago it gives 3800.
int LocalLink::untilWriteBound(const LinkPeerRef& peer) const {
    std::lock_guard write(peer->writeMutex_);
    if (!peer->outbox_.waiting()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        peer->outbox_.stalledSince() + std::chrono::milliseconds(writeBoundMs_.load()) - LinkOutbox::Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// The two vectors run in parallel: writable[n] speaks for peers[n].
void LocalLink::writeWaiting(const std::vector<LinkPeerRef>& peers, const std::vector<bool>& writable) {
    const auto bound = std::chrono::milliseconds(writeBoundMs_.load());
    for (std::size_t n = 0; n < peers.size(); ++n) {
        const LinkPeerRef& peer = peers[n];
        bool drop = false;
        {
            std::lock_guard write(peer->writeMutex_);
            if (!peer->isOpen() || !peer->outbox_.waiting()) continue;
            const auto now = LinkOutbox::Clock::now();
            // Flushed before the bound is looked at, so a peer whose outbox empties now is not
            // dropped for its earlier stall.
            if (writable[n] && !peer->outbox_.flush(peer->fd_, now)) {
                drop = true;
                peer->dropReason_ = "its connection broke (" + peer->outbox_.error() + ")";
            } else if (peer->outbox_.waiting() && now - peer->outbox_.stalledSince() >= bound) {
                // A program that reads nothing for so long is not listening any more.
                drop = true;
                peer->dropReason_ = "it took nothing for " + std::to_string(bound.count()) + " ms while " +
                                    std::to_string(peer->outbox_.waitingBytes()) + " bytes waited for it";
            }
        }
        // Closed only after the block above has let go of writeMutex_.
        if (drop) closePeer(peer);
    }
}

LocalLink::Written LocalLink::putLocked(const LinkPeerRef& peer, const std::vector<std::uint8_t>& bytes) {
    // Read before put, which may itself leave the first bytes waiting.
    const bool wasWaiting = peer->outbox_.waiting();
    switch (peer->outbox_.put(peer->fd_, bytes, LinkOutbox::Clock::now())) {
    case LinkOutbox::Put::Sent:
        return Written::Sent;
    case LinkOutbox::Put::Waiting:
        // The I/O thread learns of the first bytes that wait; it watches the rest anyway.
        return wasWaiting ? Written::Sent : Written::Waiting;
    case LinkOutbox::Put::Overflow:
        peer->dropReason_ = "it let more than " + std::to_string(LinkOutbox::kMaxWaiting) + " bytes wait for it";
        return Written::Dropped;
    case LinkOutbox::Put::Broken:
        break;
    }
    peer->dropReason_ = "its connection broke (" + peer->outbox_.error() + ")";
    return Written::Dropped;
}

// To be called without writeMutex_ held, as it may close the peer.
bool LocalLink::afterPut(const LinkPeerRef& peer, Written written) {
    if (written == Written::Dropped) {
        closePeer(peer);
        return false;
    }
    if (written == Written::Waiting) wakeIo();
    return true;
}

bool LocalLink::writeFrame(const LinkPeerRef& peer, const LinkFrame& frame) {
    const std::vector<std::uint8_t> bytes = encodeLinkFrame(frame);
    Written written;
    {
        std::lock_guard lock(peer->writeMutex_);
        if (!peer->isOpen()) return false;
        written = putLocked(peer, bytes);
    }
    return afterPut(peer, written);
}

std::optional<std::uint32_t> LocalLink::writeSend(const LinkPeerRef& to, const LinkMessage& message,
                                                  std::function<void(std::int64_t)> answered,
                                                  std::function<void(bool)> lost,
                                                  std::function<void(LinkUnanswered)> unanswered) {
    // An early way out without the lock; the peer may still close before writeMutex_ is held, so
    // it is asked again there.
    if (!to || !to->isOpen()) return std::nullopt;
    // A send made while handling a message goes one deeper than that message: handling at depth 2
    // sends at 3. Other threads, and the owner thread outside a handler, send at 0. The limit ends
    // chains of programs that keep sending to each other from their handlers.
    const int depth = isOwnerThread() && handlingDepth_ >= 0 ? handlingDepth_ + 1 : 0;
    if (depth > kLinkMaxDepth) return std::nullopt;
    LinkFrame frame = frameOf(LinkFrameKind::Send, message);
    frame.depth = std::uint8_t(depth);
    Written written;
    {
        // Listed before any of it can reach the peer, with where it ends among the bytes put.
        std::lock_guard write(to->writeMutex_);
        if (!to->isOpen()) return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return std::nullopt;
            frame.sequence = nextSequence_++;
            // 0 is skipped when the counter wraps: 4294967295 is followed by 1.
            if (nextSequence_ == 0) nextSequence_ = 1;
            Pending pending;
            pending.peer = to;
            // Must be read before the move below empties answered. No handler means that the
            // caller waits for the answer itself, and such an entry gets no expiry or place in the
            // cap.
            const bool waits = !answered;
            pending.answeredLater = std::move(answered);
            pending.lost = std::move(lost);
            // Counted in bytes the outbox has accepted: with 1000 before and 50 of data, the frame
            // ends at 1050 plus kLinkHeaderSize. It holds only because writeMutex_ stays locked
            // until the put, so no other frame gets in between.
            pending.end = to->outbox_.accepted() + kLinkHeaderSize + frame.data.size();
            if (!waits) {
                pending.unanswered = std::move(unanswered);
                pending.expires = std::chrono::steady_clock::now() + answerBound();
                pending.placed = ++placedAsync_;
            }
            pending_[frame.sequence] = std::move(pending);
        }
        written = putLocked(to, encodeLinkFrame(frame));
        if (written == Written::Dropped) {
            // Taken back before afterPut closes the peer; the caller learns of the failure from
            // the empty result.
            std::lock_guard lock(mutex_);
            pending_.erase(frame.sequence);
        }
    }
    if (!afterPut(to, written)) return std::nullopt;
    return frame.sequence;
}

bool LocalLink::sendAsync(const LinkPeerRef& to, const LinkMessage& message, std::function<void(std::int64_t)> answered,
                          std::function<void(bool)> lost, std::function<void(LinkUnanswered)> unanswered) {
    // An empty handler would make writeSend list this as a send that is waited for, without
    // expiry, so one that does nothing stands in.
    if (!answered) answered = [](std::int64_t) {};
    bool gaveUp = false;
    {
        std::lock_guard lock(mutex_);
        gaveUp = makeRoomLocked(to);
    }
    // Called once mutex_ is released, for the handlers that makeRoomLocked queued.
    if (gaveUp && waker_) waker_();
    const bool taken = writeSend(to, message, std::move(answered), std::move(lost), std::move(unanswered)).has_value();
    // The I/O thread watches its answer bound from now on.
    if (taken) wakeIo();
    return taken;
}

// Nothing is listed in pending_ for a post. True means that the socket or the outbox took the
// frame, not that the peer has read it.
bool LocalLink::post(const LinkPeerRef& to, const LinkMessage& message) {
    if (!to || !to->isOpen()) return false;
    return writeFrame(to, frameOf(LinkFrameKind::Post, message));
}

}  // namespace platform
