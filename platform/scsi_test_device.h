#pragma once
// A scripted SCSI device for tests: it records every command it is given and answers with
// replies queued by the test (or a default reply), and can refuse to carry attempts.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi_transport.h"

namespace platform {

class ScsiTestDevice : public ScsiTarget {
public:
    struct Reply {
        TransportStatus status = TransportStatus::Accepted;
        std::uint8_t scsiStatus = kScsiGood;
        std::vector<std::uint8_t> sense;  // returned with a CHECK CONDITION
        std::vector<std::uint8_t> data;   // data in: copied up to the transfer length
        std::string error;                // text of a refused attempt
    };
    struct Record {
        std::vector<std::uint8_t> cdb;
        DataDirection direction = DataDirection::None;
        std::size_t dataLength = 0;
        unsigned timeoutMs = 0;
        std::vector<std::uint8_t> dataOut;  // what a data-out command sent
    };

    // Fixed-format sense (response code 0x70, 18 bytes).
    static std::vector<std::uint8_t> fixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                                std::uint32_t information = 0);
    static Reply good(std::vector<std::uint8_t> data = {});
    static Reply checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                std::uint32_t information = 0);
    static Reply refused(TransportStatus status = TransportStatus::Failed);

    void push(Reply reply);          // answers the next attempts in order
    void setDefault(Reply reply);    // answers when nothing is queued (GOOD, no data, at first)
    // The next `count` attempts are not carried (a count < 0: none is carried any more).
    void refuseAttempts(int count, TransportStatus status = TransportStatus::Failed);

    std::vector<Record> records() const;
    std::size_t attempts() const;
    void clearRecords();

    ScsiResult execute(const ScsiCommand& command) override;

private:
    mutable std::mutex m_mutex;
    std::deque<Reply> m_queue;
    Reply m_default;
    int m_refuse = 0;
    TransportStatus m_refuseStatus = TransportStatus::Failed;
    std::vector<Record> m_records;
};

}  // namespace platform
