#pragma once
// The way out of a network transport. The owner's thread hands a text over and never waits for
// the handler machine: what the network takes at once goes at once, the rest waits, whole and in
// order, for the queue's own writer thread, which writes it as the handler machine makes room. A
// handler that reads nothing holds at most kMaxTexts texts; later ones are refused, so the
// caller can say they were not sent. One that has read nothing for the quiet limit while texts
// wait is said once (stalled), and once more when it reads again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/plugins/wake_event.h"

class TSendQueue {
public:
    static constexpr std::size_t kMaxTexts = 64;

    // One write that does not wait: Done when every byte was taken, Wait when the network has no
    // room for (the rest of) them now, Failed when it never will.
    enum class Write { Done, Wait, Failed };
    struct Line {
        // Writes the bytes without waiting; `taken` gets how many went (also with Wait).
        std::function<Write(const char* data, std::size_t length, std::size_t& taken)> write;
        // A text the network took whole.
        std::function<void(const std::string& text)> written;
        // A waiting text whose write failed; the queue goes on with the next one.
        std::function<void(const std::string& text)> failed;
        // The handler machine has read nothing for the quiet limit (true), or reads again (false).
        std::function<void(bool stalled, std::size_t waiting)> stalled;
    };
    // How push() took a text.
    enum class Taken { Sent, Queued, Refused, Failed };

    // One write to a non-blocking descriptor (a socket or a serial line) as Line::write does it.
    static Write writeNow(int fd, const char* data, std::size_t length, std::size_t& taken);

    explicit TSendQueue(std::chrono::milliseconds quietLimit);
    ~TSendQueue();
    TSendQueue(const TSendQueue&) = delete;
    TSendQueue& operator=(const TSendQueue&) = delete;

    // Starts the writer on `fd` (a running one is stopped first).
    void start(int fd, Line line);
    // Stops and joins the writer; answers the texts left unsent (a text partly written among them).
    std::vector<std::string> stop();
    // Owner's thread: written at once when nothing waits and the network takes it; else queued
    // behind the others; Refused when kMaxTexts wait; Failed when the write at once failed.
    Taken push(const char* data, std::size_t length);
    // Test aid: texts waiting.
    std::size_t waiting() const;

private:
    struct Text {
        std::string bytes;
        std::size_t sent = 0;
    };
    void writerLoop();
    // Writes waiting texts until the network has no room or none waits. Under m_lock.
    void writeWaiting();
    // Bytes went: a handler said stalled reads again. Under m_lock.
    void noteProgress(std::size_t taken);

    const std::chrono::milliseconds m_quietLimit;
    int m_fd = -1;
    TWakeEvent m_wake;
    Line m_line;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Text> m_texts;
    bool m_stop = true;
    bool m_stalled = false;  // said stalled, not yet said reading again
    std::thread m_thread;
};
