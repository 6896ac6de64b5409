// The plug-in host with stand-in transports: which list entries become plug-ins, the calls of
// the start-up in their order, received blocks through the inbox, and the shut-down order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/host/handler_inbox.h"
#include "handler/host/plugin_host.h"
#include "platform/window_messages.h"
#include "host_test_support.h"

namespace fs = std::filesystem;

namespace {

using handler_test::PluginFolderTest;
using handler_test::WakeCounter;

using handler_test::inject;
using handler_test::isMapped;

const std::string kPluginDir = HANDLER_TEST_PLUGIN_DIR;

std::vector<std::string> classNames(const THandlerPluginHost& host) {
    std::vector<std::string> names;
    for (int i = 0; i < host.plugins().getCount(); ++i) {
        TPluginModule* plugin = nullptr;
        host.plugins().getPlugin(i, &plugin);
        names.push_back(plugin->getClassName() + "#" + plugin->getId());
    }
    return names;
}

class PluginHostTest : public PluginFolderTest {
protected:
    WakeCounter wakes_;
};

TEST_F(PluginHostTest, PluginListTakesOnlyLibrariesThatBindInTheProgramFolder) {
    // A copy of a good plug-in outside the program folder, and a link from inside to it.
    const fs::path outside = temp_.path() / "libTestHandlerA.so";
    fs::copy_file(kPluginDir + "/libTestHandlerA.so", outside);

    const std::string xml = writeFile("AutoHandler.xml",
        "<?xml version=\"1.0\"?>\n<AutoHandler>\n"
        "  <Plugin src=\"libTestHandlerA.so\" id=\"1\"/>\n"
        "  <Plugin src=\"" + outside.string() + "\" id=\"2\"/>\n"   // outside: refused
        "  <Plugin src=\"..\\libTestHandlerA.so\" id=\"2\"/>\n"      // climbs out: refused
        "  <Plugin src=\"C:\\Handler\\TestHandlerA.dll\" id=\"2\"/>\n"  // another drive: refused
        "  <Plugin src=\"\" id=\"3\"/>\n"                            // empty src
        "  <Plugin id=\"3\"/>\n"                                     // no src
        "  text at the second level\n"
        "  <Plugin src=\"libTestNoCreate.so\" id=\"3\"/>\n"          // lacks CreateInstance
        "  <Plugin src=\"libTestCreateFails.so\" id=\"3\"/>\n"       // CreateInstance -4000
        "  <Plugin src=\"libMissing.so\" id=\"3\"/>\n"
        "  <Plugin src=\"TestHandlerB.dll\"/>\n"                     // old name, no id
        "</AutoHandler>\n");
    THandlerPluginHost host([this] { wakes_.wake(); });
    ASSERT_TRUE(host.loadHandlerPlugins(xml));
    EXPECT_EQ(classNames(host), (std::vector<std::string>{"TTestHandlerA#1", "TTestHandlerB#"}));
    EXPECT_FALSE(isMapped("libTestNoCreate.so"));
    EXPECT_FALSE(isMapped("libTestCreateFails.so"));

    TPluginModule* plugin = nullptr;
    ASSERT_EQ(host.plugins().findByClassName("TTestHandlerB", &plugin), 0);
    EXPECT_EQ(plugin->getSourcePath(), "TestHandlerB.dll");
    EXPECT_EQ(plugin->getPluginType(), 4);
    EXPECT_EQ(host.plugins().findByClassName("ttesthandlerb", &plugin), -1);
    EXPECT_EQ(host.plugins().getPlugin(2, &plugin), -1);
    EXPECT_EQ(host.plugins().getSourcePath(2), nullptr);
}

TEST_F(PluginHostTest, MissingOrBrokenListLoadsNothing) {
    for (const char* text : {"", "<AutoHandler><Plugin src=\"libTestHandlerA.so\" id=\"1\">", "not xml <"}) {
        SCOPED_TRACE(text);
        const std::string xml = writeFile("AutoHandler.xml", text);
        THandlerPluginHost host([this] { wakes_.wake(); });
        EXPECT_FALSE(host.loadHandlerPlugins(xml));
        EXPECT_EQ(host.plugins().getCount(), 0);
    }
    THandlerPluginHost host([this] { wakes_.wake(); });
    EXPECT_FALSE(host.loadHandlerPlugins((temp_.path() / "none.xml").string()));

    // A well-formed list without plug-ins: broadcasts answer 0, no id matches.
    THandlerPluginHost empty([this] { wakes_.wake(); });
    ASSERT_TRUE(empty.loadHandlerPlugins(writeFile("empty.xml", "<AutoHandler/>")));
    EXPECT_EQ(empty.enablePlugins(0), 0);
    EXPECT_EQ(empty.sendText("[HI]"), 0);
    EXPECT_EQ(empty.enablePluginById(1), -1);
}

TEST_F(PluginHostTest, StartUpCallsReachEveryPluginInOrderAndOnlyTheFirstMatchingIdIsEnabled) {
    // Two plug-ins share id 2: only the first is enabled; both receive every text.
    THandlerPluginHost host([this] { wakes_.wake(); });
    ASSERT_TRUE(host.loadHandlerPlugins(writeList({{"libTestHandlerA.so", "2"}, {"libTestHandlerB.so", "2"}})));
    clearCalls();

    char config[] = "default.ini";
    EXPECT_EQ(host.setPluginParameter(IAction::kConfigFile, config, 11), 0);
    EXPECT_EQ(host.giveOwner(), 0);
    EXPECT_EQ(host.enablePlugins(0), 0);
    EXPECT_EQ(host.enablePluginById(2), 0);
    EXPECT_EQ(host.enablePluginById(3), -1);
    // The disabled plug-in refuses the text; the sum says so.
    EXPECT_EQ(host.sendText("[HI]"), kPluginSendFailed);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "TTestHandlerA config default.ini", "TTestHandlerB config default.ini",
                           "TTestHandlerA owner", "TTestHandlerB owner",
                           "TTestHandlerA enable 0", "TTestHandlerB enable 0",
                           "TTestHandlerA enable 1",
                           "TTestHandlerA send [HI]", "TTestHandlerB send-refused [HI]"}));

    // Texts to the plug-ins are cut at 259 characters.
    clearCalls();
    host.sendText(std::string(300, 'x'));
    EXPECT_EQ(calls().front(), "TTestHandlerA send " + std::string(259, 'x'));
}

