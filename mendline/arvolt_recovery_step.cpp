/*
 * Runs the card library's recovery flow on one drive and turns its outcome into true or a reason
 * in words. The controller and the library's exports are checked first, and the same check runs
 * again at the start of each recovery. The slot's record is copied into a private one for the flow
 * and copied back once the flow returns. Success is then judged from two places: the progress
 * value the flow left and the error code in the record.
 */
#include "mendline/arvolt_recovery_step.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/faultbook_texts.h"
#include "controller/controller_identity.h"
#include "mendline/failure.h"
#include "platform/library_loader.h"

namespace mendline {

namespace {

// Everything of an information record but its stop request.
void copyRecord(const mpInfoStruct& from, mpInfoStruct& to) {
    // Used in both directions, so leaving out the stop request also keeps the copy back from
    // overwriting one made on the slot meanwhile.
    to.slotIndex = from.slotIndex;
    to.serialNumber = from.serialNumber;
    std::memcpy(to.partName, from.partName, sizeof to.partName);
    std::memcpy(to.controllerName, from.controllerName, sizeof to.controllerName);
    to.config = from.config;
    // The atomic members are loaded one by one, so the copy is no single snapshot if another
    // thread writes meanwhile.
    to.errorCode = from.errorCode.load();
    to.usbVendorId = from.usbVendorId;
    to.expectedCeCount = from.expectedCeCount;
    std::memcpy(to.versionText, from.versionText, sizeof to.versionText);
    to.capacity = from.capacity.load();
    to.sortingClass = from.sortingClass.load();
    to.sortingValue = from.sortingValue.load();
    to.dateCode = from.dateCode;
    to.clearChipTable = from.clearChipTable;
}

}  // namespace

ArvoltRecoveryStep::ArvoltRecoveryStep(std::string devicePath, std::int32_t controllerId, mpInfoStruct& record,
                                       std::string libraryName)
    : m_devicePath(std::move(devicePath)), m_controllerId(controllerId), m_record(record),
      m_library(std::move(libraryName)) {}

void ArvoltRecoveryStep::reportTo(TProgressWrapper* wrapper, WrapperProgressCallback callback) {
    // A null argument puts the step's own record or callback back.
    m_progress = wrapper ? wrapper : &m_wrapper;
    m_callback = callback ? callback : wrapperProgressCallback;
}

bool ArvoltRecoveryStep::ready(std::string* error) {
    if (m_controllerId != kControllerIdCv4411) {
        // Only the low 16 bits are shown, so an id of -1 reads FFFF, while the test above compares
        // the whole value.
        char id[16];
        std::snprintf(id, sizeof id, "%04X", unsigned(m_controllerId) & 0xFFFFu);
        return fail(error, std::string("the controller ") + id + " cannot be recovered here");
    }
    std::string why;
    auto library = platform::DynamicLibrary::open(m_library, &why);
    if (!library) return fail(error, m_library + " cannot be loaded: " + why);
    if (!library->function<SetMpPgsInfoFn>(card_library::kSetMpPgsInfo) ||
        !library->function<RecoveryCardForUsb3Fn>(card_library::kRecoveryCardForUsb3))
        return fail(error, m_library + " has no recovery export");
    return true;
}

bool ArvoltRecoveryStep::recover(std::string* error) {
    if (!ready(error)) return false;
    std::string why;
    auto library = platform::DynamicLibrary::open(m_library, &why);
    if (!library) return fail(error, m_library + " cannot be loaded: " + why);
    auto setPlan = library->function<SetMpPgsInfoFn>(card_library::kSetMpPgsInfo);
    auto recoverCard = library->function<RecoveryCardForUsb3Fn>(card_library::kRecoveryCardForUsb3);
    if (!setPlan || !recoverCard) return fail(error, m_library + " has no recovery export");
    if (m_progress == &m_wrapper) m_wrapper.reset();  // a slot's record keeps its preset CE count
    m_progress->rangeHigh = kRangeHigh;
    // Cleared before the record is copied, or a code left from an earlier run would count as this
    // one's failure.
    m_record.errorCode = 0;
    setPlan(0, 0, kRangeHigh);
    // The export gets a writable, null-terminated buffer.
    std::vector<char> path(m_devicePath.begin(), m_devicePath.end());
    path.push_back('\0');
    mpInfoStruct own;
    copyRecord(m_record, own);
    recoverCard(1, 0, path.data(), m_progress, m_callback, &own);
    copyRecord(own, m_record);
    const std::uint32_t code = m_record.errorCode;
    // Both are needed: a value of 150 with code 0 fails below as an early end, and 200 with a code
    // fails with that code's text.
    if (m_progress->value == kRangeHigh && code == 0) return true;
    if (code == 0) return fail(error, "the card engine ended before the end of its flow");
    // The slot shows the code; the reason says what it means, or that it means nothing known.
    const std::string meaning = TFaultbookTexts::instance().getText(code);
    if (!meaning.empty() && meaning != TFaultbookTexts::kUnknown) return fail(error, meaning);
    char text[64];
    // Four digits is the least width: 2A gives 002A, and a full eight digits still fit the buffer.
    std::snprintf(text, sizeof text, "the card engine gave code %04X, which has no text", code);
    return fail(error, text);
}

}  // namespace mendline
