// The quality checks of a finished device: Checkline's flow and the one Pressline runs in
// production, which adds item checks of U-block page 1 and the flash ID. Neither writes to the
// flash.
#include <cstdio>
#include <cstring>

#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_production.h"
#include "config/corvane_config_qc_check_item.h"
#include "config/corvane_config_vendor.h"
#include "engines/usb3/card_flow.h"
#include "engines/usb3/fat32_step.h"
#include "engines/usb3/pre_copy.h"

namespace usb3 {

namespace qc {

// Copies up to the first zero byte or, if there is none, exactly length bytes, so a field that
// fills its whole width needs no terminator. The caller must keep offset + length inside the page.
std::string fieldText(const std::uint8_t* page, std::size_t offset, std::size_t length) {
    const char* text = reinterpret_cast<const char*>(page + offset);
    return std::string(text, strnlen(text, length));
}

// Compares the text before the first space. Without a space, find gives npos and substr keeps the
// whole string, so "ABC 1.0" matches "ABC" but not "ABCD". Two empty strings match.
bool sameFirstWord(const std::string& device, const std::string& configured) {
    return device.substr(0, device.find(' ')) == configured.substr(0, configured.find(' '));
}

// Parses the configured ID as one to four hex digits in either case and compares the number, not
// the text: "1f" equals "001F". An empty, longer or non-hex setting counts as a mismatch, so a
// "0x" prefix fails the check.
bool sameUsbId(const std::uint8_t* page, std::size_t offset, const std::string& configured) {
    if (configured.empty() || configured.size() > 4) return false;
    unsigned value = 0;
    for (char c : configured) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value << 4 | unsigned(digit);
    }
    // The page holds the ID low byte first: configured "12ab" needs 0xab at offset and 0x12 at
    // offset + 1.
    return value == (unsigned(page[offset + 1]) << 8 | page[offset]);
}

}  // namespace qc

namespace {

// One item check of U-block page 1 in production: its switch, the comparison and its code.
struct ItemCheck {
    // Pointer to the getter of the item's switch; runChecks calls it on the live configuration,
    // and a nonzero result turns the check on.
    std::int32_t (TCorvaneConfigQcCheckItem::*enabled)() const;
    std::uint32_t code;
    bool (*passes)(const std::uint8_t* page, TConfigManager& config, const mpInfoStruct& info);
};

bool vidMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    return qc::sameUsbId(page, 2, c.getVendor()->getUsbVid());
}
bool pidMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    return qc::sameUsbId(page, 4, c.getVendor()->getUsbPid());
}
// The name is stored twice. The copy at 6 must equal the setting in full, while the one at 284
// needs only the same first word. A configured name longer than 8 characters cannot match, because
// fieldText returns at most 8.
bool vendorMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    const std::string vendor = c.getVendor()->getInquiryVendor();
    return qc::fieldText(page, 6, 8) == vendor && qc::sameFirstWord(qc::fieldText(page, 284, 8), vendor);
}
// Same two-copy rule as the vendor name, with 16-byte fields at 43 and 292.
bool productMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    const std::string product = c.getVendor()->getInquiryProduct();
    return qc::fieldText(page, 43, 16) == product && qc::sameFirstWord(qc::fieldText(page, 292, 16), product);
}
// Only the first word counts, so a configured "1.00 beta" accepts a device that holds "1.00".
bool revisionMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    return qc::sameFirstWord(qc::fieldText(page, 14, 4), c.getVendor()->getInquiryRevision());
}
bool manufacturerMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    return qc::fieldText(page, 326, 30) == c.getVendor()->getUsbManufacture();
}
bool usbProductMatches(const std::uint8_t* page, TConfigManager& c, const mpInfoStruct&) {
    return qc::fieldText(page, 356, 30) == c.getVendor()->getUsbProduct();
}
// The device field gives at most 10 characters, so a longer versionText fails. The limit of 63
// bounds the scan of versionText if it has no terminator.
bool versionMatches(const std::uint8_t* page, TConfigManager&, const mpInfoStruct& info) {
    return qc::fieldText(page, 425, 10) == std::string(info.versionText, strnlen(info.versionText, 63));
}

// In the order the checks run; the progress values 60 and 80 fall between them.
constexpr ItemCheck kIdChecks[] = {
    {&TCorvaneConfigQcCheckItem::getCheckVid, kErrQcVid, vidMatches},
    {&TCorvaneConfigQcCheckItem::getCheckPid, kErrQcPid, pidMatches},
};
// The first failing row ends the flow, so when several items differ, this order decides which code
// is reported.
constexpr ItemCheck kTextChecks[] = {
    {&TCorvaneConfigQcCheckItem::getCheckVendorName, kErrQcVendorName, vendorMatches},
    {&TCorvaneConfigQcCheckItem::getCheckProductName, kErrQcProductName, productMatches},
    {&TCorvaneConfigQcCheckItem::getCheckRevision, kErrQcRevision, revisionMatches},
    {&TCorvaneConfigQcCheckItem::getCheckInquiryManufacture, kErrQcManufacturer, manufacturerMatches},
    {&TCorvaneConfigQcCheckItem::getCheckInquiryProduct, kErrQcUsbProduct, usbProductMatches},
};
constexpr ItemCheck kVersionChecks[] = {
    {&TCorvaneConfigQcCheckItem::getCheckMpVersion, kErrQcMpVersion, versionMatches},
};

