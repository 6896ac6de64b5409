#pragma once
// What the main window needs of the page on its first tab (the production page in Pressline):
// the main window works on the page through this, so each program composes in its own page.
#include <functional>
#include <string>

#include "handler/host/handler_page.h"

class QWidget;

// The links the page calls back through; each runs on the GUI thread unless said otherwise.
struct TMainPageLinks {
    // Opens a configuration file by name (the Config list and the bar code); false when missing.
    std::function<bool(const std::string& file)> loadConfig;
    // The page's Setup button.
    std::function<void()> openSetup;
    // A run of `slot` began (from the thread that started it, before the run can end) or ended
    // (from the slot's thread).
    std::function<void(int slot)> runStarted;
    TRunEndedListener runEnded;
    // The number of devices the last scan found.
    std::function<void(int count)> deviceCount;
    // The serial-number counter moved (from a slot's thread).
    std::function<void()> serialNumberChanged;
    // A handler's batch was reported.
    std::function<void()> batchReported;
    // Whether a handler's batch is still open (the page keeps its controls off meanwhile).
    std::function<bool()> handlerRunsOpen;
};

// The page's widget goes onto the main window's first tab; shutDown deletes it there.
class IMainPage {
public:
    virtual ~IMainPage() = default;

    virtual QWidget* pageWidget() = 0;
    virtual IHandlerPage& handlerPage() = 0;
    virtual void setLinks(TMainPageLinks links) = 0;

    // A slot runs (neither tab may be chosen then).
    virtual bool isBusy() const = 0;
    // Every device to its slot, now.
    virtual void scanDevices() = 0;
    // A removal event named the device that left: when the next scan finds that path again, its
    // slot takes it as a new device, so a drive put back at once (or another given the same
    // path) is identified anew.
    virtual void deviceRemoved(const std::string& /*devicePath*/) {}
    // Every slot with a device takes it again (identification anew).
    virtual void rescanSlots() = 0;
    virtual void applyLanguage() = 0;
    // The current-setting panel.
    virtual void setVidText(const std::string& text) = 0;
    virtual void setPidText(const std::string& text) = 0;
    virtual void setSerialNoText(const std::string& text) = 0;
    // Starts every ready slot, as the page's Start button does.
    virtual void startAll() = 0;
    // Asks every running slot to stop, as the page's Stop button does.
    virtual void stopAll() = 0;
    // While held, no slot begins a run, whoever asks (the main window holds them until the
    // port map is settled).
    virtual void holdStarts(bool held) = 0;
    virtual bool startsHeld() const = 0;
    // The program ends: a question a run waits on is answered with its safe answer (the one that
    // leaves the drive as it is), and none is asked from now on. Without waiting.
    virtual void closeQuestions() {}
    // Holds the starts and asks every run to stop, without waiting (the window's close is
    // taken: no run goes on to a result after it).
    virtual void stopRuns() {
        holdStarts(true);
        stopAll();
    }
    // Stops the runs as stopRuns does and waits until none is on (as long as a run takes) and
    // every device handed to a slot is identified (for a bounded time; TUsbSlot::
    // awaitIdentifications); the slots keep what they show, for an account of the line after its
    // runs.
    virtual void endRuns() = 0;
    // Stops every run and ends every thread of the page; afterwards nothing of it runs and no
    // link is called.
    virtual void shutDown() = 0;
};
