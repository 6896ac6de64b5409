#pragma once
// SIGTERM and SIGINT, turned into a call on the GUI thread, so that a program asked to end by a
// signal ends as closing its window does (runs stopped and joined, settings kept, lock and
// link freed, exit code 0) rather than dying where it stands. The handler only writes the
// signal's number into a socket pair; the GUI thread reads it. One object at a time per
// process; the earlier handlers come back when it goes.
#include <QObject>

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace ui {

class TTerminationSignals : public QObject {
    Q_OBJECT
public:
    // `onSignal` runs on the thread that made the object, once per signal received. `atSignal`,
    // when given, runs in the signal handler itself, at once, whatever the GUI thread is doing
    // (start-up included): it may only do what a handler may (a lock-free store).
    explicit TTerminationSignals(std::function<void(int signal)> onSignal, void (*atSignal)() = nullptr,
                                 QObject* parent = nullptr);
    ~TTerminationSignals() override;
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // False when the socket pair could not be made: the signals then keep their default action.
    bool active() const { return m_notifier != nullptr; }

private:
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_previousTerm {};
    struct sigaction m_previousInt {};
};

}  // namespace ui
