// Started by local_link_test as another program on the same link.
//   serve <runtime dir> <name>   serves the link and answers:
//   window <runtime dir> <class>  the same, as a window of that class
//     message 1: param + 1
//     message 2: first sends message 3 with the same param back to the sender, then answers
//                100 + the sender's answer
//     message 9: 0, then the program ends
// The program ends by itself after 60 s, so a helper whose test died does not linger.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "link_owner.h"

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "serve" && mode != "window") {
        std::fprintf(stderr, "usage: %s serve|window <runtime dir> <name>\n", argv[0]);
        return 2;
    }
    ::setenv("CORVANE_RUNTIME_DIR", argv[2], 1);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    platform::test_support::LinkOwner owner(
        [&](platform::LocalLink& link, const platform::LinkMessage& m, const platform::LinkPeerRef& from, int) -> std::int64_t {
            switch (m.message) {
            case 1:
                return m.param + 1;
            case 2: {
                const auto back = link.send(from, {3, m.param, {}});
                return back ? 100 + *back : -1;
            }
            case 9: {
                std::lock_guard lock(mutex);
                finished = true;
                done.notify_all();
                return 0;
            }
            default:
                return -1;
            }
        });
    std::string error;
    const bool served = owner.onOwner([&](platform::LocalLink& link) {
        return mode == "window" ? link.listenAsWindow(argv[3], &error) : link.listen(argv[3], &error);
    });
    if (!served) {
        std::fprintf(stderr, "listen: %s\n", error.c_str());
        return 1;
    }
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; });
    return 0;
}
