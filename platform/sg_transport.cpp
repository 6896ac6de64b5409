/*
 * Carries SCSI commands to real hardware through the Linux SG_IO ioctl. Opening resolves a disk
 * node to its generic node through sysfs, opens that, and checks the opened descriptor again
 * before a transport is built around it. Executing checks the command, fills the kernel's header,
 * makes one blocking call and sorts the outcome: first the ioctl's own error, then the host and
 * driver status, and last the device's SCSI status, which is passed on without being judged.
 */
#include "platform/sg_transport.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sysfs_drives.h"

namespace platform {
namespace {

// Host and driver status values of the Linux SCSI midlayer that mean the command never
// completed on the device.
constexpr unsigned kDidNoConnect = 0x01;
constexpr unsigned kDidBusBusy = 0x02;
constexpr unsigned kDidTimeOut = 0x03;
constexpr unsigned kDidBadTarget = 0x04;
constexpr unsigned kDriverTimeout = 0x06;
// Says that sense data came with the reply. The command did reach the device, so execute() does
// not treat this value as a transport error.
constexpr unsigned kDriverSense = 0x08;

std::string errnoText(int error) { return std::strerror(error); }

// Both out-pointers may be null, as callers may want the text, the status or neither.
void fail(std::string* error, TransportStatus* status, TransportStatus what, std::string text) {
    if (error) *error = std::move(text);
    if (status) *status = what;
}

}  // namespace

std::string openDeniedMessage(const std::string& node) {
    return "cannot open " + node + ": " + errnoText(EACCES) +
           " (the programs need read/write access to the SCSI generic node; install the udev rule for "
           "the production hubs, see README)";
}

std::string permissionDeniedMessage(const std::string& node) {
    return "permission denied on " + node +
           ": vendor SCSI commands need root or the CAP_SYS_RAWIO capability "
           "(setcap cap_sys_rawio+ep on the program) and read/write access to the SCSI generic "
           "node (install the udev rule for the production hubs, see README)";
}

SgTransport::SgTransport(int fd, std::string path, std::string node, dev_t device)
    : m_fd(fd), m_path(std::move(path)), m_node(std::move(node)), m_device(device) {}

SgTransport::~SgTransport() {
    // The transport owns the descriptor from construction on and closes it here.
    if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<SgTransport> SgTransport::open(const std::string& path, std::string* error,
                                               TransportStatus* status) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because later library calls may change errno while the message is built.
        const int e = errno;
        if (e == EACCES || e == EPERM) {
            fail(error, status, TransportStatus::PermissionDenied, openDeniedMessage(path));
        } else {
            fail(error, status, e == ENOENT ? TransportStatus::Gone : TransportStatus::Failed,
                 path + ": " + errnoText(e));
        }
        return nullptr;
    }

    SysfsDrives sysfs;
    std::string node;
    if (S_ISBLK(st.st_mode)) {
        // A disk node is matched by its device number, not by its name, so a link or an oddly
        // named node still leads to the right generic node.
        auto sg = sysfs.sgNameForBlockDevice(st.st_rdev);
        if (!sg) {
            fail(error, status, TransportStatus::Failed,
                 path + " is no SCSI disk with a SCSI generic node (is the sg module loaded?)");
            return nullptr;
        }
        node = "/dev/" + *sg;
    } else if (S_ISCHR(st.st_mode)) {
        // Being a character device is not enough, as terminals are too; sysfs must know this
        // device number as a SCSI generic one.
        if (!sysfs.identityOfSgDevice(st.st_rdev)) {
            fail(error, status, TransportStatus::Failed, path + " is no SCSI generic node");
            return nullptr;
        }
        node = path;
    } else {
        fail(error, status, TransportStatus::Failed, path + " is no device node");
        return nullptr;
    }

    // Non-blocking open: a node held exclusively elsewhere fails at once instead of hanging.
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM) {
            fail(error, status, TransportStatus::PermissionDenied, openDeniedMessage(node));
        } else {
            // The node was named a moment ago, so its absence now, or a node with no device behind
            // it, is reported as a device that went away.
            fail(error, status, (e == ENOENT || e == ENODEV || e == ENXIO) ? TransportStatus::Gone
                                                                         : TransportStatus::Failed,
                 node + ": " + errnoText(e));
        }
        return nullptr;
    }
    // The node we hold must be the SCSI generic device sysfs describes (a renumbered or
    // replaced /dev entry would otherwise send vendor commands to another drive).
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISCHR(held.st_mode) || !sysfs.identityOfSgDevice(held.st_rdev)) {
        ::close(fd);
        fail(error, status, TransportStatus::Failed, node + " is no SCSI generic node");
        return nullptr;
    }
    if (status) *status = TransportStatus::Accepted;
    // The device number comes from the open descriptor, not from the earlier stat, so it describes
    // what commands will really reach. The caller's path is kept beside the node, which may differ
    // from it.
    return std::unique_ptr<SgTransport>(new SgTransport(fd, path, node, held.st_rdev));
}

