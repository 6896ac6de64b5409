#pragma once
// The window a slot hands to the card libraries (WM_PHASE_*, WM_RWTEST_PROGRESS). The slot's
// state is safe to change from any thread, so a message is handled at once on the thread that
// posts or sends it: a library's stop query is answered from an atomic flag without a round trip
// to the GUI thread, and the many read/write-test posts never queue up behind the screen.
//
// The context of the C struct is a registration number: a library that kept the struct after
// the target was closed gets 0 back, as from a destroyed window.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/message_target.h"

class TSlotMessageTarget {
public:
    using Handler = std::function<std::intptr_t(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

    explicit TSlotMessageTarget(Handler handler);
    ~TSlotMessageTarget();
    TSlotMessageTarget(const TSlotMessageTarget&) = delete;
    TSlotMessageTarget& operator=(const TSlotMessageTarget&) = delete;

    const MessageTarget* target() const { return &m_target; }
    // Refuses further messages and waits until no handler call runs.
    void close();

    struct State;

private:
    std::shared_ptr<State> m_state;
    MessageTarget m_target{};
};
