/*
 * Carries one slot through back-up, recovery and write-back, and words the questions put to the
 * operator. A chooser makes the flow object for a run; its preparation fills the card record, then
 * the blocking call gathers the parts, hands them to runRecovery and keeps the report. Steps of
 * that run come back as progress values, which are turned into bar positions and captions, while a
 * helper thread moves the bar during the slot's own stages. The finish reads the kept report, so
 * the call has to come before it. The question builders only make text; the yes or no comes from
 * the settings' confirm function.
 */
#include "mendline/recovery_flow.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "base/language_resource.h"
#include "base/system_logger.h"
#include "base/utilities.h"
#include "controller/cv2311.h"
#include "controller/device_session.h"
#include "config/config_manager.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"
#include "mendline/arvolt_recovery_step.h"
#include "mendline/drive_layout.h"
#include "mendline/kernel_mount_service.h"
#include "mendline/sim_mount_service.h"
#include "platform/sysfs_drives.h"

namespace mendline {

namespace {

// Red sits in the lowest byte of these colours: 0x0080FF is red 255, green 128 and blue 0, which
// gives orange.
constexpr std::uint32_t kOrange = 0x0080FF;
constexpr std::uint32_t kGreen = 0x008000;
constexpr std::uint32_t kRed = 0x0000FF;
constexpr int kAlignCentre = 1;

std::string text(unsigned id, const char* fallback) { return TLanguageResource::instance().loadString(id, fallback); }

void logLine(int level, const std::string& line) {
    TSystemLogger::instance().log(level, "TUsbSlot", __LINE__, line.c_str());
}

// "VID: %s, PID: %s" of the drive's settings block, in lower-case hexadecimal.
std::string vidPidText(const std::uint8_t* block) {
    // Both identifiers are stored low byte first: bytes 2 and 3 holding 34 and 12 make 0x1234.
    // Bytes 4 and 5 hold the second one in the same way.
    char vid[kTextBufferSize] = {}, pid[kTextBufferSize] = {};
    formatNumberInBase(std::int32_t(block[2] | block[3] << 8), 3, vid);
    formatNumberInBase(std::int32_t(block[4] | block[5] << 8), 3, pid);
    return formatText("VID: %s, PID: %s", vid, pid);
}

// A stage of the run: the bar at `pos` in orange with `shown` over it.
void drawStage(const TSlotRun& run, TUsbSlot& slot, int pos, const std::string& shown) {
    slot.drawForRun(run, [&] {
        slot.panel().update([&](TSlotPanelState& p) {
            p.barColor = kOrange;
            p.pos = pos;
            p.text = shown;
            p.textAlign = kAlignCentre;
        });
    });
}

// The bar of a stage the slot runs itself (the back-up, the write-back): while the stage runs
// it moves on by one every round, from 2 to the top and from 2 again, until the stage's end
// fills it or the engine's stages take it over.
class TRunningBar {
public:
    static constexpr auto kRound = std::chrono::milliseconds(100);

