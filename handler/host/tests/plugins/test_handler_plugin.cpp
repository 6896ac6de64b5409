// A stand-in handler transport for the host tests. Its reader thread delivers the blocks a test
// injects (testHandlerInject) to the owner as a transport does; every call it receives is
// appended as one line "<class> <event>" to the file named by CORVANE_TEST_PLUGIN_LOG, so a test
// can check the order of calls even after the library is gone. Variants leave out an export
// or fail CreateInstance.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "contracts/handler_plugin.h"

#ifndef TEST_PLUGIN_CLASS_NAME
#define TEST_PLUGIN_CLASS_NAME "TTestHandler"
#endif

namespace {

void note(const std::string& event) {
    const char* path = std::getenv("CORVANE_TEST_PLUGIN_LOG");
    if (path == nullptr || *path == '\0') return;
    const std::string line = std::string(TEST_PLUGIN_CLASS_NAME) + " " + event + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

class TTestHandler;
std::mutex g_liveLock;
TTestHandler* g_live = nullptr;

class TTestHandler final : public IAction {
public:
    TTestHandler() {
        std::lock_guard<std::mutex> guard(g_liveLock);
        g_live = this;
        note("created");
    }
    ~TTestHandler() override {
        stopReader();
        std::lock_guard<std::mutex> guard(g_liveLock);
        if (g_live == this) g_live = nullptr;
        note("destroyed");
    }

    int GetName(char*) override { return 0; }
    int Reserved1(int, int, int, int) override { return 0; }
    int Reserved3(int, int, int) override { return 0; }

    int SetParameter(int code, void* data, int length) override {
        if (code == kOwnerWindow) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_owner = data ? *static_cast<const MessageTarget*>(data) : MessageTarget{};
            note("owner");
            return 0;
        }
        if (code == kConfigFile) {
            note("config " + std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)));
            return 0;
        }
        if (code == kSendText) {
            const std::string text(static_cast<const char*>(data), static_cast<std::size_t>(length));
            std::lock_guard<std::mutex> guard(m_lock);
            note(std::string(m_enabled ? "send " : "send-refused ") + text);
            return m_enabled ? 0 : kPluginSendFailed;
        }
        note("parameter " + std::to_string(code));
        return 0;
    }

    int Enable(int on) override {
        note("enable " + std::to_string(on));
        if ((on != 0) == m_enabled) return 0;
        if (on != 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_enabled = true;
            m_stop = false;
            m_reader = std::thread([this] { readerLoop(); });
        } else {
            stopReader();
        }
        return 0;
    }

    void inject(std::string block) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_blocks.push_back(std::move(block));
        ++m_injected;
        m_changed.notify_all();
    }
    // Tells the owner that `text` did not reach the handler machine, as a transport does.
    void undelivered(const std::string& text) {
        MessageTarget owner;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            owner = m_owner;
        }
        sendMessageTo(&owner, WM_HANDLER_UNDELIVERED, text.size(), reinterpret_cast<std::intptr_t>(text.data()));
    }
    // Waits until the reader has handed over every block injected so far.
    bool waitDelivered() {
        std::unique_lock<std::mutex> guard(m_lock);
        const unsigned long target = m_injected;
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_delivered >= target || m_stop; });
    }

private:
    void stopReader() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_enabled = false;
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_reader.joinable()) m_reader.join();
    }

    void readerLoop() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_changed.wait(guard, [this] { return m_stop || !m_blocks.empty(); });
            if (m_stop) break;
            std::string block = std::move(m_blocks.front());
            m_blocks.pop_front();
            const MessageTarget owner = m_owner;
            guard.unlock();
            // As a transport does: the bytes, then one zero that is not counted.
            std::string buffer = block;
            buffer.push_back('\0');
            sendMessageTo(&owner, WM_HANDLER_RECEIVED, block.size(),
                          reinterpret_cast<std::intptr_t>(buffer.data()));
            note("delivered " + std::to_string(block.size()));
            guard.lock();
            ++m_delivered;
            m_changed.notify_all();
        }
        note("reader-ended");
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    MessageTarget m_owner{};
    bool m_enabled = false;
    bool m_stop = false;
    std::deque<std::string> m_blocks;
    unsigned long m_injected = 0;
    unsigned long m_delivered = 0;
    std::thread m_reader;
};

__attribute__((destructor)) void unloaded() { note("unloaded"); }

}  // namespace

CORVANE_EXPORT int PluginType() { return kPluginTypeHandler; }
CORVANE_EXPORT int ClassName(char* buffer) { return handler_plugin::copyClassName(buffer, TEST_PLUGIN_CLASS_NAME); }

#ifndef TEST_PLUGIN_NO_CREATE
CORVANE_EXPORT int CreateInstance(IAction** out) {
#ifdef TEST_PLUGIN_CREATE_FAILS
    *out = nullptr;
    return kCreateInstanceFailed;
#elif defined(TEST_PLUGIN_NO_RELEASE)
    // Nothing can release it: the library's own static storage holds it.
    static TTestHandler instance;
    *out = &instance;
    return 0;
#else
    return handler_plugin::createInstance<TTestHandler>(out);
#endif
}
#endif

#ifndef TEST_PLUGIN_NO_RELEASE
CORVANE_EXPORT int ReleaseInstance(IAction* action) {
    note("release");
    return handler_plugin::releaseInstance<TTestHandler>(action);
}
#endif

// Queues a block for the live action's reader; false when no action lives. With `wait`, returns
// once the reader has handed the block to the owner.
CORVANE_EXPORT int testHandlerInject(const char* bytes, int length, int wait) {
    TTestHandler* action = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_liveLock);
        if (g_live == nullptr) return 0;
        g_live->inject(std::string(bytes, static_cast<std::size_t>(length)));
        action = g_live;
    }
    return wait ? (action->waitDelivered() ? 1 : 0) : 1;
}

// The live action reports `bytes` undelivered to its owner; false when no action lives.
CORVANE_EXPORT int testHandlerUndelivered(const char* bytes, int length) {
    std::lock_guard<std::mutex> guard(g_liveLock);
    if (g_live == nullptr) return 0;
    g_live->undelivered(std::string(bytes, static_cast<std::size_t>(length)));
    return 1;
}
