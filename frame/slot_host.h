#pragma once
// What a slot asks of the page that holds it. Slots call these from their own threads as well
// as from the GUI thread: an implementation queues what it shows onto the GUI thread and never
// blocks the caller for long.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handler/host/handler_page.h"

class ISlotHost {
public:
    virtual ~ISlotHost() = default;

    // The program's file description; the card libraries write part of it into the device.
    virtual std::string versionText() const { return {}; }
    // The flash parts matching the device a slot identified, in list order (the page's Part No
    // list), and the texts of the current-setting panel.
    virtual void showPartNumbers(const std::vector<std::string>& /*parts*/) {}
    virtual void setControllerText(const std::string& /*text*/) {}
    virtual void setProductText(const std::string& /*text*/) {}
    // A run began or ended on the slot. `handlerStarted` is the slot's handler flag as the run
    // took it at its start, so every begin is matched by one end with the same flag. `outcome`
    // is what the run left on the slot, taken as it ended: `left` when its drive left the slot
    // (or another was handed to it) before then, and the slot shows nothing of the run.
    virtual void runStarted(int /*slotIndex*/, bool /*handlerStarted*/) {}
    virtual void runEnded(int /*slotIndex*/, bool /*handlerStarted*/, const THandlerSlotOutcome& /*outcome*/) {}
    // A batch of the page is under way (a run on, or one coming under automatic production): a
    // run that starts now is one of it and keeps its pre-copy image.
    virtual bool batchUnderWay() const { return false; }
    // The serial-number counter moved (the Vendor page shows it).
    virtual void serialNumberCounterChanged() {}
    // A fresh look at the hub port where the slot's device was found: the path of the device
    // plugged there now ("" for none); none when the host cannot tell. A run asks it, on the
    // slot's thread, before it touches its device.
    virtual std::optional<std::string> deviceOnSlotPort(int /*slotIndex*/) const { return std::nullopt; }
};
