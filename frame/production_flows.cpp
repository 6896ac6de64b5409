// Pressline's run flows: the records a run hands to files Arvolt and Brisel, the progress the
// slot shows while they run, and the end decision.
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/run_settings.h"

#include "base/system_logger.h"
#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "frame/run_counters.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"
#include "platform/library_loader.h"

// The part name the USB 3.0 engine checks: without its last two characters when it holds "x2"
// or "x4".
std::string enginePartName(const std::string& part) {
    if ((part.find("x2") != std::string::npos || part.find("x4") != std::string::npos) && part.size() >= 2)
        return part.substr(0, part.size() - 2);
    return part;
}

// Copies the run's data into the record handed to the library. snprintf cuts a longer part name or
// version text to the array and still ends it with a zero. The expected CE count is entryCeCount
// under flashDetect, else the open session's count, and 0 without a session.
void fillCardRecord(TSlotRun& run, const std::string& partName) {
    mpInfoStruct& r = run.record;
    r.slotIndex = run.slotIndex;
    r.serialNumber = run.serialNumber;
    std::snprintf(r.partName, sizeof r.partName, "%s", partName.c_str());
    r.expectedCeCount = run.flashDetect ? run.entryCeCount : (run.session ? run.session->getCeCount() : 0);
    r.usbVendorId = run.usbVendorId;
    std::snprintf(r.versionText, sizeof r.versionText, "%s", run.versionText.c_str());
    r.config = run.config;
}

namespace {

// The colours are packed with red in the lowest byte, then green, then blue: 0x0080FF holds red
// 0xFF, green 0x80 (128) and blue 0.
constexpr std::uint32_t kOrange = 0x0080FF;  // RGB(255, 128, 0)
constexpr std::uint32_t kGreen = 0x008000;   // RGB(0, 128, 0)
constexpr std::uint32_t kRed = 0x0000FF;     // RGB(255, 0, 0)
constexpr int kAlignCentre = 1;

// Markers of the read/write-test plan above the top of the range.
constexpr int kReadWriteBegins = 3;   // low-level format done, the test begins
// Like its neighbours, an offset added to the run's rangeHigh: with a rangeHigh of 100, the test
// begins at 103, formatting at 110 and the result comes at 115.
constexpr int kFormatBegins = 10;     // test done, FAT32 formatting begins
constexpr int kReadWriteDone = 15;    // FAT32 done: the run's result

// Option 5 is absent here because it writes no number through updateSN; finish tests for it
// separately.
bool mpOptionWritesSerial(int option) { return option == 0 || option == 3 || option == 4; }

// The four last decimal digits of the version text, read as a hexadecimal number: "2012-10-19"
// gives 0x1019; fewer than four digits give 0.
std::int32_t dateCodeOf(const std::string& versionText) {
    // Text past 32 characters is ignored. A full buffer has no closing zero, which does no harm
    // because the scan goes by index.
    char buffer[32] = {};
    std::memcpy(buffer, versionText.data(), std::min<std::size_t>(versionText.size(), sizeof buffer));
    char digits[5] = {};
    int found = 0;
    // Scans from the back and fills digits from its right end, so the digits keep their reading
    // order: "2012-10-19" yields 9, 1, 0, 1 and leaves "1019". The fifth byte of digits stays zero
    // and ends the string.
    for (int i = 31; i >= 0 && found < 4; --i)
        if (buffer[i] >= '0' && buffer[i] <= '9') digits[3 - found++] = buffer[i];
    if (found < 4) return 0;
    return std::int32_t(parseNumberInBase(digits, 3));
}

// Open card and the quality check through file Arvolt, open card through file Brisel.
class TCardFlow : public IRunFlow {
public:
    enum class Kind { OpenCard, QualityCheck, Cv2321 };
    explicit TCardFlow(Kind kind) : m_kind(kind) {}

    // Has to run before call, which passes on the record and wrapper filled here. The Cv2321 kind
    // sends the part number whole, while the other two send it through enginePartName and also set
    // the date code and the chip-table flag.
    void prepare(TSlotRun& run, TUsbSlot& slot) override {
        (void)slot;
        if (m_kind == Kind::Cv2321) {
            fillCardRecord(run, run.partNumber);
        } else {
            run.record.dateCode = dateCodeOf(run.versionText);
            fillCardRecord(run, enginePartName(run.partNumber));
            // Comes after fillCardRecord, which works out the expected count. The wrapper starts
            // from it, so refreshCeAndCapacity has a count to show before the library reports one.
            run.wrapper.ceCount = run.record.expectedCeCount;
            run.record.clearChipTable = 1;
            if (m_kind == Kind::OpenCard) run.wrapper.rangeHigh = run.rangeHigh;
        }
        // The run starts at 0, shown with the records as the library gets them.
        TUsbSlot::progressCallback(&run.wrapper, 0, nullptr);
    }

