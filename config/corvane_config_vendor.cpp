/*
 * Keeps the vendor and serial number settings and hands out serial numbers from a counter that
 * several programs share through the ini file. The counter in the file is changed under a named
 * lock, taken before m_lock; m_lock itself covers only memory and is not held while the file is
 * read or written. m_fileCounter remembers the counter last seen in or written to the file, which
 * shows whether another program has moved it. A draw reserves the next number in the file before
 * the current one reaches the device. The generator holds copies of the format, line, reset flag
 * and counter, so changes to those settings must reach both.
 */
#include "config/corvane_config_vendor.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>

#include "platform/ini_profile.h"
#include "platform/named_lock.h"
#include "platform/said_once.h"
#include "base/system_logger.h"
#include "base/utilities.h"

namespace {

// Default of the counter read that no value in a file can equal (values never hold control
// characters), so a missing key is told from a present one.
constexpr const char* kMissing = "\x01\x02";

using Status = TSerialNoDraw::Status;

// Takes "SerialNoMutex" of a file, waiting while its holders keep it within `bound` each, and
// until `stop` says so; logs a lock that cannot be had, naming its file and holder.
platform::LockWaitEnd takeLock(platform::NamedLock& lock, std::chrono::milliseconds bound, const char* caller,
                               std::string* error = nullptr, const std::function<bool()>& stop = {}) {
    // Filled on two paths, a holder that exceeded the bound and an exception from the lock; both
    // end in the same log line and are reported as Stuck.
    std::string text;
    try {
        const platform::LockWaitEnd end =
            lock.lockUnlessStuck(bound, stop, TCorvaneConfigVendor::untoldHoldingNote(lock, caller));
        // Noted only for a lock really taken, since the remark is about this program's own
        // holding.
        if (end == platform::LockWaitEnd::Taken) TCorvaneConfigVendor::noteUntaggedHolding(lock, caller);
        // Taken and Stopped return without a log line: a wait ended by the caller is not a
        // failure.
        if (end != platform::LockWaitEnd::Stuck) return end;
        text = "the lock SerialNoMutex (" + lock.filePath().string() + ") " + lock.stuckText(bound);
    } catch (const std::exception& e) {
        text = std::string("cannot take the lock SerialNoMutex: ") + e.what();
    }
    TSystemLogger::instance().log(3, caller, __LINE__, text.c_str());
    if (error) *error = text;
    return platform::LockWaitEnd::Stuck;
}

// Writes the counter to the file; false with what to say of it, and why where the write said.
bool writeCounterKey(const TAccessIni& ini, std::int32_t value, std::string& failure) {
    std::string why;
    // Writes this one key alone, so other settings edited in memory do not slip into the file with
    // a counter change.
    if (ini.writeEntries({{TCorvaneConfigVendor::kSection, "USB_SN_CURRENT", TAccessIni::intText(value)}}, &why))
        return true;
    // Set only on failure; after a success the caller's text is left as it was.
    failure = "USB_SN_CURRENT " + std::to_string(value) + " could not be written to " + ini.getFileName() +
              (why.empty() ? "" : " (" + why + ")");
    return false;
}

}  // namespace

TCorvaneConfigVendor::TCorvaneConfigVendor() = default;

// Tells three cases apart: no counter at all, a counter that is not a number, and a usable one.
// The text must be a number to its last character: "42" and "+42" give 42, while "42x", "+" and an
// empty value are present but not valid.
TCorvaneConfigVendor::FileCounter TCorvaneConfigVendor::readFileCounter(const TAccessIni& ini) {
    FileCounter counter;
    // With no file bound there is nothing to read, and the result says the counter is absent.
    if (ini.getFileName().empty()) return counter;
    const std::string text = ini.readString(kSection, "USB_SN_CURRENT", kMissing);
    if (text == kMissing) return counter;
    counter.present = true;
    counter.text = text;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a minus sign but not a plus sign, so a leading plus is stepped over
    // first.
    if (first != last && *first == '+') ++first;
    const auto result = std::from_chars(first, last, counter.value);
    // All three tests are needed: some text is left after the sign, the number fits the type, and
    // the parser stopped at the end instead of at a stray character.
    counter.valid = first != last && result.ec == std::errc() && result.ptr == last;
    return counter;
}

