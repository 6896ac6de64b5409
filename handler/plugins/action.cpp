/*
 * Keeps the values a host hands over by code and turns an action's events into messages to its
 * owner. Each message first takes a copy of the owner through getOwner, so the lock is held for
 * the copy and not while the owner handles the message. The phase helpers share the id, status,
 * progress and two tick stamps: stampStart begins a measurement, stampLast and sendStatus move its
 * end, and sendElapsed reports the difference.
 */
#include "handler/plugins/action.h"

#include <chrono>

#include "contracts/card_contracts.h"

AAction::AAction(int textCode) : m_textCode(textCode) {}

int AAction::SetParameter(int code, void* data, int /*length*/) {
    if (code == kOwnerWindow) {
        std::lock_guard<std::mutex> guard(m_ownerLock);
        // The target is copied, so the caller's structure need not outlive the call; null clears
        // the owner.
        m_owner = data != nullptr ? *static_cast<const MessageTarget*>(data) : MessageTarget{};
    } else if (code == kValue1) {
        if (data != nullptr) m_value1 = *static_cast<const std::int32_t*>(data);
    } else if (code == kUserPointer) {
        // Only the pointer is kept: what it points to stays the caller's and must live as long as
        // it is used.
        m_userPointer = data;
    } else if (code == kValue6) {
        if (data != nullptr) m_value6 = *static_cast<const std::uint16_t*>(data);
    } else if (code == kValue7) {
        if (data != nullptr) m_value7 = *static_cast<const std::uint16_t*>(data);
    } else if (code == kConfigFile) {
        m_configPath = data != nullptr ? static_cast<const char*>(data) : "";
    } else if (code == m_textCode) {
        m_text = data != nullptr ? static_cast<const char*>(data) : "";
    }
    return 0;
}

MessageTarget AAction::getOwner() const {
    std::lock_guard<std::mutex> guard(m_ownerLock);
    return m_owner;
}

void AAction::deliver(char* buffer, std::size_t count) {
    buffer[count] = '\0';
    const MessageTarget owner = getOwner();
    sendMessageTo(&owner, WM_HANDLER_RECEIVED, count, reinterpret_cast<std::intptr_t>(buffer));
}

std::size_t AAction::ownerRoom() const {
    const MessageTarget owner = getOwner();
    const std::intptr_t answer = sendMessageTo(&owner, WM_HANDLER_ROOM, 0, 0);
    // The owner answers its room plus one, so that 0 can mean that it does not say: 1 is no room
    // at all, 4097 is room for 4096 bytes.
    return answer > 0 ? static_cast<std::size_t>(answer - 1) : kNoBound;
}

void AAction::reportUndelivered(const char* bytes, std::size_t count) {
    const MessageTarget owner = getOwner();
    sendMessageTo(&owner, WM_HANDLER_UNDELIVERED, count, reinterpret_cast<std::intptr_t>(bytes));
}

void AAction::reportLink(bool up, const std::string& words) {
    const MessageTarget owner = getOwner();
    sendMessageTo(&owner, WM_HANDLER_LINK, up ? 1 : 0, reinterpret_cast<std::intptr_t>(words.c_str()));
}

std::uint32_t AAction::tickCount() {
    using namespace std::chrono;
    // The cut to 32 bits wraps after about 49.7 days. The unsigned subtraction in sendElapsed
    // survives one wrap: start 4294967290 and last 10 give 16.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void AAction::sendStatus(std::uint16_t status) {
    m_status = status;
    const MessageTarget owner = getOwner();
    // Phase id 2 with status 900 (0x384) travels as 0x20384.
    sendMessageTo(&owner, WM_PHASE_PROGRESS, (std::uintptr_t(m_phaseId) << 16) | m_status, m_progress);
    stampLast();
}

void AAction::postStatus() {
    const MessageTarget owner = getOwner();
    postMessageTo(&owner, WM_PHASE_PROGRESS, (std::uintptr_t(m_phaseId) << 16) | m_status, m_progress);
}

bool AAction::checkStop() {
    const MessageTarget owner = getOwner();
    if (sendMessageTo(&owner, WM_PHASE_STOPQUERY, 0, 0) == 0) return false;
    m_status = kPhaseStoppedStatus;
    postStatus();
    return true;
}

void AAction::postProgress(std::uint16_t progress) {
    m_progress = progress;
    postStatus();
}

void AAction::sendElapsed() {
    const MessageTarget owner = getOwner();
    sendMessageTo(&owner, WM_PHASE_DONE, m_lastTick - m_startTick, 0);
}

void AAction::stampStart() { m_startTick = m_lastTick = tickCount(); }

void AAction::stampLast() { m_lastTick = tickCount(); }
