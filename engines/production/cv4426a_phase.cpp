/*
 * Drives a CV4426A through nine fixed steps, with codes 1420 to 1428, that load new code into its
 * banks. run() walks a table in which a step is a method of its own, a bank write or a pause that
 * checks a code file. downloadCodeSwap finds the code folder and the flash ID that codeImage
 * needs, so it has to come before the bank steps. The first failing step ends the run with its
 * code, and a stop is honoured between steps.
 */
#include "engines/production/cv4426a_phase.h"

#include "base/utilities.h"
#include "config/config_manager.h"
#include "config/corvane_config_code_base.h"
#include "controller/cv4426a.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"
#include "engines/production/code_bank.h"

namespace production {
namespace {

// A command counts only when the device took it.
bool took(TCorvane& c, bool carried) { return carried && c.lastCommandGood(); }

// All steps report under this one text; the code and the progress value tell them apart.
constexpr const char* kStepText = "user define density";

}  // namespace

int TProductionCv4426A::run() {
    resume();
    TDeviceSession* session = getDeviceSession();
    // Null without a session or with another controller type; the first step then fails with 1420.
    m_controller = session ? dynamic_cast<TCv4426A*>(session->getController()) : nullptr;
    std::uint8_t produced = 0;
    if (m_controller && took(*m_controller, m_controller->readProducedFlag(&produced)) && produced == 0x80) {
        done();
        // Set after done(), so that kFailed is the state a device produced before leaves behind.
        setState(kFailed);
        return kProduced;
    }
    begin();
    struct Step {
        std::uint16_t code;
        std::uint16_t progress;
        bool (TProductionCv4426A::*action)();
        std::int32_t key;
        std::uint8_t bank;
    };
    // Where there is no action, the bank decides: 8 or 12 writes the key's code there, and 0 means
    // a pause only. So 1424 writes the erase code to bank 8, and 1425 just reads the same file
    // again and waits.
    static constexpr Step kSteps[] = {
        {1420, 0, &TProductionCv4426A::checkController, -1, 0},
        {1421, 1, &TProductionCv4426A::enterCodeMode, -1, 0},
        {1422, 2, &TProductionCv4426A::downloadCodeSwap, -1, 0},
        {1423, 3, nullptr, kCodeSwap, 0},
        {1424, 4, nullptr, kErase, 8},
        {1425, 5, nullptr, kErase, 0},
        {1426, 6, nullptr, kFdm, 12},
        {1427, 7, nullptr, kFdm, 0},
        {1428, 8, &TProductionCv4426A::leaveCodeMode, -1, 0},
    };
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        // The skip test below goes by position, so moving a row means changing its bounds. With
        // the code mode refused, only 1420, 1421 and 1428 run.
        const Step& s = kSteps[i];
        // Between the code-mode steps nothing acts once the controller refused the code mode.
        if (m_skip && i >= 2 && i <= 7) continue;
        const bool ok = s.action ? (this->*s.action)() : s.bank ? writeBank(s.key, s.bank) : pauseWith(s.key);
        if (!step(ok, s.code, kStepText, s.progress)) return fail(s.code);
        // The phase never asks the window, but a stop() ends it between two steps.
        if (i + 1 < std::size(kSteps) && stopRequested()) return endStopped();
    }
    return done();
}

// The only check for a missing controller; the later steps use the pointer without asking. The
// version read has no bearing on the result.
bool TProductionCv4426A::checkController() {
    if (!m_controller) return false;
    std::uint32_t version = 0;
    m_controller->readFirmwareVersion2(&version);
    return true;
}

// Code mode 2 is requested only after a non-zero version was read. With version 0 no request is
// made and m_skip stays false, so the bank steps still run. The step itself cannot fail.
bool TProductionCv4426A::enterCodeMode() {
    std::uint32_t version = 0;
    if (!took(*m_controller, m_controller->readFirmwareVersion2(&version))) version = 0;
    m_skip = version != 0 && !took(*m_controller, m_controller->setCodeMode(2));
    return true;
}

std::optional<TCodeImage> TProductionCv4426A::codeImage(std::int32_t key) {
    if (m_codeFolder.empty()) return std::nullopt;
    const auto entry = readDirectoryEntry(m_codeFolder, m_flashId, key);
    if (!entry) return std::nullopt;
    return loadCodeImage(m_codeFolder + *entry);
}

bool TProductionCv4426A::downloadCodeSwap() {
    TDeviceSession* session = getDeviceSession();
    // Cleared first, so a failure further down leaves no folder from an earlier run for codeImage
    // to use.
    m_codeFolder.clear();
    m_flashId.clear();
    std::string bank;
    if (TConfigManager* config = getConfig())
        if (m_codeBaseIndex >= 0 && m_codeBaseIndex < TCorvaneConfigCodeBase::kEntryCount)
            bank = config->getCodeBase()->getEntry(m_codeBaseIndex).getCodeBank();
    if (bank.empty()) bank = session->getCodeBankFolder();
    const TControllerIdentity* identity = session->getIdentity();
    if (bank.empty() || !identity) return false;
    std::string model = identity->getFlashListFolderName();
    ensureTrailingBackslash(bank);
    ensureTrailingBackslash(model);
    m_codeFolder = (bank + model).substr(0, 259);
    TFlashListSelector* selector = session->getFlashListSelector();
    // The first match decides the flash ID, which is the section name in directory.ini; with no
    // match the step fails.
    IFlashList* first = selector && selector->getMatchCount() > 0 ? selector->getMatch(0) : nullptr;
    if (!first) return false;
    m_flashId = first->getFlashId();
    // A code that cannot be read is not sent as an empty download.
    const auto image = codeImage(kCodeSwap);
    return image && took(*m_controller, m_controller->downloadCode(0, image->bytes.data(),
                                                                   std::uint32_t(image->bytes.size())));
}

// Sends nothing to the controller. The two seconds pass even when the file cannot be read, and
// only then does the step fail.
bool TProductionCv4426A::pauseWith(std::int32_t key) {
    const bool read = codeImage(key).has_value();
    wait(2000);
    return read;
}

// The file is read before the wait, and an unreadable one fails the step without a write command
// being sent.
bool TProductionCv4426A::writeBank(std::int32_t key, std::uint8_t bank) {
    const auto image = codeImage(key);
    wait(2000);
    return image && took(*m_controller, m_controller->writeCodeBank(bank, image->bytes.data(),
                                                                    std::uint32_t(image->bytes.size())));
}

// Also runs after a refused code mode. The replies are not looked at, so the step succeeds in any
// case.
bool TProductionCv4426A::leaveCodeMode() {
    m_controller->setCodeModeHigh(0x80);
    m_controller->setCodeMode(1);
    return true;
}

}  // namespace production
