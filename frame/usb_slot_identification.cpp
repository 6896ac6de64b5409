// The slot's hand-over of a device path, the identification of its controller, and what the slot
// shows of an identified device.
#include <algorithm>

#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"
#include "platform/library_loader.h"

namespace {

constexpr int kFontHeight = 14;

}  // namespace

using slot_look::kAlignLeft;

// ---- Hand-over and identification --------------------------------------------------------------

bool TUsbSlot::setDevicePath(const std::string& path) {
    std::lock_guard handOver(m_handOverMutex);
    return handOverLocked(path);
}

void TUsbSlot::handOverDevicePath(const std::string& path, int preferredEntry, bool replugged) {
    {
        std::lock_guard lock(m_queueMutex);
        if (m_handOverQuit) return;
        if (!path.empty() || !m_handOvers.empty() || m_handOverBusy) {
            m_handOvers.push_back({path, preferredEntry, replugged});
            if (!m_handOverThread.joinable()) m_handOverThread = std::thread([this] { handOverLoop(); });
            m_queueChanged.notify_all();
            return;
        }
    }
    setDevicePath(path);
}

bool TUsbSlot::waitForHandOvers(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_queueMutex);
    return m_queueChanged.wait_for(lock, timeout, [this] { return m_handOvers.empty() && !m_handOverBusy; });
}

bool TUsbSlot::isIdentifying() const {
    if (m_identifying.load()) return true;
    std::lock_guard lock(m_queueMutex);
    if (m_handOverBusy && m_handOverOfDevice) return true;
    return std::any_of(m_handOvers.begin(), m_handOvers.end(), [](const HandOver& h) { return !h.path.empty(); });
}

void TUsbSlot::handOverLoop() {
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return m_handOverQuit || !m_handOvers.empty(); });
        if (m_handOverQuit) return;
        const HandOver next = std::move(m_handOvers.front());
        m_handOvers.pop_front();
        m_handOverBusy = true;
        m_handOverOfDevice = !next.path.empty();
        lock.unlock();
        {
            std::lock_guard handOver(m_handOverMutex);
            handOverLocked(next.path, next.preferredEntry, next.replugged);
        }
        lock.lock();
        m_handOverBusy = false;
        m_handOverOfDevice = false;
        m_queueChanged.notify_all();
    }
}

