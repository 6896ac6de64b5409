#pragma once
// What Checkline's Setup tab holds apart from its widgets: its tabs, and the Checkline form of
// the Production page, whose read/write test only the configuration file can switch.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TCorvaneConfigProduction;

namespace checkline {

// The Setup dialog's tabs in Checkline, in order: no "QC Check Item" tab, whatever default.ini
// says. The Vendor tab is selected first.
enum class TSetupTab { Production, Vendor, Partition, PortMapping, Misc, AutoHandler };
constexpr std::array<TSetupTab, 6> kSetupTabs = {TSetupTab::Production, TSetupTab::Vendor,  TSetupTab::Partition,
                                                 TSetupTab::PortMapping, TSetupTab::Misc,   TSetupTab::AutoHandler};
constexpr int kFirstSetupTab = 1;

// Control ids of the Production page's Checkline form (template 156).
namespace production_form {
constexpr int kReadWriteTest = 1325;
constexpr int kSegments = 1326;
constexpr int kTestSize = 1328;
constexpr int kSegmentsLabel = 1336;
constexpr int kTestSizeLabel = 1337;
constexpr int kMbLabel = 1338;
constexpr int kQcFlashIdLabel = 1349;
constexpr int kQcFlashIdEdit = 1090;
constexpr int kAutoDisabled = 1231;
constexpr int kBrowse = 1091;
constexpr int kChangePassword = 1102;
constexpr int kAutoDetect = 1280;
constexpr int kFlashType = 1278;
constexpr int kFlashIdRadio = 1279;
constexpr int kFlashIdEdit = 1089;
}  // namespace production_form

// The read/write-test part as the page shows it after a load: the box follows
// ENABLE_ReadWriteTest and is never enabled; the two edits are enabled only with the test on;
// the test size shows whole megabytes.
struct TReadWriteTestForm {
    bool checked = false;
    bool fieldsEnabled = false;
    std::string segments;
    std::string testSize;
};
TReadWriteTestForm readWriteTestForm(const TCorvaneConfigProduction& production);

// What enableControls(on) does to the page: (control id, enabled) in order. Controls not
// listed keep their state; the labels of the test and box 1325 stay disabled.
std::vector<std::pair<int, bool>> productionEnabling(bool on);

// The test-size edit lost the focus: a decimal integer is stored as whole megabytes and true
// is answered; any other text stores nothing (the page shows the stored value again).
bool storeTestSize(TCorvaneConfigProduction& production, std::string_view text);

}  // namespace checkline
