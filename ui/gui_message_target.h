#pragma once
// The programs' MessageTarget: every message is handled on the GUI thread by one handler.
//
//  - post queues the message and returns at once (1), from any thread.
//  - send on the GUI thread calls the handler directly (as SendMessage to a window of the
//    calling thread does); from another thread it queues the message and blocks until the
//    GUI thread has handled it, then returns the handler's answer.
//  - close() (also done by the destructor) refuses further messages (post and send return 0)
//    and releases every sender still waiting, with answer 0; queued posts not yet handled are
//    dropped.
//
// Deadlock rule: a blocked send only returns once the GUI thread runs its event loop or closes
// the target. So the GUI thread must close the target before it waits for (joins) a thread
// that may send to it, and no thread may send while it holds a lock the GUI thread takes.
//
// The context of the C struct is a registration number, not a pointer: a library that kept the
// struct after the target was destroyed gets 0 back, as from a destroyed window.
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/message_target.h"

class TGuiMessageTarget : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<std::intptr_t(unsigned message, std::uintptr_t wParam,
                                                std::intptr_t lParam)>;

    explicit TGuiMessageTarget(Handler handler, QObject* parent = nullptr);
    ~TGuiMessageTarget() override;

    // The struct to hand to threads and libraries; valid to copy freely.
    MessageTarget target() const;
    void close();
    bool isClosed() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
