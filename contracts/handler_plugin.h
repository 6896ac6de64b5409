#pragma once
// The handler plug-in contract: what the program's plug-in host and the separately built
// handler plug-ins (TCP, UDP, RS-232, manual) share. The host binds four exported functions by
// name and then drives the action object only through SetParameter and Enable; a transport
// hands every block it reads to the owner given with code 0 as WM_HANDLER_RECEIVED.
//
// The order of the virtual operations below is the calling contract between the host and every
// plug-in library; both sides build against this one header.
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/message_target.h"
#include "platform/window_messages.h"

#ifndef CORVANE_EXPORT
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

class IPlugin {
public:
    // Writes the action's name into a 260-byte buffer where an action has one; answers its
    // length, 0 when nothing is written.
    virtual int GetName(char* buffer) = 0;

protected:
    ~IPlugin() = default;
};

class IAction : public IPlugin {
public:
    // SetParameter codes the host passes.
    static constexpr int kOwnerWindow = 0;  // data: const MessageTarget* of the owner, length 0
    static constexpr int kConfigFile = 11;  // data: "default.ini", length 11
    static constexpr int kSendText = 22;    // data: `length` bytes for the handler machine
    // Codes the base action stores and the host never sends.
    static constexpr int kValue1 = 1;       // data: address of a 32-bit integer
    static constexpr int kTextOstrel = 3;   // data: zero-terminated text (RS-232 plug-in only)
    static constexpr int kUserPointer = 5;  // data: any pointer, never dereferenced
    static constexpr int kValue6 = 6;       // data: address of a 16-bit integer
    static constexpr int kValue7 = 7;       // data: address of a 16-bit integer
    static constexpr int kText = 18;        // data: zero-terminated text

    virtual int Reserved1(int a, int b, int c, int d) = 0;
    virtual int SetParameter(int code, void* data, int length) = 0;
    virtual int Reserved3(int a, int b, int c) = 0;
    // Nonzero opens the transport and starts its reader; zero closes it and returns only once
    // the reader has ended.
    virtual int Enable(int on) = 0;

protected:
    // Destroyed by the plug-in's ReleaseInstance only.
    virtual ~IAction() = default;
};

// Results of the contract.
constexpr int kPluginTypeHandler = 4;
constexpr int kCreateInstanceFailed = -4000;
constexpr int kReleaseInstanceNull = -4001;
constexpr int kPluginWithoutAction = -4002;  // the host's loops: a loaded plug-in has no action
constexpr int kPluginSendFailed = -5000;     // bytes not sent; serial port not opened
constexpr int kPluginConnectFailed = -5001;  // network connection not opened
constexpr std::size_t kPluginClassNameSize = 260;

// The exports, as the host binds them.
using PluginTypeFn = int (*)();
using ClassNameFn = int (*)(char* buffer /*260 bytes*/);
using CreateInstanceFn = int (*)(IAction** out);
using ReleaseInstanceFn = int (*)(IAction* action);

namespace handler_plugin {

constexpr const char* kPluginType = "PluginType";
constexpr const char* kClassName = "ClassName";
constexpr const char* kCreateInstance = "CreateInstance";
constexpr const char* kReleaseInstance = "ReleaseInstance";

inline int copyClassName(char* buffer, const char* name) {
    const std::size_t n = std::strlen(name);
    if (buffer != nullptr) std::memcpy(buffer, name, n + 1);
    return static_cast<int>(n);
}

template <typename Action, typename... Args>
int createInstance(IAction** out, Args&&... args) {
    if (out == nullptr) return kCreateInstanceFailed;
    *out = nullptr;
    try {
        *out = new Action(static_cast<Args&&>(args)...);
        return 0;
    } catch (...) {
        return kCreateInstanceFailed;
    }
}

// Disables the action (its reader has ended when Enable returns) and destroys it.
template <typename Action>
int releaseInstance(IAction* action) {
    if (action == nullptr) return kReleaseInstanceNull;
    try {
        action->Enable(0);
    } catch (...) {
    }
    delete static_cast<Action*>(action);
    return 0;
}

}  // namespace handler_plugin

// The four exports of a plug-in library whose one action class is `Action`; the arguments
// after the class name go to the action's constructor. No exception leaves them.
#define CORVANE_HANDLER_PLUGIN_EXPORTS(Action, className, ...)                              \
    CORVANE_EXPORT int PluginType() { return kPluginTypeHandler; }                          \
    CORVANE_EXPORT int ClassName(char* buffer) {                                            \
        return handler_plugin::copyClassName(buffer, className);                            \
    }                                                                                       \
    CORVANE_EXPORT int CreateInstance(IAction** out) {                                      \
        return handler_plugin::createInstance<Action>(out __VA_OPT__(, ) __VA_ARGS__);       \
    }                                                                                       \
    CORVANE_EXPORT int ReleaseInstance(IAction* action) {                                   \
        return handler_plugin::releaseInstance<Action>(action);                             \
    }
