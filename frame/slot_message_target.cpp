/*
 * Turns a C-style context number into a call of the target's handler. postTo and sendTo both go
 * through deliver, which finds the state in the registry, counts the call in, runs the handler
 * unlocked and counts it out. close() sets a flag and waits for that count to reach 0.
 */
#include "frame/slot_message_target.h"

#include <condition_variable>
#include <map>
#include <mutex>

struct TSlotMessageTarget::State {
    Handler handler;
    std::mutex mutex;
    std::condition_variable idle;
    int calls = 0;
    bool closed = false;
};

namespace {

std::mutex g_registryMutex;
std::map<std::uintptr_t, std::shared_ptr<TSlotMessageTarget::State>> g_registry;
// Starts at 1 and only grows, so an old context does not reach a newer target.
std::uintptr_t g_nextId = 1;

// Runs the handler unless the target is gone or closed; answers whether it ran.
bool deliver(void* context, unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
             std::intptr_t* answer) {
    std::shared_ptr<TSlotMessageTarget::State> state;
    {
        std::lock_guard lock(g_registryMutex);
        auto it = g_registry.find(reinterpret_cast<std::uintptr_t>(context));
        if (it == g_registry.end()) return false;
        // The shared copy keeps the state alive after the registry lock is released, even if the
        // target is destroyed meanwhile.
        state = it->second;
    }
    {
        std::lock_guard lock(state->mutex);
        if (state->closed) return false;
        // Counted under the lock that checked `closed`: close() either turns this call away or
        // waits for it.
        ++state->calls;
    }
    *answer = state->handler(message, wParam, lParam);
    std::lock_guard lock(state->mutex);
    if (--state->calls == 0) state->idle.notify_all();
    return true;
}

int postTo(void* context, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::intptr_t ignored = 0;
    return deliver(context, message, wParam, lParam, &ignored) ? 1 : 0;
}

std::intptr_t sendTo(void* context, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::intptr_t answer = 0;
    return deliver(context, message, wParam, lParam, &answer) ? answer : 0;
}

}  // namespace

TSlotMessageTarget::TSlotMessageTarget(Handler handler) : m_state(std::make_shared<State>()) {
    m_state->handler = std::move(handler);
    std::uintptr_t id;
    {
        std::lock_guard lock(g_registryMutex);
        id = g_nextId++;
        g_registry.emplace(id, m_state);
    }
    m_target.context = reinterpret_cast<void*>(id);
    m_target.post = &postTo;
    m_target.send = &sendTo;
}

TSlotMessageTarget::~TSlotMessageTarget() {
    close();
    std::lock_guard lock(g_registryMutex);
    g_registry.erase(reinterpret_cast<std::uintptr_t>(m_target.context));
}

void TSlotMessageTarget::close() {
    std::unique_lock lock(m_state->mutex);
    m_state->closed = true;
    // The handler must not call close() itself: its own call is still counted, and the wait would
    // not end.
    m_state->idle.wait(lock, [&] { return m_state->calls == 0; });
}
