// Mendline as a program on a simulated line (offscreen): a drive plugged in while it runs is
// listed at once, and each arrival and each removal gives one scan and one log line.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QTest>

#include <algorithm>
#include <memory>

#include "frame_test_support.h"
#include "mainwindow/main_window.h"
#include "mendline/dialog_recovery.h"
#include "mendline/mendline_profile.h"
#include "mendline/mendline_program.h"
#include "platform/usb_topology.h"

namespace {

using frametest::Cards;
using frametest::TProgramFolder;
using frametest::TSimulatedLine;

class MendlineOnLine : public ::testing::Test {
protected:
    MendlineOnLine() : line_(folder_, 1) {
        platform::setUsbTopologySource(line_.topology());
        options_.showSplash = false;
    }
    ~MendlineOnLine() override {
        if (app_) app_->ExitInstance();
        platform::setUsbTopologySource(nullptr);
    }

    int logged(const std::string& text) {
        const auto log = folder_.systemLog();
        return int(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    QComboBox* driveList() {
        auto* page = dynamic_cast<mendline::TRecoveryMainPage&>(app_->mainWindow()->page()).recovery();
        return page->itemAs<QComboBox>(mendline::TDialogRecovery::kDriveList);
    }

    TProgramFolder folder_{Cards::None};
    TSimulatedLine line_;
    TProgramApp::Options options_;
    std::unique_ptr<TProgramApp> app_;
};

TEST_F(MendlineOnLine, APluggedDriveIsListedWithOneLogLine) {
    app_ = std::make_unique<mendline::TWinAppMendline>();
    ASSERT_TRUE(app_->InitInstance(options_));
    ASSERT_TRUE(QTest::qWaitFor([&] { return driveList()->count() == 1; }, 20000));

    line_.add(1, 1, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return driveList()->count() == 2; }, 20000)) << "the plugged drive is not listed";
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged("OnDeviceChange: 32768.") == 1; }, 5000));
    line_.unplug(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return driveList()->count() == 1; }, 20000)) << "the pulled drive is still listed";
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged("OnDeviceChange: 32772.") == 1; }, 5000));
    // Settled: no second line for either, and the device-nodes change is not Mendline's.
    QTest::qWait(500);
    EXPECT_EQ(logged("OnDeviceChange: 32768."), 1);
    EXPECT_EQ(logged("OnDeviceChange: 32772."), 1);
    EXPECT_EQ(logged("OnDeviceChange: 7."), 0);
}

// An unattended run (--screenshot FILE --quit) chooses no drive, so the drive list shows none
// and the slot's box holds the empty slot "01": the list says how many drives it offers, and the
// report box below names them and how one is recovered. That is what its picture shows.
TEST_F(MendlineOnLine, AnUnattendedRunsPictureShowsTheDrivesItFound) {
    line_.add(1, 1, 2);
    options_.screenshot = folder_.path() / "shot.png";
    options_.quitAfterScreenshot = true;
    app_ = std::make_unique<mendline::TWinAppMendline>();
    ASSERT_TRUE(app_->InitInstance(options_));
    TMainWindow* window = app_->mainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 20000));
    const QSize size = window->size();
    auto* page = dynamic_cast<mendline::TRecoveryMainPage&>(window->page()).recovery();
    ASSERT_EQ(driveList()->count(), 2);
    EXPECT_EQ(driveList()->currentIndex(), -1);
    EXPECT_EQ(driveList()->placeholderText().toStdString(), "2 drives found: choose one");
    const std::string report = page->runReport();
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(report.find(driveList()->itemText(i).toStdString()), std::string::npos) << report;
    for (const char* part : {"2 drives found: ", "Choose one in the Driver Letter list above; Start then"})
        EXPECT_NE(report.find(part), std::string::npos) << part << " in " << report;
    EXPECT_TRUE(page->slot().getDevicePath().empty());
    EXPECT_EQ(page->slot().panel().text(), "");
    // The picture is taken with the account, once the page is done with.
    app_->ExitInstance();
    app_.reset();
    QImage shot;
    ASSERT_TRUE(shot.load(QString::fromStdString((folder_.path() / "shot.png").string())));
    EXPECT_EQ(shot.size(), size);
}

// A recovery erases the drive: Mendline starts one only on the operator's word, so an unattended
// --produce is a wrong argument (exit code 2), not a line said to be done with nothing started.
TEST(MendlineArguments, ProduceIsNotTaken) {
    const bool produces = mendline::programProfile().unattendedProduction;
    std::string error;
    EXPECT_FALSE(TProgramApp::parseArguments("mendline", {"--produce", "--screenshot", "line.png", "--quit"}, &error, produces));
    EXPECT_NE(error.find("--produce is not taken"), std::string::npos) << error;
    EXPECT_EQ(TProgramApp::usage("mendline", produces).find("--produce"), std::string::npos);
    const auto options = TProgramApp::parseArguments("mendline", {"--screenshot", "line.png", "--quit"}, &error, produces);
    ASSERT_TRUE(options) << error;
    EXPECT_FALSE(options->produce);
}

}  // namespace
