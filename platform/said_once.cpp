/*
 * Keeps one set of keys behind one mutex; both are function-local statics, built on first use, so
 * a call made during static initialisation finds them ready.
 */
#include "platform/said_once.h"

#include <mutex>
#include <set>

namespace platform {

namespace {

std::mutex& saidMutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& said() {
    static std::set<std::string> keys;
    return keys;
}

}  // namespace

bool noteSaid(const std::string& key) {
    std::lock_guard lock(saidMutex());
    return said().insert(key).second;
}

void forgetSaid(const std::string& key) {
    std::lock_guard lock(saidMutex());
    said().erase(key);
}

}  // namespace platform
