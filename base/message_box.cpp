/*
 * Each of the five box functions adds its style bits and calls showBox, which asks the installed
 * handler or else prints to stderr and derives the answer from the style.
 */
#include "base/message_box.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex handlerMutex;
MessageBoxHandler installedHandler;

int showBox(const char* caption, const char* text, unsigned style) {
    // A copy stays callable when another thread replaces the handler while this box is open.
    MessageBoxHandler handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = installedHandler;
    }
    caption = caption ? caption : "";
    text = text ? text : "";
    // The handler runs outside the lock: a GUI handler may wait for its own thread, which may
    // show a box itself.
    if (handler) return handler(caption, text, style);
    std::fprintf(stderr, "[%s] %s\n", caption, text);
    return defaultMessageBoxAnswer(style);
}

}  // namespace

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard lock(handlerMutex);
    MessageBoxHandler previous = std::move(installedHandler);
    installedHandler = std::move(handler);
    return previous;
}

int defaultMessageBoxAnswer(unsigned style) {
    // Icon and default-button bits are dropped first: MB_YESNO | MB_DEFBUTTON2 is 0x104, masked to
    // 0x4, so IDNO.
    switch (style & MB_TYPEMASK) {
    case MB_YESNO: return IDNO;
    case MB_YESNOCANCEL:
    case MB_OKCANCEL: return IDCANCEL;
    default: return IDOK;
    }
}

int askYesNo(const char* caption, const char* text, unsigned extraStyle) {
    // extraStyle must leave the type bits alone: adding MB_OKCANCEL would give type 0x5, answered
    // IDOK by default.
    return showBox(caption, text, MB_YESNO | extraStyle);
}

int askYesNoCancel(const char* caption, const char* text, unsigned extraStyle) {
    return showBox(caption, text, MB_YESNOCANCEL | extraStyle);
}

int showInformation(const char* caption, const char* text) {
    return showBox(caption, text, MB_ICONINFORMATION);
}

int showError(const char* caption, const char* text) { return showBox(caption, text, MB_ICONERROR); }

int showMessage(const char* caption, const char* text) { return showBox(caption, text, MB_OK); }
