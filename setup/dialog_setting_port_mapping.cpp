/*
 * Ties USB hub ports to production ports and keeps three places in step: the item data of the
 * tree, the hub-port mapper and the PORT_MAPPING configuration. A rebuild lists the hubs anew and
 * then marks the stored mappings on them; a mapping without a matching hub port unsettles the map
 * and leads to a reset question. Manual and automatic assignment both end in assignSelected, which
 * works on the tree's current item, and single bindings are undone by releaseItem. Both change
 * memory only; saveResetMap is the one place here that writes the configuration out.
 */
#include "setup/dialog_setting_port_mapping.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <cstdio>

#include "base/hub_port_mapper.h"
#include "base/utilities.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "config/config_manager.h"
#include "setup/setup_links.h"
#include "ui/color_tree_view.h"
#include "ui/ui_text.h"
#include "ui/user_prompts.h"

namespace {

TCorvaneConfigPortMapping& portMapping() { return *TConfigManager::getInstance()->getPortMapping(); }

QString computerName() {
    // The buffer starts zeroed and the call gets one byte less than its size, so the name is
    // terminated even when it fills the buffer.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return QStringLiteral("Computer");
    return QString::fromLocal8Bit(name);
}

QString portText(int hubPort) { return QStringLiteral("Port %1").arg(hubPort); }

// Production ports count from 0 in the code and from 1 on the screen: hub port 3 bound to
// production port 4 reads "Port 3 -> Production Port[5]" with the English text.
QString assignedText(int hubPort, int productionPort) {
    return QStringLiteral("Port %1 -> %2[%3]")
        .arg(hubPort)
        .arg(ui::languageText(1673, "Production Port"))
        .arg(productionPort + 1);
}

// Gives -1 for a null item, so callers may pass the tree's current item or a parent without a
// check of their own.
int kindOf(const QTreeWidgetItem* node) {
    return node == nullptr ? -1 : node->data(0, TDialogSettingPortMapping::kKindRole).toInt();
}

}  // namespace

TDialogSettingPortMapping::TDialogSettingPortMapping(QWidget* parent, TUsbDeviceEnumerator* enumerator,
                                                     THubPortMapper* mapper)
    : TSettingPage(parent),
      enumerator_(enumerator != nullptr ? enumerator : &TUsbDeviceEnumerator::instance()),
      mapper_(mapper != nullptr ? mapper : &THubPortMapper::instance()) {
    auto* productionGroup = makeGroup(kProductionGroup, 1673, "Production Port");
    // A button group is exclusive by default, so choosing one production port takes the check mark
    // off the one chosen before.
    auto* buttons = new QButtonGroup(this);
    auto* grid = new QGridLayout(productionGroup);
    for (int port = 0; port < kPorts; ++port) {
        auto* button = make<QPushButton>(kFirstPortButton + port, productionGroup);
        button->setText(QStringLiteral("%1").arg(port + 1, 2, 10, QLatin1Char('0')));
        button->setCheckable(true);
        buttons->addButton(button);
        // The port is captured by value, since the loop variable is gone when the click arrives.
        connect(button, &QPushButton::clicked, this, [this, port] { OnProductionPortButton(port); });
        grid->addWidget(button, port / 4, port % 4);
    }
    grid->setRowStretch(kPorts / 4, 1);

    auto* hubGroup = makeGroup(kHubGroup, 1674, "USB Hub");
    tree_ = make<TColorTreeView>(kTree, hubGroup);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    // The tree has no items yet, so the handler cannot reach for the action buttons before they
    // are made below.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnTreeSelChanged(); });
    auto* hubLayout = new QVBoxLayout(hubGroup);
    hubLayout->addWidget(tree_);

    struct Action {
        int id;
        QStyle::StandardPixmap icon;
        const char* tip;
        void (TDialogSettingPortMapping::*handler)();
    };
    const Action actions[] = {
        {kAutoStart, QStyle::SP_MediaPlay, "Auto assign", &TDialogSettingPortMapping::OnAutoAssignStart},
        {kAutoStop, QStyle::SP_MediaStop, "Stop auto assign", &TDialogSettingPortMapping::OnAutoAssignStop},
        {kAssign, QStyle::SP_ArrowRight, "Assign", &TDialogSettingPortMapping::OnBnClickedButtonAssign},
        {kUnassign, QStyle::SP_ArrowLeft, "Unassign", &TDialogSettingPortMapping::OnBnClickedButtonUnassign},
        {kReset, QStyle::SP_BrowserReload, "Reset", &TDialogSettingPortMapping::OnBnClickedButtonReset},
    };
    auto* actionColumn = new QVBoxLayout;
    for (const Action& action : actions) {
        auto* button = make<QPushButton>(action.id);
        button->setIcon(style()->standardIcon(action.icon));
        button->setToolTip(QString::fromLatin1(action.tip));
        connect(button, &QPushButton::clicked, this, action.handler);
        actionColumn->addWidget(button);
    }
    actionColumn->addStretch();
    // Nothing is selected or chosen at the start; these three are enabled by the selection, port
    // button and automatic assignment handlers.
    for (int id : {kAutoStop, kAssign, kUnassign}) item(id)->setEnabled(false);

    auto* page = new QHBoxLayout(this);
    page->addWidget(productionGroup);
    page->addLayout(actionColumn);
    page->addWidget(hubGroup, 1);

    // Comes last because loadValues works on the tree and the port buttons, which must exist by
    // then.
    refresh();
}

