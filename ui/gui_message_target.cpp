/*
 * Carries messages from any thread to one handler on the GUI thread. The context in the C struct
 * is a number that is looked up in a registry, which yields the target's shared State; queued
 * calls hold that State too, so it outlives the object for as long as they need it. One lock
 * guards the registry and another, in each State, guards the closed flag and the answers senders
 * wait for. Neither is held while the handler runs.
 */
#include "ui/gui_message_target.h"

#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "ui/gui_thread.h"

struct TGuiMessageTarget::State {
    Handler handler;
    QPointer<QObject> receiver;
    std::mutex lock;
    std::condition_variable answered;
    bool closed = false;
    std::uintptr_t id = 0;
};

namespace {

// The answer to one queued send, guarded by State::lock. It is shared because close() may release
// the sender before the queued call runs, and that call still writes here.
struct PendingSend {
    bool done = false;
    std::intptr_t result = 0;
};

// Live targets by registration number; the number is what crosses into the C struct.
std::mutex registryLock;
std::map<std::uintptr_t, std::shared_ptr<TGuiMessageTarget::State>> registry;
// Starts at 1, so a null context finds no target.
std::uintptr_t nextId = 1;

std::shared_ptr<TGuiMessageTarget::State> lookup(void* context) {
    std::lock_guard<std::mutex> guard(registryLock);
    auto it = registry.find(reinterpret_cast<std::uintptr_t>(context));
    return it == registry.end() ? nullptr : it->second;
}

bool isClosed(TGuiMessageTarget::State& state) {
    std::lock_guard<std::mutex> guard(state.lock);
    return state.closed;
}

int postToTarget(void* context, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::shared_ptr<TGuiMessageTarget::State> state = lookup(context);
    if (!state || isClosed(*state) || state->receiver.isNull()) {
        return 0;
    }
    const bool queued = QMetaObject::invokeMethod(
        state->receiver.data(),
        [state, message, wParam, lParam] {
            // Asked again here, since the target may have been closed while the message was
            // queued.
            if (!isClosed(*state)) {
                state->handler(message, wParam, lParam);
            }
        },
        Qt::QueuedConnection);
    return queued ? 1 : 0;
}

std::intptr_t sendToTarget(void* context, unsigned message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
    std::shared_ptr<TGuiMessageTarget::State> state = lookup(context);
    if (!state || isClosed(*state) || state->receiver.isNull()) {
        return 0;
    }
    // Queuing here would block the GUI thread on work that only it can do.
    if (ui::isGuiThread()) {
        return state->handler(message, wParam, lParam);
    }
    auto pending = std::make_shared<PendingSend>();
    const bool queued = QMetaObject::invokeMethod(
        state->receiver.data(),
        [state, pending, message, wParam, lParam] {
            std::intptr_t result = 0;
            if (!isClosed(*state)) {
                result = state->handler(message, wParam, lParam);
            }
            // Locked only after the handler has returned, so the handler itself may post or close.
            std::lock_guard<std::mutex> guard(state->lock);
            pending->result = result;
            pending->done = true;
            state->answered.notify_all();
        },
        Qt::QueuedConnection);
    if (!queued) {
        return 0;
    }
    std::unique_lock<std::mutex> guard(state->lock);
    // Every sender to this target waits on the same condition, so each one looks at its own
    // pending answer after a wake.
    state->answered.wait(guard, [&] { return pending->done || state->closed; });
    // An answer that was given counts even if the target has closed meanwhile.
    return pending->done ? pending->result : 0;
}

}  // namespace

TGuiMessageTarget::TGuiMessageTarget(Handler handler, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->receiver = this;
    std::lock_guard<std::mutex> guard(registryLock);
    state_->id = nextId++;
    registry.emplace(state_->id, state_);
}

TGuiMessageTarget::~TGuiMessageTarget() {
    close();
    std::lock_guard<std::mutex> guard(registryLock);
    registry.erase(state_->id);
}

MessageTarget TGuiMessageTarget::target() const {
    return MessageTarget{reinterpret_cast<void*>(state_->id), &postToTarget, &sendToTarget};
}

void TGuiMessageTarget::close() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closed = true;
    state_->answered.notify_all();
}

bool TGuiMessageTarget::isClosed() const {
    return ::isClosed(*state_);
}
