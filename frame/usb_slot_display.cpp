// What the slot shows: its states and their drawing, and the phase and read/write-test messages
// of the card libraries.
#include <cstdio>

#include "base/faultbook_texts.h"
#include "base/language_resource.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/error_catalogue.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"

namespace {

std::string languageText(unsigned id, const char* text) {
    return TLanguageResource::instance().loadString(id, text);
}

// A phase template takes one %d; anything else is shown as it stands.
std::string formatTemplate(const std::string& pattern, int percent) {
    // The pattern comes from the language resource and goes to snprintf as its format, so one
    // whose arguments differ from a single %d must not get that far: snprintf would read arguments
    // that were never passed.
    if (!sameFormatArguments(pattern, "%d")) return pattern;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern.c_str(), percent);
    return buffer;
}

// What the panel has room for of a refusal ("cannot open FILE: Permission denied (hint)"): the
// reason without the file and the hint.
std::string shortRefusal(const std::string& refusal) {
    // "cannot open /dev/sg1: Permission denied (hint)" is cut at " (", then after the last ": ",
    // which leaves "Permission denied"; the prefix is put back to give "cannot open: Permission
    // denied". A text with neither mark comes through whole.
    const std::string text = refusal.substr(0, refusal.find(" ("));
    const auto colon = text.rfind(": ");
    const std::string why = colon == std::string::npos ? text : text.substr(colon + 2);
    return refusal.rfind("cannot open", 0) == 0 ? "cannot open: " + why : why;
}

}  // namespace

using slot_look::kAlignCentre;
using slot_look::kAlignLeft;
using slot_look::kInfoFontHeight;
using slot_look::kRed;

// ---- States and their drawing ------------------------------------------------------------------

void TUsbSlot::changeState(int state) {
    // The exchange lets one caller alone draw a given change, and a state set again draws nothing.
    // Code that needs a redraw in the same state stores m_state itself and calls the drawing
    // directly, as onPhaseProgress does for errors.
    if (m_state.exchange(state) == state) return;
    drawState(state);
}

std::string TUsbSlot::errorTextOf(std::uint32_t code) {
    if (code <= 899) return getErrorText(code);
    return TFaultbookTexts::instance().getText(code);
}

// Sets the colour and puts the bar at its low end, but only stores the template: the panel keeps
// its former text until onPhaseProgress fills in a percentage.
void TUsbSlot::drawPhase(int state, unsigned textId, const char* text, std::uint32_t color) {
    (void)state;
    const std::string pattern = languageText(textId, text);
    {
        std::lock_guard lock(m_mutex);
        m_phaseTemplate = pattern;
    }
    m_panel.update([&](TSlotPanelState& s) {
        s.textAlign = kAlignCentre;
        s.enabled = true;
        s.barColor = color;
        s.pos = s.rangeLow;
    });
}

void TUsbSlot::drawError() {
    // Loaded once, so that the decimal number, the hex number and the text belong to the same code
    // even if another error is stored meanwhile. Code 900 shows as "Error Code: 900(384)" with its
    // text from the faultbook, as it is above 899.
    const std::uint32_t code = m_errorCode.load();
    const std::string text = formatText("Error Code: %d(%X)\n%s", int(code), code, errorTextOf(code).c_str());
    m_panel.update([&](TSlotPanelState& s) {
        s.text = text;
        s.textAlign = kAlignCentre;
        s.barColor = kRed;
        s.pos = s.rangeHigh;
    });
}

void TUsbSlot::drawDeviceInfo() {
    std::string info;
    {
        // The text is copied out so that m_mutex is not held while the panel updates.
        std::lock_guard lock(m_mutex);
        info = m_infoText;
    }
    m_panel.update([&](TSlotPanelState& s) {
        s.text = info;
        s.textAlign = kAlignLeft;
        s.enabled = true;
        s.bold = true;
        s.fontHeight = kInfoFontHeight;
    });
}

