/*
 * Turns drive results and slot states into lines of text. `looked` is called again and again: it
 * says new results at once, then compares the state with the one it kept and, when nothing has
 * changed for a while, says what is still awaited. The memory of past refusals, the last state and
 * the time of the next note live in the object and are used without a lock. Slots are counted from
 * 0 inside and shown from 1.
 */
#include "mainwindow/line_report.h"

#include <cstdio>

#include "base/faultbook_texts.h"
#include "frame/usb_slot.h"

namespace {

std::string counted(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// " (TEXT)" of a code's text on one line; nothing for a code that has none.
std::string codeText(std::string text) {
    if (text.empty() || text == TFaultbookTexts::kUnknown || text == "Unknown Error Code") return {};
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return " (" + text + ")";
}

}  // namespace

TLineReport::TLineReport(std::string program, std::function<void(const std::string&)> say, Timing timing)
    : m_program(std::move(program)), m_say(std::move(say)), m_timing(timing) {}

// Needs the numbers in ascending order, since only direct neighbours are joined. Three or more in
// a row become a range and two stay a pair: 0, 1, 2, 4, 6, 7 gives "01-03, 05, 07, 08". An empty
// list gives an empty text.
std::string TLineReport::slotList(const std::vector<int>& numbers) {
    std::string text;
    char number[16];
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t last = i;
        while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
        if (!text.empty()) text += ", ";
        std::snprintf(number, sizeof number, "%02d", numbers[i] + 1);
        text += number;
        if (last > i) {
            std::snprintf(number, sizeof number, "%02d", numbers[last] + 1);
            text += std::string(last == i + 1 ? ", " : "-") + number;
        }
        i = last + 1;
    }
    return text;
}

std::string TLineReport::resultLine(const std::string& program, const TDriveResult& result) {
    return resultLine(program, result, TUsbSlot::errorTextOf);
}

// The lookup of error texts is passed in, so a line can be made with another source of texts than
// the slot's own.
std::string TLineReport::resultLine(const std::string& program, const TDriveResult& result, const TextOf& textOf) {
    char slot[16];
    std::snprintf(slot, sizeof slot, "%02d", result.slot + 1);
    std::string line = program + ": slot " + slot + ", " + (result.drive.empty() ? "a drive" : result.drive) + ": " +
                       resultWord(result.shows);
    if (result.shows == TDriveShows::NotRecognised) {
        // The state decides first: a reason in `why` is shown only when the flash is the unknown
        // part, and is dropped for an unknown controller.
        line += result.state != TUsbSlot::kUnknownFlash ? " (unknown controller)"
                : result.why.empty()                     ? " (unknown flash)"
                                                         : " (unknown flash: " + result.why + ")";
    } else if (result.shows == TDriveShows::NotOpened || result.shows == TDriveShows::Held) {
        line += " (" + result.why + ")";
    } else {
        char code[16];
        // Padded to four digits, so 0x2A reads "002A". A passed drive shows its code too, but
        // without a text.
        std::snprintf(code, sizeof code, "%04X", unsigned(result.code));
        line += std::string(", code ") + code;
        if (result.shows != TDriveShows::Passed) line += codeText(textOf(result.code));
    }
    return line;
}

