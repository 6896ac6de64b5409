/*
 * Turns numeric codes into fixed texts and keeps one error number per thread. Two separate tables
 * hold the texts, one for getErrorText and one for the device result functions, and a third maps
 * the first ID byte of a flash chip to its maker. Lookups scan their table from the top and return
 * a fallback when nothing matches. The stored error is a bare number: after storeLastError(91),
 * lastError() gives 91 on that thread, and getErrorText(91) turns it into "file access fail".
 */
#include "controller/error_catalogue.h"

#include <array>
#include <cctype>

namespace {

struct CatalogueEntry {
    std::uint32_t code;
    const char* text;
};

// Codes are written partly in decimal and partly in hex, so compare values when adding one: of two
// rows with equal codes, only the upper would be found. Some numbers also occur in kDeviceResults
// with other wording: 31 is "Invalid flash ID" here and 0x001F is "ID Error" there.
constexpr CatalogueEntry kCatalogue[] = {
    {0, "Success"},
    {1, "Failure"},
    {20, "Invalid driver letter"},
    {21, "Invalid device path"},
    {30, "Invalid controller ID"},
    {31, "Invalid flash ID"},
    {32, "Invalid register"},
    {33, "Invalid handle"},
    {34, "Invalid Corvane SCSI command"},
    {35, "Invalid file format"},
    {36, "Invalid flash list"},
    {37, "Invalid code bank"},
    {38, "Controller not produced on a slot"},
    {40, "flash list directory not exist"},
    {41, "flash list file not found"},
    {42, "flash id not found in file"},
    {50, "code bank directory not exist"},
    {51, "code bank directory file not found"},
    {52, "code bank file not found"},
    {60, "config file not exist"},
    {61, "config file detail info not exist"},
    {70, "class instance fail Corvane"},
    {71, "class instance fail flash list"},
    {72, "class instance fail register"},
    {73, "class instance fail controller"},
    {74, "class instance fail PCB"},
    {80, "null pointer access"},
    {81, "array access out of upper boundary"},
    {82, "array access out of lower boundary"},
    {90, "USB device access fail"},
    {91, "file access fail"},
    {92, "thread stop error"},
    {255, "sorting TLC ECC select error"},
    {0x100, "sorting stop error"},
    {0x500, "sorting sort option invalid error"},
    {0x1000, "sorting erase error"},
    {0x2000, "sorting program error"},
    {0x3000, "sorting compare error"},
    {0x4000, "sorting build ODBT error"},
    {0x4100, "sorting out of good block for ODBT"},
    {0x4101, "sorting program DBlock error"},
    {0x6300, "Read/Write test error"},
    {0x6301, "Check PreCopy error, have files in UFD but check-box of Enable precopy not be select"},
    {0x6302, "Check PreCopy error, compare fail"},
    {0x6303, "Check PreCopy error, can't open file"},
    {0x6304, "Check PreCopy error, no files in UFD"},
    {0x7000, "Get MAC Address fail"},
};

// Row order matters: deviceResultTable exposes it and findDeviceResult uses the last row as its
// fallback, so a new row belongs before the last one. Change kDeviceResultCount with the rows: too
// many rows do not compile, while too few leave trailing rows with code 0 and a null text. The
// rows are not sorted by code, which rules out a binary search.
constexpr std::array<TDeviceResult, kDeviceResultCount> kDeviceResults = {{
    {0x0000, "OK"},
    {0x0001, "Fail"},
    {0x6000, "User Stop"},
    {0x6001, "CE Error"},
    {0x6002, "Erase Fail"},
    {0x6003, "LLF Fail"},
    {0x6004, "LLF Capacity Under Critria"},
    {0x6005, "Capacity Error"},
    {0x6006, "Reload Fail"},
    {0x6007, "System Block Error: DBlk"},
    {0x6008, "System Block Error: SBlK"},
    {0x6009, "System Block Error: PBlk"},
    {0x600A, "System Block Error: SentryBlk"},
    {0x600B, "System Block Error: UBlk"},
    {0x600C, "System Block Error: CodeBlk"},
    {0x600D, "SDR DDR Error"},
    {0x600E, "Write CDROM Error"},
    {0x6100, "FAT Format Error"},
    {0x600F, "Too Many Bad Blocks"},
    {0x6101, "Serail Number Update Error"},
    {0x6102, "Serail Number Verify Error"},
    {0x6200, "Not PreFormatted"},
    {0x6201, "Reload Error"},
    {0x6202, "Run Time Defect Error"},
    {0x6203, "System Block Error"},
    {0x6204, "QC Capacity Under Critria"},
    {0x6205, "DBlk Missing Error"},
    {0x6206, "System Block Error: DBlk"},
    {0x6207, "System Block Error: SBlk"},
    {0x6208, "System Block Error: PBlK"},
    {0x6209, "System Block Error: SentryBlk"},
    {0x620A, "System Block Error: UBlk"},
    {0x620B, "System Block Error: CodeBlk"},
    {0x620C, "CDROM ISO Error"},
    {0x620D, "USB Speed Error"},
    {0x001F, "ID Error"},
    {0x6103, "LED Error"},
    {0x6300, "R/W Test Error"},
    {0x6FFF, "Unknown Error"},
    {0x6301, "Check PreCopy error, have files in UFD but check-box of Enable precopy not be select"},
    {0x6302, "Check PreCopy error, compare fail"},
    {0x6304, "Check PreCopy error, no files in UFD"},
    {0x6303, "Check PreCopy error, can't open file"},
    {0x6307, "Read U Block Error at QC"},
    {0x6308, "Check VID Error"},
    {0x6309, "Check PID Error"},
    {0x630A, "Check Vendor Name Error"},
    {0x630B, "Check Product Name Error"},
    {0x630C, "Check Revision Error"},
    {0x630D, "Check Inquiry Manufacture Error"},
    {0x630E, "Check Inquiry Product Error"},
    {0x630F, "Check Pressline Version Error"},
    {0x6400, "Check Flash ID Error"},
    {0x6500, "Bin: ODBT Error"},
    {0x6501, "Bin: Too Many Bad Blocks"},
    {0x6502, "Bin: Not Supported Flash"},
    {0x6503, "Bin: Sorting Failed"},
    {0x6504, "Bin: Write Command Failed"},
    {0x6505, "Bin: Read Command Failed"},
    {0x6506, "Bin: File Access Failed"},
    {0x7000, "Get MAC Address Fail"},
}};

struct FlashMaker {
    // Two upper-case characters; only the caller's text is folded to upper case, so a lower-case
    // entry here would never match.
    const char* codeText;
    const char* name;
    int value;
};
// A row's position is the index flashMakerIndex returns, so reordering or inserting rows changes
// results.
constexpr FlashMaker kFlashMakers[] = {
    {"AD", "Hynix", 0x80},
    {"89", "Intel", 0x81},
    {"2C", "Micron", 0x82},
    {"EC", "Samsung", 0x83},
    {"98", "Toshiba", 0x84},
};

// Reading does not clear it; a value stays until the same thread stores another.
thread_local std::int32_t t_lastError = 0;

}  // namespace