TEST_F(PluginHostTest, ReceivedBlocksReachTheOwnerWholeAndInOrder) {
    THandlerPluginHost host([this] { wakes_.wake(); });
    ASSERT_TRUE(host.loadHandlerPlugins(writeList({{"libTestHandlerA.so", "1"}})));
    host.giveOwner();
    host.enablePluginById(1);

    const std::vector<std::string> sent = {"[ST 1", std::string("1]\0[?", 5), "12]", std::string(12, 'L'), "abc"};
    for (const std::string& block : sent) ASSERT_TRUE(inject("libTestHandlerA.so", block));
    std::vector<std::string> received;
    ASSERT_TRUE(wakes_.waitFor([&] {
        for (std::string& block : host.takeReceived()) received.push_back(std::move(block));
        return received.size() >= sent.size();
    }));
    // Each block by its length: the zero inside stays, the short block after the long one
    // carries nothing of it.
    EXPECT_EQ(received, sent);
}

TEST_F(PluginHostTest, ShutDownEndsEveryReaderBeforeReleaseAndUnload) {
    {
        THandlerPluginHost host([this] { wakes_.wake(); });
        ASSERT_TRUE(host.loadHandlerPlugins(
            writeList({{"libTestHandlerA.so", "1"}, {"libTestNoRelease.so", "1"}, {"libTestHandlerB.so", "3"}})));
        host.giveOwner();
        host.enablePlugins(0);
        host.enablePluginById(1);
        // Keep the reader busy delivering while the host goes away.
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(inject("libTestHandlerA.so", "[ST 11]"));
        ASSERT_TRUE(wakes_.waitFor([&] { return !host.takeReceived().empty(); }));
        clearCalls();
        host.shutDown();
        EXPECT_FALSE(isMapped("libTestHandlerA.so"));
        EXPECT_FALSE(isMapped("libTestNoRelease.so"));
        EXPECT_EQ(host.plugins().getCount(), 0);
    }
    const std::vector<std::string> log = calls();
    auto at = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) - log.begin();
    };
    const auto end = static_cast<long>(log.size());
    // Disabled, reader ended, released, destroyed, unloaded: in that order, per plug-in, and in
    // list order.
    const std::vector<std::string> orderA = {"TTestHandlerA enable 0", "TTestHandlerA reader-ended",
                                             "TTestHandlerA release", "TTestHandlerA destroyed",
                                             "TTestHandlerA unloaded"};
    for (std::size_t i = 0; i < orderA.size(); ++i) {
        ASSERT_LT(at(orderA[i]), end) << orderA[i];
        if (i > 0) {
            EXPECT_LT(at(orderA[i - 1]), at(orderA[i]));
        }
    }
    // Nothing is delivered once the reader has ended.
    for (long i = at("TTestHandlerA reader-ended"); i < end; ++i) {
        EXPECT_EQ(log[static_cast<std::size_t>(i)].find("delivered"), std::string::npos) << log[i];
    }
    // Without ReleaseInstance the action is still disabled before its library goes.
    EXPECT_LT(at("TTestNoRelease enable 0"), at("TTestNoRelease unloaded"));
    EXPECT_EQ(at("TTestNoRelease release"), end);
    EXPECT_LT(at("TTestHandlerA unloaded"), at("TTestNoRelease enable 0"));
    EXPECT_LT(at("TTestNoRelease unloaded"), at("TTestHandlerB enable 0"));
}

