// Run settings: the plan type a run gets from the published MP option and read/write test.
#include "base/run_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(RunSettings, PlanTypeOfEachOption) {
    struct Case {
        int option;
        bool readWriteTest;
        std::optional<int> plan;
    } cases[] = {
        {0, false, 0}, {1, false, 1}, {2, false, 2}, {3, false, 3}, {4, false, 0}, {5, false, 5},
        {0, true, 90}, {5, true, 90},
        {kNoMpOption, false, std::nullopt}, {kNoMpOption, true, std::nullopt}, {6, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(planTypeFor(c.option, c.readWriteTest), c.plan) << c.option << " " << c.readWriteTest;
    }
}

}  // namespace
