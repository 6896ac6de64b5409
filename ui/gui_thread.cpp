#include "ui/gui_thread.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace ui {

bool isGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void checkGuiThread(const char* where) {
    if (isGuiThread()) {
        return;
    }
#ifndef NDEBUG
    std::fprintf(stderr, "widget touched off the GUI thread in %s\n", where);
    std::abort();
#else
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (reported.insert(where).second) {
        std::fprintf(stderr, "widget touched off the GUI thread in %s\n", where);
    }
#endif
}

}  // namespace ui
