/*
 * Tells whether the caller is on the application's thread, and reports places that were reached
 * from another one.
 */
#include "ui/gui_thread.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/system_logger.h"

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
    // The insert succeeds only for a text not seen before. Places are told apart by that text
    // alone, so functions with the same __func__ share one report.
    if (reported.insert(where).second) {
        const std::string text = std::string("widget touched off the GUI thread in ") + where;
        std::fprintf(stderr, "%s\n", text.c_str());
        TSystemLogger::instance().log(3, __func__, __LINE__, text.c_str());
    }
#endif
}

}  // namespace ui
