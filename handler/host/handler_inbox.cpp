#include "handler/host/handler_inbox.h"

#include <utility>

#include "platform/window_messages.h"

THandlerInbox::THandlerInbox(std::function<void()> wake)
    : m_wake(std::move(wake)), m_target{this, &THandlerInbox::onPost, &THandlerInbox::onSend} {}

THandlerInbox::~THandlerInbox() { close(); }

std::intptr_t THandlerInbox::onSend(void* context, unsigned message, std::uintptr_t wParam,
                                    std::intptr_t lParam) {
    return static_cast<THandlerInbox*>(context)->deliver(message, wParam, lParam);
}

int THandlerInbox::onPost(void* context, unsigned message, std::uintptr_t wParam,
                          std::intptr_t lParam) {
    return static_cast<int>(static_cast<THandlerInbox*>(context)->deliver(message, wParam, lParam));
}

std::intptr_t THandlerInbox::deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == WM_HANDLER_ROOM) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_closed ? 1 : static_cast<std::intptr_t>(kMaxQueuedBytes - m_queuedBytes) + 1;
    }
    if (message != WM_HANDLER_RECEIVED && message != WM_HANDLER_UNDELIVERED && message != WM_HANDLER_LINK) return 0;
    const char* bytes = reinterpret_cast<const char*>(lParam);
    const std::size_t length = bytes != nullptr ? wParam : 0;
    bool wake = false;
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed) return 0;
        // One turn of the owner asked at a time. Each take ends the turn asked before it, so what
        // comes after a take (into the queue taken, or into one taken earlier in the same turn)
        // asks for a turn of its own.
        wake = !m_turnAsked;
        m_turnAsked = true;
        if (message == WM_HANDLER_LINK) {
            m_link = LinkChange{wParam != 0, bytes != nullptr ? std::string(bytes) : std::string()};
            queued = true;
        } else if (m_queuedBytes + length <= kMaxQueuedBytes) {
            (message == WM_HANDLER_RECEIVED ? m_blocks : m_undelivered).emplace_back(bytes, length);
            m_queuedBytes += length;
            queued = true;
        } else {
            // Counted, and said by the owner on its turn: a line each would let the log grow
            // with whatever the handler sends.
            ++m_dropped;
        }
    }
    if (wake && m_wake) m_wake();
    return queued ? 1 : 0;
}

namespace {

std::vector<std::string> takeAll(std::deque<std::string>& queue, std::size_t& queuedBytes) {
    std::vector<std::string> all;
    for (std::string& bytes : queue) {
        queuedBytes -= bytes.size();
        all.push_back(std::move(bytes));
    }
    queue.clear();
    return all;
}

}  // namespace

std::vector<std::string> THandlerInbox::take() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_turnAsked = false;
    return takeAll(m_blocks, m_queuedBytes);
}

std::vector<std::string> THandlerInbox::takeUndelivered() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_turnAsked = false;
    return takeAll(m_undelivered, m_queuedBytes);
}

std::uint64_t THandlerInbox::takeDropped() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_turnAsked = false;
    return std::exchange(m_dropped, 0);
}

std::optional<THandlerInbox::LinkChange> THandlerInbox::takeLinkChange() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_turnAsked = false;
    return std::exchange(m_link, std::nullopt);
}

void THandlerInbox::close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    m_blocks.clear();
    m_undelivered.clear();
    m_queuedBytes = 0;
}
