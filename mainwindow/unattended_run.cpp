#include "mainwindow/unattended_run.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

#include "handler/host/handler_page.h"
#include "mainwindow/main_window.h"
#include "ui/picture_file.h"

namespace {

// How often the line is looked at: often enough to time the last result; a look costs a few
// reads of the slots.
constexpr std::chrono::milliseconds kLookInterval(20);
// A line is taken as settled once it has stayed the same this long.
constexpr std::chrono::milliseconds kSettle(1500);

std::string runsStopped(int n) { return n == 1 ? "1 run was stopped" : std::to_string(n) + " runs were stopped"; }

std::string drivesHeld(int n) {
    return n == 1 ? "1 drive was left alone, as another program works on it; its line above says which and what to do"
                  : std::to_string(n) +
                        " drives were left alone, as another program works on them; their lines above say which and what "
                        "to do";
}

}  // namespace

TUnattendedRun::TUnattendedRun(TMainWindow& window, Settings settings)
    : m_window(window),
      m_settings(std::move(settings)),
      // When the line starts its identified drives by itself, the watch waits out that start
      // before it takes the line as done without a run.
      m_watch(m_settings.produce, kSettle + (m_settings.lineStartsItself ? m_settings.selfStartWithin : std::chrono::milliseconds(0)),
              std::chrono::steady_clock::now() + m_settings.timeout),
      m_report(m_settings.program, [this](const std::string& line) { say(line); }, m_settings.noteTiming) {}

TUnattendedRun::~TUnattendedRun() { delete m_timer.data(); }

void TUnattendedRun::say(const std::string& line) const {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void TUnattendedRun::start() {
    m_timer = new QTimer(&m_window);
    QObject::connect(m_timer, &QTimer::timeout, &m_window, [this] { look(); });
    m_timer->start(kLookInterval);
}

void TUnattendedRun::look() {
    // Every look counts: a drive that leaves its slot is remembered from the look before.
    const TLineView view = m_tally.look(m_window.page().handlerPage());
    const auto now = std::chrono::steady_clock::now();
    const bool held = m_window.page().startsHeld();
    m_report.looked(m_tally.takeResults(), m_tally.slotsSeen(), view, TLineWaits{producing(), held}, now);
    // Nothing starts while the page holds its starts (the port map is not settled): the watch
    // waits for the answer, its deadline still running, and the line settles anew.
    if (held && !m_watch.expired(now)) {
        m_watch.restartSettling();
        return;
    }
    switch (m_watch.next(view, now)) {
    case TLineWatch::Action::Wait:
        return;
    case TLineWatch::Action::StartAll:
        say(m_settings.program + ": " + std::to_string(view.identified) + " drives identified; " + m_settings.runVerb +
            " them");
        m_window.page().startAll();
        return;
    case TLineWatch::Action::Finish:
        break;
    }
    m_timer->stop();
    m_watchEnd = m_watch.timedOut()
                     ? End{kExitTimedOut, "its time-out of " + std::to_string(m_settings.timeout.count()) + " s passed"}
                     : End{};
    if (!m_settings.quit) {
        report(view, decideEnd(view, producing(), m_watchEnd, m_window.closeReason()));
        return;
    }
    // The picture and the summary come together, once every run has ended (a run that the
    // time-out cut short ends first): see finish.
    m_window.exitWithoutSaving();
}

TUnattendedRun::End TUnattendedRun::decideEnd(const TLineView& view, bool producing, const std::optional<End>& watchEnd,
                                               const std::string& closeReason) {
    if (lineDone(view, producing)) {
        if (view.notOpened == 0) return {};
        return {kExitNotOpened, view.notOpened == 1 ? "1 drive could not be opened by this user; its line above says why"
                                                    : std::to_string(view.notOpened) +
                                                          " drives could not be opened by this user; their lines above say why"};
    }
    // The window closed before the watch saw the line done: a question's answer, a termination
    // signal or the handler ended the run.
    if (!watchEnd) return {kExitEndedEarly, closeReason.empty() ? "the window was closed" : closeReason};
    if (watchEnd->code != 0) return *watchEnd;
    if (view.stopped > 0) return {kExitEndedEarly, runsStopped(view.stopped)};
    return {kExitEndedEarly, view.held > 0 ? drivesHeld(view.held) : "the line changed as the run ended"};
}

TUnattendedRun::End TUnattendedRun::cutShort(const std::string& closeReason) const {
    if (!m_settings.quit) return {};
    if (m_watchEnd && m_watchEnd->code != 0) return *m_watchEnd;
    return {kExitEndedEarly, closeReason.empty() ? "the window was closed" : closeReason};
}

int TUnattendedRun::finish() {
    if (!m_settings.quit) return 0;
    if (m_timer) m_timer->stop();
    // The runs have ended: the slots' widgets take what their runs left (the event loop has
    // ended), then the last look finds each one's result and the picture shows it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    const TLineView view = m_tally.look(m_window.page().handlerPage());
    m_report.looked(m_tally.takeResults(), m_tally.slotsSeen(), view, TLineWaits{producing(), true},
                    std::chrono::steady_clock::now());
    return report(view, decideEnd(view, producing(), m_watchEnd, m_window.closeReason()));
}

int TUnattendedRun::report(const TLineView& view, const End& end) {
    const std::string& name = m_settings.program;
    // The picture of what is counted, at the same moment.
    const std::string unsaved = m_settings.screenshot ? ui::savePicture(m_window.grab(), *m_settings.screenshot) : "";
    std::printf("%s: %d drive%s on the line: %d passed, %d failed, %d stopped, %d identified, %d not recognised, "
                "%d not opened, %d pulled, %d waiting, %d running, %d held by another program%s\n",
                name.c_str(), view.devices, view.devices == 1 ? "" : "s", view.passed, view.failed, view.stopped, view.identified, view.notRecognised,
                view.notOpened, view.pulled, view.waiting, view.running, view.held, end.code == kExitTimedOut ? " (time-out)" : "");
    if (m_settings.screenshot && unsaved.empty())
        std::printf("%s: screenshot saved to %s\n", name.c_str(), m_settings.screenshot->c_str());
    else if (m_settings.screenshot)
        std::printf("%s: screenshot %s not saved: %s\n", name.c_str(), m_settings.screenshot->c_str(), unsaved.c_str());
    if (const auto last = m_report.lastResultAt())
        std::printf("%s: last result %.3f s after the start\n", name.c_str(),
                    std::chrono::duration<double>(*last - m_settings.startedAt).count());
    // Why the run ends with another code than 0 is its last line.
    int code = end.code;
    if (end.code == kExitNotOpened)
        std::printf("%s: %s (exit code %d)\n", name.c_str(), end.reason.c_str(), end.code);
    else if (end.code != 0)
        std::printf("%s: ended before the line was done: %s (exit code %d)\n", name.c_str(), end.reason.c_str(), end.code);
    else if (!unsaved.empty() && m_settings.quit) {
        code = kExitPictureNotSaved;
        std::printf("%s: the line was done, but its screenshot was not saved (exit code %d)\n", name.c_str(), code);
    }
    std::fflush(stdout);
    return code;
}
