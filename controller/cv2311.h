#pragma once
// Controller class of family 0x6000 (chip number 2311): the flash-ID reads with the pad set-up
// and the flash reset; its register layout and other commands are those of TCorvaneU3Base.
#include "controller/corvane_u3_base.h"

class TCv2311 : public TCorvaneU3Base {
public:
    // The flash ID text of six bytes; a nonzero count re-initialises the flash interface and
    // reads the table again, a count of 0 reads nothing and gives "000000000000".
    bool readFlashId(std::string& text, int reinitCount) override;
    bool readFlashIdText(std::string& text) override;

    // DA 18: byte 2 p, byte 3 the low and byte 4 the high byte of value; no data, 15 s.
    bool commandDA18(std::uint16_t value, std::uint8_t p);

    // Pad base of the last flash-ID read whose variant matched; 0 before any.
    std::uint32_t getPadBase() const { return m_padBase; }

    // Set: the flash-ID reads leave out the pad set-up (a program that only opens the device).
    std::uint8_t skipRegisterInit = 0;

private:
    std::uint32_t m_padBase = 0;
};