    // Each check that can refuse the run returns before markRunStarted, so a missing library,
    // export or plan leaves the run unmarked. The library object stays in scope until the card
    // function has returned.
    TCallOutcome call(TSlotRun& run, TUsbSlot& slot) override {
        // The library functions take the path through a non-const pointer, so they get a writable
        // copy of it.
        auto path = writableText(run.devicePath);
        if (m_kind == Kind::Cv2321) {
            auto library = platform::DynamicLibrary::open(card_library::kBrisel);
            if (!library) return TCallOutcome::LibraryMissing;
            auto open = library->function<OpenCardForCv2321Fn>(card_library::kOpenCardForCv2321);
            if (!open) return TCallOutcome::ExportMissing;
            slot.markRunStarted();
            open(path.data(), &run.wrapper, &TUsbSlot::progressCallback, &run.record);
            return TCallOutcome::Called;
        }
        // An MP option without a plan ends the call here, before the library is loaded.
        const std::optional<int> plan = planType(run);
        if (!plan) return TCallOutcome::NoPlanType;
        auto library = platform::DynamicLibrary::open(card_library::kArvolt);
        if (!library) return TCallOutcome::LibraryMissing;
        // This export is optional: when the library lacks it the call goes on, whereas a missing
        // card function below ends it. The plan has to be set before the card is opened.
        if (auto setPlan = library->function<SetMpPgsInfoFn>(card_library::kSetMpPgsInfo))
            setPlan(*plan, run.rangeLow, run.rangeHigh);
        if (m_kind == Kind::QualityCheck) {
            auto check = library->function<QcCardForUsb3QcInMpFn>(card_library::kQcCardForUsb3QcInMp);
            if (!check) return TCallOutcome::ExportMissing;
            // chooseProductionFlow picked this kind by the same controller id. It is tested again
            // here because the run may be refused until the moment it is marked started.
            if (run.controllerId != kControllerIdCv4411) return TCallOutcome::NotRunnable;
            slot.markRunStarted();
            check(1, 0, path.data(), &run.wrapper, &TUsbSlot::progressCallback, &run.record);
            return TCallOutcome::Called;
        }
        auto open = library->function<OpenCardForUsb3Fn>(card_library::kOpenCardForUsb3);
        if (!open) return TCallOutcome::ExportMissing;
        if (run.controllerId != kControllerIdCv4411) return TCallOutcome::NotRunnable;
        slot.markRunStarted();
        open(1, 0, path.data(), &run.wrapper, &TUsbSlot::progressCallback, &run.record, run.window);
        return TCallOutcome::Called;
    }

    // Says which progress value is the last. -5 is the failure value in each mode. With a
    // rangeHigh of 100 a plain run ends at 100, but in read/write mode 100 is passed on the way
    // and 115 ends it.
    bool endsRun(const TSlotRun& run, int value) const override {
        if (value == -5) return true;
        return value == run.rangeHigh + (readWriteMode(run) ? kReadWriteDone : 0);
    }

    void showProgress(TSlotRun& run, TUsbSlot& slot, int value) override {
        slot.drawForRun(run, [&] {
            if (m_kind == Kind::QualityCheck) {
                showPosition(slot, value);
                slot.refreshCeAndCapacity(run, true, "%s\n%s, CE: %d \n");
            } else if (readWriteMode(run)) {
                showReadWriteProgress(run, slot, value);
            } else {
                showNormalProgress(run, slot, value);
            }
        });
    }