const char* getErrorText(std::uint32_t code) {
    for (const auto& entry : kCatalogue) {
        if (entry.code == code) return entry.text;
    }
    return "Unknown Error Code";
}

std::int32_t storeLastError(std::int32_t code) {
    t_lastError = code;
    return code;
}

std::int32_t lastError() { return t_lastError; }

// The span views static data, so it stays valid for the whole run.
std::span<const TDeviceResult> deviceResultTable() { return kDeviceResults; }

const TDeviceResult& findDeviceResult(std::uint32_t code) {
    for (const auto& row : kDeviceResults) {
        if (row.code == code) return row;
    }
    return kDeviceResults.back();
}

int flashMakerIndex(const std::string& flashId) {
    // Guards the two character reads below; shorter text counts as unknown.
    if (flashId.size() < 2) return -1;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(flashId[0])));
    const char second = static_cast<char>(std::toupper(static_cast<unsigned char>(flashId[1])));
    // For example, "ecd7" folds to 'E' and 'C' and gives index 3, whatever follows. A leading
    // space or "0x" prevents a match.
    for (int i = 0; i < static_cast<int>(std::size(kFlashMakers)); ++i) {
        if (kFlashMakers[i].codeText[0] == first && kFlashMakers[i].codeText[1] == second) return i;
    }
    return -1;
}

int flashMakerCode(const std::string& flashId) {
    const int index = flashMakerIndex(flashId);
    // The index must be tested before subscripting, since -1 marks an unknown maker. Index 3 gives
    // 0x83.
    return index < 0 ? -1 : kFlashMakers[index].value;
}

std::string flashMakerName(const std::string& flashId) {
    const int index = flashMakerIndex(flashId);
    return index < 0 ? std::string() : kFlashMakers[index].name;
}
