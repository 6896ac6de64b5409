// libTessal.so as the slots use it: loaded by TTessalFactory from the program folder, the
// search object made for a CV4416 device, its result and capacity read, and the object given
// back to the library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "controller/card_factories.h"
#include "platform/program_folder.h"
#include "tessal_test_support.h"

using namespace tessal_test;

namespace {

class TessalLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        platform::setProgramFolder(bin);
    }
    void TearDown() override { platform::setProgramFolder({}); }
};

TEST_F(TessalLibraryTest, FactoryMakesTheSearchObjectOfACv4416Device) {
    C16Device dev;
    dev.format(0x7000);
    dev.writeInfoBlock(1, 12, 0x21, 0x42);
    TTessalFactory factory;
    ASSERT_TRUE(TTessalFactory::library().isLoaded());
    factory.selectFor(dev.session());
    ITessal* search = factory.getSearchObject();
    ASSERT_NE(search, nullptr);
    search->setConfig(&dev.config());
    search->setSlotContext(&dev.session());
    TTessalResult result;
    ASSERT_TRUE(search->getResult(&result));
    EXPECT_EQ(result.kind, 1);
    EXPECT_EQ(result.blockCount, 12u);
    EXPECT_EQ(result.total, std::uint32_t(dev.blocksPerChip()));
    std::uint64_t sectors = 0;
    ASSERT_TRUE(search->getCapacity(&sectors));
    EXPECT_EQ(sectors, 0x7000u);

    // Another controller id gives the object back to the library; none is made for it.
    factory.select(0x6000);
    EXPECT_EQ(factory.getSearchObject(), nullptr);
}

TEST_F(TessalLibraryTest, SearchFailureIsReportedThroughTheLibrary) {
    C16Options quick;
    quick.searchReadyPolls = 0;  // the search code runs out at once: the library's clock never waits
    C16Device dev(quick);  // not produced; the search finds no system block
    TTessalFactory factory;
    factory.selectFor(dev.session());
    ITessal* search = factory.getSearchObject();
    ASSERT_NE(search, nullptr);
    search->setConfig(&dev.config());
    search->setSlotContext(&dev.session());
    TTessalResult result;
    result.kind = 7;
    EXPECT_FALSE(search->searchAndCheck());
    std::uint64_t sectors = 1;
    EXPECT_FALSE(search->getCapacity(&sectors));
    EXPECT_EQ(sectors, 0u);
    EXPECT_EQ(result.kind, 7);
}

TEST_F(TessalLibraryTest, CloseIgnoresNull) {
    TTessalFactory factory;
    auto close = reinterpret_cast<TessalReleaseFn>(TTessalFactory::library().symbol(card_library::kCloseSearchCv4416));
    ASSERT_NE(close, nullptr);
    close(nullptr);
}

}  // namespace
