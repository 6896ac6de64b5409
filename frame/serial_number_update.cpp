// The serial number at the end of a passed run: drawn from section VENDOR and written into the
// device under the slots' serial-number lock. The device write has a bound: a write that hangs
// gives the lock back after it, so the other slots (and programs) go on. A number is never
// offered again once drawn; the log tells whether the drive holds it, does not, or may (a write
// that hung, or a drive lost after the write was sent).
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/scsi_io.h"
#include "frame/text_format.h"
#include "frame/run_counters.h"
#include "frame/usb_slot.h"
#include "platform/library_loader.h"
#include "platform/named_lock.h"
#include "platform/running_time.h"

namespace {

// One UpdateSn2Ublk call on a thread of its own, so the caller can stop waiting for it.
class TBoundedSerialWrite {
public:
    enum class Result {
        Written,
        Refused,      // the library answered 0: the device refused or was lost during the write
        NotAnswered,  // the library answered -1: the device did not answer, nothing was written
        TimedOut,
        LibraryMissing,
        ExportMissing,
    };

    ~TBoundedSerialWrite() { join(); }

    Result write(const std::string& devicePath, mpInfoStruct* record, std::chrono::milliseconds bound) {
        join();
        m_done = false;
        m_answer = 0;
        m_outcome = Result::Refused;
        m_thread = std::thread([this, devicePath, record] {
            Result outcome = Result::Refused;
            int answer = 0;
            if (auto library = platform::DynamicLibrary::open(card_library::kArvolt)) {
                if (auto update = library->function<UpdateSn2UblkFn>(card_library::kUpdateSn2Ublk)) {
                    auto path = writableText(devicePath);
                    answer = update(1, 0, path.data(), record);
                    outcome = answer == 1 ? Result::Written : answer == -1 ? Result::NotAnswered : Result::Refused;
                } else {
                    outcome = Result::ExportMissing;
                }
            } else {
                outcome = Result::LibraryMissing;
            }
            std::lock_guard lock(m_mutex);
            m_answer = answer;
            m_outcome = outcome;
            m_done = true;
            m_finished.notify_all();
        });
        // The bound counts the time this process ran: a station stopped and continued (SIGSTOP)
        // while a write was under way does not find it timed out for that.
        platform::RunningWatch watch;
        const auto begun = watch.look();
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            const auto ran = watch.look() - begun;
            if (ran >= bound) return Result::TimedOut;
            m_finished.wait_for(lock, std::min<std::chrono::steady_clock::duration>(bound - ran, platform::RunningWatch::kLookEvery));
        }
        return m_outcome;
    }

    // Waits for a write that outlived its bound.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    int m_answer = 0;
    Result m_outcome = Result::Refused;
};

// Whether the device still answers a command (after a write that failed).
bool deviceAnswers(const std::string& devicePath) {
    TScsiIo io;
    return io.openByPath(devicePath) && io.testUnitReady();
}

using SlotLog = std::function<void(int, const std::string&)>;

// The slots' serial lock taken, each holder allowed `holding`: false, the run ending, when a
// holder keeps it longer (stopped or hung), when it cannot be had, or when the run was stopped
// meanwhile (no number is spent on a stopped run).
bool takeSlotSerialLock(platform::NamedLock& lock, std::chrono::milliseconds holding,
                        const std::function<bool()>& stopped, TSlotRun& run, const SlotLog& log) {
    platform::LockWaitEnd waited = platform::LockWaitEnd::Stuck;
    try {
        waited =
            lock.lockUnlessStuck(holding, stopped, TCorvaneConfigVendor::untoldHoldingNote(lock, "TUsbSlot::updateSN"));
    } catch (const std::exception& e) {
        log(3, std::string("serial number not written: serial-number lock not taken: ") + e.what());
        run.record.setFirstError(slot_error::kSerialLockFailed);
        return false;
    }
    if (waited == platform::LockWaitEnd::Taken) TCorvaneConfigVendor::noteUntaggedHolding(lock, "TUsbSlot::updateSN");
    if (waited == platform::LockWaitEnd::Stuck) {
        log(3, "serial number not written: the serial-number lock " + lock.filePath().string() + " " +
                   lock.stuckText(holding));
        run.record.setFirstError(slot_error::kSerialLockFailed);
        return false;
    }
    if (waited == platform::LockWaitEnd::Stopped || stopped()) {
        if (waited == platform::LockWaitEnd::Taken) lock.unlock();
        log(1, "serial number not drawn: the run was stopped");
        return false;
    }
    return true;
}

