#pragma once
// Section VENDOR: the identity every produced device receives (USB ids and strings, INQUIRY
// strings) and the USB serial-number settings, with the process's serial-number generator.
//
// The counter USB_SN_CURRENT is shared by every slot of every program on the PC that uses the
// same configuration file. It is only ever changed under the named lock "SerialNoMutex", kept
// beside that file (so every process that draws from it takes the one lock, whatever its
// runtime folder or user), and every change starts from the value in the file, read again under
// that lock: a value that another process wrote since is taken over, never overwritten with an
// older one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/corvane_config.h"
#include "config/serial_no_generator.h"

// What became of a number offered to a device.
enum class TSerialNoTake {
    Taken,       // the device holds it
    NotWritten,  // it never reached the device
    Unknown,     // it was sent, but no answer came back (the drive was lost, the write hung):
                 // the drive may hold it
};

// Outcome of one serial-number draw.
struct TSerialNoDraw {
    enum class Status {
        Accepted,          // the number was given; the counter had moved on before it was offered
        Refused,           // the taker refused the number; it stays unused (a logged gap)
        Unconfirmed,       // the number was sent without an answer: a drive may hold it; never
                           // given again
        MacUnreadable,     // the format has a MAC field and the PC has no network adapter
        BadFormat,         // the format cannot be expanded
        CounterExhausted,  // counting down at 0, counting up at the largest counter, or a
                           // counter that no longer fits its field of the format
        BadCounter,        // USB_SN_CURRENT in the file is not a number
        LockFailed,        // the named lock could not be taken
        Stopped,           // the caller's stop came while the named lock was waited for
        CounterNotSaved,   // the moved counter could not be written: the number was not offered
    };
    Status status = Status::Refused;
    std::string serialNo;     // the number offered (empty unless Accepted or Refused)
    std::int32_t counter = 0; // counter value the number was made with
    std::int32_t errorCode = 0;  // TSerialNoGenerator::kMacErrorCode for MacUnreadable
    std::string error;        // why there is no number, for the log and the screen
    bool counterSaved = true; // false when a counter change could not be written to the file

    bool accepted() const { return status == Status::Accepted; }
};

namespace platform {
class NamedLock;
struct LockHolding;
}

