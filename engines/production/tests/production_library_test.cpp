// libProduction.so as the slots' open-card factory reaches it: loaded by file name from the
// program folder, its six entry points bound by name, objects created and released only by the
// close function of their own class, and a CV4416A object driven on an identified session of a
// simulated device, every failure ending with its code in the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config_manager.h"
#include "contracts/card_contracts.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"
#include "production_test_support.h"

namespace {

namespace fs = std::filesystem;
using production_test::RecordingWindow;

class ProductionLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("production-library-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        fs::copy_file(fs::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kProduction,
                      folder_ / card_library::kProduction, fs::copy_options::overwrite_existing);
        platform::setProgramFolder(folder_);
        std::string error;
        library_ = platform::DynamicLibrary::open(card_library::kProduction, &error);
        ASSERT_TRUE(library_) << error;
        for (int i = 0; i < 3; ++i) {
            open_[i] = library_->function<OpenCardCreateFn>(kNames[i][0]);
            close_[i] = library_->function<OpenCardReleaseFn>(kNames[i][1]);
            ASSERT_TRUE(open_[i] && close_[i]) << kNames[i][0];
        }
    }
    void TearDown() override {
        library_.reset();
        platform::setProgramFolder({});
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    enum Kind { k2311 = 0, k4416A, k4426A };
    static constexpr const char* kNames[3][2] = {
        {card_library::kOpenCardCv2311, card_library::kCloseCardCv2311},
        {card_library::kOpenCardCv4416A, card_library::kCloseCardCv4416A},
        {card_library::kOpenCardCv4426A, card_library::kCloseCardCv4426A},
    };
    fs::path folder_;
    std::optional<platform::DynamicLibrary> library_;
    OpenCardCreateFn open_[3] = {};
    OpenCardReleaseFn close_[3] = {};
};

TEST_F(ProductionLibrary, CloseFunctionsReleaseOnlyTheirOwnClass) {
    for (int kind = 0; kind < 3; ++kind) {
        TOpenCard* card = open_[kind]();
        ASSERT_NE(card, nullptr) << kNames[kind][0];
        for (int other = 0; other < 3; ++other)
            if (other != kind) close_[other](card);  // another class: left alone
        // Still alive: under the sanitizers a released object would be caught here.
        card->setPortIndex(3);
        EXPECT_EQ(card->getSortingElapsed(), 0u);
        close_[kind](card);
        close_[kind](nullptr);
    }
}

TEST_F(ProductionLibrary, Cv4416AOnAnIdentifiedSessionEndsEveryFailureWithItsCode) {
    production_test::C16Line line;
    TConfigManager config;
    RecordingWindow window;
    const MessageTarget target = window.target();

    TOpenCard* card = open_[k4416A]();
    ASSERT_NE(card, nullptr);
    card->setWindow(&target);
    card->setPortIndex(2);
    // The device is there but the configuration is not: refused before any command.
    card->setDeviceContext(&line.session());
    const std::size_t commands = line.logSize();
    EXPECT_FALSE(card->runProduction());
    EXPECT_EQ(line.logSize(), commands);
    ASSERT_EQ(window.posted.size(), 2u);
    EXPECT_EQ(window.posted[1].number, unsigned(0x483));
    EXPECT_EQ(window.posted[1].wParam, (std::uintptr_t(20) << 16) | 1200);

    card->setConfig(&config);
    window.posted.clear();
    EXPECT_FALSE(card->runSorting());
    ASSERT_FALSE(window.posted.empty());
    const auto& last = window.posted.back();
    EXPECT_EQ(last.number, unsigned(0x483));
    EXPECT_EQ(last.wParam >> 16, 10u);
    EXPECT_NE(last.wParam & 0xFFFF, 0u) << "a failed sorting run reports a code";
    close_[k4416A](card);
}

}  // namespace
