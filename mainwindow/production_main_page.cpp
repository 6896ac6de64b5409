/*
 * Adapts a production dialog to the page interface of the main window. Requests such as a scan or
 * a start go down to the dialog, and do nothing once it is gone. News comes back up through two
 * forwarders placed between the dialog and its callers: each hands a call to the dialog first and,
 * for two events, then calls a link of the main window. The device count takes a third path, read
 * from the text of a field. The links are shared between threads under a mutex, and the dialog
 * must be deleted before the forwarders and the links.
 */
#include "mainwindow/production_main_page.h"

#include <QLineEdit>

// What the slots tell their host goes to the page; a moved serial-number counter also to the
// main window. Called from slot threads.
class TProductionMainPage::SlotHost : public ISlotHost {
public:
    SlotHost(ISlotHost& page, const Links& links) : m_page(page), m_links(links) {}

    std::string versionText() const override { return m_page.versionText(); }
    void showPartNumbers(const std::vector<std::string>& parts) override { m_page.showPartNumbers(parts); }
    void setControllerText(const std::string& text) override { m_page.setControllerText(text); }
    void setProductText(const std::string& text) override { m_page.setProductText(text); }
    void runStarted(int slotIndex, bool handlerStarted) override { m_page.runStarted(slotIndex, handlerStarted); }
    void runEnded(int slotIndex, bool handlerStarted, const THandlerSlotOutcome& outcome) override {
        m_page.runEnded(slotIndex, handlerStarted, outcome);
    }
    void serialNumberCounterChanged() override {
        m_page.serialNumberCounterChanged();
        // The link is copied under the mutex and called after its release, so a link that itself
        // calls setLinks does not deadlock. It runs on the calling thread, and an unset link is
        // skipped.
        if (auto link = m_links.get(&TMainPageLinks::serialNumberChanged)) link();
    }
    std::optional<std::string> deviceOnSlotPort(int slotIndex) const override { return m_page.deviceOnSlotPort(slotIndex); }

private:
    ISlotHost& m_page;
    // A reference, not a copy: the forwarders are built before setLinks is called, and must see
    // links that are set or replaced later.
    const Links& m_links;
};

// The handler link's view of the page; a reported batch also reaches the main window.
class TProductionMainPage::HandlerView : public IHandlerPage {
public:
    HandlerView(IHandlerPage& page, const Links& links) : m_page(page), m_links(links) {}

    int slotCount() const override { return m_page.slotCount(); }
    bool slotSelectable(int slot) const override { return m_page.slotSelectable(slot); }
    bool slotHasDevice(int slot) const override { return m_page.slotHasDevice(slot); }
    std::string slotDevicePath(int slot) const override { return m_page.slotDevicePath(slot); }
    bool slotBusy(int slot) const override { return m_page.slotBusy(slot); }
    bool slotIdentifying(int slot) const override { return m_page.slotIdentifying(slot); }
    bool slotChangedSinceScan(int slot) const override { return m_page.slotChangedSinceScan(slot); }
    int slotState(int slot) const override { return m_page.slotState(slot); }
    std::uint32_t slotErrorCode(int slot) const override { return m_page.slotErrorCode(slot); }
    bool slotStopped(int slot) const override { return m_page.slotStopped(slot); }
    std::string slotAccessRefusal(int slot) const override { return m_page.slotAccessRefusal(slot); }
    std::string slotHeldBy(int slot) const override { return m_page.slotHeldBy(slot); }
    void setHandlerStarted(int slot, bool handlerStarted) override { m_page.setHandlerStarted(slot, handlerStarted); }
    bool startSlot(int slot) override { return m_page.startSlot(slot); }
    void ejectAll() override { m_page.ejectAll(); }
    void handlerBatchStarted(const bool (&selected)[16]) override { m_page.handlerBatchStarted(selected); }
    void handlerBatchReported() override {
        m_page.handlerBatchReported();
        // The page has handled the report by the time the main window hears of it.
        if (auto link = m_links.get(&TMainPageLinks::batchReported)) link();
    }

private:
    IHandlerPage& m_page;
    const Links& m_links;
};

