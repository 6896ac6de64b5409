// The slot's hand-over of a device path, the identification of its controller, and what the slot
// shows of a device it has just identified.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "base/system_logger.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "controller/scsi_io.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"

using slot_look::kAlignLeft;
using slot_look::kInfoFontHeight;

// ---- Hand-over ---------------------------------------------------------------------------------

std::shared_ptr<TDeviceSession> TUsbSlot::freshSession() const {
    auto session = std::make_shared<TDeviceSession>();
    TCorvaneConfigCodeBase* codeBase = m_config->getCodeBase();
    session->setFlashListFolder(codeBase->resolveFlashList(0).string());
    session->setCodeBankFolder(codeBase->resolveCodeBank(0).string());
    return session;
}

bool TUsbSlot::setDevicePath(const std::string& path) {
    if (path.empty()) {
        takeDeviceGone(false);
        return false;
    }
    const std::uint64_t ticket = requestHandOver(path, 0, false, true);
    return ticket != 0 && m_handOvers.waitCarried(ticket, kIdentifyBound);
}

void TUsbSlot::handOverDevicePath(const std::string& path, int preferredEntry, bool replugged) {
    if (path.empty()) takeDeviceGone(false);
    else requestHandOver(path, preferredEntry, replugged, false);
}

std::uint64_t TUsbSlot::requestHandOver(const std::string& path, int preferredEntry, bool replugged, bool answerWanted) {
    std::lock_guard lock(m_mutex);
    // The slot's path, unless the slot let go of the device there (another handed over in its
    // place dropped its identification): that one is identified anew.
    const bool held = path == m_devicePath && m_pathGeneration == m_deviceGeneration.load();
    if (held && !replugged) {
        // The device the slot holds, or is identifying: one waiting after it is no longer on the
        // port, nor one taken off the queue but not begun yet.
        m_handOvers.drop();
        if (m_identifyingGeneration.load() == 0) m_handOvers.callOffUnderWay();
        return 0;
    }
    // An identification under way is of a device that is no longer on the port: the queue calls
    // off one not begun yet (it finds that when it begins, under m_mutex as here).
    const std::uint64_t ticket = m_handOvers.put({path, preferredEntry, replugged || path == m_devicePath}, answerWanted);
    dropIdentificationLocked();
    return ticket;
}

void TUsbSlot::dropIdentificationLocked() {
    // It ends at its next step, and shows nothing.
    const std::uint64_t identifying = m_identifyingGeneration.load();
    if (identifying != 0 && identifying == m_deviceGeneration.load()) ++m_deviceGeneration;
}

void TUsbSlot::callOffIdentification() {
    std::lock_guard lock(m_mutex);
    m_handOvers.drop();
    // One taken off the queue and not begun finds its call-off when it begins (under m_mutex).
    m_handOvers.callOffUnderWay();
    dropIdentificationLocked();
}

