#pragma once
// Serial-line settings in the coding the configuration stores (Windows serial-port values:
// parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits 0 one, 1 one and a half, 2 two),
// applied through the Linux termios2 interface, so that every speed the setup offers (110 to
// 256000, the non-standard ones too) reaches the port.
#include <cstdint>
#include <string>

struct TSerialLineSettings {
    std::int32_t baudRate = 0;
    std::int32_t byteSize = 0;
    std::int32_t parity = 0;
    std::int32_t stopBits = 0;
};

struct TSerialFlowControl {
    bool rtsHandshake = false;  // RTS/CTS
    bool xonXoff = false;       // in either direction
};

// The control flags (c_cflag) for byte size, parity and stop bits, with the RTS handshake, from
// the flags held now; false when a value has no meaning. Speed bits untouched.
bool serialLineControlFlags(const TSerialLineSettings& settings, std::uint32_t& cflag);
// The port's read timing: a read returns as soon as one byte is there (the reader ends a block
// itself after the quiet time). False (and why) when the port takes no such setting.
bool setSerialTimeouts(int fd, std::string* why);
// Raw transfer, the RTS handshake and no XON/XOFF, and the settings above. Linux has no one and
// a half stop bits: two are used. On Linux the RTS handshake also holds output back while the
// far end drops CTS. False (and why) when a value has no meaning or the port refuses the
// settings.
bool applySerialLine(int fd, const TSerialLineSettings& settings, std::string* why);
// The speed and stop bits the port holds now (a pseudo-terminal keeps no byte size or parity),
// and its flow control; false when they cannot be read.
bool readSerialLine(int fd, TSerialLineSettings& settings, TSerialFlowControl& flow);
