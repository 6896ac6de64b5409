#pragma once
// One simulated drive: a Corvane controller (or a foreign disk) with its NAND and logical
// store, answering SCSI commands as a platform::ScsiTarget.
//
// Layers of execute():
//   transport  plug state, fault rules, virtual time, pending sense, command log
//   front end  the family's CommandTable (one handler per opcode or opcode + sub-code)
//   model      address spaces, NAND, logical store, persistent and volatile state
// Each command group (standard SCSI, identification, registers, information blocks ...) is a
// small unit that installs its handlers into the tables of the families that have it; the
// engines' commands are added the same way (see command_table.h and family_*.cpp).
//
// Threads: one command at a time (one mutex). Accessors of the model parts are for handlers
// (which run under the lock) and for tests between commands; use withLock() to reach the
// model while other threads may send commands.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsi_transport.h"
#include "sim/address_space.h"
#include "sim/faults.h"
#include "sim/logical_store.h"
#include "sim/nand_model.h"
#include "sim/persistent_state.h"
#include "sim/profile.h"

namespace sim {

class CommandTable;
class Exchange;

// Names of events the model raises; tests assert on them.
namespace event {
inline constexpr const char* kUnexpectedCommand = "unexpected command";
inline constexpr const char* kLengthMismatch = "length mismatch";
inline constexpr const char* kWrongDirection = "wrong direction";
inline constexpr const char* kUnknownAddress = "unknown address";
inline constexpr const char* kOverprogram = "overprogram";
inline constexpr const char* kSignatureMismatch = "signature mismatch";
inline constexpr const char* kBadWidth = "bad register width";
inline constexpr const char* kReadOnlyRegister = "write to read-only register";
inline constexpr const char* kOutOfRange = "out of range";
inline constexpr const char* kPage1WithoutEnable = "page-1 write without enable";
inline constexpr const char* kOtherPageWrite = "write of another information page";
inline constexpr const char* kCdbUnusedBytes = "nonzero unused CDB byte";
inline constexpr const char* kFaultInjected = "fault injected";
inline constexpr const char* kUnprogrammedStatus = "status of unprogrammed page";
inline constexpr const char* kSorterSelect = "sorter CE select";
inline constexpr const char* kRetryTable = "read-retry table";
}  // namespace event

struct Event {
    std::uint64_t command = 0;  // sequence number of the command that raised it
    std::string kind;
    std::string detail;
};

struct LogEntry {
    std::uint64_t sequence = 0;
    std::array<std::uint8_t, 16> cdb{};
    std::uint8_t cdbLength = 0;
    platform::DataDirection direction = platform::DataDirection::None;
    std::size_t dataLength = 0;
    std::size_t transferred = 0;
    unsigned timeoutMs = 0;
    platform::TransportStatus status = platform::TransportStatus::Accepted;
    std::uint8_t scsiStatus = 0;
    std::uint8_t senseKey = 0, asc = 0, ascq = 0;
    std::uint8_t opcode() const { return cdb[0]; }
};

struct SenseData {
    std::uint8_t key = 0, asc = 0, ascq = 0;
    std::uint32_t information = 0;
    std::array<std::uint8_t, 18> bytes() const;
};

// Reset at every power-on.
struct VolatileState {
    std::optional<SenseData> pendingSense;
    bool resetRequested = false;  // C7 seen, completes with 0xFC4090 := 6 (U3/C21)
    bool unknownFlash = false;    // C8 and the mailbox read zeros until a reset completes
    int view = 0;                 // 0 public / LUN0, 1 private / LUN1
    std::uint64_t padWrites = 0;  // 0x40 written to a pad register
    std::uint64_t flashResets = 0;
    // Volatile values of the command groups, by name (code mode, RAM image, job fields ...).
    std::map<std::string, std::uint64_t> values;
    std::map<std::string, std::vector<std::uint8_t>> blobs;
};

class SimDevice;

// A target that reaches its device only when it is used: a device of the line resolved by
// name (sim_line_registry.h) is opened, and powered on in this process, at its first command, so
// a look at the drive (its name, its folder, its claim) opens nothing of it. SimDevice::behind()
// opens it too.
class DeviceOnUse : public platform::ScsiTarget {
public:
    // The device, opened now if it was not; null (with *error) when it cannot be had.
    virtual std::shared_ptr<SimDevice> device(std::string* error = nullptr) = 0;
};

class SimDevice : public platform::ScsiTarget, public std::enable_shared_from_this<SimDevice> {
public:
    // A new device folder (created; must not hold a device yet) with the profile's first-plug state.
    static std::shared_ptr<SimDevice> create(const std::filesystem::path& folder, const Profile& profile,
                                             std::string* error);
    // A device persisted earlier (by this or another process). One whose files this process may
    // not read and write (another user's) is refused, naming the file, with *accessDenied set.
    static std::shared_ptr<SimDevice> open(const std::filesystem::path& folder, std::string* error,
                                           bool* accessDenied = nullptr);
    // The first of a device folder's files this process may not use as a holder does (read,
    // and replace through the folder), or with `readOnly` as a look does (read), as "cannot open
    // FILE: Permission denied", whose it is and what to do; empty when it may use them all.
    static std::string accessProblem(const std::filesystem::path& folder, bool readOnly = false);
    // The same for a change of the device's fault file (corvane-sim fault): the profile read, the
    // fault file read and replaced through the folder, and the change told to the line the folder
    // is on (<line>/devices/<name>), under the line's lock.
    static std::string faultFileProblem(const std::filesystem::path& folder);
    // The same for a change of the line itself (corvane-sim plug, unplug, and the close of every
    // change): its folder, where line.ini is replaced, its lock, and line.ini.
    static std::string lineChangeProblem(const std::filesystem::path& line);
    // A device folder opened to look at it (dump, export, check): nothing of it is written,
    // so a process that holds the device is not disturbed. It shows the state as of the last
    // command the holder completed. One whose files this process may not read is refused as
    // open() refuses one, with *accessDenied set.
    static std::shared_ptr<SimDevice> inspect(const std::filesystem::path& folder, std::string* error,
                                              bool* accessDenied = nullptr);
    // A device without a folder: nothing is persisted.
    static std::shared_ptr<SimDevice> createInMemory(const Profile& profile);
    ~SimDevice() override;