void TUsbSlot::awaitIdentifications(const std::vector<TUsbSlot*>& all) {
    const auto left = [](std::chrono::steady_clock::time_point due) {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    const auto due = std::chrono::steady_clock::now() + kIdentificationsAwaited;
    for (TUsbSlot* slot : all)
        if (!slot->waitForHandOvers(left(due))) slot->callOffIdentification();
    // Each called off ends once the command it has out comes back.
    const auto calledOffDue = std::chrono::steady_clock::now() + kCalledOffAwaited;
    for (TUsbSlot* slot : all)
        if (!slot->waitForHandOvers(left(calledOffDue)))
            slot->log(3, "identification still under way after its call-off: the device does not answer");
}

bool TUsbSlot::waitForHandOvers(std::chrono::milliseconds timeout) const { return m_handOvers.waitIdle(timeout); }

bool TUsbSlot::isIdentifying() const {
    const TSlotHandOverQueue::State queue = m_handOvers.state();
    if (queue.waiting) return true;
    if (!queue.underWay || queue.calledOff) return false;
    // Under way: until the slot let go of the device it identifies.
    const std::uint64_t identifying = m_identifyingGeneration.load();
    return identifying == 0 || identifying == m_deviceGeneration.load();
}

void TUsbSlot::takeDeviceGone(bool ejected) {
    bool hadPath = false;
    {
        std::lock_guard draw(m_drawMutex);
        {
            std::lock_guard lock(m_mutex);
            m_handOvers.drop();
            // One taken off the queue but not begun would identify a device the port no longer holds.
            m_handOvers.callOffUnderWay();
            hadPath = !m_devicePath.empty();
            if (ejected) m_session.reset();
            if (!m_session) m_session = freshSession();
            if (hadPath) {
                ++m_deviceGeneration;
                m_session.reset();
            }
            m_devicePath.clear();
            m_accessRefusal.clear();
            m_heldBy.clear();
        }
        m_state = kNoDevice;
        drawState(kNoDevice);
    }
    cancelDelayedStart();
    // The run's device is gone: let its library end.
    if (hadPath) stop();
}

bool TUsbSlot::eject() {
    const bool busy = isBusy();
    if (busy && !isIdentifying()) {
        stop();
        return false;
    }
    takeDeviceGone(true);
    m_panel.update([](TSlotPanelState& s) { s.driveNameTimer = false; });
    return !busy;
}

// ---- Identification ----------------------------------------------------------------------------

struct TUsbSlot::Identification {
    std::shared_ptr<TDeviceSession> session;
    int result = TDeviceSession::kNotIdentified;
    int preferredEntry = 0;
    // Not opened: why, and whether this process's rights were refused.
    std::string openFailure;
    bool accessDenied = false;
    // Not identified for a folder of the settings this process was refused: which, and why.
    std::string settingRefusal;
    // Identified: the matches, the entry chosen among them and the CE count.
    int matchCount = 0;
    int selectedEntry = 0;
    int ceCount = 0;
    std::string chipIdText;
    TOpenCard* card = nullptr;
    std::uint8_t cardKind = 0;
    ITessal* search = nullptr;
    TTessalResult searchResult;
    std::optional<std::int64_t> capacity;  // kilobytes, when the search found the device's
    TControllerName name;
    std::string infoText;   // the device line the slot keeps
    std::string panelText;  // what the panel shows (the program's own text when it has one)
    std::string driveName;
    std::vector<std::string> parts;
};

bool TUsbSlot::carryOutHandOver(const TSlotHandOver& handOver) {
    std::uint64_t generation = 0;
    bool calledOff = false;
    {
        // A new device. What the slot showed of a device before goes at once: until the new one is
        // identified the slot is idle, with no result to report.
        std::lock_guard draw(m_drawMutex);
        {
            std::lock_guard lock(m_mutex);
            if (handOver.path == m_devicePath && !handOver.replugged) return false;
            // Called off since it left the queue (the device went, another came, the program
            // ends): nothing of it is taken, as of one dropped while it waited.
            calledOff = m_handOvers.underWayCalledOff();
            if (!calledOff) {
                m_devicePath = handOver.path;
                m_session.reset();
                // The card objects of the device before go with it; the factories may close them
                // once they bind the new device's.
                m_card = nullptr;
                m_search = nullptr;
                m_searchResult = {};
                m_boundCardKind = 0;
                generation = ++m_deviceGeneration;
                m_pathGeneration = generation;
                m_identifyingGeneration = generation;
            }
        }
        if (!calledOff) forgetShownDeviceLocked();
    }
    if (calledOff) {
        log(1, "identification of " + handOver.path + " called off before it began");
        return false;
    }
    struct Ended {
        std::atomic<std::uint64_t>& generation;
        ~Ended() { generation = 0; }
    } ended{m_identifyingGeneration};
    const std::function<bool()> abandoned = [this, generation] { return m_deviceGeneration.load() != generation; };

    // A run of the device before it is asked to stop; it keeps its own session, and from now on
    // draws nothing.
    if (isBusy()) stop();
    cancelDelayedStart();

    // Identifying a drive is work on it, under its claim: a drive another run works on (of another
    // program, or of another slot) is sent nothing, as even an identification's commands could
    // upset that run, and no run starts on this one until its identification has ended.
    bool held = false;
    std::unique_ptr<TDriveClaim> claim = claimToIdentify(handOver.path, generation, &held);
    if (held) return false;

    Identification found;
    found.session = freshSession();
    found.preferredEntry = handOver.preferredEntry;
    TDeviceSession& session = *found.session;
    TCorvaneConfigProduction* production = m_config->getProduction();
    const int flashDetect = production->getFlashDetect();
    if (flashDetect != 0) {
        session.setCeCount(production->getQuantity());
        session.setChipId(std::uint32_t(production->getDefaultFirmwareVersion()));
        session.setRevision(std::uint8_t(production->getDefaultHardwareVersion()));
        session.setFlashId(production->getDefaultFlash());
        session.setFlashDetectMode(flashDetect);
    } else {
        session.setCeCount(-1);
        session.setFlashDetectMode(0);
    }
    {
        // A device let go of is sent nothing more: its identification ends at its next command.
        TScsiIo::CancelScope calledOff(abandoned);
        // Identified first, shown after: other threads never see a session half identified.
        found.result = openAndIdentify(session, handOver.path, abandoned);
        if (found.result == TDeviceSession::kIdentified) gatherIdentified(found, handOver.path, handOver.preferredEntry, abandoned);
    }
    if (abandoned()) {
        log(1, "identification of " + handOver.path + " called off: the slot let go of the device");
        return false;
    }
    if (found.result > TDeviceSession::kNotIdentified) found.settingRefusal = settingRefusalOf(session);
    if (found.result < 0) {
        found.openFailure = session.getOpenFailure();
        found.accessDenied = session.openAccessDenied() && !found.openFailure.empty();
        const std::string line = "set path error" + usbTag() + (found.openFailure.empty() ? "" : ": " + found.openFailure);
        TSystemLogger::instance().log(3, "TUsbSlot", __LINE__, line.c_str());
    }
    if (!showIdentification(generation, found)) return false;

    switch (found.result) {
    case TDeviceSession::kIdentified:
        m_host->showPartNumbers(found.parts);
        m_host->setControllerText(found.chipIdText);
        m_host->setProductText(found.name.name);
        if (production->getAutoProduction() != 0) {
            // The drive is this slot's to start: its claim goes to that run.
            keepClaimForStart(std::move(claim), generation);
            scheduleDelayedStart();
        }
        return true;
    case TDeviceSession::kNotIdentified:
        log(3, "UNKNOWN_CONTROLLER");
        return false;
    case TDeviceSession::kNoFlashList:
        if (!found.settingRefusal.empty()) log(3, "flash not identified: " + found.settingRefusal);
        showUnknownFlashTexts();
        return false;
    default:
        if (found.result >= 0)
            log(3, "code bank of the device's flash not found" +
                       (found.settingRefusal.empty() ? std::string() : ": " + found.settingRefusal));
        return false;
    }
}

std::string TUsbSlot::settingRefusalOf(const TDeviceSession& session) {
    std::string text;
    const auto add = [&](const char* key, const std::string& refusal) {
        if (!refusal.empty()) text += (text.empty() ? "" : "; ") + ("[CODE_BASE] " + std::string(key) + ": " + refusal);
    };
    add("FLASH_LIST_00", session.getFlashListSelector()->getRefusal());
    add("CODE_BANK_00", session.getCodeBankLookup()->getRefusal());
    return text;
}

std::unique_ptr<TDriveClaim> TUsbSlot::claimToIdentify(const std::string& path, std::uint64_t generation, bool* held) {
    TDriveUse use;
    {
        std::lock_guard lock(m_mutex);
        use = m_driveUse;
    }
    TClaimRefusal refusal;
    auto claim = TDriveClaim::take(path, use, &refusal);
    // This slot's own run of the drive (pulled and put back): asked to stop above, it ends once it
    // finds its drive gone, and lets go of it.
    if (!claim && !refusal.gone && refusal.pid == ::getpid() && isBusy() && waitIdle(kOwnRunAwaited))
        claim = TDriveClaim::take(path, use, &refusal);
    // No drive behind the path: nothing to claim, and its open says so.
    if (claim || refusal.gone) return claim;
    *held = true;
    const std::string why = refusal.text(use.handOverAgain);
    log(1, "drive not identified: " + why);
    showHeld(generation, why, refusal.lines(use.handOverAgain));
    return nullptr;
}

int TUsbSlot::openAndIdentify(TDeviceSession& session, const std::string& path, const std::function<bool()>& abandoned) {
    if (session.open(path) != 0) return -1;
    int r = session.identify();
    for (int retries = kRetries; r != 0 && retries > 0 && !abandoned();) {
        --retries;
        session.setFlashIdReinit(retries);
        if (session.open(path) != 0) return -1;
        r = session.identify();
    }
    return r;
}

void TUsbSlot::gatherIdentified(Identification& found, const std::string& path, int preferredEntry,
                                const std::function<bool()>& abandoned) {
    TDeviceSession& session = *found.session;
    TCorvaneConfigProduction* production = m_config->getProduction();
    const bool flashDetect = production->getFlashDetect() != 0;
    TFlashListSelector* selector = session.getFlashListSelector();
    const int count = selector->getMatchCount();
    int index = 0;
    {
        // A different number of matches starts from the first; the page's Part No choice is the
        // device's before it shows as identified, so a start that follows at once runs with it.
        std::lock_guard lock(m_mutex);
        found.selectedEntry = count != m_matchCount ? 0 : m_selectedEntry;
        index = m_slotIndex;
    }
    if (preferredEntry > 0 && preferredEntry < count) found.selectedEntry = preferredEntry;
    found.matchCount = count;
    auto entry = [&]() -> IFlashList* {
        return count > 0 ? selector->getMatch(count - 1 - found.selectedEntry) : nullptr;
    };
    char chip[kTextBufferSize] = {};
    formatNumberInBase(std::int32_t(session.getChipId() >> 16), 3, chip);
    found.chipIdText = chip;
    IFlashList* chosen = entry();
    found.ceCount = flashDetect ? (chosen ? chosen->getEntryCeCount(0) : 0) : session.getCeCount();

    {
        // Under the drawing lock, where the slot's messages use the card object: binding another
        // controller closes the card bound before, which no message may be using then.
        std::lock_guard draw(m_drawMutex);
        m_cardFactory.selectFor(session);
        m_tessalFactory.selectFor(session);
        found.card = m_cardFactory.getCard();
        found.cardKind = m_cardFactory.getCardKind();
        found.search = m_tessalFactory.getSearchObject();
    }
    if (abandoned()) return;
    if (found.search) {
        found.search->setConfig(m_config);
        found.search->setSlotContext(&session);
        std::uint64_t sectors = 0;
        if (found.search->getResult(&found.searchResult) && found.search->getCapacity(&sectors)) {
            found.capacity = std::int64_t(std::min<std::uint64_t>(sectors * 512 / 1024, INT64_MAX));
        } else {
            session.setFlashListFolder(m_config->getCodeBase()->resolveFlashList(0).string());
            session.setCodeBankFolder(m_config->getCodeBase()->resolveCodeBank(0).string());
            session.identify();
        }
    }
    if (abandoned()) return;

    found.name = readControllerName(&session, path, index);
    // A library called off answers as a device that did not: that is no failure of the device.
    if (abandoned()) return;
    if (!found.name.ok()) log(3, "no controller name: " + found.name.failure);
    const std::string shownName = found.name.ok() ? found.name.name : "No name: " + found.name.failure;
    chosen = entry();
    found.infoText = formatText("%s, Channel:%d\n%s, CE:%d", shownName.c_str(), chosen ? chosen->getChannelCount() : 0,
                                chosen ? chosen->getPartNumber(0).c_str() : "", found.ceCount);
    std::function<std::string(TDeviceSession&)> identifiedText;
    {
        std::lock_guard lock(m_mutex);
        identifiedText = m_identifiedText;
    }
    found.panelText = identifiedText ? identifiedText(session) : found.infoText;
    session.setBusy(false);
    session.setFlashIdReinit(0);

    if (TCorvane* controller = session.getController()) controller->findDriveLetter(found.driveName);
    if (flashDetect) {
        found.parts.push_back(production->getDefaultFlash());
    } else {
        for (int i = count - 1; i >= 0; --i)
            if (IFlashList* match = selector->getMatch(i)) found.parts.push_back(match->getPartNumber(0));
    }
}

bool TUsbSlot::showIdentification(std::uint64_t generation, const Identification& found) {
    std::lock_guard draw(m_drawMutex);
    {
        std::lock_guard lock(m_mutex);
        // The slot let go of the device since (it left, was ejected, or another took its place).
        if (m_deviceGeneration.load() != generation) return false;
        m_session = found.session;
        m_accessRefusal = found.accessDenied ? found.openFailure
                          : found.result == TDeviceSession::kNoFlashList ? found.settingRefusal
                                                                          : std::string();
        if (found.result == TDeviceSession::kNoFlashList) m_chipIdText = found.chipIdText;
        if (found.result == TDeviceSession::kIdentified) {
            m_matchCount = found.matchCount;
            m_selectedEntry = found.selectedEntry;
            m_chipIdText = found.chipIdText;
            m_ceCount = found.ceCount;
            m_card = found.card;
            m_boundCardKind = found.cardKind;
            m_cardKind = found.cardKind;
            m_search = found.search;
            m_searchResult = found.searchResult;
            if (found.capacity) m_capacity = *found.capacity;
            m_controllerName = found.name.name;
            m_infoText = found.infoText;
            if (!found.driveName.empty()) m_driveName = found.driveName;
        }
    }
    switch (found.result) {
    case TDeviceSession::kIdentified: {
        m_runStarted = false;
        m_startedOnDevice = false;
        m_state = kIdentified;
        const std::uint32_t color = std::uint32_t(m_config->getColors()->getHasProducted());
        m_panel.update([&](TSlotPanelState& s) {
            s.barColor = color;
            s.pos = found.capacity ? s.rangeHigh : s.rangeLow;
            s.text = found.panelText;
            s.textAlign = kAlignLeft;
            s.enabled = true;
            s.bold = true;
            s.fontHeight = kInfoFontHeight;
            if (!found.driveName.empty()) s.buttonText = found.driveName;
            s.driveNameTimer = true;
        });
        m_deviceShown = true;
        break;
    }
    case TDeviceSession::kNotIdentified:
        changeState(kUnknownDevice);
        break;
    case TDeviceSession::kNoFlashList:
        changeState(kUnknownFlash);
        break;
    default:
        if (found.result < 0) changeState(kUnknownDevice);
        break;
    }
    return true;
}

void TUsbSlot::forgetShownDeviceLocked() {
    {
        std::lock_guard lock(m_mutex);
        m_accessRefusal.clear();
        m_heldBy.clear();
    }
    if (m_state.load() != kNoDevice) drawState(kNoDevice);
    // Idle in a slot that had no device too: a drive is there, not ready yet.
    m_state = kIdle;
    m_errorCode = 0;
    m_passed = false;
}

void TUsbSlot::leaveMovedDevice(const TSlotRun& run) {
    std::lock_guard draw(m_drawMutex);
    {
        std::lock_guard lock(m_mutex);
        if (run.deviceGeneration != m_deviceGeneration.load()) return;  // a hand-over came first
        ++m_deviceGeneration;
    }
    forgetShownDeviceLocked();
    m_runStarted = false;
}

TControllerName TUsbSlot::readControllerName() {
    std::shared_ptr<TDeviceSession> session;
    std::string path;
    int index = 0;
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
        path = m_devicePath;
        index = m_slotIndex;
    }
    return readControllerName(session.get(), path, index);
}

