#pragma once
// The signals a terminal or the system sends to end a program (SIGTERM, SIGINT, and SIGHUP when
// the terminal or session closes), turned into a call on the GUI thread, so that a program asked
// to end by one ends as closing its window does (runs stopped and joined, settings kept, lock and
// link freed) rather than dying where it stands. The handler only writes the signal's number into
// a socket pair; the GUI thread reads it. SIGPIPE (a reader of the output that went away) is
// caught and dropped: the write fails and the program goes on. One object at a time per process;
// the earlier handlers come back when it goes.
#include <QObject>
#include <QPointer>

#include <csignal>
#include <functional>

class QSocketNotifier;

namespace ui {

class TTerminationSignals : public QObject {
    Q_OBJECT
public:
    // Takes the signals at once, before any application exists: one that comes from now on is
    // kept for listen(). `atSignal`, when given, runs in the signal handler itself, at once,
    // whatever the program is doing (start-up included): it may only do what a handler may (a
    // lock-free store).
    explicit TTerminationSignals(void (*atSignal)() = nullptr, QObject* parent = nullptr);
    // Takes them and listens at once (the application must exist).
    explicit TTerminationSignals(std::function<void(int signal)> onSignal, void (*atSignal)() = nullptr,
                                 QObject* parent = nullptr);
    ~TTerminationSignals() override;
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // From now on `onSignal` runs on the application's thread (once its event loop runs), once
    // per signal received, first for those that came before. Needs the application.
    void listen(std::function<void(int signal)> onSignal);

    // False when the socket pair could not be made: the signals then keep their default action.
    bool active() const { return m_installed; }
    // "SIGTERM", "SIGINT", "SIGHUP".
    static const char* name(int signal);

    // Holds (blocks) the three signals until the first object takes them: one that comes
    // meanwhile waits for its handler rather than ending the program where it stands. For a
    // program's load, before any library starts up (ui/signals_held_at_load.h).
    static void holdUntilTaken();

private:
    std::function<void(int)> m_onSignal;
    // The application's child: it goes before the application, whichever of the two outlives
    // the other.
    QPointer<QSocketNotifier> m_notifier;
    bool m_installed = false;
    struct sigaction m_previousTerm {};
    struct sigaction m_previousInt {};
    struct sigaction m_previousHup {};
    struct sigaction m_previousPipe {};
};

}  // namespace ui
