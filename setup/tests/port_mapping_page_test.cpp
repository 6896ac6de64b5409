// The Port Mapping page on a simulated line: the stored mapping marked in the hub tree, a
// device plugged in, mapped, saved and reloaded into the mapper the device scan uses,
// automatic assignment, and the question about a hub that is gone.
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/hub_port_mapper.h"
#include "base/usb_device_enumerator.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/setup_links.h"
#include "setup_fixture.h"
#include "sim/usb_topology_sim.h"
#include "ui/color_tree_view.h"
#include "ui/tests/ui_test_util.h"
#include "ui/user_prompts.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingPortMapping;

class PortMappingPageTest : public SetupTest {
protected:
    void SetUp() override {
        SetupTest::SetUp();
        std::string error;
        ASSERT_TRUE(sim::UsbLine::create(root() / "line", sim::LineLayout{3, 6}, &error)) << error;
        line = sim::UsbLine::open(root() / "line", &error);
        ASSERT_TRUE(line) << error;
        source = std::make_shared<sim::SimUsbTopology>(line);
        enumerator = std::make_unique<TUsbDeviceEnumerator>(source);
        enumerator->setLogSink([](std::int32_t, const std::string&) {});
        mapper = std::make_unique<THubPortMapper>(source);
        mapper->setLogSink([](std::int32_t, const std::string&) {});
        setupLinks().closeMainWindow = [this](const std::string& reason) {
            ++closes;
            closeReason = reason;
        };
    }
    void TearDown() override {
        setupLinks() = {};
        SetupTest::TearDown();
    }
    void writePortMap(const std::string& entries) {
        writeText(driveC() / "corvane_port_map.cfg", "[PORT_MAPPING]\n" + entries);
    }
    std::string portMapKey(const std::string& key) const {
        return platform::getProfileString("PORT_MAPPING", key, "<missing>", driveC() / "corvane_port_map.cfg");
    }
    std::unique_ptr<Page> makePage() { return std::make_unique<Page>(nullptr, enumerator.get(), mapper.get()); }
    // A device plugged in and the page told, as the main window does after its scan.
    void plug(Page& page, const std::string& name, int hub, int port) {
        std::string error;
        if (line->state().device(name) == nullptr) {
            ASSERT_TRUE(line->addDevice(name, sim::Profile{}, hub, port, &error)) << error;
        } else {
            ASSERT_TRUE(line->plug(name, hub, port, &error)) << error;
        }
        deviceChange(page);
    }
    void deviceChange(Page& page) {
        enumerator->enumerateDevices();
        page.onDeviceChange();
    }
    QTreeWidgetItem* portItem(Page& page, int hub, int port) {
        return Page::portItem(page.findHubItem("sim-hub-" + std::to_string(hub)), port);
    }
    static int productionPortOf(QTreeWidgetItem* item) {
        return item->data(0, Page::kStatusRole).toInt() == 1 ? item->data(0, Page::kProductionPortRole).toInt() : -1;
    }

    std::shared_ptr<sim::UsbLine> line;
    std::shared_ptr<sim::SimUsbTopology> source;
    std::unique_ptr<TUsbDeviceEnumerator> enumerator;
    std::unique_ptr<THubPortMapper> mapper;
    int closes = 0;
    std::string closeReason;
};

TEST_F(PortMappingPageTest, StoredMappingIsMarkedInTheHubTree) {
    writeConfig("");
    writePortMap("P01_HUB_NAME=hub one\nP01_HUB_PATH=sim-hub-1\nP01_PORT=2\n"
                 "P05_HUB_NAME=hub two\nP05_HUB_PATH=sim-hub-2\nP05_PORT=6\n");
    ui::TScriptedPrompts prompts;
    auto page = makePage();
    QTreeWidgetItem* root = page->tree()->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->childCount(), 3);
    EXPECT_EQ(root->child(0)->childCount(), 6);
    EXPECT_EQ(portItem(*page, 1, 2)->text(0), "Port 2 -> Production Port[1]");
    EXPECT_EQ(portItem(*page, 2, 6)->text(0), "Port 6 -> Production Port[5]");
    EXPECT_EQ(portItem(*page, 1, 1)->text(0), "Port 1");
    for (int port = 0; port < Page::kPorts; ++port) {
        EXPECT_EQ(page->portButton(port)->isEnabled(), port != 0 && port != 4) << port;
    }
    QApplication::processEvents();
    EXPECT_TRUE(prompts.questions().empty());
    EXPECT_TRUE(page->isMapSettled());
    EXPECT_EQ(Page::portItem(page->findHubItem("sim-hub-1"), 7), nullptr);
}

