#pragma once
// The waits the engine makes between device polls. The device needs them; a simulated device
// advances per poll, so tests and the simulated line set them to 0.
#include <chrono>

class TScsiIo;

namespace usb3 {

struct EngineTiming {
    std::chrono::milliseconds restartPoll{200};  // between reads of the restart status
    std::chrono::milliseconds ceDetectWait{500}; // before the CE-status table is read
    std::chrono::milliseconds rwStagePause{100};  // after each stage of the read/write test
    std::chrono::milliseconds sortRetryWait{1};   // before a failed page status is read again
};

EngineTiming engineTiming();
void setEngineTiming(const EngineTiming& timing);
void engineWait(std::chrono::milliseconds wait);
// A simulated device advances per poll and answers at once: the device's waits are skipped.
bool answersAtOnce(const TScsiIo* io);

}  // namespace usb3
