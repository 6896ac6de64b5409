/*
 * Keeps one process-wide set of poll waits behind a mutex. Readers get a copy, so a change made by
 * setEngineTiming reaches them only when they call engineTiming again.
 */
#include "engines/usb3/engine_timing.h"

#include <mutex>
#include <thread>

#include "controller/scsi_io.h"

namespace usb3 {
namespace {
std::mutex timingMutex;
EngineTiming timing;
}  // namespace

EngineTiming engineTiming() {
    std::lock_guard lock(timingMutex);
    return timing;
}

void setEngineTiming(const EngineTiming& value) {
    std::lock_guard lock(timingMutex);
    timing = value;
}

void engineWait(std::chrono::milliseconds wait) {
    // A wait of 0 returns without sleeping.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

bool answersAtOnce(const TScsiIo* io) { return io && io->getDevicePath().starts_with("sim:"); }

}  // namespace usb3
