#pragma once
// Where the plug-ins' reader threads deliver what they read (the owner they are given with
// SetParameter code 0), and where a transport says which bytes it took did not reach the handler
// machine after all (WM_HANDLER_UNDELIVERED). A delivery copies the bytes, by their length, and
// returns at once; the owner's thread takes them later, in order. So a reader never waits for the
// owner's thread, and the owner's thread can disable a plug-in (and wait for its reader) at any
// time. A reader that asks for the room left (WM_HANDLER_ROOM) reads no more than fits, so what
// it reads faster than the owner takes is held back in the system, not dropped here. A transport
// whose link goes down and comes back (WM_HANDLER_LINK) leaves its latest word for the owner.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_target.h"

class THandlerInbox {
public:
    // Blocks held for the owner; more is dropped (and counted) until the owner takes them.
    static constexpr std::size_t kMaxQueuedBytes = 64 * 1024;

    // `wake` is called, from the delivering thread and outside any lock, when something arrives
    // (or is dropped) while no turn of the owner is asked for: since the owner last took any of
    // the queues. The owner answers by taking every queue (takeDropped(), takeUndelivered(),
    // take()) on its own thread; a turn with nothing left to take is harmless.
    explicit THandlerInbox(std::function<void()> wake);
    THandlerInbox(const THandlerInbox&) = delete;
    THandlerInbox& operator=(const THandlerInbox&) = delete;
    ~THandlerInbox();

    // The target to hand to the plug-ins; valid as long as the inbox.
    const MessageTarget* target() const { return &m_target; }

    // The blocks delivered since the last take, oldest first.
    std::vector<std::string> take();
    // The texts reported undelivered since the last call, oldest first.
    std::vector<std::string> takeUndelivered();
    // How many blocks were dropped since the last call: the owner did not take them in time.
    std::uint64_t takeDropped();
    // What the transport last said of its link (WM_HANDLER_LINK) since the last call; none when
    // it said nothing. Only the latest word is kept: the owner shows the link as it is now.
    struct LinkChange {
        bool up = true;
        std::string words;
    };
    std::optional<LinkChange> takeLinkChange();
    // Refuses every later delivery (answer 0) and drops what is waiting.
    void close();

private:
    static std::intptr_t onSend(void* context, unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam);
    static int onPost(void* context, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

    const std::function<void()> m_wake;
    MessageTarget m_target;
    std::mutex m_lock;
    std::deque<std::string> m_blocks;
    std::deque<std::string> m_undelivered;
    std::size_t m_queuedBytes = 0;  // of both
    std::uint64_t m_dropped = 0;
    std::optional<LinkChange> m_link;
    bool m_turnAsked = false;  // the owner was woken and has not taken since
    bool m_closed = false;
};
