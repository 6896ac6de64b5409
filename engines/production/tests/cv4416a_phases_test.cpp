// The CV4416A phases one after the other on a simulated drive, as a line runs them: sorting,
// then erasing and low-level format, the user firmware booted, and the burn-in verify; the
// simulator's checker then passes what the format left.
#include <gtest/gtest.h>

#include "config/corvane_config_production.h"
#include "engines/production/erasing_phase.h"
#include "engines/production/llf_phase.h"
#include "engines/production/sorting_phase.h"
#include "engines/production/verifying_phase.h"
#include "production_test_support.h"
#include "sim/c16_firmware.h"

namespace {

using production_test::C16Line;
using production_test::PhaseRig;

// Runs the whole chain once per fixture on a fresh line. The order matters, since a phase works on
// what the one before it left on the drive. A failed ASSERT ends the test, so the second fixture
// is then not tried.
TEST(Cv4416aPhasesTest, SortEraseFormatAndVerifyADrive) {
    for (const char* fixture : {"c16-tiny", "c16-2ce"}) {
        C16Line line(fixture);
        PhaseRig rig;
        production::TProductionSorting sorting;
        production::TProductionErasing erasing;
        production::TProductionLlfing llf;
        production::TProductionVerifying verifying;
        for (production::TProduction* phase :
             std::initializer_list<production::TProduction*>{&sorting, &erasing, &llf, &verifying})
            rig.bind(*phase, line);

        production::TSortParameters sort;
        sort.sortParameter4 = 1;
        sorting.setParameters(sort);
        ASSERT_EQ(sorting.run(), 0) << fixture << " " << sorting.getStatus();
        // A run that returns 0 does not by itself prove a usable result, so that is checked apart.
        ASSERT_TRUE(sorting.result().usable()) << fixture;
        EXPECT_GT(sorting.result().badBlocks, 0) << fixture;

        ASSERT_EQ(erasing.run(), 0) << fixture << " " << erasing.getStatus();
        production::LlfParameterBlock block;
        // The block the erasing phase filled, oscillator trim included, is the format's input, so
        // this copy has to come after erasing has run.
        block.parameters = erasing.result().parameters;
        llf.setParameters(block);
        ASSERT_EQ(llf.run(), 0) << fixture << " " << llf.getStatus();
        line.bootUserFirmware();

        line.config().getProduction()->setBurnInCatalog(1);
        line.config().getProduction()->setLoops(5);
        verifying.setStartLba(8194);
        ASSERT_EQ(verifying.run(), 0) << fixture << " " << verifying.getStatus();
        // Erasing still holds the drive while the format and the verify run. Letting go earlier
        // would leave those phases without the hold.
        erasing.closeVolume();

        const sim::c16::AuditResult audit = sim::c16::audit(line.device());
        EXPECT_TRUE(audit.clean) << fixture << ": " << (audit.findings.empty() ? "" : audit.findings.front());
        std::uint32_t lastLba = 0, blockLength = 0;
        ASSERT_TRUE(line.controller().readCapacity(&lastLba, &blockLength));
        // Widened before adding 1, since a last LBA of 0xFFFFFFFF would wrap to 0 in 32 bits.
        EXPECT_EQ(std::uint64_t(lastLba) + 1, sim::c16::layout(line.device()).capacity()) << fixture;
        EXPECT_EQ(line.device().countEvents(sim::event::kRawAccessNotRestored), 0u) << fixture;
    }
}

}  // namespace