TDialogSettingPortMapping::~TDialogSettingPortMapping() = default;

QPushButton* TDialogSettingPortMapping::portButton(int port) const {
    return port >= 0 && port < kPorts ? itemAs<QPushButton>(kFirstPortButton + port) : nullptr;
}

void TDialogSettingPortMapping::loadValues() { rebuild(); }

// A full match settles the map only when no question is open and no reset waits for its save.
// Otherwise the emptied map, in which nothing can be missing, would count as settled before it is
// on disk. Settling also lifts an earlier refusal, so a hub that goes missing later is asked about
// again.
void TDialogSettingPortMapping::rebuild() {
    buildTree();
    if (!markMappings()) {
        askResetForMissingHub();
    } else if (!questionPending_ && !resetUnsaved_) {
        resetRefused_ = false;
        setMapSettled(true);
    }
}

void TDialogSettingPortMapping::buildTree() {
    // Deletes every item, so no item pointer may be kept across a rebuild.
    tree_->clear();
    auto* root = new QTreeWidgetItem(tree_, {computerName()});
    root->setData(0, kKindRole, kRootItem);
    root->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
    enumerator_->enumerateHubs();
    for (int h = 0; h < enumerator_->getHubCount(); ++h) {
        TUsbHubRecord record{};
        if (!enumerator_->getHub(h, &record)) continue;
        auto* hub = new QTreeWidgetItem(root, {QString::fromUtf8(record.hubName)});
        hub->setData(0, kKindRole, kHubItem);
        hub->setData(0, kHubPathRole, QString::fromUtf8(record.hubPath));
        hub->setData(0, kHubNameRole, QString::fromUtf8(record.hubName));
        hub->setIcon(0, style()->standardIcon(QStyle::SP_DriveNetIcon));
        // Ports are added in rising order without gaps, which lets portItem find hub port n as
        // child n - 1.
        for (int port = 1; port <= record.portCount && port <= 255; ++port) {
            auto* node = new QTreeWidgetItem(hub);
            node->setData(0, kKindRole, kPortItem);
            // Must be set before markFree, which builds the item's text from it.
            node->setData(0, kHubPortRole, port);
            markFree(node);
        }
        hub->setExpanded(true);
    }
    root->setExpanded(true);
    tree_->scrollToItem(root);
}