bool TCorvaneConfigVendor::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    const char* s = kSection;
    Values v;
    v.usbVid = ini.readString(s, "USB_VID", kDefaultUsbVid);
    v.usbPid = ini.readString(s, "USB_PID", kDefaultUsbPid);
    v.usbSnMode = readUInt16(ini, s, "USB_SN_MODE", 0, "TCorvaneConfigVendor::load");
    v.usbSnFormat = ini.readString(s, "USB_SN_FORMAT", "");
    v.usbSnProductionLine = ini.readInt(s, "USB_SN_PRODUCTION_LINE", 0);
    const FileCounter counter = readFileCounter(ini);
    // The strict reading wins; only a missing or malformed counter falls back to readInt with its
    // default of 0.
    v.usbSnCurrent = counter.present && counter.valid ? counter.value : ini.readInt(s, "USB_SN_CURRENT", 0);
    v.usbSnDailyReset = ini.readBool(s, "USB_SN_DAILY_RESET");
    v.usbManufacture = ini.readString(s, "USB_MANUFACTURE", "");
    v.usbProduct = ini.readString(s, "USB_PRODUCT", "");
    v.inquiryVendor = ini.readString(s, "INQUIRY_VENDOR", "");
    v.inquiryProduct = ini.readString(s, "INQUIRY_PRODUCT", "");
    v.inquiryRevision = ini.readString(s, "INQUIRY_REVISION", "");

    // One exclusive lock covers the values, the generator and m_fileCounter, so a draw does not
    // combine the new format with the old counter.
    std::unique_lock lock(m_lock);
    m_generator.setProductionLine(v.usbSnProductionLine);
    m_generator.setCounter(v.usbSnCurrent);
    m_generator.setDailyReset(v.usbSnDailyReset);
    m_generator.setFormat(v.usbSnFormat);
    // Left empty when the file has no usable number, so that the first valid counter seen there
    // later counts as new and is taken over.
    m_fileCounter = counter.present && counter.valid ? std::optional(counter.value) : std::nullopt;
    m_values = std::move(v);
    ++m_changes;
    m_modified.store(false);
    return true;
}

bool TCorvaneConfigVendor::save(std::string fileName) {
    // The counter is written only where the file does not hold the newest one already, and then
    // under its lock, so a save never puts an older counter back into the file, whichever file it
    // goes to, and a save with no counter to write never waits for the lock. Not taken within the
    // window's wait, the file's counter stays as it stands and the other keys are saved.
    setCounterNote({});
    // Read before bindForSave, because the counter may have to come from the file bound until now
    // and not from the one being saved to.
    const TAccessIni previous = counterIni();
    TAccessIni target = previous;
    if (!fileName.empty()) target.setFileName(fileName);
    // Decides whether the counter is decided afresh under the lock or copied over from another
    // file.
    const bool sameFile = target.getFileName() == previous.getFileName();
    // A first decision made without the lock; when it yields nothing, the lock is not even
    // created.
    std::optional<std::int32_t> counter = counterToSave(previous, target);
    std::unique_ptr<platform::NamedLock> serialLock;
    std::string notTaken;
    if (counter) {
        serialLock = counterLock(target.getFileName(), kSerialNoLockName);
        notTaken = takeForWindow(*serialLock);
        // Decided again under the lock: a draw may have moved the counter since.
        if (notTaken.empty() && sameFile) counter = counterToWrite(target);
    }
    // The lock object can exist without being held, so both conditions are needed before writing
    // or unlocking.
    const bool locked = serialLock && notTaken.empty();
    const bool writeCounter = locked && counter.has_value();

    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const char* s = kSection;
    const auto snap = snapshot(m_values);
    const auto& v = snap.values;
    out.writeString(s, "USB_VID", v.usbVid);
    out.writeString(s, "USB_PID", v.usbPid);
    out.writeInt(s, "USB_SN_MODE", v.usbSnMode);
    out.writeString(s, "USB_SN_FORMAT", v.usbSnFormat);
    out.writeInt(s, "USB_SN_PRODUCTION_LINE", v.usbSnProductionLine);
    // Leaving the key out is how the counter in the file survives a save that does not own the
    // lock.
    if (writeCounter) out.writeInt(s, "USB_SN_CURRENT", *counter);
    out.writeBool(s, "USB_SN_DAILY_RESET", v.usbSnDailyReset);
    out.writeString(s, "USB_MANUFACTURE", v.usbManufacture);
    out.writeString(s, "USB_PRODUCT", v.usbProduct);
    out.writeString(s, "INQUIRY_VENDOR", v.inquiryVendor);
    out.writeString(s, "INQUIRY_PRODUCT", v.inquiryProduct);
    out.writeString(s, "INQUIRY_REVISION", v.inquiryRevision);
    // Written while "SerialNoMutex" is held, so no draw moves the counter in between; the
    // file's own replacement is one step, so a counter written meanwhile by the lock's holder
    // stays when the counter is left out.
    const bool written = out.commit();
    // The remembered file counter moves only after a successful commit; otherwise later
    // comparisons would believe the file holds a number it does not.
    if (writeCounter && written) {
        std::unique_lock lock(m_lock);
        m_fileCounter = *counter;
    }
    // Released before the notes are made, so other programs do not wait for logging.
    if (locked) serialLock->unlock();
    // Two separate failures: the write itself failed, or the lock was not obtained and the
    // remaining keys were written without the counter.
    if (writeCounter && !written) {
        noteCounter("TCorvaneConfigVendor::save",
                    "USB_SN_CURRENT " + std::to_string(*counter) + " could not be written to " + ini.getFileName());
    } else if (counter && !locked) {
        noteCounter("TCorvaneConfigVendor::save",
                    "USB_SN_CURRENT " + std::to_string(*counter) + " was not saved to " + ini.getFileName() +
                        " (the file keeps the counter it holds): " + notTaken +
                        "; the next serial number drawn here, or the next save, writes it");
    }
    // The counter shown is the one the file holds: another process's, written meanwhile, is taken over.
    if (!writeCounter) counterToWrite(ini);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigVendor::save");
}