TControllerName TUsbSlot::readControllerName(TDeviceSession* session, const std::string& path, int index) {
    const std::int32_t id = session ? session->getIdentity()->getControllerId() : 0;
    if (id == kControllerIdCv4421) return m_namesCv4421.load() ? TControllerName{"CV4421", {}} : TControllerName{};
    if (id != kControllerIdCv4411) return {};

    std::string why;
    auto library = platform::DynamicLibrary::open(card_library::kArvolt, &why);
    if (!library) {
        // One that is there but does not load (refused to a privileged program, or broken) says why.
        std::error_code ec;
        const bool there = std::filesystem::exists(platform::programFolder() / card_library::kArvolt, ec);
        return {{}, there ? why : std::string(card_library::kArvolt) + " missing"};
    }
    auto getControllerId = library->function<GetControllerIdFn>(card_library::kGetControllerId);
    if (!getControllerId) return {{}, std::string(card_library::kGetControllerId) + " missing"};
    mpInfoStruct record;
    record.slotIndex = index;
    record.config = m_config;
    auto pathText = writableText(path);
    const int result = getControllerId(1, 0, pathText.data(), &record);
    record.controllerName[sizeof record.controllerName - 1] = '\0';
    switch (result) {
    case 1:
        if (record.controllerName[0] == '\0') return {{}, "empty answer"};
        return {record.controllerName, {}};
    case -1:
        return {{}, "device did not answer"};
    case 0:
        return {{}, "controller not confirmed"};
    default:
        return {{}, formatText("unexpected answer %d", result)};
    }
}

bool TUsbSlot::selectFlashEntry(int n) {
    std::string info;
    {
        std::lock_guard lock(m_mutex);
        if (n < 0 || n >= m_matchCount) return false;
        m_selectedEntry = n;
        IFlashList* entry = selectedEntryLocked();
        if (!entry) return false;
        info = formatText("%s, Channel:%d\n%s, CE: %d \n", m_controllerName.c_str(), entry->getChannelCount(),
                         entry->getPartNumber(0).c_str(), m_ceCount);
        m_infoText = info;
    }
    m_panel.setText(info);
    return true;
}

bool TUsbSlot::refreshDriveName() {
    if (isBusy()) return false;
    std::shared_ptr<TDeviceSession> session;
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
    }
    TCorvane* controller = session ? session->getController() : nullptr;
    std::string drive;
    if (!controller || !controller->findDriveLetter(drive)) return false;
    {
        std::lock_guard lock(m_mutex);
        m_driveName = drive;
    }
    m_panel.setButtonText(drive);
    return true;
}
