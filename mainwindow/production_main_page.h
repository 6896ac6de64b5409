#pragma once
// The frame's production page on a main window's first tab (its profile says whose: the
// production or the quality-check program), and what the main window hears from it (device
// count, serial-number counter, the handler's batch reports) passed on through the page links.
//
// The page is used as it is, not derived from: slot threads call their host while the page is
// being destroyed, so nothing of the page's own object may change under them. What the main
// window hears comes through two small forwarders that outlive the page: the slots' host and
// the handler link's view of the page.
#include <QPointer>

#include <memory>
#include <mutex>

#include "frame/dialog_production.h"
#include "frame/slot_host.h"
#include "handler/host/handler_page.h"
#include "mainwindow/main_page.h"

class TProductionMainPage : public IMainPage {
public:
    explicit TProductionMainPage(const TDialogProduction::Services& services = {});
    ~TProductionMainPage() override;

    QWidget* pageWidget() override;
    IHandlerPage& handlerPage() override;
    void setLinks(TMainPageLinks links) override;
    bool isBusy() const override;
    void scanDevices() override;
    void deviceRemoved(const std::string& devicePath) override;
    void rescanSlots() override;
    void applyLanguage() override;
    void setVidText(const std::string& text) override;
    void setPidText(const std::string& text) override;
    void setSerialNoText(const std::string& text) override;
    void startAll() override;
    void stopAll() override;
    void holdStarts(bool held) override;
    bool startsHeld() const override;
    void stopRuns() override;
    void endRuns() override;
    void shutDown() override;

    TDialogProduction* production() const { return m_page; }

private:
    // The links, read by slot threads as well as the GUI thread.
    struct Links {
        mutable std::mutex mutex;
        TMainPageLinks links;
        template <typename Link>
        Link get(Link TMainPageLinks::*member) const {
            std::lock_guard lock(mutex);
            return links.*member;
        }
    };
    class SlotHost;
    class HandlerView;

    Links m_links;
    std::unique_ptr<SlotHost> m_slotHost;
    std::unique_ptr<HandlerView> m_handlerView;
    QPointer<TDialogProduction> m_page;
};
