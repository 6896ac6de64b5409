#include "frame/usb_slot.h"

#include <algorithm>
#include <cstdio>

#include "base/faultbook_texts.h"
#include "base/language_resource.h"
#include "base/run_settings.h"
#include "base/system_logger.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "controller/error_catalogue.h"
#include "frame/precopy_image.h"
#include "frame/run_counters.h"
#include "frame/text_format.h"
#include "platform/library_loader.h"

namespace {

constexpr std::uint32_t kRed = 0x0000FF;  // RGB(255, 0, 0)
constexpr int kFontHeight = 14;
constexpr int kAlignLeft = 0;
constexpr int kAlignCentre = 1;

ISlotHost& nullHost() {
    static ISlotHost host;
    return host;
}

std::string languageText(unsigned id, const char* text) {
    return TLanguageResource::instance().loadString(id, text);
}

// A phase template takes one %d; anything else is shown as it stands.
std::string formatTemplate(const std::string& pattern, int percent) {
    if (!sameFormatArguments(pattern, "%d")) return pattern;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern.c_str(), percent);
    return buffer;
}

}  // namespace

TUsbSlot::TUsbSlot(TConfigManager* config)
    : m_config(config ? config : TConfigManager::getInstance()),
      m_host(&nullHost()),
      m_window([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
          return handleMessage(message, wParam, lParam);
      }),
      m_chooser(chooseProductionFlow) {
    m_worker = std::thread([this] { workerLoop(); });
}

TUsbSlot::~TUsbSlot() {
    {
        std::lock_guard lock(m_queueMutex);
        m_handOverQuit = true;
        m_handOvers.clear();
    }
    m_queueChanged.notify_all();
    if (m_handOverThread.joinable()) m_handOverThread.join();
    {
        std::lock_guard lock(m_workMutex);
        m_quit = true;
        m_delayedStartAt.reset();
        for (TSlotRun* run : {m_currentRun, m_pendingRun.get()}) {
            if (!run) continue;
            run->record.stopRequest = 1;
        }
    }
    m_stopFlag = true;
    m_workChanged.notify_all();
    if (m_worker.joinable()) m_worker.join();
    m_window.close();
    m_panel.setListener({});
}

// ---- Set-up ------------------------------------------------------------------------------------

void TUsbSlot::setHost(ISlotHost* host) { m_host = host ? host : &nullHost(); }

void TUsbSlot::setFlowChooser(TRunFlowChooser chooser) {
    std::lock_guard lock(m_mutex);
    m_chooser = std::move(chooser);
}

void TUsbSlot::setIdentifiedText(std::function<std::string(TDeviceSession& session)> text) {
    std::lock_guard lock(m_mutex);
    m_identifiedText = std::move(text);
}

void TUsbSlot::setSlotIndex(int index) {
    std::lock_guard lock(m_mutex);
    m_slotIndex = index;
}

int TUsbSlot::getSlotIndex() const {
    std::lock_guard lock(m_mutex);
    return m_slotIndex;
}

void TUsbSlot::setHandlerFlags(bool handlerStarted, bool pretestStarted) {
    m_handlerStarted = handlerStarted;
    m_pretestStarted = pretestStarted;
}

void TUsbSlot::setSerialWriteBound(std::chrono::milliseconds bound) { m_serialWriteBoundMs = bound.count(); }

std::string TUsbSlot::usbTag() const {
    return formatText(" -- usb:%02X", unsigned(getSlotIndex()) & 0xFF);
}

void TUsbSlot::log(int level, const std::string& text) const {
    TSystemLogger::instance().log(level, "TUsbSlot", __LINE__, (text + usbTag()).c_str());
}

// ---- Queries -----------------------------------------------------------------------------------

bool TUsbSlot::isIdentified() const {
    std::lock_guard lock(m_mutex);
    return m_session && m_session->getIdentity()->getControllerId() != 0;
}

bool TUsbSlot::isReady() const {
    return isIdentified() && canStartIn(getState());
}

bool TUsbSlot::canStartIn(int state) {
    // A failed run may be started again on the same device.
    return state == kIdle || state == kIdentified || state == kFinished || state == kFailed;
}

