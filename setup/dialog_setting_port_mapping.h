#pragma once
// The Port Mapping page: binds the ports of the PC's USB hubs to the 16 production ports. The
// operator picks a hub port in the tree and a production port on one of 16 buttons and
// assigns them, or switches on automatic assignment, in which each device plugged in gets the
// next production port. Bindings go to the running hub-port mapper at once and to section
// PORT_MAPPING, which the main window's save writes to the port-map file.
//
// A hub port holds at most one production port and a production port at most one hub port:
// assigning either releases what it held before.
#include <functional>
#include <set>
#include <string>

#include "setup/setting_page.h"

class QPushButton;
class QTreeWidgetItem;
class TColorTreeView;
class THubPortMapper;
class TUsbDeviceEnumerator;

class TDialogSettingPortMapping : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kProductionGroup = 1095,
        kFirstPortButton = 1156,  // 1156 to 1171: production ports 0 to 15
        kHubGroup = 1099,
        kTree = 1100,
        kAutoStart = 1188,
        kAutoStop = 1189,
        kAssign = 1185,
        kUnassign = 1186,
        kReset = 1187,
    };
    static constexpr int kPorts = 16;
    // Colour (COLORREF) of the hub and port of the newest device.
    static constexpr std::uint32_t kNewDeviceColor = 255;
    // Item data of the tree.
    enum Role : int {
        kKindRole = Qt::UserRole,  // 0 root, 1 hub, 2 hub port
        kHubPathRole,              // hub: its path
        kHubNameRole,              // hub: its name
        kHubPortRole,              // port: hub port number (from 1)
        kProductionPortRole,       // port: production port 0 to 15
        kStatusRole,               // port: 0 free, 1 assigned
    };
    enum Kind : int { kRootItem = 0, kHubItem = 1, kPortItem = 2 };

    // The process's enumerator and mapper unless others are given (tests).
    explicit TDialogSettingPortMapping(QWidget* parent = nullptr, TUsbDeviceEnumerator* enumerator = nullptr,
                                       THubPortMapper* mapper = nullptr);
    ~TDialogSettingPortMapping() override;

    // After the production page's scan on every device change: selects and colours the
    // newest device's hub port; in automatic assignment each device on a free hub port gets
    // the next production port.
    void onDeviceChange();

    void OnBnClickedButtonAssign();
    void OnBnClickedButtonUnassign();
    // Clears every binding (memory and mapper; the file only through a save) and rebuilds.
    void OnBnClickedButtonReset();
    void OnAutoAssignStart();
    void OnAutoAssignStop();
    void OnProductionPortButton(int port);
    void OnTreeSelChanged();

    // Whether the port map is settled: every mapped hub was found by the last marking, or the
    // reset question was answered Yes and the reset map was saved. While it is not, the program
    // lets no slot start a run. The listener hears each change, on the GUI thread.
    bool isMapSettled() const { return mapSettled_; }
    // The configuration was saved (every modified section written): a reset map that waited
    // for its save is settled now.
    void configurationSaved();
    void setSettledListener(std::function<void(bool settled)> listener) { settledListener_ = std::move(listener); }

    int chosenPort() const { return chosenPort_; }
    bool isAutoAssign() const { return autoAssign_; }
    TColorTreeView* tree() const { return tree_; }
    QTreeWidgetItem* findHubItem(const std::string& hubPath) const;
    // The item of hub port `hubPort` (from 1) under a hub item; null when the hub has none.
    static QTreeWidgetItem* portItem(QTreeWidgetItem* hub, int hubPort);
    QPushButton* portButton(int port) const;

protected:
    void loadValues() override;

private:
    // The hub tree from the enumerator's hubs, then the marks of PORT_MAPPING. A mapping
    // whose hub is not there asks whether to reset the mapping.
    void rebuild();
    void buildTree();
    bool markMappings();
    void askResetForMissingHub();
    // Writes the reset map and saves the configuration; settles the map when both succeed, else
    // says so and asks whether to save again.
    void saveResetMap();
    void setMapSettled(bool settled);
    // Binds the selected port item to `port` (0 to 15).
    void assignSelected(int port);
    // Frees a port item (mapper, PORT_MAPPING entry, button); nothing for a free item.
    void releaseItem(QTreeWidgetItem* node, bool log);
    QTreeWidgetItem* itemOfProductionPort(int port) const;
    void markAssigned(QTreeWidgetItem* node, int port);
    void markFree(QTreeWidgetItem* node);
    void setAutoAssign(bool on);
    void logAssignment(QTreeWidgetItem* node, int port);

    TUsbDeviceEnumerator* enumerator_;
    THubPortMapper* mapper_;
    TColorTreeView* tree_ = nullptr;
    int chosenPort_ = -1;
    bool autoAssign_ = false;
    bool questionPending_ = false;  // from the missing hub's finding until its answer is carried out
    bool resetRefused_ = false;
    bool resetUnsaved_ = false;  // Yes was answered, but the reset map is not saved yet
    bool mapSettled_ = true;
    std::function<void(bool)> settledListener_;
    std::set<std::string> seenDevices_;
};