// The dialog is made in the initialiser list because both forwarders bind a reference to it in the
// body.
TProductionMainPage::TProductionMainPage(const TDialogProduction::Services& services) : m_page(new TDialogProduction(services)) {
    m_slotHost = std::make_unique<SlotHost>(*m_page, m_links);
    m_handlerView = std::make_unique<HandlerView>(*m_page, m_links);
    // No slot has a device yet, so no slot thread calls its host while it changes.
    for (int n = 0; n < TDialogProduction::kSlotMax; ++n) m_page->slot(n).setHost(m_slotHost.get());
    // The page shows the device count of each scan; the main window keeps it for the handler.
    if (auto* count = m_page->itemAs<QLineEdit>(TDialogProduction::kDeviceCount)) {
        // Passing the page as context object makes Qt drop this connection when the page is
        // destroyed.
        QObject::connect(count, &QLineEdit::textChanged, m_page, [this](const QString& text) {
            bool ok = false;
            const int value = text.toInt(&ok);
            // Text that is no whole number, an empty field included, is not passed on: "12" calls
            // the link with 12, "" calls nothing.
            if (!ok) return;
            if (auto link = m_links.get(&TMainPageLinks::deviceCount)) link(value);
        });
    }
}

// Members are destroyed only after this body, so the page is gone before the forwarders and links
// it uses.
TProductionMainPage::~TProductionMainPage() { shutDown(); }

QWidget* TProductionMainPage::pageWidget() { return m_page; }

// Gives out the forwarder, not the page, or batch reports would miss the main window. The view
// does not check for a page, so calls through it need one that still exists.
IHandlerPage& TProductionMainPage::handlerPage() { return *m_handlerView; }

void TProductionMainPage::setLinks(TMainPageLinks links) {
    {
        std::lock_guard lock(m_links.mutex);
        // Copied, not moved, since the parameter is read again below. The lock ends with this
        // block, before any outside code is called.
        m_links.links = links;
    }
    if (!m_page) return;
    m_page->setConfigLoader(links.loadConfig);
    m_page->setSetupHandler(links.openSetup);
    m_page->setRunStartedListener(links.runStarted);
    m_page->setRunEndedListener(links.runEnded);
    m_page->setHandlerRunsOpen(links.handlerRunsOpen);
    // The page scanned when it was made; a later scan finding as many devices changes no text.
    if (links.deviceCount) {
        if (auto* count = m_page->itemAs<QLineEdit>(TDialogProduction::kDeviceCount)) {
            bool ok = false;
            const int value = count->text().toInt(&ok);
            // If the first scan wrote "4" before the links were set, the link gets its 4 here.
            if (ok) links.deviceCount(value);
        }
    }
}

bool TProductionMainPage::isBusy() const { return m_page && m_page->isBusy(); }

void TProductionMainPage::scanDevices() {
    if (m_page) m_page->scanDevices();
}

void TProductionMainPage::deviceRemoved(const std::string& devicePath) {
    if (m_page) m_page->deviceRemoved(devicePath);
}

void TProductionMainPage::rescanSlots() {
    if (m_page) m_page->rescanSlots();
}

void TProductionMainPage::applyLanguage() {
    if (m_page) m_page->applyLanguage();
}

void TProductionMainPage::setVidText(const std::string& text) {
    if (m_page) m_page->setVidText(text);
}

void TProductionMainPage::setPidText(const std::string& text) {
    if (m_page) m_page->setPidText(text);
}

void TProductionMainPage::setSerialNoText(const std::string& text) {
    if (m_page) m_page->setSerialNoText(text);
}

void TProductionMainPage::startAll() {
    if (m_page) m_page->startAllSlots();
}

void TProductionMainPage::stopAll() {
    if (m_page) m_page->stopAll();
}

void TProductionMainPage::holdStarts(bool held) {
    if (m_page) m_page->holdStarts(held);
}

// Without a page this is false, even if starts were held before.
bool TProductionMainPage::startsHeld() const { return m_page && m_page->startsHeld(); }

void TProductionMainPage::stopRuns() {
    if (m_page) m_page->stopRuns();
}

void TProductionMainPage::endRuns() {
    if (m_page) m_page->endRuns();
}

// May be called more than once: the QPointer turns null when the page is destroyed, and deleting
// null does nothing, so the destructor can follow an explicit call.
void TProductionMainPage::shutDown() {
    // The page's destruction stops every run and joins every slot thread; the forwarders stay
    // until then.
    delete m_page.data();
}