ScsiResult SgTransport::execute(const ScsiCommand& command) {
    // The status starts as Failed; the error returns below that set only a text rely on it.
    ScsiResult result;
    if (m_fd < 0) {
        result.status = TransportStatus::NotOpen;
        result.error = "device not open";
        return result;
    }
    // The limit of 16 also keeps the narrowing to the header's one-byte length field lossless.
    if (!command.cdb || command.cdbLength == 0 || command.cdbLength > 16) {
        result.error = "CDB length " + std::to_string(command.cdbLength) + " not carried";
        return result;
    }
    // A direction without a buffer or a length is sent as a command with no data phase.
    const bool hasData = command.dataLength > 0 && command.data && command.direction != DataDirection::None;
    // Data in goes through a buffer of our own: a command that is not carried must leave the
    // caller's buffer as it was.
    std::vector<std::uint8_t> inBuffer;
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = static_cast<unsigned char>(command.cdbLength);
    io.cmdp = const_cast<unsigned char*>(command.cdb);
    // Tells the kernel how much sense it may write, here 32 bytes straight into the result.
    io.mx_sb_len = static_cast<unsigned char>(result.sense.size());
    io.sbp = result.sense.data();
    io.timeout = command.timeoutMs;
    if (!hasData) {
        io.dxfer_direction = SG_DXFER_NONE;
    } else if (command.direction == DataDirection::In) {
        inBuffer.assign(command.dataLength, 0);
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxferp = inBuffer.data();
        io.dxfer_len = static_cast<unsigned>(command.dataLength);
    } else {
        io.dxfer_direction = SG_DXFER_TO_DEV;
        io.dxferp = command.data;
        io.dxfer_len = static_cast<unsigned>(command.dataLength);
    }

    // A negative return means the request itself was turned down. A command that went out but
    // failed on the way returns 0 and shows in the status fields checked below.
    if (::ioctl(m_fd, SG_IO, &io) < 0) {
        const int e = errno;
        if (e == EACCES || e == EPERM) {
            result.status = TransportStatus::PermissionDenied;
            result.error = permissionDeniedMessage(m_node);
        } else if (e == ENODEV || e == ENXIO || e == ENOENT) {
            result.status = TransportStatus::Gone;
            result.error = m_node + ": device gone";
        } else {
            result.error = m_node + ": SG_IO: " + errnoText(e);
        }
        return result;
    }
    // The driver status is compared by its low four bits, so 0x16 still counts as 0x06. Timeouts
    // are picked out before the general check, which would otherwise report them as plain
    // failures.
    if (io.host_status == kDidTimeOut || (io.driver_status & 0x0F) == kDriverTimeout) {
        result.status = TransportStatus::TimedOut;
        result.error = m_node + ": command timed out";
        return result;
    }
    if (io.host_status == kDidNoConnect || io.host_status == kDidBadTarget) {
        result.status = TransportStatus::Gone;
        result.error = m_node + ": device gone";
        return result;
    }
    // Anything left over is an error unless the driver status is 0 or merely announces sense: 0x08
    // with host status 0 goes on to Accepted, so a CHECK CONDITION reaches the caller with its
    // sense bytes.
    if (io.host_status != 0 || ((io.driver_status & 0x0F) != 0 && (io.driver_status & 0x0F) != kDriverSense)) {
        result.error = m_node + ": transport error (host status " + std::to_string(io.host_status) +
                       ", driver status " + std::to_string(io.driver_status) + ")";
        if (io.host_status == kDidBusBusy) result.error += " bus busy";
        return result;
    }

    result.status = TransportStatus::Accepted;
    result.scsiStatus = io.status;
    result.senseLength = io.sb_len_wr;
    // A negative count is taken as 0, since converting it to an unsigned size would give a huge
    // number.
    const std::size_t residual = io.resid > 0 ? static_cast<std::size_t>(io.resid) : 0;
    // Capped at the requested length so that the subtraction in the copy below cannot wrap around.
    result.residual = residual > command.dataLength ? command.dataLength : residual;
    if (!inBuffer.empty()) {
        // Copies just what arrived: with 512 bytes asked for and a residual of 476, the first 36
        // are written and the rest of the caller's buffer keeps its old content. This happens
        // whatever the SCSI status, so callers must look at the status and the residual before
        // using the data.
        std::memcpy(command.data, inBuffer.data(), command.dataLength - result.residual);
    }
    return result;
}

}  // namespace platform
