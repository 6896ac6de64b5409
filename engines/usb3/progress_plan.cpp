#include "engines/usb3/progress_plan.h"

#include <climits>
#include <cstdint>
#include <mutex>

namespace usb3 {
namespace {

std::mutex planMutex;
ProgressPlan plan;
bool planUsable = false;

// One row of the plan table, in units; kKeep leaves a field, kW0 sets a width to 0 and keeps
// its start.
constexpr std::int32_t kKeep = -1;
constexpr std::int32_t kW0 = -2;
struct Row {
    std::uint32_t type;
    std::int32_t sort[2], erase1[2], erase2[2], llf[2], fat[2], test[2];
    std::int32_t erase1Mode, erase2Mode;
};
constexpr Row kRows[] = {
    {0, {kW0, kW0}, {kW0, kW0}, {2, 158}, {160, 20}, {180, 20}, {kKeep, kKeep}, 0, 3},
    {1, {0, 0}, {0, 0}, {2, 198}, {0, 0}, {0, 0}, {kKeep, kKeep}, 0, 3},
    {2, {0, 0}, {0, 0}, {2, 198}, {0, 0}, {0, 0}, {kKeep, kKeep}, 0, 0},
    {3, {kW0, kW0}, {kW0, kW0}, {2, 158}, {160, 20}, {180, 20}, {kKeep, kKeep}, 0, 4},
    {5, {2, 195}, {2, 195}, {2, 180}, {180, 20}, {0, 0}, {kKeep, kKeep}, 0, 0},
    {90, {kW0, kW0}, {kW0, kW0}, {2, 158}, {160, 43}, {5, 210}, {5, 205}, 0, 3},
};

void apply(const std::int32_t (&units)[2], float unit, std::int32_t& start, std::int32_t& width) {
    if (units[0] == kKeep) return;
    if (units[0] == kW0) {
        width = 0;
        return;
    }
    start = std::int32_t(float(units[0]) * unit);
    width = std::int32_t(float(units[1]) * unit);
}

}  // namespace

bool setProgressPlan(std::uint32_t type, std::int32_t low, std::int32_t high) {
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if (r.type == type) row = &r;
    std::lock_guard lock(planMutex);
    // A type the table does not know leaves the plan as it was.
    if (!row) return false;
    const std::int64_t units = (std::int64_t(high) - std::int64_t(low)) / 200;
    // The widest value of the table (210 units) must still be a position of the range.
    if (units < 1 || units * 210 > INT32_MAX) {
        planUsable = false;
        return false;
    }
    const float unit = float(units);
    apply(row->sort, unit, plan.sortStart, plan.sortWidth);
    apply(row->erase1, unit, plan.erase1Start, plan.erase1Width);
    apply(row->erase2, unit, plan.erase2Start, plan.erase2Width);
    apply(row->llf, unit, plan.llfStart, plan.llfWidth);
    apply(row->fat, unit, plan.fatStart, plan.fatWidth);
    apply(row->test, unit, plan.testStart, plan.testWidth);
    plan.erase1Mode = row->erase1Mode;
    plan.erase2Mode = row->erase2Mode;
    plan.type = type;
    planUsable = true;
    return true;
}

std::optional<ProgressPlan> currentProgressPlan() {
    std::lock_guard lock(planMutex);
    if (!planUsable) return std::nullopt;
    return plan;
}

void resetProgressPlan() {
    std::lock_guard lock(planMutex);
    plan = ProgressPlan{};
    planUsable = false;
}

}  // namespace usb3
