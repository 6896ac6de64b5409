// The simulated device's transport: a command as it arrives, is delayed or cut by a fault and
// runs through the command table, and the exchange the handlers answer it with.
#include <algorithm>
#include <cstring>

#include "sim/command_table.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
// Carries one command from a host's handle to the simulated device and its answer back. executeFor
// admits a single command at a time; executeLocked numbers it, applies the matching faults, runs
// the handler from the command table and turns the outcome into a ScsiResult. The handler answers
// through an Exchange, which copies reply data, records a check condition and raises events. A
// fault can act before the handler, so that nothing executes, or after it, so that the effect
// stays but the answer is lost.
constexpr std::uint64_t kMiB = 1024 * 1024;

platform::ScsiResult notCarried(platform::TransportStatus status, std::string why) {
    platform::ScsiResult r;
    r.status = status;
    r.error = std::move(why);
    return r;
}

// The answer to a command whose device left during it (pulled, or unplugged while it waited).
platform::ScsiResult unpluggedDuring(const std::string& device) {
    return notCarried(platform::TransportStatus::Gone, "device " + device + " unplugged during the command");
}
}  // namespace

// Fixed-format sense: 0x70 marks a current error, and the additional length of 10 counts the bytes
// after byte 7, which makes 8 + 10 = 18.
std::array<std::uint8_t, 18> SenseData::bytes() const {
    std::array<std::uint8_t, 18> b{};
    b[0] = 0x70;
    b[2] = key & 0x0F;
    putBe32(&b[3], information);
    b[7] = 10;
    b[12] = asc;
    b[13] = ascq;
    return b;
}

// --- Transport ---

class Connection final : public platform::ScsiTarget {
public:
    // Keeps the device alive and remembers the plug epoch it was made in. Once plugEpoch_ has
    // moved on, executeLocked answers Gone to this handle even if the device is plugged in again.
    Connection(std::shared_ptr<SimDevice> device, std::uint64_t epoch) : device_(std::move(device)), epoch_(epoch) {}
    platform::ScsiResult execute(const platform::ScsiCommand& command) override { return device_->executeFor(epoch_, command); }
    std::filesystem::path homeFolder() const override { return device_->homeFolder(); }
    const std::shared_ptr<SimDevice>& device() const { return device_; }

private:
    std::shared_ptr<SimDevice> device_;
    std::uint64_t epoch_;
};

// The device must be owned by a shared_ptr, as shared_from_this requires.
std::shared_ptr<platform::ScsiTarget> SimDevice::connect() {
    std::lock_guard lock(mutex_);
    return std::make_shared<Connection>(shared_from_this(), plugEpoch_);
}

// Gives null for a null target or one of another kind. Asking a DeviceOnUse may open the device,
// as LineDeviceHandle does.
std::shared_ptr<SimDevice> SimDevice::behind(const std::shared_ptr<platform::ScsiTarget>& target) {
    if (auto connection = std::dynamic_pointer_cast<Connection>(target)) return connection->device();
    if (auto onUse = std::dynamic_pointer_cast<DeviceOnUse>(target)) return onUse->device();
    return std::dynamic_pointer_cast<SimDevice>(target);
}

// Epoch 0 skips the epoch comparison, so a direct call still works after a replug, though not
// while unplugged.
platform::ScsiResult SimDevice::execute(const platform::ScsiCommand& command) { return executeFor(0, command); }

platform::ScsiResult SimDevice::executeFor(std::uint64_t epoch, const platform::ScsiCommand& command) {
    // These refusals come before the lock and leave no sequence number or log entry. executeLocked
    // relies on them when it reads cdb[0].
    if (!command.cdb || command.cdbLength == 0 || command.cdbLength > 16)
        return notCarried(platform::TransportStatus::Failed, "CDB length must be 1-16");
    if (command.dataLength > 0 && !command.data)
        return notCarried(platform::TransportStatus::Failed, "data length without a buffer");
    bool pulled = false;
    std::function<void()> handler;
    platform::ScsiResult result;
    {
        std::unique_lock lock(mutex_);
        // One command at a time, as a drive takes them, also while one waits out its latency.
        plugOrCommand_.wait(lock, [this] { return !inCommand_; });
        // The mutex alone is not enough, because delayLocked gives it up while waiting; this flag
        // keeps the next command out until then.
        inCommand_ = true;
        // Declared after the lock and so destroyed before it: the flag is cleared with the mutex
        // still held, also when an exception leaves the block. All waiters are woken because
        // commands and delays share one condition variable.
        struct Taken {
            SimDevice& device;
            ~Taken() {
                device.inCommand_ = false;
                device.plugOrCommand_.notify_all();
            }
        } taken{*this};
        followOtherHoldersLocked();
        result = executeLocked(lock, epoch, command, pulled);
        // The command completes with its effect in the files, as a drive keeps what it wrote.
        commitOrReportLocked();
        if (pulled) handler = unplugHandler_;
    }
    // The line learns of an unplug a fault made (every process then sees the device gone);
    // outside the lock, since the line's change reaches this device again.
    if (handler) handler();
    return result;
}

