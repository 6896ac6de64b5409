#pragma once
// The start-up splash: a borderless window with the animated picture, and the loader thread
// that does the start-up work that must precede the main window. The thread runs the steps in
// order, announces WM_BRIDGE_ANNOUNCE to the notify target (when one is set) and then runs the
// steps that may still go on while the main window continues. The main window ends the splash
// when the announcement arrives.
//
// The thread is joined when the splash is destroyed (or by waitLoader): a step still running
// then delays the destruction until it ends.
//
// exec() is the splash's own: showing the window can deliver queued events, so the
// announcement may end the splash before a modal loop runs. QDialog::exec would then enter
// its loop after the dialog was already hidden and never return; here an early end makes
// exec return at once with the result given.
#include <QDialog>
#include <QEventLoop>

#include <functional>
#include <thread>

#include "platform/message_target.h"

class TPicture;

struct TLoaderSteps {
    std::function<void()> enumerateHubs;   // USB hubs
    std::function<void()> loadPortMap;     // hub port map of the PORT_MAPPING section
    std::function<void()> startBridge;     // bridge program (the caller checks its CATALOG)
    std::function<void()> afterAnnounce;   // e.g. the image-folder clearing
};

class TDialogLoading : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPictureId = 1192;

    explicit TDialogLoading(QWidget* parent = nullptr);
    ~TDialogLoading() override;

    void setNotifyWindow(const MessageTarget& target) { notify_ = target; }
    void setLoaderSteps(TLoaderSteps steps) { steps_ = std::move(steps); }
    void waitLoader();
    TPicture* picture() const { return picture_; }

    int exec() override;
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loaderThread();

    TPicture* picture_;
    MessageTarget notify_{nullptr, nullptr, nullptr};
    TLoaderSteps steps_;
    std::thread loader_;
    bool started_ = false;
    QEventLoop* execLoop_ = nullptr;
};