std::string TLineReport::waitingFor(const std::vector<TSlotSeen>& seen, const TLineView& view, const TLineWaits& waits) {
    std::vector<int> identifying, unidentified, identified, running;
    int runsWithoutDrive = 0;
    for (int n = 0; n < int(seen.size()); ++n) {
        const TSlotSeen& s = seen[std::size_t(n)];
        // A busy slot without a drive is a run that outlived its drive; it is counted without a
        // slot number. An idle empty slot is passed over.
        if (!s.drive) {
            if (s.busy) ++runsWithoutDrive;
            continue;
        }
        switch (s.shows) {
        // The same shown state means two things: with work still going on the drive is being
        // identified, without any the identification has ended and left no result.
        case TDriveShows::Waiting: (s.identifying || s.busy ? identifying : unidentified).push_back(n); break;
        case TDriveShows::Identified: identified.push_back(n); break;
        case TDriveShows::Running: running.push_back(n); break;
        default: break;
        }
    }
    std::vector<std::string> parts;
    if (view.devices == 0) parts.push_back("no drive on the line yet");
    if (!identifying.empty())
        parts.push_back("waiting for " + counted(int(identifying.size()), "drive", "drives") + " to be identified (slot" +
                        (identifying.size() == 1 ? " " : "s ") + slotList(identifying) + ")");
    if (!unidentified.empty())
        parts.push_back(counted(int(unidentified.size()), "drive", "drives") +
                        " not identified: the identification ended without a result (slot" +
                        (unidentified.size() == 1 ? " " : "s ") + slotList(unidentified) +
                        "; the system log says why)");
    // While starts are held this sentence takes the place of the one about drives waiting to
    // start, since the port map is what they wait for. Identified drives are not mentioned at all
    // when starts are neither held nor in production.
    if (waits.startsHeld && (!identified.empty() || !identifying.empty()))
        parts.push_back("no slot starts until the port map is settled");
    else if (waits.producing && !identified.empty())
        parts.push_back("waiting for " + counted(int(identified.size()), "identified drive", "identified drives") +
                        " to start (slot" + (identified.size() == 1 ? " " : "s ") + slotList(identified) + ")");
    if (!running.empty())
        parts.push_back("waiting for " + counted(int(running.size()), "run", "runs") + " to end (slot" +
                        (running.size() == 1 ? " " : "s ") + slotList(running) + ")");
    if (runsWithoutDrive > 0)
        parts.push_back("waiting for " + counted(runsWithoutDrive, "run", "runs") + " whose drive left to end");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

std::string TLineReport::awaitedAtEnd(const std::vector<TSlotSeen>& seen) {
    std::vector<int> running, identifying;
    int runsWithoutDrive = 0;
    for (int n = 0; n < int(seen.size()); ++n) {
        const TSlotSeen& s = seen[std::size_t(n)];
        // The tests exclude one another, so a slot is counted once: a run without its drive comes
        // before a shown run, and that before an identification.
        if (s.busy && !s.drive) ++runsWithoutDrive;
        else if (s.shows == TDriveShows::Running) running.push_back(n);
        else if (s.identifying) identifying.push_back(n);
    }
    std::vector<std::string> parts;
    if (!running.empty())
        parts.push_back(counted(int(running.size()), "run", "runs") + " to stop (slot" + (running.size() == 1 ? " " : "s ") +
                        slotList(running) + ")");
    if (runsWithoutDrive > 0) parts.push_back(counted(runsWithoutDrive, "run", "runs") + " whose drive left to stop");
    if (!identifying.empty())
        parts.push_back(counted(int(identifying.size()), "identification", "identifications") + " to end (slot" +
                        (identifying.size() == 1 ? " " : "s ") + slotList(identifying) + ")");
    std::string text;
    // Three parts read "a, b and c", two "a and b", and one stands alone.
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text.empty() ? text : "waiting for " + text;
}

void TLineReport::looked(const std::vector<TDriveResult>& results, const std::vector<TSlotSeen>& seen,
                         const TLineView& view, const TLineWaits& waits, Clock::time_point now) {
    for (const TDriveResult& result : results) {
        // One cause of many drives not opened (a line this user may not write), or not recognised
        // (flash lists it may not read), is said once; the other drives refer to the first.
        if ((result.shows == TDriveShows::NotOpened || result.shows == TDriveShows::NotRecognised) && !result.why.empty()) {
            // Keeps the first slot seen with this reason and leaves it unchanged afterwards. If
            // index 2 was refused first and index 4 has the same reason, the second line ends in
            // "(as slot 03 above)". The same slot refused again gets its full reason once more.
            const auto [first, isNew] = m_refusals.try_emplace(result.why, result.slot);
            if (!isNew && first->second != result.slot) {
                TDriveResult same = result;
                char slot[16];
                std::snprintf(slot, sizeof slot, "%02d", first->second + 1);
                same.why = std::string("as slot ") + slot + " above";
                m_say(resultLine(m_program, same));
                continue;
            }
        }
        m_say(resultLine(m_program, result));
        // Only the end of a run moves this time; a drive that was refused or not recognised does
        // not.
        if (result.shows == TDriveShows::Passed || result.shows == TDriveShows::Failed ||
            result.shows == TDriveShows::Stopped)
            m_lastResultAt = now;
    }
    // The first look counts as a change even if it equals the empty state the object starts with.
    // Any change starts the quiet time again, so notes come only while the line stands still.
    if (!m_seenOnce || seen != m_slots || view != m_view || waits != m_waits) {
        m_seenOnce = true;
        m_slots = seen;
        m_view = view;
        m_waits = waits;
        m_changedAt = now;
        m_noteAt = now + m_timing.quiet;
        return;
    }
    if (now < m_noteAt) return;
    // Moved on before the text is known, so a line with nothing to wait for is also looked at only
    // once per interval.
    m_noteAt = now + m_timing.again;
    const std::string what = waitingFor(m_slots, m_view, m_waits);
    if (what.empty()) return;
    // Counted from the last change and not from the last note: with a quiet time of 30 s and a
    // repeat of 60 s, the notes say about 30, 90 and 150 s.
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - m_changedAt).count();
    m_say(m_program + ": no change for " + std::to_string(quiet) + " s; " + what);
}