platform::ScsiResult SimDevice::executeLocked(std::unique_lock<std::mutex>& lock, std::uint64_t epoch,
                                              const platform::ScsiCommand& command, bool& pulled) {
    ++sequence_;
    platform::ScsiResult result;
    if (!plugged_ || (epoch != 0 && epoch != plugEpoch_)) {
        result = notCarried(platform::TransportStatus::Gone, "device " + name() + " is unplugged");
        logLocked(command, result, 0);
        return result;
    }

    const std::uint8_t op = command.cdb[0];
    const std::uint8_t sub = command.cdbLength > 1 ? command.cdb[1] : 0;

    // Every matching rule counts the attempt; the first acting rule decides, delays add up.
    const FaultRule* acting = nullptr;
    std::uint64_t delay = 0;
    for (auto& rule : faults_) {
        // fires() is asked only of rules that match, and the loop goes on after an acting rule is
        // found so later rules are asked too.
        if (!rule.matches(op, sub) || !rule.fires()) continue;
        if (rule.action == FaultAction::Delay) {
            // For 512 KiB with delayMs 20 and msPerMiB 100 this adds 20 + 50 = 70 ms. Multiplying
            // before dividing keeps the share of a partial MiB.
            delay += rule.delayMs + rule.msPerMiB * std::uint64_t(command.dataLength) / kMiB;
        } else if (!acting) {
            acting = &rule;
        }
    }
    if (acting || delay) raise(event::kFaultInjected, acting ? formatFaultRule(*acting) : "delay");
    if (delay > 0) {
        // A delay equal to the time-out already counts as timed out. With a delay of 1500 and a
        // time-out of 1000 the wait is 1000 ms, and neither the handler nor an acting rule is
        // applied.
        const bool timedOut = delay >= command.timeoutMs;
        // Unplugged (or replugged) while it waited: the command in flight fails, not executed.
        if (!delayLocked(lock, timedOut ? command.timeoutMs : delay)) {
            result = unpluggedDuring(name());
            logLocked(command, result, 0);
            return result;
        }
        if (timedOut) {
            result = notCarried(platform::TransportStatus::TimedOut, "command timed out (device slow)");
            logLocked(command, result, 0);
            return result;
        }
    }
    // A check condition always answers instead of the command; the phase only matters for the others.
    bool after = acting && acting->phase == FaultPhase::After && acting->action != FaultAction::Check;
    if (acting && !after) {
        switch (acting->action) {
        case FaultAction::Fail:
            result = notCarried(platform::TransportStatus::Failed, "injected transport failure");
            break;
        case FaultAction::Timeout:
            // A device that leaves during the wait is reported as gone, not as timed out.
            result = delayLocked(lock, command.timeoutMs)
                         ? notCarried(platform::TransportStatus::TimedOut, "injected time-out")
                         : unpluggedDuring(name());
            break;
        case FaultAction::Unplug:
            plugged_ = false;
            pulled = true;
            result = unpluggedDuring(name());
            break;
        case FaultAction::Check: {
            SenseData s{acting->senseKey, acting->asc, acting->ascq, 0};
            volatile_.pendingSense = s;
            result.status = platform::TransportStatus::Accepted;
            result.scsiStatus = platform::kScsiCheckCondition;
            auto b = s.bytes();
            std::memcpy(result.sense.data(), b.data(), b.size());
            result.senseLength = b.size();
            result.residual = command.dataLength;
            break;
        }
        case FaultAction::Delay:
            break;
        }
        logLocked(command, result, 0);
        // Reached unplugged after an Unplug rule, and also when the device left while a Timeout
        // rule waited.
        if (!plugged_) flushLocked(nullptr);
        return result;
    }

    // A reply must not reach the host buffer when the attempt is lost after executing.
    std::uint8_t* in = command.direction == platform::DataDirection::In ? command.data : nullptr;
    // The handler still sees its usual transfer length, but its reply lands in scratch_.
    if (after && in) {
        scratch_.resize(command.dataLength);
        in = scratch_.data();
    }
    Exchange ex(*this, command, in);
    if (const Handler* h = table_->find(op, sub)) (*h)(*this, ex);
    else ex.unsupported();

    // Tested before the After faults, so a handler's own transport failure wins and an After
    // unplug does not happen.
    if (ex.notCarriedSet()) {
        result = notCarried(platform::TransportStatus::Failed, ex.notCarriedReason());
        logLocked(command, result, 0);
        return result;
    }
    // What the handler changed stays, but its outcome, including a check condition, is not passed
    // on.
    if (after) {
        if (acting->action == FaultAction::Unplug) {
            plugged_ = false;
            pulled = true;
            result = unpluggedDuring(name());
            flushLocked(nullptr);
        } else {
            if (acting->action == FaultAction::Timeout) delayLocked(lock, command.timeoutMs);
            result = notCarried(acting->action == FaultAction::Timeout ? platform::TransportStatus::TimedOut
                                                                       : platform::TransportStatus::Failed,
                                "injected failure after the command executed");
        }
        logLocked(command, result, 0);
        return result;
    }

    result.status = platform::TransportStatus::Accepted;
    if (ex.checkConditionSet()) {
        SenseData s{ex.senseKey(), ex.asc(), ex.ascq(), ex.information()};
        volatile_.pendingSense = s;
        result.scsiStatus = platform::kScsiCheckCondition;
        auto b = s.bytes();
        std::memcpy(result.sense.data(), b.data(), b.size());
        result.senseLength = b.size();
        result.residual = command.dataLength;
        logLocked(command, result, 0);
        return result;
    }
    result.scsiStatus = platform::kScsiGood;
    // An In command counts what the handler replied, any other its whole data length. A 36-byte
    // reply to a 512-byte request leaves a residual of 476; the min keeps the unsigned subtraction
    // from wrapping.
    std::size_t moved = command.direction == platform::DataDirection::In ? ex.transferred() : command.dataLength;
    result.residual = command.dataLength - std::min(moved, command.dataLength);
    logLocked(command, result, moved);
    return result;
}