    // The thread starts at once but draws nothing until run() sets m_running, so the bar can be
    // made before the first stage is reported.
    TRunningBar(TSlotRun& run, TUsbSlot& slot) : m_run(run), m_slot(slot), m_thread([this] { loop(); }) {}
    ~TRunningBar() {
        {
            // The flag changes under the mutex so the loop cannot miss it between testing the
            // predicate and going to sleep. The join then keeps the mutex, the text and the
            // references alive until the loop has left.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    // Runs with `text` over it, from where it stands.
    void run(const std::string& text) {
        std::lock_guard lock(m_mutex);
        m_text = text;
        m_running = true;
    }
    // Takes the same mutex the loop draws under, so a round in progress is finished when this
    // returns and no further one is drawn until the next run().
    void hold() {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }

private:
    void loop() {
        std::unique_lock lock(m_mutex);
        int pos = 2;
        // wait_for returns false when a round passes without a stop, which runs the body, and true
        // once m_stopping is set, which ends the loop at once instead of after the round. The lock
        // is released while waiting; that is when run() and hold() get in.
        while (!m_changed.wait_for(lock, kRound, [&] { return m_stopping; })) {
            if (!m_running) continue;
            // With a rangeHigh of 200 the bar goes 199, 200, 2, 3. The position is local to the
            // loop and stays as it is while held, so a later stage goes on from there.
            pos = pos >= m_run.rangeHigh ? 2 : pos + 1;
            // Drawn under the lock, so a stage's end drawn after hold() is never drawn over.
            drawStage(m_run, m_slot, pos, m_text);
        }
    }

    TSlotRun& m_run;
    TUsbSlot& m_slot;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // The text and the two flags below are shared between the loop and the callers, and are read
    // and written under m_mutex.
    std::string m_text;
    bool m_running = false;
    bool m_stopping = false;
    // Declared last because members are built in this order: the loop uses the mutex, the
    // condition and the flags as soon as the thread starts, so they must exist before it.
    std::thread m_thread;
};

// The flow of a single run. The outcome travels in m_report, not in a return value: call() fills
// it, endCall() derives the closing progress value from it, and finish() draws and reports from
// it.
class TRecoveryFlow : public IRunFlow {
public:
    explicit TRecoveryFlow(std::shared_ptr<const TRecoverySettings> settings) : m_settings(std::move(settings)) {}

    // ceCount is copied after fillCardRecord, so it carries the value the record holds by then.
    // The 0 reported at the end draws nothing, since showProgress passes over values below 3 that
    // are no stage of the slot.
    void prepare(TSlotRun& run, TUsbSlot& slot) override {
        slot.setStateQuietly(kStateRecovering);
        fillCardRecord(run, enginePartName(run.partNumber));
        run.record.clearChipTable = 1;
        run.wrapper.ceCount = run.record.expectedCeCount;
        TUsbSlot::progressCallback(&run.wrapper, 0, nullptr);
    }

    // Blocks until runRecovery is through. It returns Called for a refused or failed run as well;
    // what happened is told by m_report and by the value endCall() reports.
    TCallOutcome call(TSlotRun& run, TUsbSlot& slot) override {
        const TRecoverySettings& s = *m_settings;
        std::string why;
        std::unique_ptr<IMountService> mounts =
            s.mounts ? s.mounts(run.devicePath, &why) : mountServiceFor(run.devicePath, &why, s.scratchRoot);
        // Without a mount service the run ends here, before a recovery step is even made, so the
        // erase cannot be reached.
        if (!mounts) {
            m_report.outcome = RunReport::Outcome::Refused;
            m_report.message = "The drive's files cannot be reached: " + why;
            return endCall(run);
        }
        std::unique_ptr<IRecoveryStep> step;
        if (s.step) {
            step = s.step(run);
        } else {
            // The default step reports through the same callback as the slot's own stages. A step
            // supplied by the settings is given just the run, so it has to report its progress
            // through that.
            auto arvolt = std::make_unique<ArvoltRecoveryStep>(run.devicePath, run.controllerId, run.record);
            arvolt->reportTo(&run.wrapper, &TUsbSlot::progressCallback);
            step = std::move(arvolt);
        }
        ControllerIdentitySource identity(run.devicePath, s.portPath ? s.portPath(run.devicePath) : run.devicePath);
        BackupRoot root(s.backupRoot);

        RecoveryParts parts;
        // The parts hold plain pointers to the locals above, and the callbacks below capture the
        // run, the slot, the settings and the tag by reference. All of them must outlive
        // runRecovery, so none of this may be moved into a shorter scope or kept after the call.
        parts.mounts = mounts.get();
        parts.identity = &identity;
        parts.step = step.get();
        parts.root = &root;
        // The recovered drive needs a moment before its volume shows again.
        parts.pause = s.mountPause ? s.mountPause : [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
        parts.progress = [&](RunStep at) { return onStep(run, slot, at); };
        const std::string tag = slot.usbTag();
        parts.note = [&](const std::string& text) { logLine(1, text + tag); };
        // Leaving a file out means it is erased with the drive: asked for each file, and once more
        // for all of them before the erase.
        parts.allowUnsaved = [&](const std::string& path, const std::string& problem) {
            return s.confirm && s.confirm(firstUnsavedQuestion(path, problem));
        };
        parts.allowLoss = [&](const std::vector<std::string>& paths) {
            return s.confirm && s.confirm(secondUnsavedQuestion(paths));
        };
        parts.allowDamaged = [&](const std::vector<std::string>& findings) {
            return s.confirm && s.confirm(damagedVolumeQuestion(findings));
        };
        parts.allowRenamed = [&](const std::vector<std::string>& renames) {
            return s.confirm && s.confirm(renamedNamesQuestion(renames));
        };
        parts.allowDriveInDoubt = [&](const DriveInDoubt& drive) {
            return s.confirm && s.confirm(driveInDoubtQuestion(drive));
        };
        parts.allowUnreadable = [&](const UnreadableDrive& drive) {
            return s.confirm && s.confirm(unreadableDriveQuestion(drive));
        };
        RecoveryOptions options;
        options.keepBackup = s.keepBackup;
        options.mountAttempts = s.mountAttempts;

        {
            // The inner scope fixes the order. m_bar is set before the first stage is reported, so
            // that showProgress can start the bar, and is cleared before the bar goes. The bar's
            // thread is joined at the closing brace, before endCall() reports the end, so no late
            // round can be drawn over the final picture.
            TRunningBar bar(run, slot);
            m_bar = &bar;
            TUsbSlot::progressCallback(&run.wrapper, kBackupRunning, nullptr);
            m_report = runRecovery(parts, options);
            m_bar = nullptr;
        }
        // Just the success is logged here; finish() logs a failure together with its code.
        if (m_report.ok()) logLine(1, m_report.message + tag);
        return endCall(run);
    }

    // These are the two values endCall() reports, so a change to one of the two methods needs the
    // same change in the other.
    bool endsRun(const TSlotRun& run, int value) const override { return value == -5 || value == run.rangeHigh; }

    // Turns a progress value into a caption and a bar position. The slot's own values lie outside
    // the engine's range and are looked up in a table; the engine's values are used as positions
    // directly.
    void showProgress(TSlotRun& run, TUsbSlot& slot, int value) override {
        const int top = run.rangeHigh;
        std::string line;
        int pos = 0;
        // The slot's own stages: the running half of each starts the running bar, its end fills it.
        struct Stage {
            int value;
            unsigned textId;
            const char* text;
            bool done;
        };
        static constexpr Stage kStages[] = {
            {kBackupRunning, 2002, "Backup Copy Data to HD", false},
            {kBackupDone, 2002, "Backup Copy Data to HD", true},
            {kWriteBackStarting, 2003, "Write data to UFD", false},
            {kWriteBackDone, 2003, "Write data to UFD", true},
        };
        const Stage* stage = nullptr;
        for (const Stage& s : kStages)
            if (s.value == value) stage = &s;
        // A starting stage is drawn at 2, where the running bar also begins, and a finished one at
        // the top. An engine value stands for itself: 57 puts the bar at 57. Values outside 3 to
        // top, such as the -5 of a failure, leave the picture alone.
        if (stage) {
            line = text(stage->textId, stage->text);
            pos = stage->done ? top : 2;
        } else {
            // The engine's stage ends; its failure and the run's end are drawn by finish().
            if (value < 3 || value > top) return;
            line = text(2001, "Recovery of the UFD");
            pos = value;
        }
        const std::string shown = formatText("%s \n%s...... \n%s", " ", line.c_str(), " ");
        // The bar is told first and the stage drawn after. hold() waits for a round being drawn,
        // so the fixed position drawn below lands last and stays. m_bar is null outside the
        // recovery itself, when there is no thread to hold back.
        if (m_bar) {
            if (stage && !stage->done) m_bar->run(shown);
            else m_bar->hold();
        }
        drawStage(run, slot, pos, shown);
    }

    void finish(TSlotRun& run, TUsbSlot& slot) override {
        using Outcome = RunReport::Outcome;
        if (m_report.outcome == Outcome::Done) {
            // The recovered drive's capacity (the engine's count, else the drive's own) and
            // its USB identity as the engine wrote them.
            std::uint64_t kilobytes = std::uint64_t(std::max(0, run.wrapper.capacity.load())) / 2;
            std::uint8_t block[TCorvane::kInfoBlockSize] = {};
            TCv2311 device;
            if (device.openByPath(run.devicePath)) {
                // A failed read clears the block, so bytes left by a partial transfer are not
                // shown as the drive's identity. A device that does not open leaves the block
                // zeroed as well, and the run still counts as passed.
                if (!device.readInfoBlock(1, block) || !device.lastCommandGood()) std::memset(block, 0, sizeof block);
                std::uint32_t lastLba = 0, blockLength = 0;
                // Asked of the drive when the engine's count came to nothing. The last block
                // address is one less than the number of blocks, and it is widened before the
                // addition so the sum cannot wrap: 15728639 with blocks of 512 bytes gives
                // 15728640 * 512 / 1024 = 7864320 kilobytes.
                if (kilobytes == 0 && device.readCapacity(&lastLba, &blockLength))
                    kilobytes = (std::uint64_t(lastLba) + 1) * blockLength / 1024;
                device.close();
            }
            char capacity[kTextBufferSize] = {};
            formatSizeText(kilobytes, capacity);
            const std::string shown =
                formatText("%s \n%s: %s \n%s \n%s", text(2005, "UFD recovery is OK").c_str(),
                           text(1675, "Capacity").c_str(), capacity, vidPidText(block).c_str(), restoredLine().c_str());
            tell(true, m_report.message);
            slot.drawForRun(run, [&] {
                slot.panel().update([&](TSlotPanelState& p) {
                    p.barColor = kGreen;
                    p.pos = run.rangeHigh;
                    p.text = shown;
                    p.textAlign = kAlignCentre;
                });
                run.passed = true;
                slot.setErrorCode(0);
                slot.setStateQuietly(TUsbSlot::kFinished);
            });
            return;
        }
        // Starts the path shared by the outcomes other than Done. The default takes
        // RecoveryFailed, and would also take an outcome added later.
        std::uint32_t code = 0;
        switch (m_report.outcome) {
        case Outcome::Refused: code = recovery_error::kRefused; break;
        case Outcome::BackupFailed: code = recovery_error::kBackupFailed; break;
        case Outcome::RestoreFailed: code = recovery_error::kRestoreFailed; break;
        case Outcome::Abandoned: code = recovery_error::kStopped; break;
        default: code = recovery_error::kRecoveryFailed; break;
        }
        // The engine's own code stands for a failed recovery; ours for the rest.
        if (m_report.outcome != Outcome::RecoveryFailed || run.record.errorCode.load() == 0)
            run.record.errorCode = code;
        const std::uint32_t shownCode = run.record.errorCode.load();
        std::string message = m_report.message;
        if (m_report.outcome == Outcome::Abandoned) message = "Stopped before the erase; the drive is as it was";
        // The slot says the code and, shortly, what became of the files; the page shows the
        // whole reason once, where it has room.
        const std::string codeLine = formatText("%s: %04X", text(2004, "UFD recovery fails! Error Code").c_str(), shownCode);
        const std::string shown = codeLine + " \n" + briefOutcome();
        tell(false, codeLine + "\n" + message);
        logLine(3, codeLine + ": " + message + slot.usbTag());
        slot.clearRunStarted();
        // onStep() reads this request, so one left standing would stop the next run that used the
        // same record at its first untouched step.
        run.record.stopRequest = 0;
        slot.drawForRun(run, [&] {
            slot.panel().update([&](TSlotPanelState& p) {
                p.barColor = kRed;
                // A failed run fills the bar too; the colour and the text set it apart from a good
                // one.
                p.pos = run.rangeHigh;
                p.text = shown;
                p.textAlign = kAlignCentre;
            });
            slot.setErrorCode(shownCode);
            slot.setStateQuietly(TUsbSlot::kFinished);
        });
    }

    bool isProductionRun() const override { return false; }

private:
    // Draws and logs a serial number and moves the counter on, just before the recovery; the
    // engine keeps the drive's own number, so one that cannot be drawn does not stop it.
    static void drawSerialNumber(TSlotRun& run, TUsbSlot& slot) {
        // Without a configuration there is no vendor to draw from, and the recovery goes on
        // without a number.
        if (!run.config) return;
        // Accepts whatever number it is offered. The buffer is cleared first, and snprintf cuts a
        // number that is too long and still ends it with a null.
        auto take = [&](const std::string& serial) {
            std::memset(run.serialNumber, 0, sizeof run.serialNumber);
            std::snprintf(run.serialNumber, sizeof run.serialNumber, "%s", serial.c_str());
            return true;
        };
        const TSerialNoDraw draw = run.config->getVendor()->drawSerialNo(run.slotIndex, take);
        const std::string tag = slot.usbTag();
        if (draw.status == TSerialNoDraw::Status::Accepted) {
            logLine(3, std::string("Get Usb Serial Number ") + run.serialNumber + tag);
            slot.host().serialNumberCounterChanged();
        } else {
            logLine(3, "serial number not drawn: " + draw.error + tag);
        }
    }

    // Called by runRecovery at its steps; returning false asks it to stop. The progress is
    // reported before the stop is looked at, so a run stopped at BackupVerified still shows its
    // back-up as complete.
    bool onStep(TSlotRun& run, TUsbSlot& slot, RunStep at) {
        switch (at) {
        case RunStep::Held:
            // Only a run that goes on to the recovery uses up a serial number.
            drawSerialNumber(run, slot);
            break;
        case RunStep::BackupVerified:
            TUsbSlot::progressCallback(&run.wrapper, kBackupDone, nullptr);
            break;
        case RunStep::Recovered:
            // The state changes before the stage is reported, so the write-back's first picture is
            // already drawn under the new state.
            slot.setStateQuietly(kStateWritingBack);
            TUsbSlot::progressCallback(&run.wrapper, kWriteBackStarting, nullptr);
            break;
        case RunStep::RestoreVerified:
            // Written, found sound and read back: the write-back's bar runs until then.
            TUsbSlot::progressCallback(&run.wrapper, kWriteBackDone, nullptr);
            break;
        default:
            break;
        }
        // A stop ends the run only while the drive is untouched; once the drive is held the
        // run goes on until its files are back (or kept with a pending restore).
        const bool untouched = at == RunStep::ManifestWritten || at == RunStep::BackupVerified;
        const bool stopAsked = run.record.stopRequest.load() != 0;
        // Logged once per run, however many later steps find the request still set.
        if (stopAsked && !untouched && !m_stopPassedOver) {
            m_stopPassedOver = true;
            logLine(1, "Stop is not taken once the erase has begun: the run goes on until the files are back" +
                           slot.usbTag());
        }
        // A stop found at BackupVerified gives false and ends the run; the same stop found at
        // Recovered gives true, since the files still have to go back.
        return !(untouched && stopAsked);
    }

    // Reports the closing value, rangeHigh for success and -5 otherwise, which endsRun()
    // recognises. m_report must be filled in before this is called.
    TCallOutcome endCall(TSlotRun& run) {
        TUsbSlot::progressCallback(&run.wrapper, m_report.ok() ? run.rangeHigh : -5, nullptr);
        return TCallOutcome::Called;
    }

    // Gives for example "restored 40 of 40 files, 1 not saved, 2 short"; the last two parts are
    // left out when their counts are zero.
    std::string restoredLine() const {
        std::string line = "restored " + std::to_string(m_report.restored) + " of " + std::to_string(m_report.total) +
                           " files";
        if (!m_report.unsaved.empty()) line += formatText(", %zu not saved", m_report.unsaved.size());
        if (m_report.shortened > 0) line += formatText(", %zu short", m_report.shortened);
        return line;
    }

    // What became of the drive and its files, short enough for the slot.
    std::string briefOutcome() const {
        using Outcome = RunReport::Outcome;
        switch (m_report.outcome) {
        case Outcome::Refused: return "Nothing was touched";
        case Outcome::BackupFailed: return "Back-up failed, nothing erased";
        case Outcome::RecoveryFailed: return "Files kept, restore pending";
        case Outcome::RestoreFailed:
            // Ended before the write-back: nothing counted yet.
            if (m_report.total == 0) return "Files kept, restore pending";
            // Only what was read back from the drive counts.
            if (m_report.driveLeft)
                return formatText("Drive removed, %zu of %zu read back, files kept", m_report.restored, m_report.total);
            return formatText("Restored %zu of %zu, files kept", m_report.restored, m_report.total);
        case Outcome::Abandoned: return "Stopped, the drive is as it was";
        // finish() returns before asking for a brief outcome of a run that is done, so the empty
        // text below does not reach the slot.
        case Outcome::Done: break;
        }
        return {};
    }

    // Runs before the slot is set to kFinished on both paths of finish(), so a reporter that takes
    // long delays the end of the run.
    void tell(bool ok, const std::string& whole) const {
        if (m_settings->reported) m_settings->reported(ok, whole);
    }

    std::shared_ptr<const TRecoverySettings> m_settings;
    RunReport m_report;
    TRunningBar* m_bar = nullptr;  // while the call runs
    bool m_stopPassedOver = false;
};

}  // namespace

std::string identifiedSlotText(TDeviceSession& session) {
    std::uint8_t block[TCorvane::kInfoBlockSize] = {};
    TCorvane* controller = session.getController();
    // A missing controller, a failed read and a bad command status end alike: the block is
    // cleared, and the text is built from zeros instead of half-read data.
    if (!controller || !controller->readInfoBlock(1, block) || !controller->lastCommandGood())
        std::memset(block, 0, sizeof block);
    // The view is given the field's length, so reading stops at the end of the field even when no
    // null closes the serial number.
    const std::string serial = boundedDeviceText(
        std::string_view(reinterpret_cast<const char*>(block) + ControllerIdentitySource::kSerialOffset,
                         ControllerIdentitySource::kSerialLength),
        ControllerIdentitySource::kSerialLength);
    return formatText("%s \nSerial No: %s", vidPidText(block).c_str(), serial.c_str());
}

std::string firstUnsavedQuestion(const std::string& path, const std::string& why) {
    return "The file " + path + " cannot be saved (" + why +
           ").\nLeave it out? A file left out is erased with the drive. No keeps the drive as it is.";
}

namespace {

// At most `shown` lines of `lines`, then how many more.
std::string listed(const std::vector<std::string>& lines, std::size_t shown = 12) {
    std::string text;
    // Every entry brings its own line break, so the result can follow a colon directly. Fifteen
    // lines give twelve entries and "and 3 more"; exactly twelve give no closing line.
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i) text += "\n  " + lines[i];
    if (lines.size() > shown) text += "\n  and " + std::to_string(lines.size() - shown) + " more";
    return text;
}

}  // namespace

std::string secondUnsavedQuestion(const std::vector<std::string>& paths) {
    return "These files are not saved and are lost for good when the drive is recovered:" + listed(paths) +
           "\nErase the drive anyway? No keeps the drive as it is.";
}

std::string damagedVolumeQuestion(const std::vector<std::string>& findings) {
    return "The drive's volume is damaged:" + listed(findings) +
           "\nBack up and recover the drive anyway? Damaged files come back only as the drive holds them now. No "
           "keeps the drive as it is.";
}

std::string renamedNamesQuestion(const std::vector<std::string>& renames) {
    return "These names on the drive cannot stand on its FAT volume as they are:" + listed(renames) +
           "\nBack up and recover the drive anyway? These files come back under the names shown. No keeps the drive "
           "as it is.";
}

std::string driveInDoubtQuestion(const DriveInDoubt& d) {
    // Both forms begin with the bracket that closes the one opened before the recorded drive's
    // description below, so the two pieces have to be changed together.
    const std::string whose =
        d.takenFrom.empty()
            ? ") whose files wait in " + d.backup.string()
            : ") onto which a write-back on the operator's word was cut short; what it was putting back (the files of " +
                  d.takenFrom.string() + " and what that drive held) waits in " + d.backup.string();
    std::string text = "The drive with " + d.drive.describe() + " cannot be shown to be the drive (" +
                       d.recorded.describe() + whose + ": " + d.why + ".";
    // One other candidate at most is named, the recorded one first. The returns at the end test in
    // the same order, so that what No is said to do fits the question asked here.
    if (d.orRecorded)
        text += "\nIt may also be the drive (" + d.orRecorded->drive.describe() + ") whose files wait in " +
                d.orRecorded->backup.string() + ".\nIs it the drive onto which that write-back was cut short?";
    else if (d.orCutShort)
        text += "\nIt may also be the drive (" + d.orCutShort->drive.describe() +
                ") onto which a write-back on the operator's word was cut short; what it was putting back (the files "
                "of " + d.orCutShort->takenFrom.string() + " and what that drive held) waits in " +
                d.orCutShort->backup.string() + ".\nIs it the drive whose files wait in " + d.backup.string() + "?";
    else
        text += "\nIs it that drive?";
    // Begins a sentence that the clauses below carry on without a full stop; whichever return is
    // taken adds it.
    text += " Yes recovers it (everything on it is erased) and puts those files onto it";
    // One entry gives "1 file or folder", three give "3 files and folders", and none leaves the
    // clause out.
    if (d.ownEntries > 0)
        text += ", and what it holds of its own (" +
                (d.ownEntries == 1 ? std::string("1 file or folder not in that back-up as it holds it")
                                   : std::to_string(d.ownEntries) + " files and folders not in that back-up as it holds them") +
                "), first saved in a back-up of their own";
    // A back-up whose recovery marked no drive waits for none once its files are back on this one.
    if (!d.takenFrom.empty())
        text += !d.takenFromWaits ? "; it stays until removed by hand"
                : d.waitsForMarked ? "; both stay, the files of that back-up for the drive its recovery marked"
                                   : "; both stay until removed by hand, and that back-up waits for no drive once its "
                                     "files are back";
    else
        text += d.waitsForMarked ? "; the back-up stays for the drive its recovery marked, should that one come back"
                                 : "; the back-up stays until removed by hand, and waits for no drive once its files "
                                   "are back";
    if (d.orRecorded)
        return text + ". No asks whether it is the drive whose files wait in " + d.orRecorded->backup.string() + ".";
    if (d.orCutShort)
        return text + ". No asks whether it is the drive onto which that write-back was cut short.";
    return text + ". No leaves this drive untouched and the files waiting.";
}

std::string unreadableDriveQuestion(const UnreadableDrive& d) {
    std::string text = "Nothing can be saved from the drive with " + d.drive.describe() + ": " + d.why + ".";
    if (d.kept.empty()) {
        text += "\nNo back-up is kept for its serial number.";
    } else {
        std::vector<std::string> folders;
        for (const auto& f : d.kept) folders.push_back(f.string());
        // The limit passed is the number of folders itself, so all kept back-ups are listed
        // instead of being cut at twelve: the operator sees the whole list before agreeing to an
        // erase.
        text += "\nBack-ups kept for its serial number:" + listed(folders, folders.size());
    }
    return text + "\nRecover it? Yes erases it and leaves it empty; no file is put onto it. No leaves it untouched.";
}

TRunFlowChooser recoveryFlowChooser(std::shared_ptr<const TRecoverySettings> settings) {
    // The lambda holds its own share of the settings, so they live as long as the chooser does.
    // Each run gets a new flow, so no report or passed-over stop carries over from the run before.
    return [settings](const TSlotRun&) -> std::unique_ptr<IRunFlow> { return std::make_unique<TRecoveryFlow>(settings); };
}

std::unique_ptr<IMountService> mountServiceFor(const std::string& devicePath, std::string* error,
                                               const std::filesystem::path& scratchRoot) {
    // Tests for a prefix: searching backwards from position 0 can match nowhere but at the start.
    // It comes before stat() because a simulator path need not exist as a file.
    if (devicePath.rfind("sim:", 0) == 0) return SimMountService::forDevicePath(devicePath, error, scratchRoot);
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) {
        if (error) *error = "no device " + devicePath;
        return nullptr;
    }
    std::optional<std::string> disk;
    // A character node is looked up by its device number, while a block node gives its own name,
    // /dev/sdb becoming sdb. Any other kind of file leaves the disk unset and is refused below.
    if (S_ISCHR(st.st_mode)) disk = platform::SysfsDrives().diskForSgDevice(st.st_rdev);
    else if (S_ISBLK(st.st_mode)) disk = std::filesystem::path(devicePath).filename().string();
    if (!disk || !platform::isPlainDeviceName(*disk)) {
        if (error) *error = "no disk belongs to " + devicePath;
        return nullptr;
    }
    // The name has passed the plain-name check by now. The number of disks found is what the
    // drive's settings are compared with, so it has to be read before the list is moved into the
    // service.
    std::vector<std::string> disks = lunDisks(*disk, platform::sysfsRoot());
    // Every area the engine laid out must be one the back-up reaches; an unreadable block is
    // left to the identity check, which refuses the drive.
    std::uint8_t block[TCorvane::kInfoBlockSize] = {};
    if (readSettingsBlock(devicePath, block)) {
        std::string why;
        if (!hostReachesEveryArea(block, disks.size(), &why)) {
            if (error) *error = why;
            return nullptr;
        }
    }
    return std::make_unique<KernelMountService>(std::move(disks));
}

}  // namespace mendline
