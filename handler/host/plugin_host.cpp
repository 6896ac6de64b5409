/*
 * Keeps the handler plug-ins of one list and speaks to them as a group, while remembering which
 * single one was chosen as transport. A broadcast returns only the sum of the answers, so the
 * chosen plug-in's place and its Enable answer are kept aside, and sendText uses them to tell how
 * that one transport fared. The place is an index into the loaded list and is forgotten when the
 * list is loaded anew or cleared.
 */
#include "handler/host/plugin_host.h"

#include <algorithm>
#include <string>

#include "base/utilities.h"

THandlerPluginHost::THandlerPluginHost(std::function<void()> wake) : m_inbox(std::move(wake)) {}

THandlerPluginHost::~THandlerPluginHost() { shutDown(); }

bool THandlerPluginHost::loadHandlerPlugins(const std::string& listFile) {
    m_enabled = -1;
    m_plugins.load(listFile);
    return m_plugins.enumerate() == 0;
}

// When a plug-in without action ends the loop, those before it have already been called and their
// sum is lost.
template <typename Call>
int THandlerPluginHost::broadcast(Call call) {
    int sum = 0;
    for (int i = 0; i < m_plugins.getCount(); ++i) {
        TPluginModule* plugin = nullptr;
        if (m_plugins.getPlugin(i, &plugin) != 0 || plugin == nullptr) continue;
        IAction* action = plugin->getInstance();
        if (action == nullptr) return kPluginWithoutAction;
        sum += call(*action, i);
    }
    return sum;
}

int THandlerPluginHost::setPluginParameter(int code, void* data, int length) {
    return broadcast([&](IAction& action, int) { return action.SetParameter(code, data, length); });
}

// Switching on this way chooses no transport: m_enabled changes only on 0.
int THandlerPluginHost::enablePlugins(int on) {
    if (on == 0) m_enabled = -1;
    return broadcast([&](IAction& action, int) { return action.Enable(on); });
}

int THandlerPluginHost::enablePluginById(int catalog) {
    for (int i = 0; i < m_plugins.getCount(); ++i) {
        TPluginModule* plugin = nullptr;
        if (m_plugins.getPlugin(i, &plugin) != 0 || plugin == nullptr) continue;
        const auto id = static_cast<int>(parseNumberInBase(plugin->getId().c_str(), 2));
        if (id != catalog) continue;
        IAction* action = plugin->getInstance();
        if (action == nullptr) return kPluginWithoutAction;
        // Noted before Enable answers, so that after a failed Enable sendText reports that answer
        // and not kNoTransport.
        m_enabled = i;
        m_enableAnswer = action->Enable(1);
        return m_enableAnswer;
    }
    return -1;
}

int THandlerPluginHost::giveOwner() {
    return setPluginParameter(IAction::kOwnerWindow, const_cast<MessageTarget*>(m_inbox.target()), 0);
}

int THandlerPluginHost::sendText(std::string_view text) {
    // A copy, because SetParameter takes a writable pointer; a text of 300 bytes goes out as its
    // first 259.
    std::string bytes(text.substr(0, std::min(text.size(), kSendTextMax)));
    // If Enable answered 5, say, 5 stays the result whatever the plug-in answers to the text; only
    // after an Enable of 0 does its own answer replace this.
    m_lastSendAnswer = m_enabled < 0 ? kNoTransport : m_enableAnswer;
    return broadcast([&](IAction& action, int place) {
        const int answer = action.SetParameter(IAction::kSendText, bytes.data(), static_cast<int>(bytes.size()));
        if (place == m_enabled && m_enableAnswer == 0) m_lastSendAnswer = answer;
        return answer;
    });
}

void THandlerPluginHost::shutDown() {
    // Closed first, as readers may still deliver until their plug-ins are disabled.
    m_inbox.close();
    m_plugins.clear();
    m_enabled = -1;
}
