#pragma once
// The production phase of a CV4426A: unless the device says it is produced, the controller is
// put into code mode, the code-swap RAM code is downloaded, the erase and FDM codes the model's
// directory.ini names for the flash are written into code banks 8 and 12, and the controller is
// switched back.
#include <cstdint>
#include <optional>
#include <string>

#include "controller/code_image.h"
#include "engines/production/production.h"

class TCv4426A;

namespace production {

class TProductionCv4426A : public TProduction {
public:
    static constexpr int kProduced = 1;

    TProductionCv4426A() : TProduction(30) {}
    // The CODE_BASE entry whose code-bank folder holds the codes (the session's own folder when
    // the entry names none).
    void setCodeBaseIndex(std::int32_t index) { m_codeBaseIndex = index; }
    // 0, kProduced for a device produced before, or the failing step's code.
    int run() override;

private:
    bool checkController();
    bool enterCodeMode();
    bool downloadCodeSwap();
    bool pauseWith(std::int32_t key);
    bool writeBank(std::int32_t key, std::uint8_t bank);
    bool leaveCodeMode();
    // The code image of a directory.ini key in the code folder.
    std::optional<TCodeImage> codeImage(std::int32_t key);

    TCv4426A* m_controller = nullptr;
    bool m_skip = false;
    std::string m_codeFolder;
    std::string m_flashId;
    std::int32_t m_codeBaseIndex = 0;
};

}  // namespace production
