#pragma once
// Widgets belong to the GUI thread. checkGuiThread marks the places that touch a widget: a debug
// build stops there when another thread arrives (the fault shows at once, with its stack), a
// release build writes the place to stderr and the system log once and goes on.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

namespace ui {

// True on the thread that owns the QApplication (true too before one exists, so that
// widget-free code can run in tests without an application).
bool isGuiThread();

void checkGuiThread(const char* where);

// Runs `call` on the GUI thread: at once when already there, else queued on `receiver` without
// waiting (dropped when the receiver is destroyed first). Calls queued from one thread to one
// receiver run in the order they were made.
template <typename Call>
void runOnGuiThread(QObject* receiver, Call&& call) {
    if (isGuiThread()) {
        std::forward<Call>(call)();
    } else {
        QMetaObject::invokeMethod(receiver, std::forward<Call>(call), Qt::QueuedConnection);
    }
}

}  // namespace ui

#define CORVANE_CHECK_GUI_THREAD() ::ui::checkGuiThread(__func__)