std::string TUsbSlot::getDevicePath() const {
    std::lock_guard lock(m_mutex);
    return m_devicePath;
}

std::string TUsbSlot::getChipIdText() const {
    std::lock_guard lock(m_mutex);
    if (!m_session || m_session->getIdentity()->getControllerId() == 0) return {};
    return m_chipIdText;
}

std::string TUsbSlot::getControllerNameText() const {
    std::lock_guard lock(m_mutex);
    return m_controllerName;
}

std::string TUsbSlot::getInfoText() const {
    std::lock_guard lock(m_mutex);
    return m_infoText;
}

std::string TUsbSlot::getFinishedText() const {
    std::lock_guard lock(m_mutex);
    return m_finishedText;
}

int TUsbSlot::getCeCount() const {
    std::lock_guard lock(m_mutex);
    return m_ceCount;
}

int TUsbSlot::getSelectedFlashEntry() const {
    std::lock_guard lock(m_mutex);
    return m_selectedEntry;
}

int TUsbSlot::getMatchCount() const {
    std::lock_guard lock(m_mutex);
    return m_matchCount;
}

void TUsbSlot::setInfoText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_infoText = text;
}

IFlashList* TUsbSlot::selectedEntryLocked() const {
    if (!m_session || m_matchCount <= 0) return nullptr;
    return m_session->getFlashListSelector()->getMatch(m_matchCount - 1 - m_selectedEntry);
}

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

// ---- Detail Info -------------------------------------------------------------------------------

bool TUsbSlot::collectDetails(TSlotDetails& details) {
    if (isBusy()) return false;
    const bool failed = getState() == kFailed;
    if (!failed && !isIdentified()) return false;
    std::shared_ptr<TDeviceSession> session;
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
        IFlashList* entry = selectedEntryLocked();
        if (entry) {
            details.hasEntry = true;
            details.flashId = entry->getFlashId();
            details.partNumber = entry->getPartNumber(0);
            details.accessMode = entry->getChannelCount() - 1;
            details.ceCount = entry->getEntryCeCount(0);
        }
        details.controllerName = m_controllerName;
        details.devicePath = m_devicePath;
    }
    if (!session) return true;
    details.chipId = session->getChipId();
    if (TCorvane* controller = session->getController()) {
        std::vector<std::uint8_t> table(TCorvane::kFlashIdTableSize);
        if (controller->readFlashIdTable(table.data(), std::uint32_t(table.size()))) {
            details.flashIdTable = std::move(table);
            details.idByteCount = session->getIdentity()->getIdByteCount();
        }
    }
    std::vector<TInfoItem> items;
    const bool counters = failed || !m_readsOdbtCounters.load() || readOdbtCounts() == 1;
    session->getDeviceInfo(items, counters);
    for (const TInfoItem& item : items) details.infoItems.emplace_back(item.label, item.value);
    return true;
}

int TUsbSlot::readOdbtCounts() {
    if (isBusy() || !isIdentified()) return 0;
    std::shared_ptr<TDeviceSession> session;
    std::string path, part;
    mpInfoStruct record;
    char serial[TSlotRun::kSerialNumberSize] = {};
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
        path = m_devicePath;
        record.slotIndex = m_slotIndex;
        if (IFlashList* entry = selectedEntryLocked()) part = entry->getPartNumber(0);
        record.expectedCeCount = m_ceCount;
    }
    if (!session || session->getIdentity()->getControllerId() != kControllerIdCv4411) return 0;
    record.serialNumber = serial;
    std::snprintf(record.partName, sizeof record.partName, "%s", part.c_str());
    std::string vid = m_config->getVendor()->getUsbVid();
    record.usbVendorId = std::int32_t(parseHexNumber(vid.data()));
    record.config = m_config;
    auto library = platform::DynamicLibrary::open(card_library::kArvolt);
    if (!library) return 0;
    auto count = library->function<GetCountOfOdbtFn>(card_library::kGetCountOfOdbt);
    if (!count) return 0;
    auto pathText = writableText(path);
    return count(1, 0, pathText.data(), &record, reinterpret_cast<std::uint8_t*>(session->odbtCounts(0)),
                 reinterpret_cast<std::uint8_t*>(session->odbtCounts(1))) != 0
               ? 1
               : 0;
}