// Runs the check as a chain of steps that return false to end the flow. A step can also mark a
// failure and return true, so f_.ok() holds the verdict, not the last return value. The object
// keeps references to the run and the flow, and both must outlive it.
class QualityCheck {
public:
    QualityCheck(CardRun& run, FlowProgress& flow, bool inProduction)
        : run_(run), e_(run.engine()), f_(flow), inProduction_(inProduction) {}

    // Steps up to the identification; false when the flow has ended.
    bool begin(const TProgressWrapper* wrapper) {
        TConfigManager& c = config();
        // The speed switch comes from the item checks in production and from the MpBin settings
        // otherwise.
        const bool speedChecked =
            inProduction_ ? c.getQcCheckItem()->getCheckUsb3Speed() != 0 : c.getMpBin()->getEnableQcU3() != 0;
        if (speedChecked && e_.readLinkSpeed() != 1) return endOverwriting(kErrUsbSpeed);
        if (!run_.bindVariant()) return endWith(kErrUnknownVariant);
        run_.bindSlot(wrapper);
        // A failed identification still lets the device's state be checked below.
        if (!e_.IdentifyFlash(info().partName)) f_.markFailed(kErrFlashUnknown);
        // A wrong count does not end the flow here. The direct assignment makes the count code
        // replace kErrFlashUnknown when identification failed just before.
        if (info().expectedCeCount != e_.progressInfo()->ceCount) {
            f_.markFailed(kErrCeCount);
            info().errorCode = kErrCeCount;
        }
        run_.log("Read ID OK -- " + run_.port());
        f_.report(10);
        return true;
    }

    void run(const TProgressWrapper* wrapper) {
        if (begin(wrapper) && controllerState() && itemChecks() && systemBlocks() && restart() && cdrom()) fat32();
        // Reached on each path out of the chain, so a failure that was only marked in begin also
        // ends with -5.
        if (!f_.ok()) f_.report(-5);
    }

private:
    mpInfoStruct& info() { return *run_.info(); }
    // Dereferences config without a test; runQcCard must have ruled out null before a QualityCheck
    // runs.
    TConfigManager& config() { return *run_.info()->config; }
    TCorvaneConfigQcCheckItem& items() { return *config().getQcCheckItem(); }

    // Restart, disk state and info page 16; false when the flow ends.
    bool controllerState() {
        if (!e_.restartController()) return endWith(kErrQcFirstRestart);
        e_.SelectCodeBank(e_.variant().codeVersion, false);
        std::uint32_t control = 0;
        // The register is read before SetDiskRegisters is called below, so the test of bit 0x200
        // sees the state before that call.
        if (!e_.readReg32(e_.variant().diskControl, control)) return endWith(kErrDeviceAccess);
        if (!(control & 0x200)) return endWith(kErrQcDiskDisabled);
        if (!e_.readInfoPage16()) return endWith(kErrInfoPage16);
        SetDiskRegisters(true, true, e_);
        run_.log("Disable disk -- " + run_.port());
        f_.report(50);
        // After a failure marked in begin, the flow outside production stops here. Production goes
        // on to the item checks, whose codes may replace the earlier one, and stops at the end of
        // itemChecks.
        return inProduction_ || f_.ok();
    }

    // Always returns false, so that a step can mark its failure and leave in one return statement.
    bool endWith(std::uint32_t code) {
        f_.markFailed(code);
        return false;
    }
    // An item check that fails replaces any code and ends the flow.
    bool endOverwriting(std::uint32_t code) {
        f_.markFailed(code);
        info().errorCode = code;
        return false;
    }

    // N is deduced from the table, so tables of different lengths share this loop. The switch is
    // tested first, and a disabled item's comparison never runs.
    template <std::size_t N>
    bool runChecks(const ItemCheck (&checks)[N], const std::uint8_t* page) {
        for (const ItemCheck& check : checks)
            if ((items().*check.enabled)() != 0 && !check.passes(page, config(), info())) return endOverwriting(check.code);
        return true;
    }

    // The item checks of the flow in production; false when the flow ends. The checking
    // program's flow runs only the USB id checks, and only when the configuration asks for them:
    // a drive with another VID or PID than configured must not pass there either.
    bool itemChecks() {
        if (!inProduction_ && items().getCheckVid() == 0 && items().getCheckPid() == 0) return true;
        std::uint8_t page[512] = {};
        if (!e_.readInfoPage(1, page)) return endOverwriting(kErrQcPage1);
        if (!runChecks(kIdChecks, page)) return false;
        // Returning true is enough here, because outside production controllerState has already
        // stopped a flow with a marked failure.
        if (!inProduction_) return true;
        f_.report(60);
        if (!runChecks(kTextChecks, page)) return false;
        f_.report(80);
        if (!runChecks(kVersionChecks, page)) return false;
        if (items().getCheckFlashId() != 0) {
            std::uint8_t id[512] = {};
            if (!e_.readRegBlock(reg::kFlashIdWindow, id, sizeof id)) return endOverwriting(kErrFlashUnknown);
            // Six bytes as two digits each plus the terminator make 13. The digits are lowercase
            // and the comparison is exact, so bytes 0a 1B give "0a1b" and a setting in capitals
            // does not match.
            char text[13];
            std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", id[0], id[1], id[2], id[3], id[4], id[5]);
            if (config().getProduction()->getFlashId() != text) return endOverwriting(kErrQcFlashId);
        }
        // Ends a production flow whose item checks passed but whose identification or count had
        // failed in begin.
        return f_.ok();
    }