class TCorvaneConfigVendor : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "VENDOR";
    static constexpr const char* kSerialNoLockName = "SerialNoMutex";
    // USB_VID when the key is missing: the maker's vendor id.
    static constexpr const char* kDefaultUsbVid = "C0FE";
    static constexpr const char* kDefaultUsbPid = "4401";
    enum : std::uint16_t { kCountUp = 0, kCountDown = 1, kFixed = 2 };

    TCorvaneConfigVendor();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    std::string getUsbVid() const { return get(m_values.usbVid); }
    void setUsbVid(const std::string& value) { assign(m_values.usbVid, value); }
    std::string getUsbPid() const { return get(m_values.usbPid); }
    void setUsbPid(const std::string& value) { assign(m_values.usbPid, value); }
    std::uint16_t getUsbSnMode() const { return get(m_values.usbSnMode); }
    void setUsbSnMode(std::uint16_t value) { assign(m_values.usbSnMode, value); }
    std::string getUsbSnFormat() const { return get(m_values.usbSnFormat); }
    void setUsbSnFormat(const std::string& value);
    void setUsbSnProductionLine(std::int32_t value);
    bool getUsbSnDailyReset() const { return get(m_values.usbSnDailyReset); }
    void setUsbSnDailyReset(bool value);
    std::string getUsbManufacture() const { return get(m_values.usbManufacture); }
    void setUsbManufacture(const std::string& value) { assign(m_values.usbManufacture, value); }
    std::string getUsbProduct() const { return get(m_values.usbProduct); }
    void setUsbProduct(const std::string& value) { assign(m_values.usbProduct, value); }
    std::string getInquiryVendor() const { return get(m_values.inquiryVendor); }
    void setInquiryVendor(const std::string& value) { assign(m_values.inquiryVendor, value); }
    std::string getInquiryProduct() const { return get(m_values.inquiryProduct); }
    void setInquiryProduct(const std::string& value) { assign(m_values.inquiryProduct, value); }
    std::string getInquiryRevision() const { return get(m_values.inquiryRevision); }
    void setInquiryRevision(const std::string& value) { assign(m_values.inquiryRevision, value); }

    // The counter as this process last saw it.
    std::int32_t getUsbSnCurrent() const;
    // Sets the counter (the Vendor page): under "SerialNoMutex", written to the file at once,
    // without the modified flag. An equal value writes nothing. The lock is waited for
    // kWindowLockWait at most; not taken, the counter stays as it was and counterNote() says why.
    void setUsbSnCurrent(std::int32_t value);
    // At close: writes the counter again when this process changed it and no other process
    // has written the file's counter since; a newer value in the file is taken over instead.
    // Only a write waits for the lock, kWindowLockWait at most (counterNote() says one left out).
    void flushUsbSnCurrent();
    // The operator's counter writes (a save, the close's flush, the Vendor page's counter) run on
    // the window's thread: each waits this long at most for "SerialNoMutex" (never longer than
    // counterLockBound()), and only when it has a counter to write.
    static constexpr std::chrono::milliseconds kWindowLockWait{1000};
    // Why the last save, flush or counter set left the file's counter as it stands although this
    // process had one to write (its lock held elsewhere, or the file not written); empty when it
    // wrote the counter or had none to write.
    std::string counterNote() const;
    // Whether this process changed the counter since it started.
    bool isUsbSnCurrentPending() const;
    // Why the counter could not be written to its file now ("cannot write FILE: why"); empty
    // when it could, or when the section is bound to no file.
    std::string counterWriteProblem() const;
    // Why this user cannot take the counter's lock `name` (a lock file it may not open, or a
    // counter file it may not write); empty when it can, whoever holds it now.
    std::string counterLockProblem(const char* name) const;

    // The next serial number for the device in slot `usbPort`, under "SerialNoMutex":
    //  1. the counter is read again from the file (a newer value written by another process
    //     wins over the one held here);
    //  2. the format is expanded (the slot port is set when the format has a "u");
    //  3. the counter moves by the counting mode and is written to the file (synced to disk)
    //     before anything else happens: the number is taken. When that write fails the number
    //     is not offered (CounterNotSaved);
    //  4. `take` is offered the number (the device write; none means it is taken). A refusal
    //     leaves the number unused: a gap, logged, never given to another device; a write
    //     without an answer is logged as such (the drive may hold the number), and the number
    //     is not given again either.
    // So a crash at any point loses at most the number in hand, and no number reaches two
    // devices; a taker that logs the number before it writes the device leaves a record of
    // every number a crash cut short. The lock is held until `take` returns. Counting down stops at 0, counting up
    // at the largest counter, and either at a counter wider than its field of the format, with
    // CounterExhausted. The daily reset restarts a counting-up counter at 0 on a new day; a
    // counting-down counter keeps its value (a reset to 0 would leave nothing to count).
    TSerialNoDraw drawSerialNo(std::int32_t usbPort,
                               const std::function<bool(const std::string&)>& take = {});
    // `stop` ends the wait for the lock (Stopped, nothing drawn): a run that was stopped meanwhile.
    TSerialNoDraw drawSerialNo(std::int32_t usbPort, const std::function<TSerialNoTake(const std::string&)>& take,
                               const std::function<bool()>& stop = {});

    // The lock `name` of the counter kept in the configuration file `file` (a path of this
    // machine): beside the file, so every process that draws from it takes the same lock,
    // whatever its runtime folder or user, and only those who may write the file can take it;
    // in the runtime folder when there is no file.
    static std::unique_ptr<platform::NamedLock> counterLock(const std::string& file, const char* name);
    // A holder keeps the counter's locks for one device write at most (the slots' serial write
    // bound): a wait for them ends once one holding has lasted this long (a stopped or hung
    // program), never for the holdings of others before it, however many they are.
    static constexpr std::chrono::milliseconds kCounterLockBound{30000};
    // The bound of this section's waits for "SerialNoMutex" (kCounterLockBound unless set).
    void setCounterLockBound(std::chrono::milliseconds bound);
    std::chrono::milliseconds counterLockBound() const;
    // The same for the file the section is bound to now.
    std::unique_ptr<platform::NamedLock> counterLock(const char* name) const;
    // Says once in the system log (as `caller`) that this process holds a counter lock untagged,
    // and why: other programs' waits then count its holdings one after another as one.
    static void noteUntaggedHolding(const platform::NamedLock& lock, const char* caller);
    // Says once in the system log (as `caller`) that a wait for a counter lock cannot tell its
    // holder from other processes listed under the lock file's numbers, and what to do; the wait
    // goes on (platform::NamedLock::lockUnlessStuck). For that wait's `untold`.
    static std::function<void(const platform::LockHolding&)> untoldHoldingNote(const platform::NamedLock& lock,
                                                                             const char* caller);

    // A copy of the section's generator (the format dialog works on a copy).
    TSerialNoGenerator getSerialNoGenerator() const;
    // Copies the whole state of `generator` into the section's own; the section's values and
    // modified flag are not touched.
    void setSerialNoGenerator(const TSerialNoGenerator& generator);