// ---- States and their drawing ------------------------------------------------------------------

void TUsbSlot::changeState(int state) {
    if (m_state.exchange(state) == state) return;
    drawState(state);
}

std::string TUsbSlot::errorTextOf(std::uint32_t code) const {
    if (code <= 899) return getErrorText(code);
    return TFaultbookTexts::instance().getText(code);
}

void TUsbSlot::drawPhase(int state, unsigned textId, const char* text, std::uint32_t color) {
    (void)state;
    const std::string pattern = languageText(textId, text);
    {
        std::lock_guard lock(m_mutex);
        m_phaseTemplate = pattern;
    }
    m_panel.update([&](TSlotPanelState& s) {
        s.textAlign = kAlignCentre;
        s.enabled = true;
        s.barColor = color;
        s.pos = s.rangeLow;
    });
}

void TUsbSlot::drawError() {
    const std::uint32_t code = m_errorCode.load();
    const std::string text = formatText("Error Code: %d(%X)\n%s", int(code), code, errorTextOf(code).c_str());
    m_panel.update([&](TSlotPanelState& s) {
        s.text = text;
        s.textAlign = kAlignCentre;
        s.barColor = kRed;
        s.pos = s.rangeHigh;
    });
}

void TUsbSlot::drawState(int state) {
    TCorvaneConfigColors* colors = m_config->getColors();
    switch (state) {
    case kUnknownDevice: {
        const std::string text = languageText(1211, "Unknown Device");
        m_panel.update([&](TSlotPanelState& s) {
            s.text = text;
            s.textAlign = kAlignCentre;
            s.enabled = false;
            s.barColor = std::uint32_t(colors->getUnknownDevice());
            s.pos = s.rangeHigh;
        });
        break;
    }
    case kUnknownFlash: {
        const std::string text = languageText(1213, "Unknown Flash");
        m_panel.update([&](TSlotPanelState& s) {
            s.text = text;
            s.textAlign = kAlignCentre;
            s.enabled = true;
            s.barColor = std::uint32_t(colors->getUnknownFlash());
            s.pos = s.rangeHigh;
        });
        std::string chip, name;
        {
            std::lock_guard lock(m_mutex);
            chip = m_chipIdText;
            name = m_controllerName;
        }
        m_host->setControllerText(chip);
        m_host->setProductText(name);
        break;
    }
    case kFailed:
        drawError();
        break;
    case kNoDevice: {
        const std::string number = formatText("%02d", getSlotIndex() + 1);
        m_panel.update([&](TSlotPanelState& s) {
            s.buttonText = number;
            s.text.clear();
            s.barColor = 0;
            s.enabled = true;
            s.pos = s.rangeLow;
            s.driveNameTimer = false;
        });
        m_deviceShown = false;
        break;
    }
    case kIdle:
        break;
    case kIdentified:
        drawDeviceInfo();
        break;
    case kPhaseSorting:
        drawPhase(state, 1205, "Sorting Flash\n%d%% complete", std::uint32_t(colors->getSorting()));
        break;
    case kPhaseErasing:
        drawPhase(state, 1206, "Erase Flash\n%d%% complete", std::uint32_t(colors->getErasing()));
        break;
    case kPhaseLowLevelFormat:
        drawPhase(state, 1207, "Low Level Format\n%d%% complete", std::uint32_t(colors->getLlfing()));
        break;
    case kPhaseFdm:
        drawPhase(state, 1208, "Production Flash\n%d%% complete", std::uint32_t(colors->getFdming()));
        break;
    case kPhaseFileSystem:
        drawPhase(state, 1214, "Build Filesystem \n%d%% complete", std::uint32_t(colors->getFdming()));
        break;
    case kPhaseVerifying:
        drawPhase(state, 1209, "Verify Content\n%d%% complete", std::uint32_t(colors->getVerifying()));
        break;
    case kFinished: {
        std::string text;
        std::uint32_t color;
        {
            std::lock_guard lock(m_mutex);
            text = m_finishedText;
            color = m_finishedColor;
        }
        m_panel.update([&](TSlotPanelState& s) {
            s.text = text;
            s.textAlign = kAlignCentre;
            s.enabled = true;
            s.barColor = color;
            s.pos = s.rangeHigh;
        });
        break;
    }
    default:
        break;
    }
}

