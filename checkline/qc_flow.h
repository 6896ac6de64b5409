#pragma once
// Checkline's run flow: every identified device gets the quality check of the USB 3.0 card
// library (QcCardForUsb3), and the slot shows pass or fail with the engine's code.
//
// A check that could not run (library or export missing, a controller the engine does not
// check, no answer from the device, a pass that came with an error code) ends as a failure
// with a code of its own, never as a pass.
#include <cstdint>
#include <memory>
#include <string>

#include "frame/slot_run.h"

namespace checkline {

// The quality-check flow, for every controller id identification accepts: a device of another
// controller than 0x6000 still gets its worker, which loads and frees the card library without
// a check and ends the run as failed.
std::unique_ptr<IRunFlow> chooseQualityCheckFlow(const TSlotRun& run);

}  // namespace checkline
