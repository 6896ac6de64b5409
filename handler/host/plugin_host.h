#pragma once
// The program's side of the handler plug-ins: the list of "AutoHandler.xml", the broadcasts to
// every plug-in, the choice of the one transport to enable, and the inbox the transports
// deliver to. Every operation runs on the owner's thread (the main window's); only the inbox
// is reached from the plug-ins' reader threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/host/enum_plugin_xml.h"
#include "handler/host/handler_inbox.h"

class THandlerPluginHost {
public:
    static constexpr const char* kPluginListFile = "AutoHandler.xml";
    // Longest text handed to the plug-ins for sending.
    static constexpr std::size_t kSendTextMax = 259;

    // `wake`: see THandlerInbox.
    explicit THandlerPluginHost(std::function<void()> wake);
    THandlerPluginHost(const THandlerPluginHost&) = delete;
    THandlerPluginHost& operator=(const THandlerPluginHost&) = delete;
    ~THandlerPluginHost();

    // Loads the plug-in list; true when the file could be read.
    bool loadHandlerPlugins(const std::string& listFile = kPluginListFile);
    // SetParameter on every plug-in in list order; the sum of the answers. A plug-in without
    // action stops the loop with -4002.
    int setPluginParameter(int code, void* data, int length);
    // Enable on every plug-in; the sum of the answers, -4002 as above.
    int enablePlugins(int on);
    // Enable(1) on the first plug-in whose id, read as a decimal number, equals `catalog`;
    // -1 when none does, -4002 when it has no action.
    int enablePluginById(int catalog);
    // The owner-window parameter (code 0) with the inbox.
    int giveOwner();
    // Code 22 with the text cut to kSendTextMax characters, to every plug-in; the sum of the
    // answers.
    int sendText(std::string_view text);
    // Whether the last text reached the handler: 0 when the plug-in enablePluginById enabled
    // took it; else that plug-in's answer to it, or the answer its Enable gave when that failed
    // (its transport never opened); kNoTransport when no plug-in was enabled.
    static constexpr int kNoTransport = -1;
    int lastSendAnswer() const { return m_lastSendAnswer; }

    // What the transports delivered since the last call, oldest first.
    std::vector<std::string> takeReceived() { return m_inbox.take(); }
    // Blocks dropped since the last call: the owner did not take them in time.
    std::uint64_t takeDroppedBlocks() { return m_inbox.takeDropped(); }
    // The texts the transports reported undelivered since the last call, oldest first.
    std::vector<std::string> takeUndelivered() { return m_inbox.takeUndelivered(); }
    // What the enabled transport last said of its link since the last call (THandlerInbox).
    std::optional<THandlerInbox::LinkChange> takeLinkChange() { return m_inbox.takeLinkChange(); }

    // Refuses further deliveries, disables every plug-in (each reader has ended when its Enable
    // returns), releases the actions and frees the libraries. Also run by the destructor.
    void shutDown();

    const TEnumPluginXml& plugins() const { return m_plugins; }

private:
    // `call` on every plug-in's action with its place in the list.
    template <typename Call>
    int broadcast(Call call);

    THandlerInbox m_inbox;  // outlives every plug-in that was given its target
    TEnumPluginXml m_plugins;
    int m_enabled = -1;      // the place of the plug-in enablePluginById enabled
    int m_enableAnswer = 0;  // and what its Enable answered
    int m_lastSendAnswer = kNoTransport;
};