void TUsbSlot::showHeld(std::uint64_t generation, const std::string& why, const std::string& lines) {
    // m_drawMutex is taken before m_mutex, the order used throughout, and held from the generation
    // check to the end of the drawing. A device taken away meanwhile therefore clears the panel
    // after this text, not before it. m_state stays as it is.
    std::lock_guard draw(m_drawMutex);
    {
        std::lock_guard lock(m_mutex);
        if (m_deviceGeneration.load() != generation) return;  // the slot let go of that drive since
        m_heldBy = why;
    }
    m_panel.update([&](TSlotPanelState& s) {
        s.text = lines;
        s.textAlign = kAlignCentre;
        s.enabled = true;
        s.bold = false;
        s.fontHeight = 0;
        s.barColor = slot_look::kAmber;
        s.pos = s.rangeHigh;
    });
}

void TUsbSlot::showUnknownFlashTexts() {
    // The page's controller text becomes the chip id, its product text the controller name.
    std::string chip, name;
    {
        std::lock_guard lock(m_mutex);
        chip = m_chipIdText;
        name = m_controllerName;
    }
    m_host->setControllerText(chip);
    m_host->setProductText(name);
}

// Draws the given state whether or not it is new, and leaves m_state alone. Several states lock
// m_mutex on the way, so callers release it first.
void TUsbSlot::drawState(int state) {
    TCorvaneConfigColors* colors = m_config->getColors();
    switch (state) {
    case kUnknownDevice: {
        std::string text = languageText(1211, "Unknown Device");
        // Refused to this user, not unknown: the panel has room for the why in short, the
        // system log and an unattended run's line say it whole.
        if (const std::string refusal = getAccessRefusal(); !refusal.empty()) text += "\n" + shortRefusal(refusal);
        m_panel.update([&](TSlotPanelState& s) {
            s.text = text;
            s.textAlign = kAlignCentre;
            // The one state that disables the panel; the others that set this field enable it
            // again.
            s.enabled = false;
            s.barColor = std::uint32_t(colors->getUnknownDevice());
            s.pos = s.rangeHigh;
        });
        break;
    }
    case kUnknownFlash: {
        const std::string text = languageText(1213, "Unknown Flash");
        m_panel.update([&](TSlotPanelState& s) {
            s.text = text;
            s.textAlign = kAlignCentre;
            s.enabled = true;
            s.barColor = std::uint32_t(colors->getUnknownFlash());
            s.pos = s.rangeHigh;
        });
        break;
    }
    case kFailed:
        drawError();
        break;
    case kNoDevice: {
        // The slot index counts from 0 and the label from 1, so index 0 shows "01". It replaces
        // the drive name that an identified device may have put on the button.
        const std::string number = formatText("%02d", getSlotIndex() + 1);
        m_panel.update([&](TSlotPanelState& s) {
            s.buttonText = number;
            s.text.clear();
            s.barColor = 0;
            s.enabled = true;
            s.pos = s.rangeLow;
            s.driveNameTimer = false;
        });
        m_deviceShown = false;
        break;
    }
    // Draws nothing: forgetShownDeviceLocked has already cleared the panel through kNoDevice
    // before it sets this state.
    case kIdle:
        break;
    case kIdentified:
        drawDeviceInfo();
        break;
    case kPhaseSorting:
        drawPhase(state, 1205, "Sorting Flash\n%d%% complete", std::uint32_t(colors->getSorting()));
        break;
    case kPhaseErasing:
        drawPhase(state, 1206, "Erase Flash\n%d%% complete", std::uint32_t(colors->getErasing()));
        break;
    case kPhaseLowLevelFormat:
        drawPhase(state, 1207, "Low Level Format\n%d%% complete", std::uint32_t(colors->getLlfing()));
        break;
    case kPhaseFdm:
        drawPhase(state, 1208, "Production Flash\n%d%% complete", std::uint32_t(colors->getFdming()));
        break;
    case kPhaseFileSystem:
        // Shares its colour with kPhaseFdm, so only the text tells the two phases apart.
        drawPhase(state, 1214, "Build Filesystem \n%d%% complete", std::uint32_t(colors->getFdming()));
        break;
    case kPhaseVerifying:
        drawPhase(state, 1209, "Verify Content\n%d%% complete", std::uint32_t(colors->getVerifying()));
        break;
    case kFinished: {
        std::string text;
        std::uint32_t color;
        {
            // Text and colour are read under one lock, as onPhaseFinished stores them, so a result
            // is not shown in the colour of another.
            std::lock_guard lock(m_mutex);
            text = m_finishedText;
            color = m_finishedColor;
        }
        m_panel.update([&](TSlotPanelState& s) {
            s.text = text;
            s.textAlign = kAlignCentre;
            s.enabled = true;
            s.barColor = color;
            s.pos = s.rangeHigh;
        });
        break;
    }
    default:
        break;
    }
}

