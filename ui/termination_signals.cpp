#include "ui/termination_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <pthread.h>

#include <cerrno>
#include <utility>

namespace ui {
namespace {

int g_pipe[2] = {-1, -1};
void (*volatile g_atSignal)() = nullptr;
// The signals holdUntilTaken() blocked (those the program's starter had not blocked already).
sigset_t g_held;
bool g_holding = false;

void takeHeld() {
    if (!std::exchange(g_holding, false)) return;
    ::pthread_sigmask(SIG_UNBLOCK, &g_held, nullptr);
}

void onSignal(int signal) {
    const int saved = errno;
    if (auto at = g_atSignal) at();
    const char byte = char(signal);
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// Caught rather than ignored: a caught signal goes back to its default action in a program this
// one starts (an ignored one would stay ignored there).
void dropSignal(int) {}

}  // namespace

void TTerminationSignals::holdUntilTaken() {
    sigset_t wanted, before;
    sigemptyset(&wanted);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, signal);
    if (::pthread_sigmask(SIG_BLOCK, &wanted, &before) != 0) return;
    sigemptyset(&g_held);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        if (!sigismember(&before, signal)) sigaddset(&g_held, signal);
    g_holding = true;
}

TTerminationSignals::TTerminationSignals(void (*atSignal)(), QObject* parent) : QObject(parent) {
    if (g_pipe[0] >= 0) return;  // another object has them
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        takeHeld();  // no handler: a held signal takes its default action now
        return;
    }
    g_atSignal = atSignal;
    m_installed = true;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &m_previousTerm);
    ::sigaction(SIGINT, &action, &m_previousInt);
    ::sigaction(SIGHUP, &action, &m_previousHup);
    struct sigaction drop {};
    drop.sa_handler = dropSignal;
    sigemptyset(&drop.sa_mask);
    drop.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &drop, &m_previousPipe);
    // A signal held since the program's load reaches its handler now.
    takeHeld();
}

TTerminationSignals::TTerminationSignals(std::function<void(int)> onSignalCall, void (*atSignal)(), QObject* parent)
    : TTerminationSignals(atSignal, parent) {
    listen(std::move(onSignalCall));
}

void TTerminationSignals::listen(std::function<void(int)> onSignalCall) {
    m_onSignal = std::move(onSignalCall);
    if (!m_installed || m_notifier) return;
    // A byte already waiting (a signal before now) makes the notifier fire at once.
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    connect(m_notifier.data(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1)
            if (m_onSignal) m_onSignal(int(byte));
    });
}

const char* TTerminationSignals::name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
    }
}

TTerminationSignals::~TTerminationSignals() {
    if (!m_installed) return;
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    ::sigaction(SIGHUP, &m_previousHup, nullptr);
    ::sigaction(SIGPIPE, &m_previousPipe, nullptr);
    g_atSignal = nullptr;
    delete m_notifier.data();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace ui
