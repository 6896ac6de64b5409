// Automatic production with the clock the test gives: the slots start once the number of
// devices shown has stayed the same long enough, once per set of devices.
#include <gtest/gtest.h>

#include "frame/auto_production.h"

namespace {

using Clock = TAutoProduction::Clock;
using std::chrono::milliseconds;

struct Step {
    int shown;
    int afterMs;  // since the previous step
    bool starts;
};

struct AutoCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoProductionTest : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoProductionTest, StartsWhenSettled) {
    TAutoProduction automatic;
    Clock::time_point now{};
    int n = 0;
    for (const Step& s : GetParam().steps) {
        now += milliseconds(s.afterMs);
        EXPECT_EQ(automatic.check(s.shown, now), s.starts) << "step " << n;
        ++n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutoProductionTest,
    ::testing::Values(
        AutoCase{"NothingPluggedNeverStarts", {{0, 0, false}, {0, 5000, false}}},
        AutoCase{"OneByOneWaitsForTheLast",
                 {{1, 0, false}, {2, 1000, false}, {3, 1000, false}, {3, 2000, false}, {3, 100, true}}},
        AutoCase{"OnlyOncePerSet", {{2, 0, false}, {2, 2100, true}, {2, 100, false}, {2, 5000, false}}},
        AutoCase{"RemovingOneOfTwoDoesNotStartAgain", {{2, 0, false}, {2, 2100, true}, {1, 100, false}, {1, 5000, false}}},
        AutoCase{"RemovingAllArmsTheNextStart",
                 {{2, 0, false}, {2, 2100, true}, {0, 100, false}, {2, 100, false}, {2, 2100, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