    bool systemBlocks() {
        // Set before RunQcCheck is called; outside production the engine keeps the setting it
        // already has.
        if (inProduction_) e_.setQcVerify(items().getSystemBlock() != 0);
        if (!e_.RunQcCheck()) return endWith(kErrQcSystemBlocks);
        f_.report(100);
        run_.log("System blocks checked OK... -- " + run_.port());
        return true;
    }

    bool restart() {
        if (!e_.restartController()) return endWith(kErrRestart);
        SetDiskRegisters(true, true, e_);
        f_.report(inProduction_ ? 110 : 60);
        return true;
    }

    bool cdrom() {
        // Outside production the CD-ROM check is always called. Production needs both the FAT
        // switch and a configured CD-ROM, and otherwise skips ahead without reporting 140.
        const bool checked =
            !inProduction_ || (items().getCheckFatInfo() != 0 && config().getPartition()->getCdrom() != 0);
        if (!checked) return true;
        if (!VerifyCdromIfPresent(e_)) return endWith(kErrQcCdrom);
        f_.report(140);
        return true;
    }

    void fat32() {
        // With the FAT switch off, production reports the final 200 without looking at the volume.
        if (inProduction_ && items().getCheckFatInfo() == 0) {
            f_.report(200);
            return;
        }
        // Starting at 0 means a failed check that sets no pre-copy code is reported as kErrFat32.
        int preCopyCode = 0;
        if (!CheckFat32_AndPreCopy(e_, run_.device(), &preCopyCode)) {
            // A pre-copy check that found nothing to compare leaves the verdict to the format.
            const bool formatDecides =
                preCopyCode == 0 || preCopyCode == precopy::kEmpty || preCopyCode == precopy::kNotChecked;
            endWith(formatDecides ? kErrFat32 : std::uint32_t(preCopyCode));
            return;
        }
        if (inProduction_) SetDiskRegisters(true, true, e_);
        // An unchecked pre-copy does not fail the device when the FAT32 check itself succeeded; it
        // is only logged.
        if (preCopyCode == precopy::kNotChecked) run_.log("Pre-copy not checked -- " + run_.port());
        run_.log("Check FAT32 OK -- " + run_.port());
        f_.report(200);
    }

    CardRun& run_;
    CBadBlockSorting& e_;
    FlowProgress& f_;
    bool inProduction_;
};

}  // namespace

// Returns -1 when info is null or the device is not identified, before a flow exists. After that
// it returns 0 even for a failed check, so callers must read the verdict from info or the progress
// callback.
int runQcCard(int byPath, char drive, const char* devicePath, TProgressWrapper* wrapper,
              WrapperProgressCallback callback, mpInfoStruct* info, bool inProduction) {
    if (!info) return -1;
    CardRun run(byPath, drive, devicePath, info, "QC card stars!", true);
    run.log(std::string("D path: ") + (devicePath ? devicePath : "") + " -- " + run.port());
    if (!run.identify()) return -1;
    FlowProgress flow(run, wrapper, callback);
    // Must come before QualityCheck, whose steps use the configuration from the first line on.
    if (!info->config) {
        flow.fail(kErrNoConfiguration);
        return 0;
    }
    QualityCheck(run, flow, inProduction).run(wrapper);
    return 0;
}

}  // namespace usb3

namespace {
// Catches every exception so that none crosses the exported functions. The flow object is already
// gone by then, so the final -5 goes straight to the callback, with a null last argument.
int qcExport(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper, WrapperProgressCallback callback,
             mpInfoStruct* info, bool inProduction) {
    try {
        return usb3::runQcCard(byPath, drive, devicePath, wrapper, callback, info, inProduction);
    } catch (...) {
        if (info) info->setFirstError(usb3::kErrQcSystemBlocks);
        if (callback) callback(wrapper, -5, nullptr);
        return 0;
    }
}
}  // namespace

CORVANE_EXPORT int QcCardForUsb3(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                 WrapperProgressCallback callback, mpInfoStruct* info) {
    return qcExport(byPath, drive, devicePath, wrapper, callback, info, false);
}

// Same entry as QcCardForUsb3 except for the flag, which adds the text, version and flash ID
// checks and lets the item switches govern the later steps.
CORVANE_EXPORT int QcCardForUsb3_QcInMp(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                        WrapperProgressCallback callback, mpInfoStruct* info) {
    return qcExport(byPath, drive, devicePath, wrapper, callback, info, true);
}
