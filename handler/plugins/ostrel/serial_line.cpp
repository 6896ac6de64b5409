// Kept apart from every <termios.h> user: the kernel's termios2 and the C library's termios
// cannot be declared in one file.
#include "handler/plugins/ostrel/serial_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

// Returning false here lets a caller store the reason and leave in one statement; with a null
// `why` the text is dropped.
bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool serialLineControlFlags(const TSerialLineSettings& s, std::uint32_t& cflag) {
    if (s.byteSize < 5 || s.byteSize > 8 || s.parity < 0 || s.parity > 4 || s.stopBits < 0 || s.stopBits > 2)
        return false;
    // Indexed by byteSize - 5 and by the parity code, so the range check above has to come first.
    // Byte size 7 with parity 3 picks CS7 and PARENB | PARODD | CMSPAR, mark parity.
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    static const tcflag_t parities[] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR};
    tcflag_t c = cflag;
    // The old bits go first: CSIZE is a field of several bits, and CS7 ORed onto a held CS8 would
    // still read as CS8.
    c &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    c |= sizes[s.byteSize - 5] | parities[s.parity] | CREAD | CLOCAL | CRTSCTS;
    if (s.stopBits != 0) c |= CSTOPB;
    cflag = c;
    return true;
}

bool setSerialTimeouts(int fd, std::string* why) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return fail(why, std::string("time-outs not set: ") + std::strerror(errno));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &t) != 0) return fail(why, std::string("time-outs refused: ") + std::strerror(errno));
    return true;
}

bool applySerialLine(int fd, const TSerialLineSettings& s, std::string* why) {
    // The ranges are checked here as well so that `why` can name the bad value, and before the
    // port is touched. That is also why the result of serialLineControlFlags is not looked at
    // below.
    if (s.baudRate <= 0) return fail(why, "baud rate " + std::to_string(s.baudRate));
    if (s.byteSize < 5 || s.byteSize > 8) return fail(why, "byte size " + std::to_string(s.byteSize));
    if (s.parity < 0 || s.parity > 4) return fail(why, "parity " + std::to_string(s.parity));
    if (s.stopBits < 0 || s.stopBits > 2) return fail(why, "stop bits " + std::to_string(s.stopBits));

    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return fail(why, std::string("settings not read: ") + std::strerror(errno));
    // BOTHER makes the kernel take the speed as a plain number from c_ispeed and c_ospeed; the
    // copy shifted by IBSHIFT does so for input.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(s.baudRate);
    t.c_ospeed = static_cast<speed_t>(s.baudRate);
    // Binary transfer; RTS handshake, no XON/XOFF. Linux has no one and a half stop bits: two.
    std::uint32_t cflag = t.c_cflag;
    serialLineControlFlags(s, cflag);
    t.c_cflag = cflag;
    // Left on, these would alter the data: ICRNL turns a carriage return into a line feed, ISTRIP
    // drops the eighth bit.
    t.c_iflag &= ~(IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | ICRNL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    if (::ioctl(fd, TCSETS2, &t) != 0) return fail(why, std::string("settings refused: ") + std::strerror(errno));
    return true;
}

bool readSerialLine(int fd, TSerialLineSettings& s, TSerialFlowControl& flow) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    s.baudRate = static_cast<std::int32_t>(t.c_ospeed);
    // One and a half stop bits (1) are applied as CSTOPB, so they read back as 2.
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    flow.rtsHandshake = (t.c_cflag & CRTSCTS) != 0;
    flow.xonXoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    return true;
}