// The owner takes what waits queue by queue, one take after the other. Whatever a reader delivers
// meanwhile, into either queue, is waited for by a wake still to come: nothing waits unseen, and
// the link never goes deaf to what comes after it. A block dropped for want of room wakes the
// owner too, which says it.
TEST(HandlerInbox, WhatArrivesWhileTheOwnerTakesQueueByQueueIsWokenFor) {
    int wakes = 0;
    THandlerInbox inbox([&] { ++wakes; });
    const MessageTarget* target = inbox.target();
    const auto deliver = [&](unsigned message, const std::string& bytes) {
        return sendMessageTo(target, message, bytes.size(), reinterpret_cast<std::intptr_t>(bytes.data()));
    };
    ASSERT_EQ(deliver(WM_HANDLER_RECEIVED, "[?1]"), 1);
    EXPECT_EQ(wakes, 1);
    // The owner's turn: it has taken the reports, not yet the blocks, when a report comes.
    EXPECT_TRUE(inbox.takeUndelivered().empty());
    ASSERT_EQ(deliver(WM_HANDLER_UNDELIVERED, "[RS P]"), 1);
    EXPECT_EQ(inbox.take(), std::vector<std::string>{"[?1]"});
    EXPECT_EQ(wakes, 2) << "the report waits for a turn of its own";
    // That turn takes it; later blocks are woken for as ever.
    EXPECT_EQ(inbox.takeUndelivered(), std::vector<std::string>{"[RS P]"});
    EXPECT_TRUE(inbox.take().empty());
    ASSERT_EQ(deliver(WM_HANDLER_RECEIVED, "[?2]"), 1);
    EXPECT_EQ(wakes, 3);
    // Many deliveries before the owner's turn ask for that one turn.
    ASSERT_EQ(deliver(WM_HANDLER_RECEIVED, "[?3]"), 1);
    EXPECT_EQ(wakes, 3);

    const std::string big(THandlerInbox::kMaxQueuedBytes, 'x');
    EXPECT_TRUE(inbox.takeUndelivered().empty());
    EXPECT_EQ(inbox.take().size(), 2u);
    ASSERT_EQ(deliver(WM_HANDLER_RECEIVED, big), 1);
    EXPECT_EQ(wakes, 4);
    EXPECT_TRUE(inbox.takeUndelivered().empty());
    EXPECT_EQ(inbox.take().size(), 1u);
    // Taken: the next turn is asked for by what comes next, a drop included.
    ASSERT_EQ(deliver(WM_HANDLER_RECEIVED, big), 1);
    EXPECT_EQ(wakes, 5);
    EXPECT_EQ(deliver(WM_HANDLER_RECEIVED, "[?4]"), 0);
    EXPECT_EQ(inbox.takeDropped(), 1u);
}

}  // namespace