// Only shows the stored mappings; the mapper and the configuration stay as they are. Each button
// is enabled first and disabled again by markAssigned, so the button of a mapping that was not
// found remains available. The loop goes on after a missing one, so the others are still marked.
bool TDialogSettingPortMapping::markMappings() {
    bool allFound = true;
    for (int port = 0; port < kPorts; ++port) {
        portButton(port)->setEnabled(true);
        const auto mapping = portMapping().getMapping(port);
        // Hub ports count from 1, so a stored port of 0 means that nothing is bound.
        if (!mapping || mapping->getPort() == 0) continue;
        QTreeWidgetItem* hub = findHubItem(mapping->getHubPath());
        QTreeWidgetItem* node = hub != nullptr ? portItem(hub, mapping->getPort()) : nullptr;
        if (node == nullptr) {
            // The hub (or that port of it) is not on this PC now.
            allFound = false;
            continue;
        }
        markAssigned(node, port);
    }
    return allFound;
}

void TDialogSettingPortMapping::setMapSettled(bool settled) {
    // The listener hears changes only, so repeated rebuilds with the same outcome do not call it
    // again.
    if (settled == mapSettled_) return;
    mapSettled_ = settled;
    if (settledListener_) settledListener_(settled);
}

void TDialogSettingPortMapping::askResetForMissingHub() {
    setMapSettled(false);
    // Asked once the refresh is over, on the GUI thread, one question at a time; after a No
    // (the program is closing) not again until the map is settled by a Reset.
    if (questionPending_ || resetRefused_) return;
    questionPending_ = true;
    // The zero timer fires from the event loop, after the running rebuild has returned, and not at
    // all if the page is destroyed first.
    QTimer::singleShot(0, this, [this] {
        const int answer = ui::userPrompts().messageBox(
            "Port mapping reset", "Found the different hub\nReset port mapping?", ui::kMbYesNo | ui::kMbIconInformation);
        if (answer == ui::kIdYes) {
            // The marking of the reset map finds nothing missing; the map counts as settled
            // only once it is saved.
            OnBnClickedButtonReset();
            // The flag stays set through the reset above, so the rebuild inside it can neither
            // settle the map nor queue a second question. From here resetUnsaved_ takes over that
            // hold, and saveResetMap loops only while it is set.
            questionPending_ = false;
            resetUnsaved_ = true;
            saveResetMap();
        } else {
            // The map stays unsettled: the program closes without a run begun.
            questionPending_ = false;
            // Keeps later rebuilds from asking again while the close is under way.
            resetRefused_ = true;
            const std::string file = portMapping().getFilePath();
            setup::callLink(setupLinks().closeMainWindow,
                            "the port map " + file +
                                " names a hub that is not on this line, and its reset was refused (No to \"Reset port "
                                "mapping?\"): to produce on this line, answer Yes with a display, or remove " + file +
                                " while no program runs (the next start maps the line's hubs anew)");
        }
    });
}

void TDialogSettingPortMapping::saveResetMap() {
    while (resetUnsaved_) {
        // The map's keys at once, then every modified section, each to the file it uses.
        const bool written = portMapping().resetAll();
        // The save stands on the left of the condition so that it runs even when writing the map's
        // keys failed; both must succeed before the map is settled.
        if (TConfigManager::getInstance()->save("") && written) {
            configurationSaved();
            return;
        }
        const std::string file = portMapping().getFilePath();
        TSystemLogger::instance().log(3, "TDialogSettingPortMapping", __LINE__,
                                      ("The reset port map could not be saved to " + file + ": starts stay held").c_str());
        // Until a save succeeds no slot starts: the old map would come back at the next start.
        if (ui::userPrompts().messageBox("Port mapping reset",
                                         "The reset port map could not be saved to " + file +
                                             ".\nNo slot starts until it is saved. Save again?",
                                         ui::kMbYesNo | ui::kMbIconWarning) != ui::kIdYes)
            return;
    }
}

// Does nothing unless a reset is waiting, so an ordinary save cannot settle a map whose hub is
// still missing. After a No in saveResetMap, this is how a later save releases the hold.
void TDialogSettingPortMapping::configurationSaved() {
    if (!resetUnsaved_) return;
    resetUnsaved_ = false;
    setMapSettled(true);
}