// Returns the counter a save should write, or nothing when the target has it already. It may also
// update memory, because counterToWrite takes over a counter moved by another program.
std::optional<std::int32_t> TCorvaneConfigVendor::counterToSave(const TAccessIni& previous, const TAccessIni& target) {
    if (target.getFileName().empty()) return std::nullopt;
    if (target.getFileName() == previous.getFileName()) return counterToWrite(target);
    // Saved as another file: the counter is a copy of the newest of the file saved from.
    counterToWrite(previous);
    // Read after the take-over above, so it includes a change another program made to the old
    // file. If that gives 120 and the target holds 90, 120 is returned; if the target holds 120
    // too, nothing needs writing.
    const std::int32_t newest = getUsbSnCurrent();
    const FileCounter there = readFileCounter(target);
    if (there.present && there.valid && there.value == newest) return std::nullopt;
    return newest;
}

std::string TCorvaneConfigVendor::summary() const {
    // Held to the end because the format call uses pointers into the strings of m_values.
    std::shared_lock lock(m_lock);
    const Values& v = m_values;
    // USB_SN_CURRENT stays out: producing devices never changes the checksum.
    return formatSummary("%s-%s-%d-%s-%d-%d-%s-%s-%s-%s-%s", v.usbVid.c_str(), v.usbPid.c_str(),
                         static_cast<int>(v.usbSnMode), v.usbSnFormat.c_str(), v.usbSnProductionLine,
                         v.usbSnDailyReset ? 1 : 0, v.usbManufacture.c_str(), v.usbProduct.c_str(),
                         v.inquiryVendor.c_str(), v.inquiryProduct.c_str(), v.inquiryRevision.c_str());
}

// Sets the value and the generator's copy under one lock, so a draw copying the generator does not
// meet one without the other.
void TCorvaneConfigVendor::setUsbSnFormat(const std::string& value) {
    std::unique_lock lock(m_lock);
    // An unchanged value returns early, so confirming the same setting does not mark the section
    // modified.
    if (m_values.usbSnFormat == value) return;
    m_values.usbSnFormat = value;
    m_generator.setFormat(value);
    ++m_changes;
    m_modified.store(true);
}