bool TUsbSlot::handOverLocked(const std::string& path, int preferredEntry, bool replugged) {
    auto freshSession = [this] {
        auto session = std::make_shared<TDeviceSession>();
        TCorvaneConfigCodeBase* codeBase = m_config->getCodeBase();
        session->setFlashListFolder(codeBase->resolveFlashList(0).string());
        session->setCodeBankFolder(codeBase->resolveCodeBank(0).string());
        return session;
    };

    if (path.empty()) {
        bool hadPath = false;
        {
            std::lock_guard draw(m_drawMutex);
            {
                std::lock_guard lock(m_mutex);
                hadPath = !m_devicePath.empty();
                if (!m_session) m_session = freshSession();
                if (hadPath) {
                    ++m_deviceGeneration;
                    m_session.reset();
                }
                m_devicePath.clear();
            }
            m_state = kNoDevice;
            drawState(kNoDevice);
        }
        {
            std::lock_guard lock(m_workMutex);
            m_delayedStartAt.reset();
        }
        // The run's device is gone: let its library end.
        if (hadPath) stop();
        return false;
    }

    {
        std::lock_guard lock(m_mutex);
        if (path == m_devicePath && !replugged) return false;
    }
    // A new device. A run of the device before it is asked to stop; it keeps its own session,
    // and from now on draws nothing. What the slot showed of a device before goes at once: until
    // the new one is identified the slot is idle, with no result to report (a slot that had no
    // device stays without one until then).
    m_identifying = true;
    struct Identified {
        std::atomic<bool>& flag;
        ~Identified() { flag = false; }
    } identified{m_identifying};
    {
        std::lock_guard draw(m_drawMutex);
        {
            std::lock_guard lock(m_mutex);
            m_devicePath = path;
            m_session.reset();
            ++m_deviceGeneration;
        }
        forgetShownDeviceLocked();
    }
    if (isBusy()) stop();
    {
        std::lock_guard lock(m_workMutex);
        m_delayedStartAt.reset();
    }
    auto session = freshSession();
    TCorvaneConfigProduction* production = m_config->getProduction();
    const int flashDetect = production->getFlashDetect();
    if (flashDetect != 0) {
        session->setCeCount(production->getQuantity());
        session->setChipId(std::uint32_t(production->getDefaultFirmwareVersion()));
        session->setRevision(std::uint8_t(production->getDefaultHardwareVersion()));
        session->setFlashId(production->getDefaultFlash());
        session->setFlashDetectMode(flashDetect);
    } else {
        session->setCeCount(-1);
        session->setFlashDetectMode(0);
    }
    // Identified first, published after: other threads never see a session half identified.
    const int r = openAndIdentify(*session, path);
    {
        std::lock_guard lock(m_mutex);
        if (m_devicePath == path) m_session = session;
    }
    if (r < 0) {
        changeState(kUnknownDevice);
        return false;
    }
    switch (r) {
    case TDeviceSession::kIdentified:
        if (preferredEntry > 0) {
            // The chosen entry is the device's before it shows as identified: a start that
            // follows at once already runs with it.
            const int count = session->getFlashListSelector()->getMatchCount();
            std::lock_guard lock(m_mutex);
            if (count != m_matchCount) {
                m_selectedEntry = 0;
                m_matchCount = count;
            }
            if (preferredEntry < count) m_selectedEntry = preferredEntry;
        }
        m_state = kIdentified;
        drawDeviceInfo();
        if (production->getAutoProduction() != 0) scheduleDelayedStart();
        return true;
    case TDeviceSession::kNotIdentified:
        log(3, "UNKNOWN_CONTROLLER");
        changeState(kUnknownDevice);
        return false;
    case TDeviceSession::kNoFlashList:
        {
            std::lock_guard lock(m_mutex);
            char chip[kTextBufferSize] = {};
            formatNumberInBase(std::int32_t(session->getChipId() >> 16), 3, chip);
            m_chipIdText = chip;
        }
        changeState(kUnknownFlash);
        return false;
    default:
        log(3, "code bank of the device's flash not found");
        return false;
    }
}

void TUsbSlot::forgetShownDeviceLocked() {
    if (m_state.load() != kNoDevice) {
        drawState(kNoDevice);
        m_state = kIdle;
    }
    m_errorCode = 0;
    m_passed = false;
}

void TUsbSlot::leaveMovedDevice(const TSlotRun& run) {
    std::lock_guard draw(m_drawMutex);
    {
        std::lock_guard lock(m_mutex);
        if (run.deviceGeneration != m_deviceGeneration) return;  // a hand-over came first
        ++m_deviceGeneration;
    }
    forgetShownDeviceLocked();
    m_runStarted = false;
}

int TUsbSlot::openAndIdentify(TDeviceSession& session, const std::string& path) {
    if (session.open(path) != 0) {
        log(3, "set path error");
        return -1;
    }
    int r = session.identify();
    for (int retries = kRetries; r != 0 && retries > 0;) {
        --retries;
        session.setFlashIdReinit(retries);
        if (session.open(path) != 0) {
            log(3, "set path error");
            return -1;
        }
        r = session.identify();
    }
    return r;
}