    // Executes on the device as it is now (tests and benchmarks reach the model this way).
    platform::ScsiResult execute(const platform::ScsiCommand& command) override;
    // The device folder (empty for a device in memory).
    std::filesystem::path homeFolder() const override { return folder_; }

    // --- Transport level ---
    // What a handle opened now reaches: it answers Gone once the device is unplugged, also
    // after a replug, as a handle of a removed USB device does. The resolver registers these.
    std::shared_ptr<platform::ScsiTarget> connect();
    // The device a registered target reaches (the device itself, a handle from connect(), or a
    // DeviceOnUse, which is opened for it); null for any other target.
    static std::shared_ptr<SimDevice> behind(const std::shared_ptr<platform::ScsiTarget>& target);
    bool plugged() const;
    // Unplug: every attempt fails (Gone) at once until plug(); the state is flushed.
    void unplug();
    // Plug: a power-on (volatile state reset, persistent state kept).
    void plug();
    void powerCycle();
    // Called (outside the device's lock, on the thread of the command) when a fault rule has
    // unplugged the device, so that its line shows it unplugged; the line resolver sets it.
    void setUnplugHandler(std::function<void()> handler);
    // Every command's effect is in the folder's files when the command completes (commit,
    // not synced); flush() also syncs them, as closing the device does. Before each command
    // the device takes what another holder (a second program) committed since its last one.
    // Holders take turns: two processes sending to one device at once are not ordered. The state
    // file is written only when this holder changed the state, and only over the state it read:
    // when another holder wrote it since, theirs stands, this holder takes it and the commit
    // fails saying so (a holder that only ends or syncs writes nothing).
    bool flush(std::string* error = nullptr);
    const std::filesystem::path& folder() const { return folder_; }
    std::string name() const { return folder_.empty() ? std::string("memory") : folder_.filename().string(); }

    void addFault(const FaultRule& rule);
    void clearFaults();
    std::vector<FaultRule> faults() const;
    // Re-reads faults.ini of the folder (written by the corvane-sim command); rules already
    // running keep their counts when the file still lists them unchanged.
    bool reloadFaults(std::string* error = nullptr);

    // Virtual time: delays advance a clock instead of sleeping. With real time on, a delay
    // sleeps (scaled by realTimeScale; for demos).
    std::uint64_t clockMs() const;
    void setRealTime(bool on, double scale = 1.0);