// ---- Phase and read/write-test messages --------------------------------------------------------

std::intptr_t TUsbSlot::handleMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    // Answered without m_drawMutex, so a library asking whether to stop need not wait for a
    // drawing in progress.
    if (message == WM_PHASE_STOPQUERY) return onQueryStop() ? 1 : 0;
    std::lock_guard draw(m_drawMutex);
    return drawMessage(message, wParam, lParam);
}

std::intptr_t TUsbSlot::handleRunMessage(const TSlotRun& run, unsigned message, std::uintptr_t wParam,
                                         std::intptr_t lParam) {
    // A run whose device the slot let go of is to stop, and shows nothing on the device after it.
    if (message == WM_PHASE_STOPQUERY) return onQueryStop() || !isCurrentDevice(run) ? 1 : 0;
    // Stays 0, the answer for an unhandled message, if drawForRun does not carry out the drawing.
    std::intptr_t answer = 0;
    drawForRun(run, [&] { answer = drawMessage(message, wParam, lParam); });
    return answer;
}

// Runs with m_drawMutex held, which also keeps the card object bound while a finished phase reads
// its results. Returns 1 for a message it knows and 0 for any other.
std::intptr_t TUsbSlot::drawMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
    case WM_PHASE_START:
        onPhaseStart(std::uint32_t(wParam), std::int32_t(lParam));
        return 1;
    case WM_PHASE_PROGRESS:
        onPhaseProgress(std::uint32_t(wParam), std::int32_t(lParam));
        return 1;
    case WM_PHASE_DONE:
        onPhaseFinished(std::uint32_t(wParam));
        return 1;
    case WM_RWTEST_PROGRESS:
        onReadWriteRange(std::uint32_t(wParam), std::uint32_t(lParam));
        return 1;
    default:
        return 0;
    }
}

void TUsbSlot::onPhaseStart(std::uint32_t phase, std::int32_t steps) {
    // The phase number is itself the slot state. A start repeated for the same phase redraws
    // nothing and only sets the range below.
    changeState(int(phase));
    // Progress is divided by this upper end, so a phase that announces no steps is counted out of
    // 100.
    const int high = steps == 0 ? 100 : steps;
    m_panel.update([&](TSlotPanelState& s) {
        s.rangeLow = 0;
        s.rangeHigh = high;
    });
}

void TUsbSlot::onPhaseProgress(std::uint32_t phaseAndStatus, std::int32_t steps) {
    // The low 16 bits carry the status and the rest is ignored here: 0x10005 means error 5, and a
    // zero low half means plain progress.
    const std::uint32_t status = phaseAndStatus & 0xFFFF;
    if (status != 0) {
        m_errorCode = status;
        // Stored directly instead of through changeState, so that a second error with another code
        // is drawn although the slot has already failed. The code goes in first because drawError
        // reads it.
        m_state = kFailed;
        drawError();
        return;
    }
    const int high = m_panel.rangeHigh();
    const std::int32_t done = std::int32_t(std::uint32_t(steps) & 0xFFFF);
    // The ratio rounded to single precision, as it has always been taken (29 of 100 gives 28).
    const float ratio = high != 0 ? float(double(done) / double(high)) : 0.0f;
    // The conversion cuts off the fraction: 2 of 3 steps show as 66.
    const int percent = int(double(ratio) * 100.0);
    std::string pattern;
    {
        std::lock_guard lock(m_mutex);
        pattern = m_phaseTemplate;
    }
    const std::string text = formatTemplate(pattern, percent);
    m_panel.update([&](TSlotPanelState& s) {
        s.text = text;
        s.textAlign = kAlignCentre;
        s.pos = done;
    });
}