void TUsbSlot::drawDeviceInfo() {
    m_runStarted = false;
    m_startedOnDevice = false;
    std::shared_ptr<TDeviceSession> session;
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
    }
    if (!session) return;
    TCorvaneConfigProduction* production = m_config->getProduction();
    const bool flashDetect = production->getFlashDetect() != 0;
    TFlashListSelector* selector = session->getFlashListSelector();
    const int count = selector->getMatchCount();
    IFlashList* entry = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (count != m_matchCount) {
            m_selectedEntry = 0;
            m_matchCount = count;
        }
        entry = selectedEntryLocked();
        char chip[kTextBufferSize] = {};
        formatNumberInBase(std::int32_t(session->getChipId() >> 16), 3, chip);
        m_chipIdText = chip;
    }
    const int ceCount = flashDetect ? (entry ? entry->getEntryCeCount(0) : 0) : session->getCeCount();

    m_cardFactory.selectFor(*session);
    m_tessalFactory.selectFor(*session);
    {
        std::lock_guard lock(m_mutex);
        m_ceCount = ceCount;
        m_card = m_cardFactory.getCard();
        m_cardKind = m_cardFactory.getCardKind();
        m_searchResult = TTessalResult{};
        m_search = m_tessalFactory.getSearchObject();
    }
    m_panel.setBarColor(std::uint32_t(m_config->getColors()->getHasProducted()));

    if (m_search) {
        m_search->setConfig(m_config);
        m_search->setSlotContext(session.get());
        std::uint64_t sectors = 0;
        if (m_search->getResult(&m_searchResult) && m_search->getCapacity(&sectors)) {
            std::lock_guard lock(m_mutex);
            m_capacity = std::int64_t(std::min<std::uint64_t>(sectors * 512 / 1024, INT64_MAX));
            m_panel.setPos(m_panel.rangeHigh());
        } else {
            session->setFlashListFolder(m_config->getCodeBase()->resolveFlashList(0).string());
            session->setCodeBankFolder(m_config->getCodeBase()->resolveCodeBank(0).string());
            session->identify();
            m_panel.setPos(m_panel.rangeLow());
        }
    } else {
        m_panel.setPos(m_panel.rangeLow());
    }

    const TControllerName name = readControllerName();
    if (!name.ok()) log(3, "no controller name: " + name.failure);
    const std::string shownName = name.ok() ? name.name : "No name: " + name.failure;
    std::string info;
    std::function<std::string(TDeviceSession&)> identifiedText;
    {
        std::lock_guard lock(m_mutex);
        m_controllerName = name.name;
        entry = selectedEntryLocked();
        info = formatText("%s, Channel:%d\n%s, CE:%d", shownName.c_str(), entry ? entry->getChannelCount() : 0,
                         entry ? entry->getPartNumber(0).c_str() : "", ceCount);
        m_infoText = info;
        identifiedText = m_identifiedText;
    }
    if (identifiedText) info = identifiedText(*session);
    m_panel.update([&](TSlotPanelState& s) {
        s.text = info;
        s.textAlign = kAlignLeft;
        s.enabled = true;
        s.bold = true;
        s.fontHeight = kFontHeight;
    });
    session->setBusy(false);
    session->setFlashIdReinit(0);

    std::string drive;
    if (TCorvane* controller = session->getController(); controller && controller->findDriveLetter(drive)) {
        {
            std::lock_guard lock(m_mutex);
            m_driveName = drive;
        }
        m_panel.setButtonText(drive);
    }

    std::vector<std::string> parts;
    if (flashDetect) {
        parts.push_back(production->getDefaultFlash());
    } else {
        for (int i = count - 1; i >= 0; --i)
            if (IFlashList* match = selector->getMatch(i)) parts.push_back(match->getPartNumber(0));
    }
    m_host->showPartNumbers(parts);
    m_host->setControllerText(getChipIdText());
    m_host->setProductText(name.name);

    m_panel.update([](TSlotPanelState& s) { s.driveNameTimer = true; });
    m_deviceShown = true;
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
    const std::int32_t id = session ? session->getIdentity()->getControllerId() : 0;
    if (id == kControllerIdCv4421) return m_namesCv4421.load() ? TControllerName{"CV4421", {}} : TControllerName{};
    if (id != kControllerIdCv4411) return {};

    std::string why;
    auto library = platform::DynamicLibrary::open(card_library::kArvolt, &why);
    if (!library) return {{}, std::string(card_library::kArvolt) + " missing"};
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

bool TUsbSlot::eject() {
    if (isBusy()) {
        stop();
        return false;
    }
    std::lock_guard handOver(m_handOverMutex);
    {
        std::lock_guard lock(m_mutex);
        m_session.reset();
    }
    handOverLocked("");
    m_panel.update([](TSlotPanelState& s) { s.driveNameTimer = false; });
    return true;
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