void TCorvaneConfigVendor::setUsbSnProductionLine(std::int32_t value) {
    std::unique_lock lock(m_lock);
    if (m_values.usbSnProductionLine == value) return;
    m_values.usbSnProductionLine = value;
    // Without this the stored line would change while drawn numbers kept the old one.
    m_generator.setProductionLine(value);
    ++m_changes;
    m_modified.store(true);
}

void TCorvaneConfigVendor::setUsbSnDailyReset(bool value) {
    std::unique_lock lock(m_lock);
    if (m_values.usbSnDailyReset == value) return;
    m_values.usbSnDailyReset = value;
    // The generator decides on the reset during expansion, so it needs the flag as well.
    m_generator.setDailyReset(value);
    ++m_changes;
    m_modified.store(true);
}

// Gives the counter in memory and does not look at the file, which another program may have moved
// on.
std::int32_t TCorvaneConfigVendor::getUsbSnCurrent() const { return get(m_values.usbSnCurrent); }

bool TCorvaneConfigVendor::isUsbSnCurrentPending() const {
    std::shared_lock lock(m_lock);
    // Set by writeCounterLocked when it gives memory a different counter; taking one over from the
    // file does not set it.
    return m_counterPending;
}

// The caller must hold the file's named lock, or the number returned may be out of date at once. A
// missing counter is not an error and the one in memory is used, but malformed text stops the draw
// instead of letting it go on from a guess.
std::optional<std::int32_t> TCorvaneConfigVendor::currentCounterLocked(const TAccessIni& ini,
                                                                       std::string& error) {
    const FileCounter file = readFileCounter(ini);
    if (file.present && !file.valid) {
        error = "USB_SN_CURRENT \"" + file.text + "\" in " + ini.getFileName() + " is not a number";
        return std::nullopt;
    }
    std::unique_lock lock(m_lock);
    takeOverNewer(file);
    return m_values.usbSnCurrent;
}

// Newer means different from the counter last seen in the file, not larger, so it works for
// counting down too. With 10 last seen and 12 in memory, a file still at 10 changes nothing and 12
// stays; a file at 7 was moved by someone else, so 7 replaces 12. The caller must hold m_lock
// exclusively.
bool TCorvaneConfigVendor::takeOverNewer(const FileCounter& file) {
    if (!file.present || !file.valid || (m_fileCounter && *m_fileCounter == file.value)) return false;
    m_fileCounter = file.value;
    m_values.usbSnCurrent = file.value;
    // The generator expands the number from its own counter, so it has to follow at once.
    m_generator.setCounter(file.value);
    return true;
}

// Needs the file's named lock held by the caller. Memory is changed first and the file second; if
// the write fails, m_fileCounter keeps its old value, so a later save or flush still sees a
// counter to write. Returns true as well when there was nothing to write.
bool TCorvaneConfigVendor::writeCounterLocked(const TAccessIni& ini, std::int32_t value) {
    bool write = false;
    {
        std::unique_lock lock(m_lock);
        // Checked before the assignment below, which would make the two equal.
        if (m_values.usbSnCurrent != value) m_counterPending = true;
        m_values.usbSnCurrent = value;
        m_generator.setCounter(value);
        // An empty m_fileCounter compares unequal to any number, so a file whose counter is
        // unknown is written.
        write = !ini.getFileName().empty() && m_fileCounter != value;
    }
    // No file bound, or the file known to hold this number: memory alone was enough.
    if (!write) return true;
    std::string text;
    const bool written = writeCounterKey(ini, value, text);
    if (written) {
        std::unique_lock lock(m_lock);
        m_fileCounter = value;
    } else {
        TSystemLogger::instance().log(3, "TCorvaneConfigVendor::writeCounterLocked", __LINE__, text.c_str());
    }
    return written;
}

// An operator's change goes to the file at once and not with the next save. When the lock cannot
// be had, neither memory nor file changes, and the reason is left in the counter note.
void TCorvaneConfigVendor::setUsbSnCurrent(std::int32_t value) {
    static constexpr const char* kCaller = "TCorvaneConfigVendor::setUsbSnCurrent";
    setCounterNote({});
    const TAccessIni ini = counterIni();
    const auto serialLock = counterLock(ini.getFileName(), kSerialNoLockName);
    if (const std::string notTaken = takeForWindow(*serialLock); !notTaken.empty()) {
        noteCounter(kCaller, "USB_SN_CURRENT was not set to " + std::to_string(value) + ": " + notTaken +
                                 "; set it again once that program has let go of it");
        return;
    }
    // adopt_lock takes charge of the lock already obtained above and releases it on each return
    // below.
    std::unique_lock hold(*serialLock, std::adopt_lock);
    if (getUsbSnCurrent() == value) return;
    if (!writeCounterLocked(ini, value))
        setCounterNote("USB_SN_CURRENT " + std::to_string(value) + " could not be written to " + ini.getFileName());
}