// The map counts as settled (the program lets slots start) only while every mapped hub is
// found, or once Yes has reset and saved it; No leaves it unsettled and closes the program.
TEST_F(PortMappingPageTest, AMissingHubAsksAndYesResetsAndSavesEveryModifiedSection) {
    writeConfig("[VENDOR]\nUSB_VID=1A2B\n");
    const std::string gone = "P03_HUB_NAME=old hub\nP03_HUB_PATH=hub-that-left\nP03_PORT=3\n"
                             "P04_HUB_NAME=hub one\nP04_HUB_PATH=sim-hub-1\nP04_PORT=4\n";
    writePortMap(gone);
    {
        // No: the program closes through the main window; nothing is written.
        ui::TScriptedPrompts prompts;
        prompts.answerMessage(ui::kIdNo);
        auto page = makePage();
        EXPECT_FALSE(page->isMapSettled()) << "unsettled from the marking on, before the question";
        std::vector<bool> heard;
        page->setSettledListener([&](bool settled) { heard.push_back(settled); });
        ASSERT_TRUE(processEventsUntil([&] { return closes == 1; }));
        ASSERT_EQ(prompts.questions().size(), 1u);
        EXPECT_EQ(prompts.questions()[0].caption, "Port mapping reset");
        EXPECT_EQ(prompts.questions()[0].text, "Found the different hub\nReset port mapping?");
        EXPECT_EQ(portMapKey("P03_HUB_PATH"), "hub-that-left");
        EXPECT_NE(closeReason.find("reset was refused"), std::string::npos) << closeReason;
        EXPECT_FALSE(page->isMapSettled());
        EXPECT_TRUE(heard.empty());
    }
    // Yes: the mapping is reset and the configuration saved, another section's unsaved change
    // with it; only then is the map settled.
    manager().getVendor()->setUsbVid("FFFF");
    ui::TScriptedPrompts prompts;
    prompts.answerMessage(ui::kIdYes);
    auto page = makePage();
    EXPECT_FALSE(page->isMapSettled());
    std::vector<std::string> storedWhenSettled;
    page->setSettledListener([&](bool settled) {
        storedWhenSettled.push_back(std::string(settled ? "settled " : "unsettled ") + portMapKey("P03_HUB_PATH") + " " +
                                    stored("VENDOR", "USB_VID"));
    });
    ASSERT_TRUE(processEventsUntil([&] { return !prompts.questions().empty(); }));
    QApplication::processEvents();
    for (const char* key : {"P03_HUB_PATH", "P04_HUB_PATH", "P04_PORT"}) {
        const std::string value = portMapKey(key);
        EXPECT_TRUE(value.empty() || value == "0") << key << "=" << value;
    }
    EXPECT_TRUE(page->portButton(3)->isEnabled());
    EXPECT_EQ(stored("VENDOR", "USB_VID"), "FFFF");
    EXPECT_FALSE(manager().getVendor()->isModified());
    EXPECT_FALSE(manager().getPortMapping()->isModified());
    EXPECT_TRUE(page->isMapSettled());
    EXPECT_EQ(storedWhenSettled, std::vector<std::string>{"settled  FFFF"}) << "settled once, after the save";
    EXPECT_EQ(closes, 1);
}

