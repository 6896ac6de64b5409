#pragma once
// The decisions of a program's page, apart from its widgets: which controls the operator may
// use, what a bar code or the Config list loads, which slot windows the tick enables, when the
// page counts as busy, and how the batch's time is shown. The page (on the GUI thread) asks the
// model and applies the answers to its widgets; the program's profile sets the model's choices.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "frame/program_profile.h"

class TPageModel {
public:
    explicit TPageModel(TPageProfile profile) : m_profile(std::move(profile)) {}

    const TPageProfile& profile() const { return m_profile; }

    // ---- Controls --------------------------------------------------------------------------------
    // With `on`, the buttons, the language choice and the lists; the Part No list stays off under
    // DisableFlashSelect, and EnableBarCode keeps one of the Config list and the bar code on.
    struct Controls {
        bool buttons = false;  // Start, Setup, Scan, Eject and the language buttons (Stop stays on)
        bool partNoList = false;
        bool configList = false;
        bool barCode = false;
    };
    static Controls controls(bool on, bool disableFlashSelect, bool enableBarCode);

    // ---- Config list and bar code ----------------------------------------------------------------
    // The list entry of the configuration file in use: the first whose name begins with the file's
    // name, ignoring case; -1 when none does.
    static int configIndex(const std::vector<std::string>& files, const std::string& currentFile);

    enum class BarCodeAction {
        Ignored,  // empty, or the code already in force
        Refused,  // a slot runs: the field goes back to the last code
        Load,     // load files[index]
        NoMatch,  // no file begins with the code
    };
    struct BarCodeChoice {
        BarCodeAction action = BarCodeAction::Ignored;
        int index = -1;
    };
    // A code taken (Load or NoMatch) becomes the last code.
    BarCodeChoice chooseBarCode(const std::string& code, const std::vector<std::string>& files, bool slotBusy);
    const std::string& lastBarCode() const { return m_lastBarCode; }

    // ---- The tick --------------------------------------------------------------------------------
    struct SlotView {
        bool hasDevice = false;
        int state = 0;
        bool busy = false;
        // A run of its own is coming: its device is being identified, or its delayed start is
        // due (set only under automatic production, where either ends in a run).
        bool runComing = false;
    };
    // A slot counts when it holds a device the page recognised.
    static bool slotCounts(const SlotView& slot);
    struct Tick {
        bool busy = false;
        // The batch goes on: a slot runs, or one's run is coming. Its time ends once this is false.
        bool batchGoesOn = false;
        // Per slot: its window enabled (true) or disabled (false); none: left alone.
        std::vector<std::optional<bool>> windows;
    };
    static Tick tick(const std::vector<SlotView>& slots);

    // ---- Elapsed time ----------------------------------------------------------------------------
    static std::string elapsedText(std::chrono::seconds elapsed, TElapsedForm form);
    std::string elapsedText(std::chrono::seconds elapsed) const { return elapsedText(elapsed, m_profile.elapsedForm); }
    // Whether the text is rewritten while the batch runs, or only at its end.
    bool elapsedCounts() const { return m_profile.elapsedForm == TElapsedForm::CountingWithHours; }

    // ---- QC mark ---------------------------------------------------------------------------------
    bool qcMarkShown(bool qcEnabled) const { return m_profile.qcMarkAlways || qcEnabled; }

private:
    TPageProfile m_profile;
    std::string m_lastBarCode;
};