// Writes a counter that an earlier attempt could not bring to the file. Each early return is a
// case where nothing is left to write or no file is bound.
void TCorvaneConfigVendor::flushUsbSnCurrent() {
    static constexpr const char* kCaller = "TCorvaneConfigVendor::flushUsbSnCurrent";
    setCounterNote({});
    if (!isUsbSnCurrentPending()) return;
    const TAccessIni ini = counterIni();
    if (ini.getFileName().empty()) return;
    // The file holds this process's counter already, or a newer one (taken over): nothing to
    // write, and no lock to wait for (another station may hold it past its bound).
    const auto pending = counterToWrite(ini);
    if (!pending) return;
    const auto serialLock = counterLock(ini.getFileName(), kSerialNoLockName);
    if (const std::string notTaken = takeForWindow(*serialLock); !notTaken.empty()) {
        noteCounter(kCaller, "USB_SN_CURRENT " + std::to_string(*pending) + " was not written to " + ini.getFileName() +
                                 " at the close (the file keeps the counter it holds): " + notTaken);
        // Gives up after the short wait, so closing is not held back by another program.
        return;
    }
    std::unique_lock hold(*serialLock, std::adopt_lock);
    // Decided again, because the counter in the file may have moved between the first look and
    // taking the lock.
    const auto value = counterToWrite(ini);
    if (!value) return;
    if (std::string failure; writeCounterKey(ini, *value, failure)) {
        std::unique_lock lock(m_lock);
        m_fileCounter = *value;
    } else {
        noteCounter(kCaller, failure);
    }
}

// Returns the counter the file lacks, or nothing. Memory at 12 and the file still at the
// remembered 10 gives 12; a file moved to 15 meanwhile gives nothing and memory becomes 15. A
// missing or malformed counter gives the one in memory. Without the named lock the answer is only
// provisional.
std::optional<std::int32_t> TCorvaneConfigVendor::counterToWrite(const TAccessIni& ini) {
    const FileCounter file = readFileCounter(ini);
    std::unique_lock lock(m_lock);
    if (takeOverNewer(file)) return std::nullopt;
    if (file.present && file.valid && file.value == m_values.usbSnCurrent) return std::nullopt;
    return m_values.usbSnCurrent;
}

// An empty result means the lock is held and the caller must release it; otherwise the text says
// who holds it or why it cannot be taken.
std::string TCorvaneConfigVendor::takeForWindow(platform::NamedLock& lock) const {
    try {
        // Waits for the shorter of the two limits, so a small lock bound also shortens the wait of
        // a window.
        if (lock.try_lock_for(std::min(kWindowLockWait, counterLockBound()))) {
            noteUntaggedHolding(lock, "TCorvaneConfigVendor::takeForWindow");
            return {};
        }
        return "its lock SerialNoMutex (" + lock.filePath().string() + ") is held by " + lock.holderText();
    } catch (const std::exception& e) {
        return std::string("its lock SerialNoMutex cannot be taken: ") + e.what();
    }
}

// Logs the text and keeps it for counterNote, so log and window say the same.
void TCorvaneConfigVendor::noteCounter(const char* caller, const std::string& text) {
    TSystemLogger::instance().log(3, caller, __LINE__, text.c_str());
    setCounterNote(text);
}

void TCorvaneConfigVendor::setCounterNote(std::string note) {
    // Takes m_lock itself, so callers must not hold it already.
    std::unique_lock lock(m_lock);
    m_counterNote = std::move(note);
}

std::string TCorvaneConfigVendor::counterNote() const {
    std::shared_lock lock(m_lock);
    return m_counterNote;
}