// Works out the result text for sorting, file system and verifying, and moves the slot to
// kFinished. Without a card or its result it returns early and the slot stays in its phase state.
void TUsbSlot::onPhaseFinished(std::uint32_t phase) {
    TCorvaneConfigBin* bin = m_config->getBin();
    std::uint32_t color = std::uint32_t(m_config->getColors()->getFinish());
    // The card stays bound while m_drawMutex is held (the factories change under it).
    TOpenCard* card = nullptr;
    bool searchFound = false;
    {
        std::lock_guard lock(m_mutex);
        // The default colour is stored up front because the branch for the other phases stores
        // only a text.
        m_finishedColor = color;
        card = m_card;
        searchFound = m_searchResult.kind != 0;
    }
    auto elapsedText = [](std::uint32_t ms) {
        std::uint32_t h = 0, m = 0, s = 0;
        splitMilliseconds(ms, h, m, s);
        return formatText("Elapse: %02u:%02u:%02u\n", h, m, s);
    };
    // A bin for the capacity; the sector count must fit the bin table's 32 bits.
    auto binSuffix = [&](std::uint64_t sectors) -> std::string {
        // Sectors of 512 bytes: halving gives kilobytes, and 1024 of those a megabyte, so 15728640
        // sectors are 7680 MB.
        const std::uint64_t megabytes = sectors / 2 / 1024;
        const std::uint64_t key = bin->getSortingByUnit() ? sectors : megabytes;
        if (key > UINT32_MAX) return {};
        const int index = bin->findBinIndex(std::uint32_t(key));
        if (index == -1) return {};
        // Changes the outer colour as a side effect, so the suffix must be built before
        // m_finishedColor is stored. With no matching bin the default colour remains.
        color = std::uint32_t(bin->getBinEntry(index).getColor());
        return formatText(", Bin[%d]", index + 1);
    };

    std::string text;
    if (phase == kPhaseSorting) {
        // In any other mode the end of sorting is not shown as a result.
        if (m_config->getProduction()->getMode() != 1 || !card) return;
        const auto* r = reinterpret_cast<const std::int32_t*>(card->getSortingResult());
        if (!r) return;
        // Each factor is widened before multiplying: 512 * 1024 * 4096 is 2^31, which no longer
        // fits 32 signed bits. If r[5] exceeds r[4] the product can turn negative, and the next
        // line takes that as 0.
        const std::int64_t signedSectors = std::int64_t(r[0]) * std::int64_t(r[1]) * (std::int64_t(r[4]) - std::int64_t(r[5]));
        const std::uint64_t sectors = signedSectors < 0 ? 0 : std::uint64_t(signedSectors);
        text = elapsedText(card->getSortingElapsed()) +
               formatText("Capacity: %lluMB", static_cast<unsigned long long>(sectors / 2 / 1024));
        if (bin->getOption() == 2) text += binSuffix(sectors);
    } else if (phase == kPhaseFileSystem || phase == kPhaseVerifying) {
        if (!card) return;
        const auto* r = reinterpret_cast<const std::uint32_t*>(card->getFileSystemResult());
        if (!r) return;
        const std::uint64_t sectors = r[0];
        char size[kTextBufferSize] = {};
        formatSizeText(sectors / 2, size);
        // The time covers both sorting and production, while the sorting result above counts
        // sorting alone.
        text = elapsedText(card->getSortingElapsed() + card->getProductionElapsed()) + formatText("Capacity: %s", size);
        // A result found by the search gets its bin even when the option is not 2.
        if (searchFound || bin->getOption() == 2) text += binSuffix(sectors);
    } else {
        std::lock_guard lock(m_mutex);
        // Only the text is kept: the state does not change, so nothing is drawn for these phases.
        m_finishedText = languageText(1210, "Finished");
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_finishedText = text;
        m_finishedColor = color;
    }
    m_cardKind = 0;
    // Comes after the text and colour are stored, since drawing kFinished reads both.
    changeState(kFinished);
}

// Draws nothing. A range of two zeros or one equal to the last is ignored; otherwise both ends are
// stored and the flag is raised last.
void TUsbSlot::onReadWriteRange(std::uint32_t startLba, std::uint32_t endLba) {
    if (startLba == 0 && endLba == 0) return;
    if (startLba == m_rwStart.load() && endLba == m_rwEnd.load()) return;
    m_rwStart = startLba;
    m_rwEnd = endLba;
    m_rwRangeChanged = true;
}
