#pragma once
// SG_IO backend of ScsiTransport: one open Linux SCSI generic node.
#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/scsi_transport.h"

namespace platform {

class SgTransport final : public ScsiTransport {
public:
    // `path` names an sg node or a disk (or partition) node, which maps to its disk's sg node.
    // Null on failure, with *status and *error telling why.
    static std::unique_ptr<SgTransport> open(const std::string& path, std::string* error,
                                             TransportStatus* status);
    ~SgTransport() override;
    SgTransport(const SgTransport&) = delete;
    SgTransport& operator=(const SgTransport&) = delete;

    ScsiResult execute(const ScsiCommand& command) override;
    const std::string& path() const override { return m_path; }

    const std::string& node() const { return m_node; }  // the sg node actually opened
    dev_t device() const { return m_device; }           // its device number

private:
    SgTransport(int fd, std::string path, std::string node, dev_t device);

    int m_fd;
    std::string m_path;
    std::string m_node;
    dev_t m_device;
};

}  // namespace platform