// What a draw's end means for the run: true only when the drive took the number.
bool serialDrawEnded(TSlotRun& run, const TSerialNoDraw& draw, TBoundedSerialWrite::Result result, ISlotHost& host,
                     const SlotLog& log) {
    switch (draw.status) {
    case TSerialNoDraw::Status::Accepted:
        if (!draw.counterSaved) log(3, "serial-number counter not written to the configuration file");
        host.serialNumberCounterChanged();
        run.serialWritten = run.serialNumber;
        return true;
    case TSerialNoDraw::Status::Unconfirmed:
        host.serialNumberCounterChanged();
        if (result == TBoundedSerialWrite::Result::TimedOut) {
            log(3, std::string("serial number write timed out: whether the drive holds ") + run.serialNumber + " is unknown");
            run.record.setFirstError(slot_error::kSerialWriteTimedOut);
        } else {
            log(3, std::string("drive lost after the serial number write was sent: whether it holds ") + run.serialNumber +
                       " is unknown");
        }
        return false;
    case TSerialNoDraw::Status::MacUnreadable:
        run.record.setFirstError(std::uint32_t(draw.errorCode != 0 ? draw.errorCode : TSerialNoGenerator::kMacErrorCode));
        log(3, draw.error);
        return false;
    case TSerialNoDraw::Status::Stopped:
        log(1, "serial number not drawn: the run was stopped");
        return false;
    case TSerialNoDraw::Status::LockFailed:
        // The counter's lock kept past its bound: the same failure as the slot's lock.
        log(3, "serial number not drawn: " + draw.error);
        run.record.setFirstError(slot_error::kSerialLockFailed);
        return false;
    case TSerialNoDraw::Status::Refused:
        host.serialNumberCounterChanged();
        if (result == TBoundedSerialWrite::Result::LibraryMissing)
            run.record.setFirstError(slot_error::kLibraryMissing);
        else if (result == TBoundedSerialWrite::Result::ExportMissing)
            run.record.setFirstError(slot_error::kExportMissing);
        return false;
    default:
        log(3, "serial number not drawn: " + draw.error);
        return false;
    }
}

}  // namespace

bool TUsbSlot::updateSN(TSlotRun& run) {
    // Only the USB 3.0 card library writes serial numbers. Drawing one spends it (the counter
    // is saved first), so a device that cannot take one must not draw.
    if (run.controllerId != kControllerIdCv4411) {
        log(3, formatText("serial number not drawn: controller %04X takes none", unsigned(run.controllerId)));
        return false;
    }
    const std::chrono::milliseconds bound(m_serialWriteBoundMs.load());
    // Kept beside the configuration file, as the counter it guards is: every program that
    // draws from that file takes it, whatever its runtime folder or user.
    const auto slotLock = m_config->getVendor()->counterLock(kSerialLockName);
    // Every holder gives the lock back once it has waited its turn for the counter's lock (within
    // that lock's bound) and written its device (within its write bound); the lock of a process
    // that died goes with it. One that keeps it longer is stopped or hung, and the run fails
    // naming it rather than wait for ever. A close ends the wait at once.
    const std::chrono::milliseconds holding = bound + m_config->getVendor()->counterLockBound();
    const SlotLog slotLog = [this](int level, const std::string& text) { log(level, text); };
    if (!takeSlotSerialLock(*slotLock, holding, [this] { return resultDiscarded(); }, run, slotLog)) return false;

    TBoundedSerialWrite writer;
    TBoundedSerialWrite::Result result = TBoundedSerialWrite::Result::Refused;
    TSerialNoDraw draw;
    {
        std::unique_lock hold(*slotLock, std::adopt_lock);
        auto take = [&](const std::string& serial) -> TSerialNoTake {
            std::memset(run.serialNumber, 0, sizeof run.serialNumber);
            std::strncpy(run.serialNumber, serial.c_str(), 25);
            log(3, std::string("Get Usb Serial Number ") + run.serialNumber);
            run.record.slotIndex = run.slotIndex;
            run.record.serialNumber = run.serialNumber;
            run.record.config = run.config;
            result = writer.write(run.devicePath, &run.record, bound);
            switch (result) {
            case TBoundedSerialWrite::Result::Written:
                return TSerialNoTake::Taken;
            case TBoundedSerialWrite::Result::TimedOut:
                return TSerialNoTake::Unknown;  // it may still land
            case TBoundedSerialWrite::Result::Refused:
                // A drive that still answers refused the number; one that is gone may hold it.
                return deviceAnswers(run.devicePath) ? TSerialNoTake::NotWritten : TSerialNoTake::Unknown;
            default:
                return TSerialNoTake::NotWritten;
            }
        };
        draw = m_config->getVendor()->drawSerialNo(run.slotIndex, take, [this] { return resultDiscarded(); });
    }
    // The lock is back; a write that outlived its bound still has the device and the record.
    writer.join();

    return serialDrawEnded(run, draw, result, *m_host, slotLog);
}
