/*
 * Plays a script back to code that sends SCSI commands. A test builds replies with the static
 * helpers and queues them or sets a default; execute() logs the attempt, then lets a pending
 * refusal win over the queue and the queue over the default. The log, queue, default and refusal
 * count share one mutex, so a test may script and read from one thread while another executes.
 */
#include "platform/scsi_test_device.h"

#include <algorithm>
#include <cstring>

namespace platform {

std::vector<std::uint8_t> ScsiTestDevice::fixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                                     std::uint32_t information) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key & 0x0F;
    sense[3] = static_cast<std::uint8_t>(information >> 24);
    sense[4] = static_cast<std::uint8_t>(information >> 16);
    sense[5] = static_cast<std::uint8_t>(information >> 8);
    sense[6] = static_cast<std::uint8_t>(information);
    // Additional sense length: the number of bytes after this one, 8 to 17, which gives the 18 of
    // the whole block.
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

ScsiTestDevice::Reply ScsiTestDevice::good(std::vector<std::uint8_t> data) {
    Reply reply;
    reply.data = std::move(data);
    return reply;
}

ScsiTestDevice::Reply ScsiTestDevice::checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                                     std::uint32_t information) {
    Reply reply;
    reply.scsiStatus = kScsiCheckCondition;
    reply.sense = fixedSense(key, asc, ascq, information);
    return reply;
}

ScsiTestDevice::Reply ScsiTestDevice::refused(TransportStatus status) {
    Reply reply;
    reply.status = status;
    reply.error = "refused by the test device";
    return reply;
}

void ScsiTestDevice::push(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(reply));
}

void ScsiTestDevice::setDefault(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_default = std::move(reply);
}

void ScsiTestDevice::refuseAttempts(int count, TransportStatus status) {
    std::lock_guard lock(m_mutex);
    m_refuse = count;
    m_refuseStatus = status;
}

std::vector<ScsiTestDevice::Record> ScsiTestDevice::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::size_t ScsiTestDevice::attempts() const {
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

void ScsiTestDevice::clearRecords() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

ScsiResult ScsiTestDevice::execute(const ScsiCommand& command) {
    std::lock_guard lock(m_mutex);
    Record record;
    // The command holds bare pointers into the caller's memory, so the bytes are copied for
    // records() to show after the call.
    if (command.cdb) record.cdb.assign(command.cdb, command.cdb + command.cdbLength);
    record.direction = command.direction;
    record.dataLength = command.dataLength;
    record.timeoutMs = command.timeoutMs;
    if (command.direction == DataDirection::Out && command.data)
        record.dataOut.assign(command.data, command.data + command.dataLength);
    // Logged before the refusal check, so attempts() counts refused attempts too.
    m_records.push_back(std::move(record));

    ScsiResult result;
    if (m_refuse != 0) {
        // A positive count runs down to 0, which ends the refusals; a negative one stays as it is
        // until refuseAttempts() sets another. Queued replies are not used up meanwhile.
        if (m_refuse > 0) --m_refuse;
        result.status = m_refuseStatus;
        result.error = "refused by the test device";
        return result;
    }
    Reply reply = m_default;
    if (!m_queue.empty()) {
        reply = std::move(m_queue.front());
        m_queue.pop_front();
    }
    result.status = reply.status;
    if (reply.status != TransportStatus::Accepted) {
        result.error = reply.error;
        return result;
    }
    result.scsiStatus = reply.scsiStatus;
    // Sense beyond the 32 bytes a result can hold is cut off.
    result.senseLength = std::min(reply.sense.size(), result.sense.size());
    std::copy_n(reply.sense.begin(), result.senseLength, result.sense.begin());
    std::size_t n = 0;
    if (command.direction == DataDirection::In && command.data && reply.scsiStatus == kScsiGood) {
        n = std::min(reply.data.size(), command.dataLength);
        if (n) std::memcpy(command.data, reply.data.data(), n);
    }
    // A read of 512 bytes answered with 36 leaves 476; one answered with CHECK CONDITION copies
    // nothing and leaves all 512.
    result.residual = command.direction == DataDirection::In ? command.dataLength - n : 0;
    return result;
}

}  // namespace platform
