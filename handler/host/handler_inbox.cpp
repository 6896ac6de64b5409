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
    if (message != WM_HANDLER_RECEIVED && message != WM_HANDLER_UNDELIVERED) return 0;
    const char* bytes = reinterpret_cast<const char*>(lParam);
    const std::size_t length = bytes != nullptr ? wParam : 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed) return 0;
        if (m_queuedBytes + length > kMaxQueuedBytes) {
            // Counted, and said by the owner once it takes what waits: a line each would let
            // the log grow with whatever the handler sends.
            ++m_dropped;
            return 0;
        }
        wake = m_blocks.empty() && m_undelivered.empty();
        (message == WM_HANDLER_RECEIVED ? m_blocks : m_undelivered).emplace_back(bytes, length);
        m_queuedBytes += length;
    }
    if (wake && m_wake) m_wake();
    return 1;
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
    return takeAll(m_blocks, m_queuedBytes);
}

std::vector<std::string> THandlerInbox::takeUndelivered() {
    std::lock_guard<std::mutex> guard(m_lock);
    return takeAll(m_undelivered, m_queuedBytes);
}

std::uint64_t THandlerInbox::takeDropped() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::exchange(m_dropped, 0);
}

void THandlerInbox::close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    m_blocks.clear();
    m_undelivered.clear();
    m_queuedBytes = 0;
}