QTreeWidgetItem* TDialogSettingPortMapping::findHubItem(const std::string& hubPath) const {
    QTreeWidgetItem* root = tree_->topLevelItem(0);
    if (root == nullptr || hubPath.empty()) return nullptr;
    const QString path = QString::fromUtf8(hubPath);
    for (int i = 0; i < root->childCount(); ++i) {
        QTreeWidgetItem* hub = root->child(i);
        // A hub without ports never holds a mapping.
        if (hub->childCount() > 0 && hub->data(0, kHubPathRole).toString() == path) return hub;
    }
    return nullptr;
}

// Accepts a null hub, so the result of findHubItem can be passed straight in. Hub port 3 is child
// 2; 0 or a number beyond the hub's last port gives null.
QTreeWidgetItem* TDialogSettingPortMapping::portItem(QTreeWidgetItem* hub, int hubPort) {
    if (hub == nullptr || hubPort < 1 || hubPort > hub->childCount()) return nullptr;
    return hub->child(hubPort - 1);
}

QTreeWidgetItem* TDialogSettingPortMapping::itemOfProductionPort(int port) const {
    QTreeWidgetItem* root = tree_->topLevelItem(0);
    if (root == nullptr) return nullptr;
    for (int h = 0; h < root->childCount(); ++h) {
        QTreeWidgetItem* hub = root->child(h);
        for (int p = 0; p < hub->childCount(); ++p) {
            QTreeWidgetItem* node = hub->child(p);
            // The status has to be tested as well: a free item also holds 0 as its production
            // port, which would otherwise match production port 0.
            if (node->data(0, kStatusRole).toInt() == 1 && node->data(0, kProductionPortRole).toInt() == port) return node;
        }
    }
    return nullptr;
}

// Changes the item and the button only; the mapper and PORT_MAPPING are up to the caller.
void TDialogSettingPortMapping::markAssigned(QTreeWidgetItem* node, int port) {
    node->setData(0, kProductionPortRole, port);
    node->setData(0, kStatusRole, 1);
    node->setText(0, assignedText(node->data(0, kHubPortRole).toInt(), port));
    node->setIcon(0, style()->standardIcon(QStyle::SP_DialogApplyButton));
    portButton(port)->setEnabled(false);
    portButton(port)->setChecked(false);
}

void TDialogSettingPortMapping::markFree(QTreeWidgetItem* node) {
    node->setData(0, kProductionPortRole, 0);
    node->setData(0, kStatusRole, 0);
    node->setText(0, portText(node->data(0, kHubPortRole).toInt()));
    node->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
}

// The port is passed in because releaseItem logs after markFree has already cleared it in the
// item. It is logged as counted from 0, one less than the tree shows.
void TDialogSettingPortMapping::logAssignment(QTreeWidgetItem* node, int port) {
    QTreeWidgetItem* hub = node->parent();
    char line[kTextBufferSize * 3] = {};
    std::snprintf(line, sizeof line, "Hub Path: %s, Hub Name: %s, Hub Port: %d, Assign production port: %d",
                  hub->data(0, kHubPathRole).toString().toUtf8().constData(),
                  hub->data(0, kHubNameRole).toString().toUtf8().constData(), node->data(0, kHubPortRole).toInt(),
                  port);
    TSystemLogger::instance().log(0, "TDialogSettingPortMapping", __LINE__, line);
}

void TDialogSettingPortMapping::releaseItem(QTreeWidgetItem* node, bool log) {
    if (kindOf(node) != kPortItem || node->data(0, kStatusRole).toInt() != 1) return;
    QTreeWidgetItem* hub = node->parent();
    // Read before markFree, which overwrites it with 0; the button, the configuration entry and
    // the log line below still need it.
    const int port = node->data(0, kProductionPortRole).toInt();
    mapper_->unassign(THubPort(hub->data(0, kHubPathRole).toString().toStdString(), node->data(0, kHubPortRole).toInt()));
    portButton(port)->setEnabled(true);
    markFree(node);
    portMapping().setMapping(port, nullptr, false);
    if (log) logAssignment(node, port);
}

