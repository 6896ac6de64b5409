#pragma once
// What differs between the programs built on the shared frame (the production, the quality-check
// and the recovery program): one profile per program, composed into its main window, its page
// and its slots. The frame reads these values instead of holding one program's choices.
//
// The profile is plain data (no widgets), so each program's choices can be checked on their own.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/drive_claim.h"
#include "frame/slot_run.h"

// How a page shows the time its batch took.
enum class TElapsedForm {
    // Rewritten on every tick while slots run; "hh:mm:ss" once an hour has passed, else "mm:ss".
    CountingWithHours,
    // Written when the batch ends only; "mm:ss" of the minutes within the hour.
    AtEndMinutesOnly,
};

// Steps of the program's start-up that not every program takes, in the order they run.
enum class TStartUpStep {
    SetLogFolder,       // system log folder from OTHERS LOG_PATH
    LoadLanguage,       // language library of OTHERS LANGUAGE
    CreateSetupPages,   // the Setup tab and its pages
    SwitchHubSpeed,     // default.ini HUB_FUNCTION EnableSwitch
    StartHelper,        // the driver helper program, by the DRV_INSTALL flags
    LoadHubPortMap,     // the loader thread's hub-port map
    StartBridge,        // the bridge program, for AUTO_HANDLER CATALOG 4
    StartHandlerPlugins,  // the handler plug-ins, for CATALOG 1 to 3
};

enum class TShutDownStep {
    CloseBridge,  // the bridge program's window is asked to close
    StopHelper,   // the driver helper program's window is told to go
};

// What the program's page does differently.
struct TPageProfile {
    unsigned tickTimer = 61132;
    // Window shortcuts that start every ready slot ("Space", "Ctrl+F4": key-sequence texts), each
    // with the run-type override it sets for the batch (kNoOverride: the one in force).
    struct HotKey {
        const char* keys;
        int runTypeOverride;
    };
    std::vector<HotKey> hotKeys;
    // PRODUCTION AUTO_PRODUCTION is honoured (the slots start once the plugged devices settle).
    bool autoProduction = true;
    TElapsedForm elapsedForm = TElapsedForm::CountingWithHours;
    // The "QC" mark is shown always, or only while QC_Check_Item Enable_QC is set.
    bool qcMarkAlways = false;
    // A batch's start empties the pre-copy image folder (when LUN0 pre-copy is on), so each
    // batch makes its image afresh; a program whose runs write no image leaves it alone.
    bool clearsImageFolder = true;
    // Resource id of the first of the four slot-group boxes (the programs' templates differ).
    int slotGroupFirstId = 1361;
    // The bridge program's status record fills all 16 positions, those beyond an 8-slot page
    // with '3'; false: only the page's slots.
    bool bridgeReportsEveryPosition = false;
    // A pre-test round counts each slot position of the page (else the round as a whole).
    bool preTestCountsEveryPosition = false;
    // A slot's Detail Info reads the ODBT counters (else it lists the device's information
    // without them).
    bool readsOdbtCounters = true;
    // A CV4421 device's slot shows that controller name (else none: the program has no flow
    // for it).
    bool namesCv4421 = true;
};

struct TProgramProfile {
    std::string name;  // "Pressline"
    // The named single-instance lock: programs that share a name exclude each other.
    std::string lockName;
    // What a start that finds the lock held says of its holder; empty: the lock's name.
    std::string lockHeldText;
    // The main window's class, by which a second start finds the running window.
    std::string windowClass = "CORVANE";

    // Caption: the language text (with its built-in form), then ": " and the current
    // configuration file's name when `captionShowsConfigFile`.
    unsigned captionText = 1000;
    const char* captionFallback = "";
    bool captionShowsConfigFile = true;
    // A program with a QC mode (its page runs the quality check while QC_Check_Item Enable_QC is
    // set) shows this caption meanwhile and identifies its slots anew when the mode changes;
    // 0: no QC mode.
    unsigned qcCaptionText = 0;
    const char* qcCaptionFallback = "";

    // The main window's tabs, in order: the program's page, then the Setup tab when it has one.
    struct Tab {
        unsigned text;
        const char* fallback;
        bool setup;  // the Setup tab (behind the settings password)
    };
    std::vector<Tab> tabs;
    // The QC Check Item page follows default.ini EnableQcInMp (else it is never shown).
    bool qcCheckItemPage = true;

    // Device changes: the events that ask for a scan (each is logged), whether they start the
    // settling that a handler start waits for, and the wait before the scan.
    std::vector<std::uint32_t> deviceEvents;
    bool deviceSettling = true;
    std::chrono::milliseconds scanDelay{100};
    // Closing asks whether to save modified settings; false: unsaved changes are dropped.
    bool closeAsksToSave = true;
    // Closing while a slot runs stops the runs once the operator agrees; false: it is refused
    // until they have ended.
    bool closeWhileBusy = true;

    std::vector<TStartUpStep> startUpSteps;
    std::vector<TShutDownStep> shutDownSteps;
    // System-log lines (level 1) at start-up and shut-down; empty: none.
    std::string startUpLine;
    std::string shutDownLine;
    // What an unattended start of the whole line does, as the console says it.
    std::string lineRunVerb = "producing";
    // An unattended run may start every identified drive (--produce); false: a run starts only
    // on the operator's word, and --produce is a wrong argument.
    bool unattendedProduction = true;
    // A run cannot pass without drawing a serial number from the configuration's counter: a
    // counter that cannot be written refuses the start.
    bool needsSerialCounter = false;

    TPageProfile page;
    // What its runs do to a drive, as its claim of the drive tells the other programs.
    TDriveUse driveUse;
    // The run flow the program's slots drive for a device.
    TRunFlowChooser flowChooser;

    bool handlesDeviceEvent(std::uint32_t event) const;
    bool takesStep(TStartUpStep step) const;
    bool takesStep(TShutDownStep step) const;
    // The caption for the current configuration file (a path or a name).
    std::string caption(const std::string& captionText, const std::string& configFile) const;

    // The production program's profile.
    static const TProgramProfile& pressline();
};
