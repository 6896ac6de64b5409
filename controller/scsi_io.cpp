/*
 * Wraps one device handle and turns block commands into CDBs that leave through one place,
 * passThrough. The openers replace the handle and set the last error; each standard command fills
 * a zeroed 12-byte CDB, and passThrough checks it, retries it on transport failure and records
 * status, residual and sense. A true answer means only that the command was carried, so callers
 * look at lastCommandGood for the device's verdict. Sense kept from a CHECK CONDITION waits for
 * requestSense, which hands it out and clears it. The driver-mode query is shared by the objects,
 * while the rest of the state belongs to each handle.
 */
#include "controller/scsi_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "config/config_manager.h"
#include "controller/error_catalogue.h"
#include "base/system_logger.h"

namespace {

// Stored when opening fails; kErrorDeviceAccess is stored when a command could not be carried, so
// the last error tells the two stages apart.
constexpr std::int32_t kErrorInvalidDrive = 20;
constexpr std::int32_t kErrorDeviceAccess = 90;
// A path of exactly 259 characters is still tried; 260 is refused.
constexpr std::size_t kMaxPathLength = 259;
// Byte lengths become sector counts with this fixed size; the block length that readCapacity
// reports does not enter the calculation.
constexpr std::uint32_t kSectorSize = 512;
// Standard commands go out 12 bytes long even where the command itself is shorter; the unused tail
// stays zero.
constexpr std::uint8_t kStandardCdbLength = 12;

// Atomic because one thread may install a query while another is inside passThrough. Null means
// driver mode off.
std::atomic<TScsiIo::DriverModeQuery> g_driverModeQuery{nullptr};

// A refused node is a setup fault of the line PC, not of the device: say what to grant.
void logPermissionFailure(platform::TransportStatus status, const std::string& text, const char* where) {
    // Other failures are left to the caller through lastTransportError, so an ordinary missing
    // device does not fill the log.
    if (status == platform::TransportStatus::PermissionDenied)
        TSystemLogger::instance().log(3, where, __LINE__, text.c_str());
}

// CDB fields are big-endian whatever the host's order: 0x00012345 is stored as 00 01 23 45.
void putBe32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

void putBe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::uint32_t be32(const std::uint8_t* at) {
    // Each byte is widened before its shift; a plain byte would be promoted to signed int, and a
    // top byte of 0x80 or more would shift into the sign bit.
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Bytes of a fixed-width reply field up to its first NUL.
std::string field(const std::uint8_t* at, std::size_t width) {
    // The field need not hold a NUL, so the width bounds the scan. Padding spaces are kept in the
    // result.
    std::size_t n = 0;
    while (n < width && at[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(at), n);
}

using Cdb = std::array<std::uint8_t, kStandardCdbLength>;

Cdb cdbOf(std::uint8_t opcode) {
    // The braces zero the whole array, so callers set only the bytes that differ from zero.
    Cdb cdb{};
    cdb[0] = opcode;
    return cdb;
}

}  // namespace

// Without driver mode the direction plays no part. With it, kDataIn and kDataUnspecified share one
// code. passThrough only records the result; the transport is not given it.
std::uint32_t TScsiIo::controlCodeFor(std::uint8_t direction, bool driverMode) {
    if (!driverMode) return kPassThroughDirect;
    return direction == kDataOut ? kDriverCodeOut : kDriverCodeInOrNone;
}

void TScsiIo::setDriverModeQuery(DriverModeQuery query) { g_driverModeQuery.store(query); }

// Either flag being non-zero is enough.
bool TScsiIo::driverModeFromConfig() {
    const TConfigManager* manager = TConfigManager::getInstance();
    return manager->getWXPOnTheFly() != 0 || manager->getW2KOnTheFly() != 0;
}

TScsiIo::TScsiIo() = default;

TScsiIo::~TScsiIo() = default;

// Drops the old handle, drive name and sense before trying the new path, so a failed open leaves
// the object closed rather than on the previous device.
bool TScsiIo::openTransport(const std::string& path) {
    m_handle.reset();
    m_driveLetter.clear();
    m_keptSense.clear();
    if (path.empty() || path.size() > kMaxPathLength) {
        // A longer path would have been cut to another name; open nothing rather than that.
        m_lastStatus = platform::TransportStatus::Failed;
        m_lastError = path.empty() ? "empty device path" : "device path longer than 259 characters";
        storeLastError(kErrorInvalidDrive);
        return false;
    }
    std::string error;
    platform::TransportStatus status = platform::TransportStatus::Failed;
    m_handle = platform::openScsiTransport(path, &error, &status);
    m_lastStatus = status;
    m_lastError = error;
    if (!m_handle) {
        logPermissionFailure(status, error, "TScsiIo::openByPath");
        storeLastError(kErrorInvalidDrive);
        return false;
    }
    storeLastError(0);
    return true;
}

bool TScsiIo::openByDriveLetter(const std::string& drive) {
    const std::string path = platform::pathForDriveName(drive);
    if (path.empty()) {
        // A name that is no plain drive name ("../sda", "sdc/x") opens nothing.
        m_handle.reset();
        // This exit does not reach openTransport, so it does the same clearing itself.
        m_driveLetter.clear();
        m_keptSense.clear();
        m_lastStatus = platform::TransportStatus::Failed;
        m_lastError = "invalid drive name \"" + drive + "\"";
        storeLastError(kErrorInvalidDrive);
        return false;
    }
    if (!openTransport(path)) return false;
    // Must follow openTransport, which clears the drive name.
    m_driveLetter = drive;
    return true;
}

bool TScsiIo::openByPath(const std::string& path) {
    // Recorded before the attempt, so getDevicePath names the requested path even when opening
    // fails.
    m_devicePath = path;
    return openTransport(path);
}

// Asks the transport for the name and remembers it. Without a handle or a name the caller's string
// is left unchanged.
bool TScsiIo::findDriveLetter(std::string& drive) {
    if (!m_handle) return false;
    std::string name = platform::driveNameOf(*m_handle);
    if (name.empty()) return false;
    drive = name;
    // The move comes last because it empties name, which the caller's copy still needs.
    m_driveLetter = std::move(name);
    return true;
}

platform::ScsiTransport* TScsiIo::getHandle() { return m_handle.get(); }

// Answers false when nothing was open. The drive name and the last command's diagnostics survive
// closing.
bool TScsiIo::close() {
    if (!m_handle) return false;
    m_handle.reset();
    m_keptSense.clear();
    return true;
}

// The platform scope keeps the address of m_calledOff. That member is declared first, so it is
// built before the scope and destroyed after it; swapping the two declarations would break this.
TScsiIo::CancelScope::CancelScope(std::function<bool()> calledOff)
    : m_calledOff(std::move(calledOff)), m_scope(&CancelScope::check, &m_calledOff) {}

// Runs in the copy that made the scope, whichever copy asks.
bool TScsiIo::CancelScope::check(const void* calledOff) {
    const auto& f = *static_cast<const std::function<bool()>*>(calledOff);
    // An empty function counts as not called off instead of throwing when called.
    return f && f();
}

// Sends one CDB, repeating it up to kAttempts times while the transport does not accept it. An
// accepted command ends the loop at once, even with CHECK CONDITION, so a device's refusal is not
// repeated here.
bool TScsiIo::passThrough(std::uint8_t direction, const std::uint8_t* cdb, std::uint8_t cdbLength, void* buffer,
                          std::uint32_t bufferLength, std::uint32_t timeoutSeconds) {
    int attempts = kAttempts;
    // A request the pass-through record cannot hold is never carried: fail it as a refused one
    // without sending anything.
    const bool wellFormed = cdb != nullptr && cdbLength > 0 && cdbLength <= kMaxCdbLength &&
                            direction <= kDataUnspecified && (buffer != nullptr || bufferLength == 0);
    // Tested only with an open handle, so a closed object reports "device not open" whatever the
    // arguments.
    if (m_handle && !wellFormed) {
        m_lastStatus = platform::TransportStatus::Failed;
        m_lastError = "malformed pass-through request";
        storeLastError(kErrorDeviceAccess);
        return false;
    }
    while (m_handle) {
        // Asked before each attempt, so a call-off during a run of retries stops the remaining
        // ones.
        if (platform::calledOff()) {
            m_lastStatus = platform::TransportStatus::Failed;
            m_lastError = "called off";
            break;
        }
        // A zeroed 16-byte copy for each attempt: with a 12-byte CDB, bytes 12 to 15 are zero
        // while cdbLength still says 12.
        std::array<std::uint8_t, kMaxCdbLength> cdbBytes{};
        std::copy_n(cdb, cdbLength, cdbBytes.begin());
        platform::ScsiCommand command;
        command.cdb = cdbBytes.data();
        command.cdbLength = cdbLength;
        command.direction = direction == kDataOut  ? platform::DataDirection::Out
                            : direction == kDataIn ? platform::DataDirection::In
                                                   : platform::DataDirection::None;
        command.data = static_cast<std::uint8_t*>(buffer);
        command.dataLength = bufferLength;
        // Seconds become milliseconds, 5 giving 5000. Above 4294967 seconds the product would
        // overflow 32 bits, so the largest value is used instead.
        command.timeoutMs = timeoutSeconds > UINT_MAX / 1000 ? UINT_MAX : timeoutSeconds * 1000;

        const auto query = g_driverModeQuery.load();
        m_lastControlCode = controlCodeFor(direction, query != nullptr && query());

        const platform::ScsiResult result = m_handle->execute(command);
        platform::noteCommandDone();
        --attempts;
        m_lastStatus = result.status;
        m_lastError = result.error;
        m_lastScsiStatus = result.scsiStatus;
        m_lastResidual = result.residual;
        if (result.accepted()) {
            // Replaces older sense only when new sense arrived; a later good command leaves the
            // kept bytes in place.
            if (result.checkCondition() && result.senseLength > 0) {
                m_keptSense.assign(result.sense.begin(), result.sense.begin() + result.senseLength);
            }
            return true;
        }
        if (attempts <= 0) break;
    }
    // Tells a missing handle apart from exhausted retries or a call-off, whose status and text are
    // already set.
    if (!m_handle) {
        m_lastStatus = platform::TransportStatus::NotOpen;
        m_lastError = "device not open";
    }
    logPermissionFailure(m_lastStatus, m_lastError, "TScsiIo::passThrough");
    storeLastError(kErrorDeviceAccess);
    return false;
}

bool TScsiIo::sendCommand(const std::uint8_t* cdb, std::uint8_t cdbLength, std::uint32_t timeoutSeconds) {
    return passThrough(kDataUnspecified, cdb, cdbLength, nullptr, 0, timeoutSeconds);
}

bool TScsiIo::sendCommandOut(const std::uint8_t* cdb, std::uint8_t cdbLength, const void* buffer,
                             std::uint32_t bufferLength, std::uint32_t timeoutSeconds) {
    return passThrough(kDataOut, cdb, cdbLength, const_cast<void*>(buffer), bufferLength, timeoutSeconds);
}

bool TScsiIo::sendCommandIn(const std::uint8_t* cdb, std::uint8_t cdbLength, void* buffer,
                            std::uint32_t bufferLength, std::uint32_t timeoutSeconds) {
    return passThrough(kDataIn, cdb, cdbLength, buffer, bufferLength, timeoutSeconds);
}

// Commands of the set that this class does not carry out.
bool TScsiIo::formatUnit() { return false; }
bool TScsiIo::modeSelect() { return false; }
bool TScsiIo::modeSense() { return false; }
bool TScsiIo::readFormatCapacities() { return false; }
bool TScsiIo::sendDiagnostic() { return false; }

// Fetches the 36-byte standard reply. If the device refuses the command the answer is still true
// and the zero-filled reply may be unchanged, giving empty texts, so check lastCommandGood.
bool TScsiIo::inquiry(std::uint8_t* iso, std::uint8_t* ecma, std::string* vendor, std::string* product,
                      std::string* revision) {
    Cdb cdb = cdbOf(0x12);
    cdb[4] = 36;
    std::array<std::uint8_t, 36> reply{};
    if (!passThrough(kDataIn, cdb.data(), kStandardCdbLength, reply.data(), reply.size(), kDefaultTimeout))
        return false;
    if (vendor) *vendor = field(&reply[8], 8);
    if (product) *product = field(&reply[16], 16);
    if (revision) *revision = field(&reply[32], 3);
    // Both numbers come from byte 2 and are written only when both pointers are given. A byte of
    // 0x52 gives iso 1 from the top two bits and ecma 2 from the next three.
    if (iso && ecma) {
        *iso = static_cast<std::uint8_t>(reply[2] >> 6);
        *ecma = static_cast<std::uint8_t>((reply[2] >> 3) & 0x07);
    }
    return true;
}

bool TScsiIo::preventAllowMediumRemoval(bool prevent) {
    Cdb cdb = cdbOf(0x1E);
    cdb[4] = prevent ? 1 : 0;
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, nullptr, 0, kDefaultTimeout);
}

// Common path of read10 and write10. Up to 0xFFFF sectors go as one command; 70000 sectors go as
// 32768, 32768 and 4464.
bool TScsiIo::transfer10(std::uint8_t opcode, std::uint8_t direction, std::uint32_t lba, void* buffer,
                         std::uint32_t byteLength) {
    const auto send = [&](std::uint32_t at, std::uint8_t* data, std::uint32_t length) {
        Cdb cdb = cdbOf(opcode);
        putBe32(&cdb[2], at);
        // The count rounds down while the full length goes to the transport: 1000 bytes means a
        // count of 1 with a 1000-byte buffer.
        putBe16(&cdb[7], static_cast<std::uint16_t>(length / kSectorSize));
        return passThrough(direction, cdb.data(), kStandardCdbLength, data, length, kDefaultTimeout);
    };
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t sectors = byteLength / kSectorSize;
    if (sectors <= kMaxSectors10) return send(lba, bytes, byteLength);
    // More sectors than the 16-bit count holds: several commands, never a wrapped count that
    // would move only the low bits' worth of data and answer true.
    if (std::uint64_t{lba} + sectors > (std::uint64_t{1} << 32)) {
        // Decided before the first part is sent, so no data has moved. The sum is taken in 64
        // bits: block 0xFFFF0000 plus 0x10000 sectors ends exactly at the limit and passes.
        m_lastStatus = platform::TransportStatus::Failed;
        m_lastError = "transfer runs past the last block address";
        TSystemLogger::instance().log(3, "TScsiIo::transfer10", __LINE__, m_lastError.c_str());
        storeLastError(kErrorDeviceAccess);
        return false;
    }
    std::uint32_t done = 0;
    while (done < byteLength) {
        const std::uint32_t rest = byteLength - done;
        // The last command also carries a partial sector at the end, as a single one would.
        const std::uint32_t length = rest / kSectorSize > kSplitSectors10 ? kSplitSectors10 * kSectorSize : rest;
        if (!send(lba + done / kSectorSize, bytes + done, length)) return false;
        // A part the device refused ends the transfer; its status stays for lastCommandGood.
        if (!lastCommandGood()) return true;
        // Only the last part can hold a partial sector, so done stays a multiple of 512 wherever
        // it is used to compute the next block address.
        done += length;
    }
    return true;
}

bool TScsiIo::read10(std::uint32_t lba, void* buffer, std::uint32_t byteLength) {
    return transfer10(0x28, kDataIn, lba, buffer, byteLength);
}

// The sector count has 32 bits here, so no splitting is needed.
bool TScsiIo::read12(std::uint32_t lba, void* buffer, std::uint32_t byteLength) {
    Cdb cdb = cdbOf(0xA8);
    putBe32(&cdb[2], lba);
    putBe32(&cdb[6], byteLength / kSectorSize);
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, buffer, byteLength, kDefaultTimeout);
}