TSerialNoDraw TCorvaneConfigVendor::drawSerialNo(std::int32_t usbPort,
                                                 const std::function<bool(const std::string&)>& take) {
    // An empty callback is passed on as empty and not wrapped, since calling it from inside the
    // lambda would throw.
    if (!take) return drawSerialNo(usbPort, std::function<TSerialNoTake(const std::string&)>());
    // Capturing by reference is enough, because the draw calls the function before it returns.
    // False becomes NotWritten, which the draw reports as Refused.
    return drawSerialNo(usbPort, [&take](const std::string& serialNo) {
        return take(serialNo) ? TSerialNoTake::Taken : TSerialNoTake::NotWritten;
    });
}

// Runs in a fixed order: take the file's lock, read the newest counter, expand the number, store
// the next counter, then call take. The lock stays held through the callback, so programs sharing
// the file draw one after another and wait while a device is being written.
TSerialNoDraw TCorvaneConfigVendor::drawSerialNo(std::int32_t usbPort,
                                                 const std::function<TSerialNoTake(const std::string&)>& take,
                                                 const std::function<bool()>& stop) {
    static constexpr const char* kCaller = "TCorvaneConfigVendor::drawSerialNo";
    TSerialNoDraw draw;
    // The draw works on the file bound now, under that file's lock, even if the section is
    // bound to another file meanwhile.
    const TAccessIni ini = counterIni();
    const auto serialLock = counterLock(ini.getFileName(), kSerialNoLockName);
    switch (takeLock(*serialLock, counterLockBound(), kCaller, &draw.error, stop)) {
    case platform::LockWaitEnd::Taken:
        break;
    case platform::LockWaitEnd::Stopped:
        // No error text here: the caller asked for the wait to end.
        draw.status = Status::Stopped;
        return draw;
    case platform::LockWaitEnd::Stuck:
        draw.status = Status::LockFailed;
        return draw;
    }
    std::unique_lock hold(*serialLock, std::adopt_lock);

    const auto start = currentCounterLocked(ini, draw.error);
    // Ends before anything is expanded or written, so the malformed text stays in the file for the
    // operator to see.
    if (!start) {
        draw.status = Status::BadCounter;
        return draw;
    }

    // Expand a copy, so readers of the section are not held up by the PC-number file and the
    // adapter list; the copy's day, MAC flag and counter go back into the section's generator.
    TSerialNoGenerator generator;
    std::uint16_t mode = 0;
    {
        std::unique_lock lock(m_lock);
        // The port is set only when the format uses it, and in the section's generator, so it is
        // part of the copy made next.
        if (TSerialNoGenerator::hasField(m_generator.getFormat(), 'u')) m_generator.setUsbPort(usbPort);
        generator = m_generator;
        // Read under the same lock as the generator, so mode and format belong together for the
        // rest of the draw.
        mode = m_values.usbSnMode;
    }
    // Counting down, a daily reset would put 0 over the operator's counter and stop the line.
    const bool resetSkipped = mode == kCountDown && generator.getDailyReset();
    // Switched off in the copy alone; the merge further down restores the operator's setting.
    if (resetSkipped) generator.setDailyReset(false);
    // Kept to notice a change of day, which is logged below when the reset was skipped.
    const std::int32_t dayBefore = generator.getDay();
    try {
        draw.serialNo = generator.getSerialNo();
    } catch (const TSerialNoFormatError& e) {
        // Returns before the copy is merged back and before the counter moves, so a bad format
        // uses up no number.
        draw.status = Status::BadFormat;
        draw.error = e.what();
        return draw;
    }
    {
        std::unique_lock lock(m_lock);
        // The copy brings back what expansion changed, but the format, line and reset flag come
        // from the section again. A setter may have changed them while the copy was being
        // expanded, and its change would otherwise be undone.
        TSerialNoGenerator updated = generator;
        updated.setFormat(m_generator.getFormat());
        updated.setProductionLine(m_generator.getProductionLine());
        updated.setDailyReset(m_generator.getDailyReset());
        m_generator = updated;
    }
    // The day differs only in the first draw after a change of day, so the skipped reset is not
    // logged for every number.
    if (resetSkipped && generator.getDay() != dayBefore) {
        const std::string text = "Daily reset of USB_SN_CURRENT skipped: counting down keeps " +
                                 std::to_string(generator.getCounter());
        TSystemLogger::instance().log(1, kCaller, __LINE__, text.c_str());
    }
    // A daily reset restarts the counter; it holds whether or not this number is taken.
    draw.counter = generator.getCounter();
    // Stores a counter that expansion itself changed. If the counter was 57 and the daily reset
    // made it 0, then 0 is written here, before the checks that may still refuse the number.
    if (draw.counter != *start) draw.counterSaved = writeCounterLocked(ini, draw.counter);

    // Clears the serial number on each failure routed through here, so a caller cannot use a
    // number that was not given out.
    const auto fail = [&draw](Status status, std::string error) {
        draw.status = status;
        draw.error = std::move(error);
        draw.serialNo.clear();
        return draw;
    };
    // Only a format with the address field depends on the adapter; other formats work on a PC
    // without one.
    if (TSerialNoGenerator::hasField(generator.getFormat(), 'i') && !generator.isMacOk()) {
        draw.errorCode = TSerialNoGenerator::kMacErrorCode;
        return fail(Status::MacUnreadable, "Get MAC Address fail: the PC has no network adapter");
    }
    // Stays equal to the current counter unless a counting mode applies, and then the counter is
    // neither moved nor written below.
    std::int32_t next = draw.counter;
    if (mode == kCountUp || mode == kCountDown) {
        // Checked before the number is reserved, so a counter too wide for its field is not used
        // up.
        if (!TSerialNoGenerator::counterFits(generator.getFormat(), draw.counter)) {
            return fail(Status::CounterExhausted,
                        "USB_SN_CURRENT " + std::to_string(draw.counter) +
                            " no longer fits its field of USB_SN_FORMAT: counting stops here");
        }
    }
    if (mode == kCountUp) {
        // Adding 1 to the largest 32-bit value would overflow, so the count stops before
        // 2147483647 is given out.
        if (draw.counter == std::numeric_limits<std::int32_t>::max()) {
            return fail(Status::CounterExhausted, "USB_SN_CURRENT " + std::to_string(draw.counter) +
                                                      " is the largest counter: counting up stops here");
        }
        next = draw.counter + 1;
    } else if (mode == kCountDown) {
        // At 1 the number 1 is given and 0 is stored; the next draw finds 0 and fails here, so 0
        // itself is not given when counting down.
        if (draw.counter <= 0) {
            return fail(Status::CounterExhausted, "USB_SN_CURRENT " + std::to_string(draw.counter) +
                                                      ": counting down stops at 0");
        }
        next = draw.counter - 1;
    }

    // The number is taken before the device sees it: a crash from here on leaves a gap, never
    // a number that the next device gets again.
    if (next != draw.counter && !writeCounterLocked(ini, next)) {
        // Memory has moved on although the file has not, so the result must say that the counter
        // is unsaved. The number is withheld, since another program could still draw it from the
        // file.
        draw.counterSaved = false;
        return fail(Status::CounterNotSaved, "USB_SN_CURRENT " + std::to_string(next) +
                                                 " could not be written: the serial number is not given");
    }
    // Without a callback the number counts as taken as soon as it is reserved.
    const TSerialNoTake taken = take ? take(draw.serialNo) : TSerialNoTake::Taken;
    // The counter is not put back on refusal, and the serial number stays in the result so the
    // caller can name it.
    if (taken != TSerialNoTake::Taken) {
        const bool unknown = taken == TSerialNoTake::Unknown;
        draw.status = unknown ? Status::Unconfirmed : Status::Refused;
        // Logged only when the counter moved; with an unmoved counter the number may come again,
        // and the message would be untrue.
        if (next != draw.counter) {
            char line[kTextBufferSize];
            std::snprintf(line, sizeof line,
                          unknown ? "Serial number %s (USB_SN_CURRENT %d) sent without an answer -- usb:%02X; whether "
                                    "the drive holds it is unknown; it is not given again"
                                  : "Serial number %s (USB_SN_CURRENT %d) not written -- usb:%02X; it stays unused",
                          draw.serialNo.c_str(), static_cast<int>(draw.counter), static_cast<unsigned>(usbPort));
            TSystemLogger::instance().log(3, kCaller, __LINE__, line);
        }
        return draw;
    }
    draw.status = Status::Accepted;
    return draw;
}

