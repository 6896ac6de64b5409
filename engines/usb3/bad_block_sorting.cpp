// The engine object: construction, binding, the per-controller files and the code bank.
#include "engines/usb3/bad_block_sorting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/system_logger.h"
#include "controller/scsi_io.h"
#include "engines/usb3/engine_timing.h"
#include "platform/folder_handle.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"

namespace usb3 {

// The tables start as all ones, so an entry not yet written does not read as 0.
CBadBlockSorting::CBadBlockSorting() {
    odbtL_.fill(0xFF);
    odbtH_.fill(0xFF);
    for (auto& slot : defectBlock_) slot.fill(0xFFFF);
    for (auto& slot : badLists_)
        for (auto& list : slot) list.fill(0xFFFF);
}

CBadBlockSorting::~CBadBlockSorting() = default;

// The pointer leads into layout_ itself, so writes through it change this object, and it must not
// be used after the object is gone.
std::uint8_t* CBadBlockSorting::getIdRecord(int& count) {
    count = layout_.count;
    return reinterpret_cast<std::uint8_t*>(layout_.records.data());
}

// Whether the device is simulated is settled here, once for each binding, and pause relies on the
// answer.
void CBadBlockSorting::setScsiIo(TScsiIo* io) {
    io_ = io;
    simulated_ = answersAtOnce(io);
}

void CBadBlockSorting::pause(std::chrono::milliseconds wait) const {
    if (!simulated_) engineWait(wait);
}

void CBadBlockSorting::setUsbIndex(int port) {
    port_ = port;
    log("usb:" + std::to_string(port));
}

// A null text leaves an empty serial of length 0.
void CBadBlockSorting::setUsbSerial(const char* text) {
    std::memset(serial_, 0, sizeof serial_);
    serialLength_ = 0;
    if (!text) return;
    std::size_t n = 0;
    while (n < sizeof serial_ && text[n] != '\0') ++n;
    // Text that fills the whole buffer is cut by one byte to keep the closing zero. The scan above
    // stops at the buffer size, so it reads no further into a long text.
    if (n == sizeof serial_) n = sizeof serial_ - 1;
    std::memcpy(serial_, text, n);
    serialLength_ = std::uint8_t(n);
}

// Clears two bytes for each unit counted and leaves the rest at 0xFF: a count of 4 zeroes the
// first 8 bytes. Counts outside 0 to 16 are clamped, so at most 32 bytes are cleared.
void CBadBlockSorting::setCeMapPreset(int ces) {
    ceMapPreset_ = true;
    ceMapPresetBytes_.fill(0xFF);
    if (ces < 0) ces = 0;
    if (ces > 16) ces = 16;
    std::memset(ceMapPresetBytes_.data(), 0, std::size_t(2 * ces));
}

// Without an info_ the code is dropped.
void CBadBlockSorting::setError(std::uint32_t code) {
    if (info_) info_->setFirstError(code);
}

void CBadBlockSorting::log(const std::string& text) const {
    TSystemLogger::instance().log(3, "CBadBlockSorting", 0, text.c_str());
}

// ---- Files -------------------------------------------------------------------------------

std::filesystem::path CBadBlockSorting::dataPath(std::initializer_list<std::string> parts) const {
    std::filesystem::path p = platform::programFolder();
    for (const auto& part : parts) p /= part;
    // The data folders are found whatever the letter case of their names.
    return platform::findPath(p.string());
}

// The reply is zeroed before anything can fail, so the caller never sees bytes of an earlier
// answer. Success needs both a completed transfer and a good SCSI status.
bool CBadBlockSorting::sendIdCommand(std::uint8_t (&reply)[512]) {
    std::memset(reply, 0, sizeof reply);
    if (!io_) return false;
    std::uint8_t block[10] = {0xCA};
    // The signature follows the opcode and must fit in the nine bytes left; the bytes not set here
    // stay zero.
    std::memcpy(block + 1, signature_.data(), signature_.size());
    block[8] = 0x01;
    // A refused command answers nothing: no ID to build the paths from.
    return io_->passThrough(TScsiIo::kDataIn, block, sizeof block, reply, sizeof reply, TScsiIo::kDefaultTimeout) &&
           io_->lastScsiStatus() == platform::kScsiGood;
}

// On failure the earlier ID and paths stay unchanged. SelectCodeBank uses the code bank folder set
// here, so this belongs before it.
bool CBadBlockSorting::BuildConfigPaths() {
    std::uint8_t reply[512];
    if (!sendIdCommand(reply)) return false;
    char id[8];
    // Reply bytes 0x0A and 0xB2 give the folder name 0AB2, with leading zeros kept. Four digits
    // and the closing zero fit in the eight characters.
    std::snprintf(id, sizeof id, "%02X%02X", reply[0], reply[1]);
    idText_ = id;
    flashConfigPath_ = dataPath({"FlashList", idText_, "FlashConfig.u3"});
    llfConfigPath_ = dataPath({"FlashList", idText_, "LLFFlashConfig.u3"});
    sentryPath_ = dataPath({"FlashList", idText_, "SentryBLK_Page0.u3"});
    odbtFolder_ = dataPath({"Odbt", idText_});
    codeBankFolder_ = dataPath({"CodeBank", idText_});
    binConfigPath_ = dataPath({"BinFlashList2", idText_, "FlashBinConfig.cfg"});
    return true;
}

namespace {
// Part-number prefixes and the code-bank folder of each, in test order.
struct FolderKey {
    const char* key;
    const char* folder;
};
// The first matching prefix wins, so a key that extends another key would have to stand before it.
// Several keys may share one folder.
constexpr FolderKey kFlashFolders[] = {
    {"K9ACGD8U0M", "K9ACGD8U0M"},       {"K9BDGD8U0M", "K9ACGD8U0M"},       {"K9ABGD8U0B", "K9ACGD8U0M"},
    {"JS29F64G08AATE1", "JS29F64G08AATE1"}, {"JS29F16B08CATE1", "JS29F64G08AATE1"}, {"MT29F64G08EBAAB", "JS29F64G08AATE1"},
    {"MT29F64G08EBAAA", "JS29F64G08AATE1"}, {"MT29F128G08CBCAB", "JS29F64G08AATE1"}, {"PF29F16B08LCMF3", "JS29F64G08AATE1"},
    {"PF29F32B08MCMF3", "JS29F64G08AATE1"}, {"PF29F64B08NCMF3", "JS29F64G08AATE1"}, {"MT29F128G08EFAAA", "JS29F64G08AATE1"},
    {"MT29F128G08EFAAB", "JS29F64G08AATE1"}, {"MT29F256G08EJAAA", "JS29F64G08AATE1"},
    {"H27UCG8T2M", "H27UCG8T2M"},
    {"H27UBG8T2BTR", "H27UBG8T2BTR"},
    {"JS29F64G08AAMF1", "JS29F64G08AAMF1"}, {"JS29F16B08CAMF1", "JS29F64G08AAMF1"}, {"MT29F64G08CBABB", "JS29F64G08AAMF1"},
    {"MT29F64G08CBABA", "JS29F64G08AAMF1"}, {"MT29F128G08CFABA", "JS29F64G08AAMF1"}, {"MT29F256G08CJABA", "JS29F64G08AAMF1"},
    {"JS29F16B08CCMF2", "JS29F64G08AAMF1"},
    {"FA32B08UCT1-5F", "TH58TEGxDCJ"},   {"FD16B08UCT1-8C", "TH58TEGxDCJ"},   {"TH58TEG7DCJTA20", "TH58TEGxDCJ"},
    {"H27UCG8T2ATR", "H27UCG8T2ATR"},   {"FT64G08UCT1-09", "H27UCG8T2ATR"},
    {"H27UBG8T2CTR", "H27UBG8T2CTR"},
};

// The whole file, or nothing when it does not open: never through another user's link, never
// from a FIFO (the data folders may be a group's).
bool readWhole(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    const auto text = platform::readFileAt(path, CBadBlockSorting::kMaxDataFile, nullptr, true);
    // A failed read leaves out as it was, so the caller must go by the result and not by the
    // contents.
    if (!text) return false;
    out.assign(text->begin(), text->end());
    return true;
}

// Packs two decimal digits into one byte: 37 becomes 0x37. Hundreds are dropped.
std::uint8_t bcd(int value) { return std::uint8_t((value / 10 % 10) << 4 | value % 10); }
}  // namespace

std::string flashFolderFor(std::string_view partNumber) {
    for (const auto& f : kFlashFolders)
        if (partNumber.starts_with(f.key)) return f.folder;
    // Reached by an unlisted or empty part number.
    return "Normal";
}

// Loads the code files once. Later calls return true at once, even with another version or stamp
// flag. Missing files do not make it fail either; they are only marked as not present.
bool CBadBlockSorting::SelectCodeBank(int codeVersion, bool stamp) {
    if (codeBankSelected_) return true;
    // Every version other than 1 selects V2.
    const std::string v = codeVersion == 1 ? "V1" : "V2";
    // The part name must be filled in before the first call, because the folder chosen from it is
    // not looked up again.
    const std::string f = flashFolderFor(llf_.partName);
    // Without an ID the search falls back to the CodeBank folder itself.
    const std::filesystem::path base = codeBankFolder_.empty() ? dataPath({"CodeBank"}) : codeBankFolder_;
    auto file = [&](const std::string& name) { return platform::findPath((base / v / f / name).string()); };
    // The positions are fixed: 0 to 6 hold the banks, 7 the common code and 8 the RAM code, which
    // LoadRamCodeVersion reads by that index.
    for (int n = 0; n < 7; ++n) codeFiles_[std::size_t(n)].path = file("bank" + std::to_string(n) + ".bin.exp");
    codeFiles_[7].path = file("common.bin.exp");
    codeFiles_[8].path = file("RamCode.bin.exp");
    for (auto& code : codeFiles_) {
        code.present = readWhole(code.path, code.bytes);
        // A file too short for the stamp is no code image.
        if (code.present && code.bytes.size() < kStampSize) {
            log("Code file too short: " + code.path.string() + " -- usb:" + std::to_string(port_));
            code.present = false;
            code.bytes.clear();
        }
    }
    codeBankSelected_ = true;
    if (stamp) StampCodeFiles();
    return true;
}

void CBadBlockSorting::StampCodeFiles() {
    // Only the low 16 bits of the date code are used, or 0 without an info_.
    const std::uint16_t number = info_ ? std::uint16_t(info_->dateCode & 0xFFFF) : 0;
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // The number goes in high byte first. tm_year counts from 1900 and tm_mon from 0, so a tm_year
    // of 125 becomes 25 and is stored as 0x25, and the month needs one added.
    std::uint8_t stamp[8] = {std::uint8_t(number >> 8), std::uint8_t(number), bcd(t.tm_year % 100), bcd(t.tm_mon + 1),
                             bcd(t.tm_mday),           bcd(t.tm_hour),        bcd(t.tm_min),          0};
    // The stamp goes into this device's copy only: the shared files stay as shipped.
    for (auto& code : codeFiles_) {
        if (!code.present) continue;
        const std::size_t size = code.bytes.size();
        // The sum starts from the file's own last byte, so it must be read before the stamp is
        // copied into the tail.
        std::uint8_t sum = code.bytes[size - 1];
        // Only the first seven bytes are added, because the eighth still holds the previous file's
        // sum. The sum wraps at 256: a last byte of 0xF0 and stamp bytes adding up to 0x20 give
        // 0x10.
        for (int i = 0; i < 7; ++i) sum = std::uint8_t(sum + stamp[i]);
        stamp[7] = sum;
        std::memcpy(&code.bytes[size - kStampSize], stamp, 8);
    }
}

// Needs the files loaded by SelectCodeBank. When the RAM code is not present, the version keeps
// its earlier value.
void CBadBlockSorting::LoadRamCodeVersion() {
    const CodeFile& ram = codeFiles_[8];
    // The version is the last byte of the first 36 KiB, at offset 36,863, so the file must hold at
    // least 36,864 bytes.
    if (ram.present && ram.bytes.size() >= 36864) ramCodeVersion_ = ram.bytes[36863];
    else if (ram.present) ramCodeVersion_ = 0;  // a shorter file reads as zeros there
}

}  // namespace usb3