// The first value is the address of the last block, not the number of blocks: a reply of 999 means
// 1000 blocks.
bool TScsiIo::readCapacity(std::uint32_t* lastLba, std::uint32_t* blockLength) {
    Cdb cdb = cdbOf(0x25);
    std::array<std::uint8_t, 8> reply{};
    if (!passThrough(kDataIn, cdb.data(), kStandardCdbLength, reply.data(), reply.size(), kDefaultTimeout))
        return false;
    if (lastLba) *lastLba = be32(&reply[0]);
    if (blockLength) *blockLength = be32(&reply[4]);
    return true;
}

bool TScsiIo::requestSense(std::uint8_t* senseKey, std::uint32_t* information, std::uint8_t* asc,
                           std::uint8_t* ascq) {
    Cdb cdb = cdbOf(0x03);
    cdb[4] = 18;
    std::array<std::uint8_t, 18> reply{};
    if (!passThrough(kDataIn, cdb.data(), kStandardCdbLength, reply.data(), reply.size(), kDefaultTimeout))
        return false;
    // A device that reports no sense after the kernel fetched it with the CHECK CONDITION:
    // give the caller the sense kept from that command.
    const bool noSense = (reply[2] & 0x0F) == 0 && reply[12] == 0 && reply[13] == 0;
    // At least 14 bytes are needed because the additional codes sit at offsets 12 and 13. Shorter
    // kept sense is ignored.
    if (noSense && m_keptSense.size() >= 14) {
        // Copies at most the 18 bytes the reply can hold.
        std::copy_n(m_keptSense.begin(), std::min<std::size_t>(m_keptSense.size(), reply.size()), reply.begin());
    }
    // Cleared whether used or not, so old sense is not reported twice. A request that was not
    // carried returns earlier and keeps it.
    m_keptSense.clear();
    if (senseKey) *senseKey = reply[2] & 0x0F;
    if (information) *information = be32(&reply[3]);
    if (asc) *asc = reply[12];
    if (ascq) *ascq = reply[13];
    return true;
}