// An empty answer means no problem was found or no file is bound.
std::string TCorvaneConfigVendor::counterWriteProblem() const {
    const std::string file = counterIni().getFileName();
    return file.empty() ? std::string() : platform::profileWriteProblem(file);
}

std::string TCorvaneConfigVendor::counterLockProblem(const char* name) const {
    if (counterIni().getFileName().empty()) return {};
    try {
        const auto lock = counterLock(name);
        // A lock held by someone else is not a problem here, only one that raises an exception; a
        // lock obtained by the test is released straight away.
        if (lock->try_lock()) lock->unlock();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Returns a copy made under the lock, so callers can go on to files and named locks without
// holding m_lock.
TAccessIni TCorvaneConfigVendor::counterIni() const {
    std::shared_lock lock(m_lock);
    return boundIni();
}

// Programs meet on the same lock only if they use the same file and name. With no file bound the
// lock goes by its name alone.
std::unique_ptr<platform::NamedLock> TCorvaneConfigVendor::counterLock(const std::string& file, const char* name) {
    if (file.empty()) return std::make_unique<platform::NamedLock>(name);
    // Only those who may write the counter take its locks: a user who may only read the file
    // must not hold every station's numbers.
    return platform::NamedLock::beside(file, name, platform::LockAccess::Writers);
}

void TCorvaneConfigVendor::setCounterLockBound(std::chrono::milliseconds bound) { m_counterLockBoundMs = bound.count(); }

std::chrono::milliseconds TCorvaneConfigVendor::counterLockBound() const {
    // Read afresh for each wait, so a bound changed by the setter applies from the next attempt
    // on.
    return std::chrono::milliseconds(m_counterLockBoundMs.load());
}

std::unique_ptr<platform::NamedLock> TCorvaneConfigVendor::counterLock(const char* name) const {
    return counterLock(counterIni().getFileName(), name);
}

// Reports the missing tag once for each lock file. A later holding with a tag clears the memory of
// it, so a problem that comes back is logged again.
void TCorvaneConfigVendor::noteUntaggedHolding(const platform::NamedLock& lock, const char* caller) {
    const std::string key = "untagged holding of " + lock.filePath().string();
    const std::string problem = lock.tagProblem();
    if (problem.empty()) {
        platform::forgetSaid(key);
        return;
    }
    // Already reported for this lock file, so repeated draws do not fill the log.
    if (!platform::noteSaid(key)) return;
    const std::string text = "this program holds the lock " + lock.name() + " (" + lock.filePath().string() +
                             ") without the tag that tells its holdings apart: " + problem +
                             "; other programs waiting for it count its holdings one after another as one, and may "
                             "take a queue of them for one stuck holding";
    TSystemLogger::instance().log(3, caller, __LINE__, text.c_str());
}

std::function<void(const platform::LockHolding&)> TCorvaneConfigVendor::untoldHoldingNote(
    const platform::NamedLock& lock, const char* caller) {
    // Name and path are copied, so the returned function does not depend on the lock object. The
    // caller text is kept as a bare pointer and must outlive the function, as the static names
    // passed here do.
    return [name = lock.name(), file = lock.filePath().string(), caller](const platform::LockHolding& holding) {
        if (!platform::noteSaid("untold holder of " + file)) return;
        const std::string text = "the lock " + name + " (" + file + ") is held by " +
                                 platform::describeHolding(holding) + platform::holdingAdvice(holding) +
                                 ". Waits for it go on, judging them together: one of them stopped or hung is found "
                                 "only while none of the others takes the lock anew";
        TSystemLogger::instance().log(3, caller, __LINE__, text.c_str());
    };
}

// Hands out a copy, so expanding a number with it leaves the section's own generator unchanged.
TSerialNoGenerator TCorvaneConfigVendor::getSerialNoGenerator() const {
    std::shared_lock lock(m_lock);
    return m_generator;
}

// Replaces the generator alone: the stored settings, the counter in the file and the modified flag
// stay as they are.
void TCorvaneConfigVendor::setSerialNoGenerator(const TSerialNoGenerator& generator) {
    std::unique_lock lock(m_lock);
    m_generator = generator;
}
