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

// The control flags (c_cflag) for byte size, parity and stop bits, and without hardware flow
// control, from the flags held now; false when a value has no meaning. Speed bits untouched.
bool serialLineControlFlags(const TSerialLineSettings& settings, std::uint32_t& cflag);
// Raw transfer, no software or hardware flow control, and the settings above. Linux has no one
// and a half stop bits: two are used. False (and why) when a value has no meaning or the port
// refuses the settings.
bool applySerialLine(int fd, const TSerialLineSettings& settings, std::string* why);
// The speed and stop bits the port holds now (a pseudo-terminal keeps no byte size or parity),
// and whether any flow control is on; false when they cannot be read.
bool readSerialLine(int fd, TSerialLineSettings& settings, bool& flowControl);
