#pragma once
// The host tests' surroundings: a temp folder for the plug-in list and the call log of the
// stand-in plug-ins, the stand-ins' folder as the program folder, and an owner that waits for
// what the inbox receives.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"

namespace handler_test {

// Queues a block for the live action of the loaded stand-in library `file`; with `wait`, returns
// once its reader has handed the block to the owner.
inline bool injectInto(const std::string& file, const std::string& bytes, bool wait = false) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    using InjectFn = int (*)(const char*, int, int);
    auto fn = reinterpret_cast<InjectFn>(::dlsym(handle, "testHandlerInject"));
    const bool done = fn && fn(bytes.data(), static_cast<int>(bytes.size()), wait ? 1 : 0) == 1;
    ::dlclose(handle);
    return done;
}

// The same for a stand-in loaded from the stand-ins' own folder.
inline bool inject(const char* library, const std::string& bytes, bool wait = false) {
    return injectInto(std::string(HANDLER_TEST_PLUGIN_DIR) + "/" + library, bytes, wait);
}

// The live action of the stand-in `library` reports `bytes` undelivered to its owner.
inline bool reportUndelivered(const char* library, const std::string& bytes) {
    void* handle = ::dlopen((std::string(HANDLER_TEST_PLUGIN_DIR) + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    using UndeliveredFn = int (*)(const char*, int);
    auto fn = reinterpret_cast<UndeliveredFn>(::dlsym(handle, "testHandlerUndelivered"));
    const bool done = fn && fn(bytes.data(), static_cast<int>(bytes.size())) == 1;
    ::dlclose(handle);
    return done;
}

inline bool isMapped(const char* library) {
    void* handle = ::dlopen((std::string(HANDLER_TEST_PLUGIN_DIR) + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

class PluginFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setProgramFolder(HANDLER_TEST_PLUGIN_DIR);
        logFile_ = (temp_.path() / "plugin-calls.log").string();
        ::setenv("CORVANE_TEST_PLUGIN_LOG", logFile_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_TEST_PLUGIN_LOG");
        platform::setProgramFolder({});
    }

    // Writes a plug-in list with one element per (src, id) and answers its path.
    std::string writeList(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string xml = "<?xml version=\"1.0\"?>\n<AutoHandler>\n";
        for (const auto& [src, id] : entries)
            xml += "  <Plugin src=\"" + src + "\" id=\"" + id + "\"/>\n";
        xml += "</AutoHandler>\n";
        return writeFile("AutoHandler.xml", xml);
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        const auto path = temp_.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The stand-ins' calls, one "<class> <event>" per line.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(logFile_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() { std::ofstream(logFile_, std::ios::trunc); }

    platform::test_support::TempFolder temp_{"corvane-handler-host"};
    std::string logFile_;
};

// Counts the inbox's wake calls; a test waits for them with a bound.
class WakeCounter {
public:
    void wake() {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_;
        changed_.notify_all();
    }
    // True when `pred` held within the bound; `pred` runs under the counter's lock after
    // every wake.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, pred);
    }
    int count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace handler_test