void TDialogSettingPortMapping::assignSelected(int port) {
    QTreeWidgetItem* node = tree_->currentItem();
    if (kindOf(node) != kPortItem || kindOf(node->parent()) != kHubItem || port < 0 || port >= kPorts) return;
    QTreeWidgetItem* hub = node->parent();
    // One binding per hub port and per production port.
    releaseItem(node, false);
    // Searched after the first release, so an item that already held this very port is not found a
    // second time. Example: hub port 3 holds production port 4 and hub port 1 holds 6; assigning 6
    // to hub port 3 frees both, and production port 4 becomes available.
    if (QTreeWidgetItem* holder = itemOfProductionPort(port)) releaseItem(holder, false);
    const std::string hubPath = hub->data(0, kHubPathRole).toString().toStdString();
    const int hubPort = node->data(0, kHubPortRole).toInt();
    mapper_->assign(THubPort(hubPath, hubPort), port);
    markAssigned(node, port);
    const TCorvanePortMapping record(hub->data(0, kHubNameRole).toString().toStdString(), hubPath,
                                     static_cast<std::uint16_t>(hubPort));
    portMapping().setMapping(port, &record, false);
    logAssignment(node, port);
    // The choice is used up, so another click on Assign does nothing until a production port is
    // chosen again. Automatic assignment uses the same field as its counter and restores it after
    // the call.
    chosenPort_ = -1;
    item(kAssign)->setEnabled(false);
    item(kUnassign)->setEnabled(true);
}

void TDialogSettingPortMapping::OnBnClickedButtonAssign() { assignSelected(chosenPort_); }

void TDialogSettingPortMapping::OnBnClickedButtonUnassign() {
    QTreeWidgetItem* node = tree_->currentItem();
    if (kindOf(node) != kPortItem || kindOf(node->parent()) != kHubItem) return;
    releaseItem(node, true);
    setAutoAssign(false);
    // The selection has not changed, so no signal comes; the call brings Assign and Unassign in
    // line with the freed item.
    OnTreeSelChanged();
}

// Empties the configuration and the mapper before the rebuild, since the rebuild marks whatever
// the configuration still holds. With automatic assignment on, the count starts again at
// production port 0.
void TDialogSettingPortMapping::OnBnClickedButtonReset() {
    for (int port = 0; port < kPorts; ++port) {
        portMapping().setMapping(port, nullptr, false);
        portButton(port)->setEnabled(true);
    }
    mapper_->clear();
    chosenPort_ = -1;
    rebuild();
}

void TDialogSettingPortMapping::setAutoAssign(bool on) {
    autoAssign_ = on;
    item(kAutoStart)->setEnabled(!on);
    item(kAutoStop)->setEnabled(on);
}

void TDialogSettingPortMapping::OnAutoAssignStart() {
    bool anyFree = false;
    for (int port = 0; port < kPorts; ++port) anyFree = anyFree || portButton(port)->isEnabled();
    if (anyFree && ui::userPrompts().messageBox("Unassign production port", "Do you want to remove all port mapping?",
                                                ui::kMbYesNoCancel | ui::kMbIconQuestion) == ui::kIdYes) {
        OnBnClickedButtonReset();
    }
    // Asked whatever the answer above was; a reset already made stands even when this is declined.
    if (ui::userPrompts().messageBox("Auto Assign Production Port",
                                     "Please plug-out all Mass Storage first.\nDo you want to continue?",
                                     ui::kMbYesNoCancel | ui::kMbIconQuestion) == ui::kIdYes) {
        setAutoAssign(true);
        // onDeviceChange assigns the port after this one, so the first new device gets production
        // port 0.
        chosenPort_ = -1;
        // Devices plugged in before this are not assigned.
        seenDevices_.clear();
        enumerator_->enumerateDevices();
        TUsbDeviceRecord record{};
        for (int i = 0; i < enumerator_->getDeviceCount(); ++i) {
            if (enumerator_->getDevice(i, &record)) seenDevices_.insert(record.devicePath);
        }
    }
}