// ---- Phase and read/write-test messages --------------------------------------------------------

std::intptr_t TUsbSlot::handleMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
    case WM_PHASE_STOPQUERY:
        return onQueryStop() ? 1 : 0;
    case WM_PHASE_START:
        onPhaseStart(std::uint32_t(wParam), std::int32_t(lParam));
        return 1;
    case WM_PHASE_PROGRESS:
        onPhaseProgress(std::uint32_t(wParam), std::int32_t(lParam));
        return 1;
    case WM_PHASE_DONE:
        onPhaseFinished(std::uint32_t(wParam));
        return 1;
    case WM_RWTEST_PROGRESS:
        onReadWriteRange(std::uint32_t(wParam), std::uint32_t(lParam));
        return 1;
    default:
        return 0;
    }
}

void TUsbSlot::onPhaseStart(std::uint32_t phase, std::int32_t steps) {
    changeState(int(phase));
    const int high = steps == 0 ? 100 : steps;
    m_panel.update([&](TSlotPanelState& s) {
        s.rangeLow = 0;
        s.rangeHigh = high;
    });
}

void TUsbSlot::onPhaseProgress(std::uint32_t phaseAndStatus, std::int32_t steps) {
    const std::uint32_t status = phaseAndStatus & 0xFFFF;
    if (status != 0) {
        m_errorCode = status;
        m_state = kFailed;
        drawError();
        return;
    }
    const int high = m_panel.rangeHigh();
    const std::int32_t done = std::int32_t(std::uint32_t(steps) & 0xFFFF);
    // The ratio rounded to single precision, as it has always been taken (29 of 100 gives 28).
    const float ratio = high != 0 ? float(double(done) / double(high)) : 0.0f;
    const int percent = int(double(ratio) * 100.0);
    std::string pattern;
    {
        std::lock_guard lock(m_mutex);
        pattern = m_phaseTemplate;
    }
    const std::string text = formatTemplate(pattern, percent);
    m_panel.update([&](TSlotPanelState& s) {
        s.text = text;
        s.textAlign = kAlignCentre;
        s.pos = done;
    });
}

void TUsbSlot::onPhaseFinished(std::uint32_t phase) {
    TCorvaneConfigBin* bin = m_config->getBin();
    std::uint32_t color = std::uint32_t(m_config->getColors()->getFinish());
    TOpenCard* card = nullptr;
    bool searchFound = false;
    {
        std::lock_guard lock(m_mutex);
        m_finishedColor = color;
        card = m_card;
        searchFound = m_searchResult.kind != 0;
    }
    auto elapsedText = [](std::uint32_t ms) {
        std::uint32_t h = 0, m = 0, s = 0;
        splitMilliseconds(ms, h, m, s);
        return formatText("Elapse: %02u:%02u:%02u\n", h, m, s);
    };
    // A bin for the capacity; the sector count must fit the bin table's 32 bits.
    auto binSuffix = [&](std::uint64_t sectors) -> std::string {
        const std::uint64_t megabytes = sectors / 2 / 1024;
        const std::uint64_t key = bin->getSortingByUnit() ? sectors : megabytes;
        if (key > UINT32_MAX) return {};
        const int index = bin->findBinIndex(std::uint32_t(key));
        if (index == -1) return {};
        color = std::uint32_t(bin->getBinEntry(index).getColor());
        return formatText(", Bin[%d]", index + 1);
    };

    std::string text;
    if (phase == kPhaseSorting) {
        if (m_config->getProduction()->getMode() != 1 || !card) return;
        const auto* r = reinterpret_cast<const std::int32_t*>(card->getSortingResult());
        if (!r) return;
        const std::int64_t signedSectors = std::int64_t(r[0]) * std::int64_t(r[1]) * (std::int64_t(r[4]) - std::int64_t(r[5]));
        const std::uint64_t sectors = signedSectors < 0 ? 0 : std::uint64_t(signedSectors);
        text = elapsedText(card->getSortingElapsed()) +
               formatText("Capacity: %lluMB", static_cast<unsigned long long>(sectors / 2 / 1024));
        if (bin->getOption() == 2) text += binSuffix(sectors);
    } else if (phase == kPhaseFileSystem || phase == kPhaseVerifying) {
        if (!card) return;
        const auto* r = reinterpret_cast<const std::uint32_t*>(card->getFileSystemResult());
        if (!r) return;
        const std::uint64_t sectors = r[0];
        char size[kTextBufferSize] = {};
        formatSizeText(sectors / 2, size);
        text = elapsedText(card->getSortingElapsed() + card->getProductionElapsed()) + formatText("Capacity: %s", size);
        if (searchFound || bin->getOption() == 2) text += binSuffix(sectors);
    } else {
        std::lock_guard lock(m_mutex);
        m_finishedText = languageText(1210, "Finished");
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_finishedText = text;
        m_finishedColor = color;
    }
    m_cardKind = 0;
    changeState(kFinished);
}