// --- Exchange ---

std::size_t Exchange::reply(const void* bytes, std::size_t naturalLength) {
    // Clips the reply to what the host asked for: 96 bytes for a 36-byte transfer copy 36. A
    // second call overwrites from the start and does not append. Without an In buffer nothing is
    // copied and 0 is returned.
    std::size_t n = std::min(naturalLength, transferLength());
    if (n && in_) std::memcpy(in_, bytes, n);
    transferred_ = in_ ? n : 0;
    return transferred_;
}

// A command without data passes whatever its direction. On false the check condition (illegal
// request, invalid field in CDB) is already set, so the handler has only to return.
bool Exchange::expect(platform::DataDirection d) {
    if (transferLength() == 0 || command_.direction == d) return true;
    device_.raise(event::kWrongDirection, "opcode " + std::to_string(opcode()));
    checkCondition(0x05, 0x24, 0x00);
    return false;
}

// Only records the mismatch; the command goes on.
void Exchange::noteLength(std::size_t cdbBytes) {
    if (cdbBytes != transferLength())
        device_.raise(event::kLengthMismatch, "opcode " + std::to_string(opcode()) + ": CDB " + std::to_string(cdbBytes) +
                                                   " bytes, transfer " + std::to_string(transferLength()));
}

// Drops the count of any earlier reply; when called twice, the last codes win.
void Exchange::checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t information) {
    check_ = true;
    key_ = key;
    asc_ = asc;
    ascq_ = ascq;
    info_ = information;
    transferred_ = 0;
}

void Exchange::unsupported() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "opcode %02X sub %02X", opcode(), subCode());
    device_.raise(event::kUnexpectedCommand, buf);
    checkCondition(0x05, 0x20, 0x00);
}

void Exchange::invalidField(const std::string& why) {
    // The reason itself becomes the event's kind, so countEvents finds it by that text.
    device_.raise(why);
    checkCondition(0x05, 0x24, 0x00);
}

}  // namespace sim