// Yes resets the map, but a save that fails is said and leaves the map unsettled (the program
// holds the starts, or the old map would come back at the next start); a refresh does not
// settle it, and the save asked for again settles it once the file can be written.
TEST_F(PortMappingPageTest, AFailedSaveOfTheResetMapIsSaidAndTheMapSettlesOnlyOnceSaved) {
    writeConfig("");
    writePortMap("P03_HUB_NAME=old hub\nP03_HUB_PATH=hub-that-left\nP03_PORT=3\n");
    const fs::path mapFile = driveC() / "corvane_port_map.cfg";
    struct Prompts : ui::TScriptedPrompts {
        std::function<void()> beforeSaveAgain;
        int messageBox(const std::string& caption, const std::string& text, unsigned style) override {
            if (text.find("Save again?") != std::string::npos && beforeSaveAgain) beforeSaveAgain();
            return TScriptedPrompts::messageBox(caption, text, style);
        }
    } prompts;
    for (int answer : {ui::kIdYes, ui::kIdYes, ui::kIdYes}) prompts.answerMessage(answer);
    auto page = makePage();
    std::vector<bool> heard;
    page->setSettledListener([&](bool settled) { heard.push_back(settled); });
    // A folder in the map file's place: neither the reset nor the save can write it.
    ASSERT_TRUE(fs::remove(mapFile));
    ASSERT_TRUE(fs::create_directory(mapFile));
    int saveAgain = 0;
    prompts.beforeSaveAgain = [&] {
        EXPECT_FALSE(page->isMapSettled());
        EXPECT_TRUE(heard.empty());
        // Still held after a refresh of the page, whose marking finds no hub missing now.
        if (++saveAgain == 1) page->refresh();
        EXPECT_FALSE(page->isMapSettled());
        // The second time, the file can be written again.
        if (saveAgain == 2) fs::remove(mapFile);
    };
    ASSERT_TRUE(processEventsUntil([&] { return prompts.questions().size() == 3; }));
    QApplication::processEvents();
    const auto questions = prompts.questions();
    // The file it tried, as a path of this machine, not as the settings name it.
    const std::string file = mapFile.string();
    for (std::size_t n : {1u, 2u}) {
        EXPECT_EQ(questions[n].caption, "Port mapping reset");
        EXPECT_EQ(questions[n].text,
                  "The reset port map could not be saved to " + file + ".\nNo slot starts until it is saved. Save again?");
    }
    EXPECT_EQ(saveAgain, 2);
    EXPECT_TRUE(page->isMapSettled());
    EXPECT_EQ(heard, std::vector<bool>{true}) << "settled once, after the save that succeeded";
    EXPECT_EQ(portMapKey("P03_HUB_PATH"), "");
    EXPECT_FALSE(manager().getPortMapping()->isModified());
}

TEST_F(PortMappingPageTest, DeviceMappedHereIsWhereTheScanPutsIt) {
    writeConfig("");
    writePortMap("");
    auto page = makePage();
    plug(*page, "dev07", 2, 3);
    QTreeWidgetItem* item = portItem(*page, 2, 3);
    ASSERT_EQ(page->tree()->currentItem(), item);
    EXPECT_EQ(item->foreground(0).color(), QColor(255, 0, 0));
    EXPECT_EQ(item->parent()->foreground(0).color(), QColor(255, 0, 0));

    click(page->portButton(6));
    click(qobject_cast<QPushButton*>(page->item(Page::kAssign)));
    EXPECT_EQ(productionPortOf(item), 6);
    EXPECT_FALSE(page->portButton(6)->isEnabled());
    EXPECT_EQ(mapper->getProductionPort(THubPort("sim-hub-2", 3)), 6);
    EXPECT_NE(logText().find("Hub Path: sim-hub-2, Hub Name: "), std::string::npos);

    saveAndReload();
    EXPECT_EQ(portMapKey("P07_HUB_PATH"), "sim-hub-2");
    EXPECT_EQ(portMapKey("P07_PORT"), "3");
    // A fresh mapper from the saved configuration sends the device to the same slot.
    THubPortMapper scan(source);
    scan.setLogSink([](std::int32_t, const std::string&) {});
    scan.loadFromConfig(*manager().getPortMapping());
    EXPECT_EQ(scan.getProductionPort(THubPort("sim-hub-2", 3)), 6);

    // Unassign frees both sides; Reset clears everything in memory only.
    page->refresh();
    page->tree()->setCurrentItem(portItem(*page, 2, 3));
    click(qobject_cast<QPushButton*>(page->item(Page::kUnassign)));
    EXPECT_EQ(productionPortOf(portItem(*page, 2, 3)), -1);
    EXPECT_TRUE(page->portButton(6)->isEnabled());
    EXPECT_EQ(manager().getPortMapping()->getMapping(6)->getPort(), 0);
    EXPECT_EQ(portMapKey("P07_PORT"), "3");  // written by the next save only
    click(qobject_cast<QPushButton*>(page->item(Page::kReset)));
    EXPECT_EQ(portMapKey("P07_PORT"), "3");
}