void TUsbSlot::onReadWriteRange(std::uint32_t startLba, std::uint32_t endLba) {
    if (startLba == 0 && endLba == 0) return;
    if (startLba == m_rwStart.load() && endLba == m_rwEnd.load()) return;
    m_rwStart = startLba;
    m_rwEnd = endLba;
    m_rwRangeChanged = true;
}

// ---- Runs --------------------------------------------------------------------------------------

TStartResult TUsbSlot::start(const TStartRequest& request) {
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_handOvers.empty()) return TStartResult::NotReady;
    }
    auto run = std::make_unique<TSlotRun>();
    TRunFlowChooser chooser;
    {
        std::lock_guard lock(m_mutex);
        const int state = m_state.load();
        if (!m_session || m_session->getIdentity()->getControllerId() == 0 || !canStartIn(state))
            return TStartResult::NotReady;
        if (m_startsHeld.load() || programEnding()) return TStartResult::Held;
        if (m_running.load()) return TStartResult::Busy;
        if (m_runStarted && m_config->getMpBin()->getReproduction() == 0) return TStartResult::AlreadyRan;
        if (request.automatic && m_startedOnDevice) return TStartResult::AlreadyRan;
        // The stop flag is this run's from here on: a stop that comes before the run is queued
        // still reaches it (see the queueing below).
        m_stopFlag = false;
        m_discardResult = false;
        bool idle = false;
        if (!m_running.compare_exchange_strong(idle, true)) return TStartResult::Busy;
        m_startedOnDevice = true;

        run->slot = this;
        run->slotIndex = m_slotIndex;
        run->devicePath = m_devicePath;
        run->session = m_session;
        run->deviceGeneration = m_deviceGeneration;
        run->controllerId = m_session->getIdentity()->getControllerId();
        run->controllerName = m_controllerName;
        if (IFlashList* entry = selectedEntryLocked()) {
            run->partNumber = entry->getPartNumber(0);
            run->entryCeCount = entry->getEntryCeCount(0);
        }
        run->ceCount = m_ceCount;
        chooser = m_chooser;
    }
    const TRunSettings& settings = TRunSettings::instance();
    run->flashDetect = m_config->getProduction()->getFlashDetect() != 0;
    run->mpOption = settings.mpOption();
    run->readWriteTest = settings.readWriteTest();
    run->runTypeOverride = request.runTypeOverride.value_or(runTypeOverride().load());
    run->handlerStarted = m_handlerStarted.load() || m_pretestStarted.load();
    run->qualityCheck = m_config->getQcCheckItem()->getEnableQc() != 0;
    run->rangeLow = m_panel.rangeLow();
    run->rangeHigh = m_panel.rangeHigh();
    run->versionText = m_host->versionText();
    std::string vid = m_config->getVendor()->getUsbVid();
    run->usbVendorId = std::int32_t(parseHexNumber(vid.data()));
    run->config = m_config;

    m_cardKind = m_cardFactory.getCardKind();

    std::unique_ptr<IRunFlow> flow = chooser ? chooser(*run) : nullptr;
    if (!flow) {
        run->outcome = TCallOutcome::NotRunnable;
        failRun(*run, slot_error::kNoFlow, "No flow for this controller");
        m_running = false;
        return TStartResult::NoFlow;
    }
    m_host->runStarted(run->slotIndex, run->handlerStarted);
    prepareImageFolder(request.imageFolderPrepared);
    run->session->setBusy(true);
    {
        std::lock_guard lock(m_workMutex);
        // A stop that found no run yet (holdStarts and stop between the claim and here) asked
        // for this one: it begins stopped, as the stop would have left it.
        if (m_stopFlag.load()) run->record.stopRequest = 1;
        m_pendingRun = std::move(run);
        m_pendingFlow = std::move(flow);
    }
    m_workChanged.notify_all();
    return TStartResult::Started;
}

