/*
 * Works on values passed in and touches no widget; only chooseBarCode keeps state, the last code
 * taken, so its result depends on earlier calls. The Config list and the bar code share one
 * case-blind prefix test, and the first matching file in list order wins. The tick folds the slot
 * views into page-wide flags and one window decision per slot.
 */
#include "frame/page_model.h"

#include <filesystem>

#include "base/utilities.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"

namespace {

std::string lower(std::string text) {
    toLowerCase(text);
    return text;
}

bool beginsWith(const std::string& text, const std::string& start) {
    // An empty start would match every text, so both callers turn an empty one away first.
    return lower(text).rfind(lower(start), 0) == 0;
}

}  // namespace

TPageModel::Controls TPageModel::controls(bool on, bool disableFlashSelect, bool enableBarCode) {
    Controls c;
    c.buttons = on;
    c.partNoList = on && !disableFlashSelect;
    c.configList = on && !enableBarCode;
    c.barCode = on && enableBarCode;
    return c;
}

int TPageModel::configIndex(const std::vector<std::string>& files, const std::string& currentFile) {
    const std::string name = std::filesystem::path(currentFile).filename().string();
    if (name.empty()) return -1;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (beginsWith(files[i], name)) return int(i);
    return -1;
}

TPageModel::BarCodeChoice TPageModel::chooseBarCode(const std::string& code, const std::vector<std::string>& files,
                                                    bool slotBusy) {
    if (code.empty() || code == m_lastBarCode) return {};
    // No configuration changes under a running slot.
    if (slotBusy) return {BarCodeAction::Refused, -1};
    // Stored after the busy check, so a refused code can be tried again, and before the search, so
    // a repeated code without a match is ignored.
    m_lastBarCode = code;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (beginsWith(files[i], code)) return {BarCodeAction::Load, int(i)};
    return {BarCodeAction::NoMatch, -1};
}

bool TPageModel::slotCounts(const SlotView& slot) {
    return slot.hasDevice && slot.state != TUsbSlot::kUnknownDevice && slot.state != TUsbSlot::kUnknownFlash;
}

TPageModel::Tick TPageModel::tick(const std::vector<SlotView>& slots) {
    Tick t;
    t.windows.resize(slots.size());
    for (std::size_t n = 0; n < slots.size(); ++n) {
        // Read before the slotCounts test: a slot that does not count yet can still keep the batch
        // going.
        t.batchGoesOn |= slots[n].runComing;
        if (!slotCounts(slots[n])) continue;
        t.busy |= slots[n].busy;
        t.windows[n] = !slots[n].busy;
    }
    t.batchGoesOn |= t.busy;
    return t;
}

std::string TPageModel::elapsedText(std::chrono::seconds elapsed, TElapsedForm form) {
    const long long seconds = elapsed.count() < 0 ? 0 : elapsed.count();
    // 3725 seconds split into 1, 2 and 5, which the counting form shows as 01:02:05.
    const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (form == TElapsedForm::CountingWithHours && h > 0) return formatText("%02lld:%02lld:%02lld", h, m, s);
    return formatText("%02lld:%02lld", m, s);
}
