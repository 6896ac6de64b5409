#pragma once
// The stage plan of a card run: where each stage starts in the slot's progress range and how
// wide it is, and the erase modes. One plan per loaded library, set by SetMpPgsInfo and copied
// into each run at its start.
#include <cstdint>
#include <optional>

namespace usb3 {

struct ProgressPlan {
    std::int32_t sortStart = 0, sortWidth = 0;
    std::int32_t erase1Start = 0, erase1Width = 0;
    std::int32_t erase2Start = 0, erase2Width = 0;
    std::int32_t llfStart = 0, llfWidth = 0;
    std::int32_t fatStart = 0, fatWidth = 0;
    std::int32_t testStart = 0, testWidth = 0;
    std::int32_t erase1Mode = 0, erase2Mode = 0;
    std::uint32_t type = 0;
};

// Sets the plan for `type` over the range [low, high]. A type without a plan changes nothing.
// A range narrower than 200 is refused: the plan becomes unusable, so a run started with it
// fails instead of reporting an empty run as done. Answers whether the plan was set.
bool setProgressPlan(std::uint32_t type, std::int32_t low, std::int32_t high);
// A copy of the plan, or nothing while no usable plan is set.
std::optional<ProgressPlan> currentProgressPlan();
// Back to the plan of a freshly loaded library (tests).
void resetProgressPlan();

}  // namespace usb3