bool TScsiIo::rezeroUnit() {
    Cdb cdb = cdbOf(0x01);
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, nullptr, 0, kDefaultTimeout);
}

bool TScsiIo::seek10(std::uint32_t lba) {
    Cdb cdb = cdbOf(0x2B);
    putBe32(&cdb[2], lba);
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, nullptr, 0, kDefaultTimeout);
}

bool TScsiIo::startStopUnit(std::uint8_t control) {
    Cdb cdb = cdbOf(0x1B);
    // Passed on unchanged: the caller chooses the start and eject bits.
    cdb[4] = control;
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, nullptr, 0, kDefaultTimeout);
}

bool TScsiIo::testUnitReady() {
    Cdb cdb = cdbOf(0x00);
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, nullptr, 0, kDefaultTimeout);
}

// Takes a count of blocks, not bytes, and transfers no data to the host.
bool TScsiIo::verify10(std::uint32_t lba, std::uint16_t blockCount) {
    Cdb cdb = cdbOf(0x2F);
    putBe32(&cdb[2], lba);
    putBe16(&cdb[7], blockCount);
    return passThrough(kDataIn, cdb.data(), kStandardCdbLength, nullptr, 0, kDefaultTimeout);
}

bool TScsiIo::write10(std::uint32_t lba, const void* buffer, std::uint32_t byteLength) {
    return transfer10(0x2A, kDataOut, lba, const_cast<void*>(buffer), byteLength);
}

bool TScsiIo::write12(std::uint32_t lba, const void* buffer, std::uint32_t byteLength) {
    Cdb cdb = cdbOf(0xAA);
    putBe32(&cdb[2], lba);
    putBe32(&cdb[6], byteLength / kSectorSize);
    return passThrough(kDataOut, cdb.data(), kStandardCdbLength, const_cast<void*>(buffer), byteLength,
                       kDefaultTimeout);
}

// The 16-bit byte length limits one call to 127 whole sectors, so the count always fits.
bool TScsiIo::writeAndVerify10(std::uint32_t lba, const void* buffer, std::uint16_t byteLength) {
    Cdb cdb = cdbOf(0x2E);
    putBe32(&cdb[2], lba);
    putBe16(&cdb[7], static_cast<std::uint16_t>(byteLength / kSectorSize));
    return passThrough(kDataOut, cdb.data(), kStandardCdbLength, const_cast<void*>(buffer), byteLength,
                       kDefaultTimeout);
}