TEST_F(PortMappingPageTest, AutoAssignGivesEachNewDeviceTheNextPort) {
    writeConfig("");
    writePortMap("P01_HUB_NAME=hub three\nP01_HUB_PATH=sim-hub-3\nP01_PORT=6\n");
    auto page = makePage();
    {
        ui::TScriptedPrompts prompts;
        prompts.answerMessage(ui::kIdNo);   // keep the mapping there is
        prompts.answerMessage(ui::kIdYes);  // all devices are out: go
        click(qobject_cast<QPushButton*>(page->item(Page::kAutoStart)));
        ASSERT_EQ(prompts.questions().size(), 2u);
        EXPECT_EQ(prompts.questions()[0].caption, "Unassign production port");
        EXPECT_EQ(prompts.questions()[1].caption, "Auto Assign Production Port");
    }
    ASSERT_TRUE(page->isAutoAssign());
    EXPECT_FALSE(page->item(Page::kAutoStart)->isEnabled());
    EXPECT_TRUE(page->item(Page::kAutoStop)->isEnabled());

    // Plugged in out of line order: each gets the next production port as it arrives.
    const std::pair<int, int> order[] = {{2, 4}, {1, 1}, {3, 2}, {1, 6}};
    for (int i = 0; i < 4; ++i) {
        plug(*page, "auto" + std::to_string(i), order[i].first, order[i].second);
        EXPECT_EQ(productionPortOf(portItem(*page, order[i].first, order[i].second)), i) << i;
    }
    // Port 0 was held by hub 3 port 6: it has moved, so no port has two hub ports.
    EXPECT_EQ(productionPortOf(portItem(*page, 3, 6)), -1);
    EXPECT_EQ(manager().getPortMapping()->getMapping(0)->getHubPath(), "sim-hub-2");
    // A removal assigns nothing.
    std::string error;
    ASSERT_TRUE(line->unplug("auto0", &error)) << error;
    deviceChange(*page);
    EXPECT_EQ(page->chosenPort(), 3);
    EXPECT_EQ(productionPortOf(portItem(*page, 1, 6)), 3);

    // The seventeenth device finds no port left.
    int next = 4;
    for (int hub = 1; hub <= 3 && next < 16; ++hub) {
        for (int port = 1; port <= 6 && next < 16; ++port) {
            // Free hub ports only: one that holds a production port keeps it.
            if (line->state().deviceAt(hub, port) != nullptr || (hub == 3 && port == 6) ||
                productionPortOf(portItem(*page, hub, port)) >= 0) {
                continue;
            }
            plug(*page, "auto" + std::to_string(next++), hub, port);
        }
    }
    ASSERT_EQ(page->chosenPort(), 15);
    ui::TScriptedPrompts prompts;
    plug(*page, "auto0", 3, 6);
    ASSERT_EQ(prompts.questions().size(), 1u);
    EXPECT_EQ(prompts.questions()[0].caption, "Auto Port Assign");
    EXPECT_EQ(prompts.questions()[0].text, "All production port has assigned");
    EXPECT_FALSE(page->isAutoAssign());
    EXPECT_TRUE(page->item(Page::kAutoStart)->isEnabled());
}

}  // namespace