    // Turns the value that ended the run into its result. Failure is tested first, then a stop,
    // then the quality check, and last the serial number, whose write can still turn a finished
    // run into a failed one.
    void finish(TSlotRun& run, TUsbSlot& slot) override {
        const int value = run.ended.load();
        const int high = run.rangeHigh;
        const bool readWrite = readWriteMode(run);
        // Tested before the stop, so a run that ended with -5 is shown and counted as failed even
        // when a stop was also asked for.
        if (value == -5) {
            failed(run, slot, readWrite ? "%s\nOperation fails! Error Code: %04X" : "%s\nError Code: %04X");
            return;
        }
        if (slot.endIfStopped(run)) return;
        // A quality check that passes touches neither the pass counter nor the serial number.
        if (m_kind == Kind::QualityCheck) {
            slot.drawForRun(run, [&] {
                slot.refreshCeAndCapacity(run, true, "%s\n%s, CE: %d \n");
                passed(run, slot, value, false);
            });
            return;
        }
        // The decision first (it may write the serial number), the drawing after.
        const int option = run.mpOption;
        // A hot-key override skips the serial number: the outcome stays PassPlain and the text
        // shows no capacity.
        const bool overridden = run.runTypeOverride != kNoOverride;
        enum { PassCapacity, PassPlain, FailSerial } outcome = PassPlain;
        if (readWrite) {
            // Forces the refresh even with unchanged numbers, because the info text still holds a
            // read/write stage such as the FAT32 line. With a session open, this puts the
            // controller and part back before the result is added under it.
            slot.drawForRun(run, [&] { slot.refreshCeAndCapacity(run, false, "%s\n%s,CE: %d \n"); });
            if (mpOptionWritesSerial(option) && !overridden) outcome = slot.updateSN(run) ? PassCapacity : FailSerial;
        } else {
            slot.drawForRun(run, [&] { slot.refreshCeAndCapacity(run, true, "%s\n%s, CE: %d \n"); });
            if ((mpOptionWritesSerial(option) || option == 5) && !overridden) {
                // These two cases pass with the capacity shown and without calling updateSN. The
                // remaining options, 0, 3 and 4 on another controller, depend on what updateSN
                // returns.
                if (option == 5 || run.controllerId == kControllerIdCv4421)
                    outcome = PassCapacity;
                else
                    outcome = slot.updateSN(run) ? PassCapacity : FailSerial;
            }
        }
        // A stop that came while the run waited for its serial number: it drew none.
        if (outcome == FailSerial && slot.endIfStopped(run)) return;
        if (outcome == FailSerial) {
            // A code already in the record tells more than the general one, so kSerialNotWritten
            // is set only while the code is 0.
            if (run.record.errorCode.load() == 0) run.record.setFirstError(slot_error::kSerialNotWritten);
            run.count = TRunCounters::instance().countFail();
            slot.clearRunStarted();
            slot.drawForRun(run, [&] {
                // A failed write shows its code as a failed flow does; the MAC text is its code.
                const std::uint32_t code = run.record.errorCode.load();
                const std::string text = code == std::uint32_t(TSerialNoGenerator::kMacErrorCode)
                                             ? formatText("%sGet MAC address fail", slot.getInfoText().c_str())
                                             : formatText("%sUpdate SN fail\nError Code: %04X", slot.getInfoText().c_str(), code);
                slot.panel().update([&](TSlotPanelState& s) {
                    s.pos = s.rangeHigh;
                    s.barColor = kRed;
                    s.text = text;
                    s.textAlign = kAlignCentre;
                });
                slot.setErrorCode(run.record.errorCode.load());
                slot.setStateQuietly(TUsbSlot::kFailed);
                slot.panel().setPos(run.wrapper.value.load());
            });
            return;
        }
        run.count = TRunCounters::instance().countPass();
        // The position matches the value endsRun waits for: rangeHigh, or rangeHigh plus 15 after
        // the read/write test.
        slot.drawForRun(run, [&] { passed(run, slot, readWrite ? high + kReadWriteDone : high, outcome == PassCapacity); });
    }

    // A quality check answers false, which keeps its failures out of the fail counter in failed.
    bool isProductionRun() const override { return m_kind != Kind::QualityCheck; }

private:
    // Plan type 90 runs the read/write test; only the open card of file Arvolt has it.
    bool readWriteMode(const TSlotRun& run) const {
        // An override replaces the read/write plan, so the mode is off while one is set, even with
        // readWriteTest on. endsRun, showProgress and finish all ask here and so agree on where
        // the run ends.
        return m_kind == Kind::OpenCard && run.readWriteTest && run.runTypeOverride == kNoOverride;
    }

    // The override of the hot keys goes in place of the plan of the MP option (open card only).
    std::optional<int> planType(const TSlotRun& run) const {
        if (m_kind == Kind::OpenCard && run.runTypeOverride != kNoOverride) return run.runTypeOverride;
        return planTypeFor(run.mpOption, run.readWriteTest);
    }