void TDialogSettingPortMapping::OnAutoAssignStop() { setAutoAssign(false); }

void TDialogSettingPortMapping::OnProductionPortButton(int port) {
    // A port outside the range or with a disabled button clears the choice.
    chosenPort_ = port >= 0 && port < kPorts && portButton(port)->isEnabled() ? port : -1;
    QTreeWidgetItem* node = tree_->currentItem();
    // Assign needs both a chosen port and a free hub port. The kind is tested first because the
    // current item may be null.
    item(kAssign)->setEnabled(chosenPort_ >= 0 && kindOf(node) == kPortItem && node->data(0, kStatusRole).toInt() == 0);
}

void TDialogSettingPortMapping::OnTreeSelChanged() {
    QTreeWidgetItem* node = tree_->currentItem();
    // The root or a hub leaves both buttons as they were; the click handlers check the kind of
    // item themselves.
    if (kindOf(node) != kPortItem) return;
    const bool assigned = node->data(0, kStatusRole).toInt() == 1;
    item(kUnassign)->setEnabled(assigned);
    item(kAssign)->setEnabled(!assigned && chosenPort_ >= 0);
}

// Reads the device list as the last scan left it and does not scan itself. The newest device is
// the last one in the list that was not seen before, or simply the last one when none is new.
// Example: with A and B seen and the list A, C, B, it is C.
void TDialogSettingPortMapping::onDeviceChange() {
    std::vector<TUsbDeviceRecord> devices;
    TUsbDeviceRecord record{};
    for (int i = 0; i < enumerator_->getDeviceCount(); ++i) {
        if (enumerator_->getDevice(i, &record)) devices.push_back(record);
    }
    std::set<std::string> present;
    const TUsbDeviceRecord* newest = devices.empty() ? nullptr : &devices.back();
    for (const TUsbDeviceRecord& device : devices) {
        present.insert(device.devicePath);
        if (!seenDevices_.count(device.devicePath)) newest = &device;
    }
    // Replaced on every call, before any return, so that devices are tracked while automatic
    // assignment is off too; the old set tells the loop below which devices have just arrived.
    const std::set<std::string> before = std::exchange(seenDevices_, present);
    if (newest == nullptr) return;

    QTreeWidgetItem* hub = findHubItem(newest->hubPath);
    QTreeWidgetItem* port = portItem(hub, newest->hubPort);
    if (port != nullptr) {
        tree_->setItemColor(hub, kNewDeviceColor);
        tree_->setItemColor(port, kNewDeviceColor);
        // Fires OnTreeSelChanged, so the action buttons follow the new selection.
        tree_->setCurrentItem(port);
        hub->setExpanded(true);
        tree_->scrollToItem(hub);
    }
    if (!autoAssign_) return;
    // Each device that arrived on a free hub port gets the next production port, in the order
    // of the line; a removal assigns nothing.
    for (const TUsbDeviceRecord& device : devices) {
        if (before.count(device.devicePath)) continue;
        QTreeWidgetItem* node = portItem(findHubItem(device.hubPath), device.hubPort);
        // A device on an unknown hub port or an assigned one is passed over without using up a
        // production port.
        if (node == nullptr || node->data(0, kStatusRole).toInt() == 1) continue;
        const int next = chosenPort_ + 1;
        if (next >= kPorts) {
            // Switched off before the message, so a device change handled while it is open assigns
            // nothing more. This point is reached by the device after the one that got port 15,
            // when next is 16.
            setAutoAssign(false);
            ui::userPrompts().messageBox("Auto Port Assign", "All production port has assigned", ui::kMbOk);
            return;
        }
        // assignSelected binds the current item, so the device's port must be selected first.
        tree_->setCurrentItem(node);
        assignSelected(next);
        // assignSelected has set this to -1. With 4 before the call, next is 5, and storing 5
        // gives the following device 6; without it each device would take port 0 from the one
        // before.
        chosenPort_ = next;
    }
}
