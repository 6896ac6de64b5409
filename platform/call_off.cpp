/*
 * Keeps a chain of scopes per thread: making one puts it in front, ending it brings back the one
 * before, and calledOff() asks only the front one. A separate process-wide counter tallies
 * finished commands.
 */
#include "platform/call_off.h"

#include <atomic>

namespace platform {

namespace {
// The innermost scope of this thread, one for the whole process.
thread_local const CallOffScope* t_innermost = nullptr;
std::atomic<unsigned long long> g_commandsDone{0};
}  // namespace

CallOffScope::CallOffScope(Check check, const void* context)
    : m_check(check), m_context(context), m_outer(t_innermost) {
    t_innermost = this;
}

// Scopes must end in reverse order, on the thread that made them.
CallOffScope::~CallOffScope() { t_innermost = m_outer; }

bool calledOff() {
    const CallOffScope* scope = t_innermost;
    return scope != nullptr && scope->m_check != nullptr && scope->m_check(scope->m_context);
}

void noteCommandDone() { g_commandsDone.fetch_add(1, std::memory_order_relaxed); }

unsigned long long commandsDone() { return g_commandsDone.load(std::memory_order_relaxed); }

}  // namespace platform