private:
    struct Values {
        std::string usbVid;
        std::string usbPid;
        std::uint16_t usbSnMode = 0;
        std::string usbSnFormat;
        std::int32_t usbSnProductionLine = 0;
        std::int32_t usbSnCurrent = 0;
        bool usbSnDailyReset = false;
        std::string usbManufacture;
        std::string usbProduct;
        std::string inquiryVendor;
        std::string inquiryProduct;
        std::string inquiryRevision;
    };
    // What the file holds for USB_SN_CURRENT: nothing, a number, or text that is no number.
    struct FileCounter {
        bool present = false;
        bool valid = true;
        std::int32_t value = 0;
        std::string text;
    };
    static FileCounter readFileCounter(const TAccessIni& ini);
    // The bound accessor, read under the section's lock: the file whose counter lock to take.
    TAccessIni counterIni() const;
    // Under "SerialNoMutex": the counter to continue from, the file's newer value if another
    // process wrote one. None (with `error` set) when the file's value is no number.
    std::optional<std::int32_t> currentCounterLocked(const TAccessIni& ini, std::string& error);
    // Under "SerialNoMutex": stores the counter here, in the generator and in the file.
    bool writeCounterLocked(const TAccessIni& ini, std::int32_t value);
    // The counter this process has to write to the file of `ini`: none when the file holds it
    // already, or holds one that another process wrote since this one last saw the file (newer:
    // taken over here). Needs no lock: the file is only ever replaced whole.
    std::optional<std::int32_t> counterToWrite(const TAccessIni& ini);
    // The counter a save from the file of `previous` to that of `target` has to write there:
    // none when that file holds the newest one already.
    std::optional<std::int32_t> counterToSave(const TAccessIni& previous, const TAccessIni& target);
    // With m_lock held: takes over the file's counter when another process wrote it since this
    // one last saw the file (its value is newer); true then.
    bool takeOverNewer(const FileCounter& file);
    // Takes `lock` within the window's wait: empty when taken, else why not (its holder).
    std::string takeForWindow(platform::NamedLock& lock) const;
    // Logs `text` and keeps it as the counter's note.
    void noteCounter(const char* caller, const std::string& text);
    void setCounterNote(std::string note);

    Values m_values;
    TSerialNoGenerator m_generator;
    bool m_counterPending = false;
    // The file's counter as this process last read or wrote it; none before it knows one.
    std::optional<std::int32_t> m_fileCounter;
    std::string m_counterNote;
    std::atomic<std::int64_t> m_counterLockBoundMs{kCounterLockBound.count()};
};