void TUsbSlot::prepareImageFolder(bool alreadyPrepared) {
    TCorvaneConfigPartition* partition = m_config->getPartition();
    if (!partition->getLun0PrecopyEn()) {
        TRunSettings::instance().slotStarted();
        return;
    }
    // Emptying the folder and counting this slot busy happen under one lock, so no other slot
    // can start on the image in between, and the folder is never emptied under a running slot.
    TPrecopyImageFolder::startSlot(!alreadyPrepared && m_clearsImageFolder.load(), partition);
}

void TUsbSlot::scheduleDelayedStart() {
    const auto delay = std::chrono::seconds(std::max(0, m_config->getProduction()->getDelay()));
    {
        std::lock_guard lock(m_workMutex);
        m_delayedStartAt = std::chrono::steady_clock::now() + delay;
    }
    m_workChanged.notify_all();
}

void TUsbSlot::holdStarts(bool held) {
    {
        std::lock_guard lock(m_mutex);
        m_startsHeld = held;
    }
    if (held) return;
    // A delayed start that fell due meanwhile goes now.
    { std::lock_guard lock(m_workMutex); }
    m_workChanged.notify_all();
}

void TUsbSlot::stop() { requestStop(false); }

void TUsbSlot::stopWithoutResult() { requestStop(true); }

void TUsbSlot::requestStop(bool withoutResult) {
    if (!isBusy()) return;
    // Under the lock that queues a run: a run claimed but not yet queued finds the flag there.
    std::lock_guard lock(m_workMutex);
    if (withoutResult) m_discardResult = true;
    m_stopFlag = true;
    for (TSlotRun* run : {m_currentRun, m_pendingRun.get()}) {
        if (!run) continue;
        run->record.stopRequest = 1;
    }
}

bool TUsbSlot::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_workMutex);
    return m_workChanged.wait_for(lock, timeout, [this] { return !m_running.load(); });
}

void TUsbSlot::workerLoop() {
    std::unique_lock lock(m_workMutex);
    while (!m_quit) {
        if (m_pendingRun) {
            std::unique_ptr<TSlotRun> run = std::move(m_pendingRun);
            std::unique_ptr<IRunFlow> flow = std::move(m_pendingFlow);
            m_currentRun = run.get();
            lock.unlock();
            execute(*run, *flow);
            lock.lock();
            m_currentRun = nullptr;
            continue;
        }
        if (m_delayedStartAt && !m_startsHeld.load()) {
            if (std::chrono::steady_clock::now() >= *m_delayedStartAt) {
                m_delayedStartAt.reset();
                lock.unlock();
                TStartRequest automatic;
                automatic.automatic = true;
                start(automatic);
                lock.lock();
            } else {
                m_workChanged.wait_until(lock, *m_delayedStartAt);
            }
            continue;
        }
        m_workChanged.wait(lock);
    }
    // A run started while the slot was being destroyed never reached its library.
    if (m_pendingRun) {
        std::unique_ptr<TSlotRun> run = std::move(m_pendingRun);
        std::unique_ptr<IRunFlow> flow = std::move(m_pendingFlow);
        lock.unlock();
        run->outcome = TCallOutcome::NotRunnable;
        run->ended = TSlotRun::kNoValue;
        run->deviceGeneration = ~std::uint64_t(0);  // nothing is drawn
        endRun(*run, flow.get());
    }
}

