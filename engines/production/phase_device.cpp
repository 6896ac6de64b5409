/*
 * Gives the phases their common access to the device: finding the controller, reading layout
 * bytes, choosing a flash list and polling a job. Failures come back as null, 0xFF or a Failed
 * value, so callers must test the result before using it.
 */
#include "engines/production/phase_device.h"

#include "config/config_manager.h"
#include "config/corvane_config_code_base.h"
#include "controller/cv2316.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"

namespace production {

// A missing session, a missing controller and a controller of another type all give null.
TCv2316* cv2316Of(TDeviceSession* session) {
    return session ? dynamic_cast<TCv2316*>(session->getController()) : nullptr;
}

// The io object comes by reference, so its status is read after the command in the first argument
// has run.
bool deviceDid(bool carried, const TScsiIo& io) { return carried && io.lastCommandGood(); }

std::uint8_t secondChannelByte(TDeviceSession& session) {
    int secondChannel = 0, chips = 0;
    return session.detectChipCount(&secondChannel, &chips, nullptr) ? std::uint8_t(secondChannel) : 0xFF;
}

std::uint8_t ceCountByte(TDeviceSession& session) {
    const int count = session.getCeCount();
    return count < 0 ? 0xFF : std::uint8_t(count);
}

// The checks run in order and stop at the first failure. The folders are set before identify(),
// and a later failure does not put the old ones back.
TFlashListUsb2* bindCodeBase(TDeviceSession& session, TConfigManager* config, int entry, int match,
                             std::string* error) {
    auto refuse = [error](const std::string& why) -> TFlashListUsb2* {
        if (error) *error = why;
        return nullptr;
    };
    if (!config || !config->getCodeBase()) return refuse("no configuration");
    if (entry < 0 || entry >= TCorvaneConfigCodeBase::kEntryCount)
        return refuse("no CODE_BASE entry " + std::to_string(entry));
    const TCodeBaseEntry folders = config->getCodeBase()->getEntry(entry);
    session.setFlashListFolder(folders.getFlashList());
    session.setCodeBankFolder(folders.getCodeBank());
    if (const int result = session.identify(); result != TDeviceSession::kIdentified)
        return refuse("identification gave " + std::to_string(result));
    TFlashListSelector* selector = session.getFlashListSelector();
    // Match numbers start at 0: with three matches, 0 to 2 are accepted and 3 is refused.
    if (!selector || match < 0 || match >= selector->getMatchCount())
        return refuse("no matched flash list " + std::to_string(match));
    auto* list = dynamic_cast<TFlashListUsb2*>(selector->getMatch(match));
    if (!list) return refuse("matched flash list " + std::to_string(match) + " is no USB 2.0 list");
    return list;
}

MarkerPoll pollCapacityMarker(TCv2316& controller) {
    std::uint8_t ready = 0;
    // Failure is tested first, because a failed command can leave the marker at 0, which would
    // read as busy.
    if (!deviceDid(controller.readCapacityMarker(&ready), controller)) return MarkerPoll::Failed;
    return ready ? MarkerPoll::Finished : MarkerPoll::Busy;
}

}  // namespace production
