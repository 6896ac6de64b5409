// How long a send that does not wait is waited for: its answer bound, watched by the I/O thread,
// and a cap on how many sends to one peer may wait at once. A peer that reads everything and
// answers nothing holds nothing here for long.
#include <algorithm>
#include <limits>

#include "platform/local_link.h"

namespace platform {

// Ends sends that no answer came for. The I/O thread can ask untilAnswerBound how long it may
// sleep and have expireUnanswered remove what is overdue, while sendAsync calls makeRoomLocked
// before it places a new one. Both removals go through giveUpLocked under mutex_, which guards
// pending_. A changed bound counts for later sends, as each entry keeps the expiry it was placed
// with.
void LocalLink::setAnswerBound(std::chrono::milliseconds bound) {
    answerBoundMs_.store(std::max<std::int64_t>(1, bound.count()));
    wakeIo();
}

std::size_t LocalLink::unansweredSends() const {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(pending_.begin(), pending_.end(),
                                     [](const auto& entry) { return bool(entry.second.answeredLater); }));
}

int LocalLink::untilAnswerBound() const {
    std::lock_guard lock(mutex_);
    int until = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [sequence, pending] : pending_) {
        if (!pending.answeredLater) continue;
        // Rounded up, so that 0.4 ms left gives 1 and not 0, and a sleeper does not wake just
        // before the expiry. An overdue entry gives 0, and -1 stays for nothing to watch.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.expires - now).count();
        const int ms = int(std::clamp<std::chrono::milliseconds::rep>(left, 0, std::numeric_limits<int>::max()));
        if (until < 0 || ms < until) until = ms;
    }
    return until;
}

// Needs mutex_ held. The handler is queued as a task, not called here under the lock. The iterator
// is invalid afterwards.
void LocalLink::giveUpLocked(std::map<std::uint32_t, Pending>::iterator it, LinkUnanswered why) {
    if (it->second.unanswered && !stopping_)
        queueTaskLocked([unanswered = std::move(it->second.unanswered), why] { unanswered(why); });
    pending_.erase(it);
}

void LocalLink::expireUnanswered() {
    bool gaveUp = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            // Taken first, because giveUpLocked erases the entry that it points to.
            const auto next = std::next(it);
            if (it->second.answeredLater && it->second.expires <= now) {
                giveUpLocked(it, LinkUnanswered::TimedOut);
                gaveUp = true;
            }
            it = next;
        }
        if (gaveUp) changed_.notify_all();
    }
    if (gaveUp && waker_) waker_();
}

bool LocalLink::makeRoomLocked(const LinkPeerRef& to) {
    bool gaveUp = false;
    for (;;) {
        std::size_t waiting = 0;
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (!it->second.answeredLater || it->second.peer != to) continue;
            ++waiting;
            // Age goes by placed, since sequence numbers start again at 1 after they wrap.
            if (oldest == pending_.end() || it->second.placed < oldest->second.placed) oldest = it;
        }
        if (waiting < kMaxUnanswered) break;
        giveUpLocked(oldest, LinkUnanswered::TooMany);
        gaveUp = true;
    }
    if (gaveUp) changed_.notify_all();
    return gaveUp;
}

}  // namespace platform