    // Moves the bar and puts the slot's info text back on the panel if something else stands
    // there. Both drawing paths of the open card start with it.
    static void showPosition(TUsbSlot& slot, int value) {
        const std::string info = slot.getInfoText();
        slot.panel().update([&](TSlotPanelState& s) {
            s.pos = value;
            s.barColor = kOrange;
            if (s.text != info) s.text = info;
        });
    }

    // Builds the stage line from the wrapper and stores it only when it differs from the slot's
    // info text. The step count appears once a total is known, for example "(3/10)"; a total of 0
    // leaves it out. Without a session only the position and the numbers are refreshed.
    void showNormalProgress(TSlotRun& run, TUsbSlot& slot, int value) {
        showPosition(slot, value);
        if (run.session) {
            const std::string stage = run.wrapper.getStageText();
            const int total = run.wrapper.stepTotal.load();
            // This is the count stored by the last refresh, not the wrapper's newest. A change is
            // picked up by the refresh at the end, which writes the short line without the stage;
            // the next progress value then brings the stage line back.
            const int ce = slot.getCeCount();
            std::string line;
            if (total != 0)
                line = formatText("%s - %s \n%s, CE: %d  (%d/%d)\n", run.controllerName.c_str(), stage.c_str(),
                                 run.partNumber.c_str(), ce, run.wrapper.stepsDone.load(), total);
            else if (!run.controllerName.empty())
                line = formatText("%s - %s \n%s, CE: %d\n", run.controllerName.c_str(), stage.c_str(),
                                 run.partNumber.c_str(), ce);
            else
                line = formatText("%s\n%s, CE: %d\n", run.controllerName.c_str(), run.partNumber.c_str(), ce);
            if (line != slot.getInfoText()) {
                slot.setInfoText(line);
                slot.panel().setText(line);
            }
        }
        slot.refreshCeAndCapacity(run, true, "%s\n%s, CE: %d \n");
    }

    // Keeps the info text in step with the stages of the read/write plan. Value 2 announces the
    // erase, and the values above rangeHigh announce the test and the formatting.
    void showReadWriteProgress(TSlotRun& run, TUsbSlot& slot, int value) {
        showPosition(slot, value);
        const int high = run.rangeHigh;
        if (run.session) {
            std::uint32_t startLba = 0, endLba = 0;
            if (value == 2) {
                slot.setInfoText(formatText("%s \nErase + LowLevelFormat  \n%s", " ", " "));
                m_textChanged = true;
            } else if (value == high + kReadWriteBegins || slot.readWriteRangeChanged()) {
                // Taking the range clears its changed flag, so one change gives one new text. At
                // the start of the test with no range reported yet, the former text stays.
                if (slot.takeReadWriteRange(startLba, endLba)) {
                    slot.setInfoText(formatText("Read Write testing...  \nStartLBA=%u, EndLBA=%u", startLba, endLba));
                    m_textChanged = true;
                }
            } else if (value == high + kFormatBegins) {
                slot.setInfoText(formatText("%s \nFormat FAT32  \n%s", " ", " "));
                m_textChanged = true;
            }
        }
        // At the two marker values the new text is stored but not yet sent here. With a rangeHigh
        // of 100, text set at 110 is sent with the next value that is neither 103 nor 110; the
        // erase text of value 2 goes out at once.
        if (value != high + kReadWriteBegins && value != high + kFormatBegins && m_textChanged) {
            slot.panel().setText(slot.getInfoText());
            m_textChanged = false;
        }
    }

    void passed(TSlotRun& run, TUsbSlot& slot, int position, bool withCapacity) {
        const std::string info = slot.getInfoText();
        // Halving gives KBytes, so the record counts capacity in units of 512 bytes: 2097152 units
        // are 1048576 KBytes. A result of 0 drops the capacity line.
        const std::uint64_t kilobytes = std::uint64_t(run.record.capacity.load()) / 2;
        const std::string text = withCapacity && kilobytes != 0
                                     ? formatText("%s\nCapacity: %lluKBytes\nOperation is OK", info.c_str(),
                                                 static_cast<unsigned long long>(kilobytes))
                                     : formatText("%s\nOperation is OK", info.c_str());
        slot.panel().update([&](TSlotPanelState& s) {
            s.pos = position;
            s.barColor = kGreen;
            s.text = text;
            s.textAlign = kAlignCentre;
        });
        run.passed = true;
        slot.setErrorCode(0);
        slot.setStateQuietly(TUsbSlot::kFinished);
        slot.panel().setPos(run.wrapper.value.load());
    }