    // --- Observation ---
    std::vector<Event> events() const;
    std::size_t countEvents(const std::string& kind) const;
    void clearEvents();
    std::vector<LogEntry> log() const;
    void clearLog();
    std::uint64_t commandCount() const;  // attempts since creation of this object

    // --- Model (see the threading note above) ---
    const Profile& profile() const { return profile_; }
    Family family() const { return profile_.family; }
    AddressSpace& regs() { return regs_; }      // 32-bit address space (registers and RAM)
    AddressSpace& space0() { return space0_; }  // C16 16-bit layout: 64 KiB register array
    AddressSpace& space1() { return space1_; }  // C16 16-bit layout: 512-byte page
    NandModel& nand() { return nand_; }
    LogicalStore& store() { return store_; }
    PersistentState& persistent() { return persistent_; }
    VolatileState& state() { return volatile_; }
    void raise(const std::string& kind, const std::string& detail = {});

    template <class F>
    auto withLock(F&& f) {
        std::lock_guard lock(mutex_);
        return f(*this);
    }

    // The logical store is ready for the host (formatted and not disabled).
    bool mediaReady() const;
    // Persistent flag of the logical store: a formatted drive.
    bool storeFormatted() const;
    void setStoreFormatted(bool on, std::uint64_t capacity);
    // U3/C21: disk-control register address for the profile's variant, 0 for variant none.
    std::uint32_t diskControlAddress() const;

    // Names of the files in a device folder.
    static constexpr const char* kProfileFile = "profile.ini";
    static constexpr const char* kStateFile = "state.ini";
    static constexpr const char* kNandFile = "nand.img";
    static constexpr const char* kStoreFile = "store.img";
    static constexpr const char* kFaultsFile = "faults.ini";

private:
    explicit SimDevice(const Profile& profile);
    void powerOnLocked();
    static std::shared_ptr<SimDevice> openFolder(const std::filesystem::path& folder, bool readOnly, std::string* error,
                                                 bool* accessDenied = nullptr);
    bool flushLocked(std::string* error);
    bool commitLocked(bool sync, std::string* error);
    bool syncStateLocked(std::string* error);
    bool takeOthersStateLocked(std::string* error);
    void commitOrReportLocked();
    void followOtherHoldersLocked();
    void logLocked(const platform::ScsiCommand& c, const platform::ScsiResult& r, std::size_t transferred);
    bool loadFaultsLocked(std::string* error);
    // Advances the device's clock by `ms`. In real time the command waits that long without the
    // device's lock, as a busy drive still leaves its port at once: an unplug or a replug ends the
    // wait. False when one came.
    bool delayLocked(std::unique_lock<std::mutex>& lock, std::uint64_t ms);
    friend class Connection;
    platform::ScsiResult executeFor(std::uint64_t plugEpoch, const platform::ScsiCommand& command);
    platform::ScsiResult executeLocked(std::unique_lock<std::mutex>& lock, std::uint64_t plugEpoch,
                                       const platform::ScsiCommand& command, bool& pulled);

    mutable std::mutex mutex_;
    // An unplug, a plug, or the end of a command; commands are taken one at a time.
    std::condition_variable plugOrCommand_;
    bool inCommand_ = false;
    Profile profile_;
    std::filesystem::path folder_;
    const CommandTable* table_ = nullptr;

    AddressSpace regs_, space0_, space1_;
    NandModel nand_;
    LogicalStore store_;
    PersistentState persistent_;
    VolatileState volatile_;

    bool readOnly_ = false;
    bool stateUnsynced_ = false;  // state.ini written since the last sync, not synced
    // The state file as this object last wrote or read it: another holder's commands replace
    // it. The store file is replaced only when the store is made anew, which the store sees.
    struct FileStamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp stateStamp_;
    std::uint64_t storeResets_ = 0;  // store_.resets() as the other holders were last told
    static FileStamp stampOf(const std::filesystem::path& file);
    std::function<void()> unplugHandler_;
    bool plugged_ = true;
    std::uint64_t plugEpoch_ = 1;  // advanced at every plug
    std::vector<FaultRule> faults_;
    std::string faultsText_;
    std::uint64_t clockMs_ = 0;
    bool realTime_ = false;
    double realTimeScale_ = 1.0;
    std::uint64_t sequence_ = 0;
    std::deque<Event> events_;
    std::deque<LogEntry> log_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace sim
