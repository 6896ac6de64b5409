#pragma once
// Controller class of family 0x4421 (chip number 2321): as TCv2311, but its flash-ID text read
// always uses the pad base 0xF60808 and sends no DA 18.
#include "controller/corvane_u3_base.h"

class TCv2321 : public TCorvaneU3Base {
public:
    static constexpr std::uint32_t kTextPadBase = 0xF60808;

    bool readFlashId(std::string& text, int reinitCount) override;
    bool readFlashIdText(std::string& text) override;

    // Pad base chosen by the last readFlashId whose variant matched; 0 before any.
    std::uint32_t getPadBase() const { return m_padBase; }

private:
    std::uint32_t m_padBase = 0;
};
