#pragma once
// The recovery step through the USB 3.0 card library: SetMpPgsInfo with plan type 0 and the
// range 0 to 200, then RecoveryCardForUsb3 on the drive's path. The library is loaded for
// each call and freed when it returns. The flow polls a record of the step's own, a copy of the
// slot's: a stop asked of the slot once the erase has begun would end the flow midway and leave
// the drive half recovered, so it does not reach the flow.
#include <atomic>
#include <string>

#include "contracts/card_contracts.h"
#include "mendline/recovery_run.h"

namespace mendline {

class ArvoltRecoveryStep : public IRecoveryStep {
public:
    static constexpr int kRangeHigh = 200;

    // `record` is the slot's filled information record (serial number, part name, CE count,
    // configuration); it must outlive the step.
    ArvoltRecoveryStep(std::string devicePath, std::int32_t controllerId, mpInfoStruct& record,
                       std::string libraryName = card_library::kArvolt);
    // The flow reports into `wrapper` through `callback` (a slot's own progress record) instead
    // of the step's own; both must outlive the step.
    void reportTo(TProgressWrapper* wrapper, WrapperProgressCallback callback);

    // The controller is one the library recovers, and the library and both exports load.
    bool ready(std::string* error) override;
    // True only when the flow reached the top of its range with no error code.
    bool recover(std::string* error) override;

    TProgressWrapper& progress() { return *m_progress; }

private:
    std::string m_devicePath;
    std::int32_t m_controllerId;
    mpInfoStruct& m_record;
    std::string m_library;
    TProgressWrapper m_wrapper;
    TProgressWrapper* m_progress = &m_wrapper;
    WrapperProgressCallback m_callback = wrapperProgressCallback;
};

}  // namespace mendline