    // Ends a run whose value was -5. The format must take the info text as a string first and the
    // error code as a hexadecimal number second, as both formats in finish do.
    void failed(TSlotRun& run, TUsbSlot& slot, const char* format) {
        // A failure the library named no code for is still a failure to everyone who asks.
        run.record.setFirstError(slot_error::kFailedWithoutCode);
        if (isProductionRun()) run.count = TRunCounters::instance().countFail();
        slot.clearRunStarted();
        // Clears a stop request that arrived while the run was failing, since finish returns
        // without looking at it.
        run.record.stopRequest = 0;
        slot.drawForRun(run, [&] {
            // Refreshes without asking for a change, so that with a session open the error stands
            // under the controller and part line and not under the last stage text.
            slot.refreshCeAndCapacity(run, false, "%s\n%s, CE: %d \n");
            const std::string text = formatText(format, slot.getInfoText().c_str(), run.record.errorCode.load());
            slot.panel().update([&](TSlotPanelState& s) {
                s.barColor = kRed;
                s.pos = s.rangeHigh;
                s.text = text;
                s.textAlign = kAlignCentre;
            });
            slot.setErrorCode(run.record.errorCode.load());
            slot.setStateQuietly(TUsbSlot::kFailed);
        });
    }

    Kind m_kind;
    // Set while the info text holds a read/write stage not yet sent to the panel;
    // showReadWriteProgress both sets and clears it.
    bool m_textChanged = false;
};

}  // namespace

// The controller id decides first, and qualityCheck matters only for the CV4411. Another
// controller gives a null pointer, which the caller has to expect.
std::unique_ptr<IRunFlow> chooseProductionFlow(const TSlotRun& run) {
    if (run.controllerId == kControllerIdCv4411)
        return std::make_unique<TCardFlow>(run.qualityCheck ? TCardFlow::Kind::QualityCheck : TCardFlow::Kind::OpenCard);
    if (run.controllerId == kControllerIdCv4421) return std::make_unique<TCardFlow>(TCardFlow::Kind::Cv2321);
    return nullptr;
}

// ---- Slot operations of the runs -----------------------------------------------------------------

bool TUsbSlot::refreshCeAndCapacity(TSlotRun& run, bool onlyWhenChanged, const char* lineFormat) {
    const int ce = run.wrapper.ceCount.load();
    const std::int64_t capacity = run.wrapper.capacity.load();
    std::string line;
    {
        // The comparison and the store happen under one lock, so two threads cannot both take the
        // same change for new. The panel is written after the lock is released.
        std::lock_guard lock(m_mutex);
        if (onlyWhenChanged && m_ceCount == ce && m_capacity == capacity) return false;
        m_ceCount = ce;
        m_capacity = capacity;
        // Without a format or a session the numbers are still stored and the answer is true, but
        // the text stays as it was.
        if (!lineFormat || !run.session) return true;
        line = formatText(lineFormat, run.controllerName.c_str(), run.partNumber.c_str(), ce);
        m_infoText = line;
    }
    m_panel.setText(line);
    return true;
}

bool TUsbSlot::takeReadWriteRange(std::uint32_t& startLba, std::uint32_t& endLba) {
    // The exchange reads and clears the flag in one step, so a change goes to a single caller.
    // When there is none, both outputs keep the caller's values.
    if (!m_rwRangeChanged.exchange(false)) return false;
    startLba = m_rwStart.load();
    endLba = m_rwEnd.load();
    return true;
}

void TUsbSlot::logProductionLine(const TSlotRun& run) {
    // A run that was not counted has a count of 0 and is logged with the running total instead.
    // The port is printed as two hexadecimal digits: slot index 10 gives "usb:0A".
    const std::uint32_t count = run.count != 0 ? run.count : TRunCounters::instance().total();
    // A failed drive is named by its port, and by the number drawn for it (which it may hold).
    const std::string line =
        run.passed ? formatText("SN: %s, Count: %u, Pass", run.serialWritten.c_str(), count)
                   : formatText("SN: %s, Count: %u, fail -- usb:%02X", run.serialNumber, count, unsigned(run.slotIndex) & 0xFF);
    TProductionLogger::instance().log(1, "TUsbSlot::logProductionLine", __LINE__, line.c_str());
}