void TUsbSlot::execute(TSlotRun& run, IRunFlow& flow) {
    run.flow = &flow;
    // A drive moved away (or swapped) just before the start, before the scan said so, still has
    // its path here: the run would produce a drive that is not in this slot's port.
    if (const auto onPort = m_host->deviceOnSlotPort(run.slotIndex); onPort && *onPort != run.devicePath) {
        log(1, "run not started: the slot's port holds " + (onPort->empty() ? std::string("no device") : *onPort) +
                   " now, not " + run.devicePath);
        leaveMovedDevice(run);
        run.outcome = TCallOutcome::DeviceMoved;
        endRun(run, &flow);
        return;
    }
    flow.prepare(run, *this);
    run.outcome = flow.call(run, *this);
    endRun(run, &flow);
}

bool TUsbSlot::isCurrentDevice(const TSlotRun& run) const {
    std::lock_guard lock(m_mutex);
    return run.deviceGeneration == m_deviceGeneration;
}

bool TUsbSlot::drawForRun(const TSlotRun& run, const std::function<void()>& draw) {
    std::lock_guard lock(m_drawMutex);
    if (!isCurrentDevice(run)) return false;
    draw();
    return true;
}

void TUsbSlot::progressCallback(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info) {
    wrapperProgressCallback(wrapper, value, info);
    if (!wrapper) return;
    TSlotRun& run = *static_cast<TRunProgress*>(wrapper)->run;
    if (!run.flow || !run.slot) return;
    if (run.flow->endsRun(run, value)) {
        int none = TSlotRun::kNoValue;
        run.ended.compare_exchange_strong(none, value);
    }
    if (run.lastValue.exchange(value) == value) return;
    run.flow->showProgress(run, *run.slot, value);
}

void TUsbSlot::failRun(TSlotRun& run, std::uint32_t code, const std::string& why) {
    run.record.setFirstError(code);
    run.passed = false;
    drawForRun(run, [&] {
        m_errorCode = run.record.errorCode.load();
        const std::string text = formatText("%s\nError Code: %04X", why.c_str(), run.record.errorCode.load());
        m_panel.update([&](TSlotPanelState& s) {
            s.barColor = kRed;
            s.pos = s.rangeHigh;
            s.text = text;
            s.textAlign = kAlignCentre;
        });
        m_state = kFailed;
    });
    m_runStarted = false;
    run.record.stopRequest = 0;
    if (run.flow && run.flow->isProductionRun()) run.count = TRunCounters::instance().countFail();
}

bool TUsbSlot::resultDiscarded() const { return m_discardResult.load() || programEnding(); }

bool TUsbSlot::endIfStopped(TSlotRun& run) {
    if (!resultDiscarded()) return false;
    log(1, "run stopped before its result");
    failRun(run, slot_error::kUserStop, getInfoText());
    return true;
}

void TUsbSlot::endRun(TSlotRun& run, IRunFlow* flow) {
    const bool current = isCurrentDevice(run);
    if (!current) {
        // The device left (or another took its place) during the run: the slot already shows
        // that; the run only lets go of its device.
        run.record.stopRequest = 0;
    } else if (run.outcome == TCallOutcome::LibraryMissing) {
        failRun(run, slot_error::kLibraryMissing, "Card library missing");
    } else if (run.outcome == TCallOutcome::ExportMissing) {
        failRun(run, slot_error::kExportMissing, "Card library lacks its entry point");
    } else if (run.outcome == TCallOutcome::NotRunnable) {
        failRun(run, slot_error::kNoFlow, "No flow for this controller");
    } else if (run.outcome == TCallOutcome::NoPlanType) {
        failRun(run, slot_error::kNoMpOption, "No MP option chosen");
    } else if (run.ended.load() == TSlotRun::kNoValue) {
        failRun(run, slot_error::kNoResult, "Card flow ended without a result");
    } else if (flow) {
        flow->finish(run, *this);
    }
    // A run that touched nothing produced nothing: no line, no count.
    if (flow && flow->isProductionRun() && run.outcome != TCallOutcome::DeviceMoved) {
        logProductionLine(run);
        runTypeOverride() = kNoOverride;
    }
    if (run.session) {
        run.session->setResultCode(std::int32_t(run.record.errorCode.load()));
        run.session->setBusy(false);
    }
    if (current) m_passed = run.passed;
    TRunSettings::instance().slotEnded();
    {
        std::lock_guard lock(m_workMutex);
        m_running = false;
    }
    m_workChanged.notify_all();
    m_host->runEnded(run.slotIndex, run.handlerStarted);
}
