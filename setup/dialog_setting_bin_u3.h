#pragma once
// The Misc page: section BIN_MP, the mass-production option of the USB 3.0 card engine and the
// controller options the engine reads from the same section. Its captions are not translated.
//
// The MP option chosen in the list is what the next run does, even before the section is
// saved: the page publishes the list's index to TRunSettings whenever it changes and after
// each load, and the slot threads read it there (getMpOption).
#include <QString>

#include <array>
#include <cstdint>

#include "setup/setting_page.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class TCorvaneConfigMpBin;

class TDialogSettingBinU3 : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kMpOptionList = 1313,
        kMpTypeNormal = 1314,
        kMpTypeBin = 1315,
        kMpTypeRomPatch = 1317,
        kPwdSilo = 1308,
        kEnableCapacity = 1310,
        kCapacityPercent = 1309,
        kReproduction = 1311,
        kWriteMbr = 1322,
        kEnableWp = 1328,
        kCluster32K = 1329,
        kCheckU3Speed = 1327,
        kDdrCheck = 1331,
        kU2Power = 1321,
        kU3Power = 1299,
        kEnableSsc = 1323,
        kDisableU1U2 = 1324,
        kSortingGroup = 1365,
        kEccCriteria = 1330,
        kPatternList = 1366,
        kEnablePreSort = 1333,
        kPreSortBlocks = 1332,
        kPatternLabel = 1370,
        kEccLabel = 1369,
        kBitLabel = 1368,
        kPreSortLabel = 1371,
        kMpGroup = 1104,
        kUsbGroup = 1105,
    };
    static constexpr int kMpOptionCount = 6;
    // The entries of the MP option list; the index is the option.
    static constexpr std::array<const char*, kMpOptionCount> kMpOptions = {
        "Erase Good + MP", "Erase Good", "Erase All", "Erase All + MP", "Erase + MP", "Sorting"};
    static constexpr std::array<const char*, 4> kPatterns = {"random", "0000....", "AA55....", "0123...."};

    explicit TDialogSettingBinU3(QWidget* parent = nullptr);
    ~TDialogSettingBinU3() override;

    // The MP option the list shows (0 to 5), or kNoMpOption (-1) with no entry selected. Safe
    // from any thread: it reads the value the page published.
    static int getMpOption();
    // The index of an option text as the list finds it: the first entry after entry 0 that
    // starts with the text (case-insensitive), entry 0 last; -1 for none and for the empty text.
    static int findMpOption(const QString& text);

    // Fills every control from the section and publishes the MP option.
    void loadSettings();
    // While QC within production is on (the QC Check Item page passes false) the MP option
    // list and "QC: Check U3 Speed" are greyed; the box keeps showing the stored value.
    void enableMpOption(bool on);
    // Shows or hides (and enables or disables) the Sorting Option group.
    void showSortingOptions(bool on);

protected:
    void loadValues() override;

private:
    struct BoxKey;
    struct EditKey;
    static const BoxKey kBoxes[11];
    static const EditKey kEdits[5];

    void OnMpOptionChange();
    void OnMpTypeClicked(int id);
    void OnBoxClicked(const BoxKey& key);
    void OnEditDone(const EditKey& key);
    // Enabling of the controls that depend on a box of this page or on the QC switch.
    void updateEnabling();
    static TCorvaneConfigMpBin& section();

    QComboBox* mpOptionList_ = nullptr;
    QComboBox* patternList_ = nullptr;
    QGroupBox* sortingGroup_ = nullptr;
    std::array<QRadioButton*, 3> mpTypes_{};
    bool mpOptionAllowed_ = true;
};
