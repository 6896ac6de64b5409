#pragma once
// A LocalLink whose owner thread is a thread of its own that runs dispatchPending whenever the
// link wakes it: a peer endpoint for the link tests, in this process or in the helper.
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/local_link.h"

namespace platform::test_support {

class LinkOwner {
public:
    // `handler` gets the link too, so it can send back.
    using Handler = std::function<std::int64_t(LocalLink&, const LinkMessage&, const LinkPeerRef&, int depth)>;

    explicit LinkOwner(Handler handler) : handler_(std::move(handler)) {
        std::promise<void> made;
        auto ready = made.get_future();
        thread_ = std::thread([this, &made] {
            link_ = std::make_unique<LocalLink>(
                [this](const LinkMessage& m, const LinkPeerRef& from, int depth) { return handler_(*link_, m, from, depth); },
                [this] { wake(); });
            made.set_value();
            std::unique_lock lock(mutex_);
            while (!stop_) {
                woken_.wait(lock, [this] { return stop_ || (pending_ && !paused_) || !tasks_.empty(); });
                while (!tasks_.empty()) {
                    auto task = std::move(tasks_.front());
                    tasks_.erase(tasks_.begin());
                    lock.unlock();
                    task();
                    lock.lock();
                }
                if (pending_ && !paused_) {
                    pending_ = false;
                    lock.unlock();
                    link_->dispatchPending();
                    lock.lock();
                }
            }
            lock.unlock();
            link_.reset();
        });
        ready.wait();
    }
    ~LinkOwner() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }

    // Runs `task` on the owner thread and waits for its result.
    template <typename Task>
    auto onOwner(Task task) -> decltype(task(std::declval<LocalLink&>())) {
        using Result = decltype(task(std::declval<LocalLink&>()));
        auto promise = std::make_shared<std::promise<Result>>();
        auto result = promise->get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([this, promise, task]() mutable {
                if constexpr (std::is_void_v<Result>) {
                    task(*link_);
                    promise->set_value();
                } else {
                    promise->set_value(task(*link_));
                }
            });
        }
        woken_.notify_all();
        return result.get();
    }

    // Stops dispatching (a peer that hangs) until resumed.
    void pause(bool paused) {
        std::lock_guard lock(mutex_);
        paused_ = paused;
        pending_ = true;
        woken_.notify_all();
    }

private:
    void wake() {
        std::lock_guard lock(mutex_);
        pending_ = true;
        woken_.notify_all();
    }

    Handler handler_;
    std::unique_ptr<LocalLink> link_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool pending_ = false;
    bool paused_ = false;
    bool stop_ = false;
    std::vector<std::function<void()>> tasks_;
    std::thread thread_;
};

}  // namespace platform::test_support
