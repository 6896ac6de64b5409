// The handler link's tests: a stand-in transport drives the link against a fake production page.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <algorithm>
#include <array>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/system_logger.h"
#include "handler/host/handler_link.h"
#include "host_test_support.h"
#include "link_test_support.h"

namespace handler_test {

using namespace std::chrono_literals;

class HandlerLinkTest : public PluginFolderTest {
protected:
    void SetUp() override {
        PluginFolderTest::SetUp();
        const std::string dictionary = writeFile("dictionary.ini", kTestDictionary);
        options_.defaultIni = writeFile("default.ini", "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=" + dictionary + "\r\n");
        options_.pluginList = writeList({{"libTestHandlerA.so", "1"}, {"libTestHandlerB.so", "2"}});
        options_.settleTime = 20ms;
    }
    void TearDown() override {
        if (link_) window_.call([&] { link_.reset(); });
        TSystemLogger::instance().setFolder("");
        PluginFolderTest::TearDown();
    }
    void start(int slotCount = 16) {
        page_ = std::make_unique<FakePage>(slotCount);
        link_ = std::make_unique<THandlerLink>(*page_, window_, options_);
        page_->attach(link_.get());
        window_.call([&] { link_->startUp(); });
        link_->setDeviceCount(1);
    }
    // The handler sends `text`; returns once the link has handled it.
    void receive(const std::string& text) {
        ASSERT_TRUE(inject("libTestHandlerA.so", text, /*wait=*/true));
        window_.call([] {});
    }
    // What the enabled stand-in sent to the handler, in order.
    std::vector<std::string> sent() const {
        return sentByTransportA(calls());
    }
    // The system log goes to a folder of the test's until TearDown; answers the folder.
    std::filesystem::path logHere() {
        const auto logs = temp_.path() / "log";
        std::filesystem::create_directories(logs);
        TSystemLogger::instance().setFolder(logs.string());
        return logs;
    }
    // Every run of the batch is over: the report has gone out once the owner's thread is idle.
    void settle() { window_.call([] {}); }
    // Whether `condition` came true within the bound, looked at after each turn of the owner.
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            settle();
            std::this_thread::yield();
        }
        return true;
    }

    THandlerLink::Options options_;
    FakeWindow window_;
    std::unique_ptr<FakePage> page_;
    std::unique_ptr<THandlerLink> link_;
};

}  // namespace handler_test
