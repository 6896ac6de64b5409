#include "controller/flash_list.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/utilities.h"
#include "config/directory_settings.h"
#include "controller/error_catalogue.h"
#include "platform/folder_handle.h"
#include "platform/ini_profile.h"
#include "platform/path_resolver.h"
#include "base/system_logger.h"

namespace {

constexpr int kErrorFileAccess = 91;
constexpr int kErrorEmptyEntry = 74;
constexpr int kEntryParameterBytes = 32;
constexpr std::size_t kTextLimit = 259;  // a 260-character text field with its terminator

struct SectionInfo {
    const char* marker;
    int byteCount;
};
constexpr SectionInfo kSections[TFlashListUsb2::kSectionCount] = {
    {"[SD_CID]", 16},
    {"[MMC_CID]", 16},
    {"[SD_CSD]", 16},
    {"[MMC_CSD]", 16},
    {"[SD_COMP_PARAS]", 32},
    {"[MMC_COMP_PARAS]", 32},
    {"[VERSION]", 2},
    {"[MMC_EXT_CSD]", 32},
    {"[SD_EXT_CSD]", 32},
    {"[MULPAGE_WRITE_CMD_SET]", 12},
    {"[MULPAGE_READ_CMD_SET]", 12},
    {"[MULPAGE_CB_CMD_SET]", 12},
    {"[MULBLOCK_ERASE_CMD_SET]", 12},
    {"[SD_SCR]", 8},
    {"[SD_SIZE_OF_PROTECTED_AREA]", 4},
    {"[ADVANCE]", 16},
    {"[BIN2_01]", 32},
    {"[BIN2_02]", 32},
    {"[BIN2_03]", 33},
};
constexpr const char* kFlashListMarker = "[FLASH_LIST]";

// Where each section goes in the parameter block (BIN2_xx stay out of it).
struct BlockField {
    TFlashListUsb2::Section section;
    std::size_t offset;
    std::size_t size;
};
constexpr BlockField kBlockFields[] = {
    {TFlashListUsb2::kMmcCid, 0x020, 16},
    {TFlashListUsb2::kSdCid, 0x030, 16},
    {TFlashListUsb2::kMmcCsd, 0x040, 16},
    {TFlashListUsb2::kSdCsd, 0x050, 16},
    {TFlashListUsb2::kMmcCompParas, 0x060, 32},
    {TFlashListUsb2::kVersion, 0x080, 2},
    {TFlashListUsb2::kMmcExtCsd, 0x090, 32},
    {TFlashListUsb2::kSdCompParas, 0x0B0, 32},
    {TFlashListUsb2::kMulpageWriteCmdSet, 0x0D0, 12},
    {TFlashListUsb2::kMulpageReadCmdSet, 0x0E0, 12},
    {TFlashListUsb2::kMulpageCbCmdSet, 0x0F0, 12},
    {TFlashListUsb2::kMulblockEraseCmdSet, 0x100, 12},
    {TFlashListUsb2::kSdScr, 0x110, 8},
    {TFlashListUsb2::kSdSizeOfProtectedArea, 0x120, 4},
    {TFlashListUsb2::kSdExtCsd, 0x130, 32},
    {TFlashListUsb2::kAdvance, 0x150, 16},
};
constexpr std::size_t kEntryFieldSize = 32;
constexpr std::size_t kTrailerOffset = 0x1FC;
constexpr std::uint8_t kTrailer[4] = {0xA5, 0x00, 0x5A, 0x00};

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::vector<std::string_view> tokensOf(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSeparator(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isSeparator(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The low byte of the hexadecimal number at the start of the token ("0x" skipped); a token
// without digits counts 0.
std::uint8_t tokenByte(std::string_view token) {
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'X' || token[1] == 'x')) token.remove_prefix(2);
    unsigned value = 0;
    for (char c : token) {
        int v = hexValue(c);
        if (v < 0) break;
        value = ((value << 4) | unsigned(v)) & 0xFF;
    }
    return std::uint8_t(value);
}

void appendHexByte(std::string& out, std::uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

void upperCase(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}

// Hex text to bytes, two digits at a time, a leading zero digit for an odd length.
std::vector<std::uint8_t> hexTextBytes(const std::string& text) {
    std::string t = (text.size() % 2) ? "0" + text : text;
    std::vector<std::uint8_t> out;
    out.reserve(t.size() / 2);
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
        int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
        out.push_back(std::uint8_t(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo)));
    }
    return out;
}

// 0 data line, 1 FLASH_LIST, 2 to 20 the sections in order; the line is upper case.
int markerKind(std::string_view line) {
    if (line.starts_with(kFlashListMarker)) return 1;
    for (int i = 0; i < TFlashListUsb2::kSectionCount; ++i)
        if (line.starts_with(kSections[i].marker)) return i + 2;
    return 0;
}

// Reads the file the way the text-mode line reader sees it (CR LF becomes LF), with two
// safeguards: a line longer than the read buffer is skipped whole, never cut into further
// "lines" that would each become an entry; and only a line whose spaces are more than half of
// all its characters ends the file, so a data line of single digits between single spaces
// ("0 0 0 0") is read and the sections after it stay.
class LineReader {
public:
    explicit LineReader(std::string text) : m_text(std::move(text)) {}

    // The next raw line with its line end; nullopt at the end of the text.
    std::optional<std::string> next() {
        if (m_pos >= m_text.size()) return std::nullopt;
        std::string line;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '\r' && m_pos < m_text.size() && m_text[m_pos] == '\n') continue;
            line += c;
            if (c == '\n') break;
        }
        ++m_lineNumber;
        return line;
    }

    // The next line that is not skipped (comments starting with a slash, lines of 4 characters
    // or fewer, lines too long for the read buffer); nullopt at the end or at a line that ends
    // the file.
    std::optional<std::string> nextAccepted() {
        while (auto line = next()) {
            const std::size_t content = line->size() - (line->back() == '\n' ? 1 : 0);
            if (content > TFlashListUsb2::kLineLimit - 1) {
                if (m_longLines++ == 0) m_firstLongLine = m_lineNumber;
                continue;
            }
            if (line->empty() || (*line)[0] == '/' || line->size() <= 4) continue;
            std::size_t spaces = 0;
            for (char c : *line)
                if (c == ' ') ++spaces;
            if (2 * spaces > line->size()) {
                if (m_text.find_first_not_of(" \t\r\n", m_pos) != std::string::npos) m_endedAt = m_lineNumber;
                return std::nullopt;
            }
            upperCase(*line);
            return line;
        }
        return std::nullopt;
    }

    // Lines skipped for their length, and the first of them.
    int longLines() const { return m_longLines; }
    int firstLongLine() const { return m_firstLongLine; }
    // The line that ended the file while text followed it; 0 when the file ran to its end.
    int endedAt() const { return m_endedAt; }

private:
    std::string m_text;
    std::size_t m_pos = 0;
    int m_lineNumber = 0;
    int m_longLines = 0;
    int m_firstLongLine = 0;
    int m_endedAt = 0;
};

// The folder a flash list lies in may be named by the configuration ([CODE_BASE]): its files are
// read as every file a setting names is, never through another user's link nor from a FIFO.
constexpr std::size_t kMaxListFile = std::size_t(64) << 20;

std::optional<std::string> readWholeFile(const std::string& path) {
    return platform::readFileAt(platform::findPath(path), kMaxListFile, nullptr, true);
}

int powerOfTwo(int exponent) {
    // Exponents beyond an int's range give no sensible count.
    if (exponent < 0 || exponent > 30) return 0;
    return 1 << exponent;
}

}  // namespace

// ---- TFlashListUsb2 --------------------------------------------------------------------------

const char* TFlashListUsb2::sectionMarker(Section section) { return kSections[section].marker; }
int TFlashListUsb2::sectionByteCount(Section section) { return kSections[section].byteCount; }

bool TFlashListUsb2::load(const std::string& path) {
    std::optional<std::string> text = readWholeFile(path);
    if (!text) {
        storeLastError(kErrorFileAccess);
        return false;
    }
    m_path = path;
    m_entries.clear();
    // Sections of a file loaded earlier must not carry over into this one.
    for (std::string& s : m_sections) s.clear();

    LineReader reader(std::move(*text));
    int current = -1;
    while (auto line = reader.nextAccepted()) {
        int kind = markerKind(*line);
        if (kind != 0) {
            if (kind == current) continue;
            current = kind;
            line = reader.nextAccepted();
            if (!line) break;
            // A marker right after a marker is the first section's data line: it carries nothing.
            if (markerKind(*line) != 0) continue;
        }
        if (current == 1) {
            addEntry(*line);
        } else if (current >= 2) {
            Section s = Section(current - 2);
            m_sections[s] = parseHexField(*line, kSections[s].byteCount);
        }
    }
    if (reader.longLines() > 0) {
        const std::string message = "Flash list " + path + ": " + std::to_string(reader.longLines()) +
                                    " line(s) longer than " + std::to_string(kLineLimit - 1) +
                                    " characters skipped, the first at line " + std::to_string(reader.firstLongLine());
        TSystemLogger::instance().log(3, "TFlashListUsb2::load", __LINE__, message.c_str());
    }
    if (reader.endedAt() > 0) {
        const std::string message = "Flash list " + path + ": line " + std::to_string(reader.endedAt()) +
                                    " is mostly blank and ends the list; the lines after it are not read";
        TSystemLogger::instance().log(3, "TFlashListUsb2::load", __LINE__, message.c_str());
    }
    return true;
}

bool TFlashListUsb2::addEntry(const std::string& line) {
    std::vector<std::string_view> tokens = tokensOf(line);
    if (tokens.empty()) {
        storeLastError(kErrorEmptyEntry);
        return false;
    }
    auto entry = std::make_shared<TFlashListEntry>();
    entry->partNumber = std::string(tokens[0].substr(0, kTextLimit));
    std::size_t next = 1;
    int idBytes = m_idByteCount < 0 ? 0 : m_idByteCount;
    for (int i = 0; i < idBytes && next < tokens.size(); ++i, ++next)
        if (entry->idText.size() + 2 <= kTextLimit) appendHexByte(entry->idText, tokenByte(tokens[next]));
    for (int i = 0; i < kEntryParameterBytes && next < tokens.size(); ++i, ++next)
        appendHexByte(entry->parameterText, tokenByte(tokens[next]));
    m_entries.push_back(std::move(entry));
    return true;
}

std::string TFlashListUsb2::parseHexField(const std::string& line, int byteCount) const {
    std::string out;
    std::vector<std::string_view> tokens = tokensOf(line);
    for (std::size_t i = 0; i < tokens.size() && int(i) < byteCount; ++i) appendHexByte(out, tokenByte(tokens[i]));
    return out;
}

void TFlashListUsb2::setText(const std::string&) {}

void TFlashListUsb2::setIdByteCount(int count) { m_idByteCount = count; }

std::string TFlashListUsb2::getFlashId() const { return m_entries.empty() ? std::string() : m_entries[0]->idText; }

std::string TFlashListUsb2::getPartNumber(int entry) const {
    const TFlashListEntry* e = getEntry(entry);
    return e ? e->partNumber : std::string();
}

int TFlashListUsb2::getEntryCount() const { return int(m_entries.size()); }

const TFlashListEntry* TFlashListUsb2::getEntry(int entry) const {
    if (entry < 0 || std::size_t(entry) >= m_entries.size()) return nullptr;
    return m_entries[std::size_t(entry)].get();
}

std::string TFlashListUsb2::getSectionField(Section section) const {
    if (section < 0 || section >= kSectionCount) return {};
    return m_sections[section];
}

std::unique_ptr<TParameterBlock> TFlashListUsb2::buildParameterBlock(int entry) const {
    const TFlashListEntry* e = getEntry(entry);
    if (!e) return nullptr;
    auto block = std::make_unique<TParameterBlock>();
    std::fill(std::begin(block->bytes), std::end(block->bytes), TParameterBlock::kFiller);
    auto put = [&](const std::string& text, std::size_t offset, std::size_t size) {
        if (text.empty()) return;
        std::vector<std::uint8_t> bytes = hexTextBytes(text);
        for (std::size_t i = 0; i < bytes.size() && i < size; ++i) block->bytes[offset + i] = bytes[i];
    };
    put(e->parameterText, 0, kEntryFieldSize);
    for (const BlockField& f : kBlockFields) put(m_sections[f.section], f.offset, f.size);
    for (std::size_t i = 0; i < sizeof kTrailer; ++i) block->bytes[kTrailerOffset + i] = kTrailer[i];
    return block;
}

int TFlashListUsb2::sectionByte(Section section, std::size_t index) const {
    const std::string& t = m_sections[section];
    if (t.size() < 2 * (index + 1)) return -1;
    return (hexValue(t[2 * index]) << 4) | hexValue(t[2 * index + 1]);
}

int TFlashListUsb2::getFlashType() const {
    int b = sectionByte(kMmcCompParas, 24);
    if (b < 0) return 0;
    int type = b & 0x0F;
    return (type >= 1 && type <= 3) ? type : 0;
}

namespace {
int entryParameterByte(const TFlashListEntry* e, std::size_t index) {
    if (!e || e->parameterText.size() < 2 * (index + 1)) return -1;
    return (hexValue(e->parameterText[2 * index]) << 4) | hexValue(e->parameterText[2 * index + 1]);
}
}  // namespace

int TFlashListUsb2::getEntryCeCount(int entry) const {
    int b = entryParameterByte(getEntry(entry), 18);
    return b < 0 ? 0 : powerOfTwo(b);
}

int TFlashListUsb2::getPagesPerBlock() const {
    int hi = sectionByte(kMmcCompParas, 26), lo = sectionByte(kMmcCompParas, 27);
    return (hi < 0 || lo < 0) ? 0 : (hi << 8) | lo;
}

int TFlashListUsb2::getBlocksPerChip() const {
    int hi = sectionByte(kMmcCompParas, 28), lo = sectionByte(kMmcCompParas, 29);
    return (hi < 0 || lo < 0) ? 0 : (hi << 8) | lo;
}

int TFlashListUsb2::getSectorsPerPage() const {
    int b = entryParameterByte(getEntry(0), 2);
    return b < 0 ? 0 : powerOfTwo(b);
}

int TFlashListUsb2::getSectorSize() const { return 512; }
int TFlashListUsb2::getCeCount() const { return m_ceCount; }
// These controllers have one flash channel as far as the list is concerned, so a matched list
// says "no second channel" (channel count - 1 = 0).
int TFlashListUsb2::getChannelCount() const { return m_channelCount == 0 ? 1 : m_channelCount; }
int TFlashListUsb2::getOption15() const { return 0; }
int TFlashListUsb2::isUsb2List() const { return 1; }
std::unique_ptr<IFlashList> TFlashListUsb2::clone() const { return std::make_unique<TFlashListUsb2>(*this); }
std::string TFlashListUsb2::getFileName() const { return m_path; }

// ---- TFlashListUsb3 ------------------------------------------------------------------------

std::string applyPartNumberSuffix(const std::string& path, const std::string& partNumber) {
    // The list's own file name says its channel layout; the folders it lies in (where the
    // program is installed, what the operator named them) must not change a part number.
    const PathParts parts = splitPath(path);
    const std::string name = parts.fileName + parts.extension;
    if (name.find("x2") != std::string::npos) {
        if (partNumber.find("x2") == std::string::npos) return partNumber + "x2";
        return partNumber;
    }
    if (name.find("x4") != std::string::npos && partNumber.find("x4") == std::string::npos) return partNumber + "x4";
    return partNumber;
}

bool TFlashListUsb3::load(const std::string& path) {
    std::filesystem::path file = platform::findPath(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        storeLastError(kErrorFileAccess);
        return false;
    }
    m_path = path;
    m_flashId = platform::getProfileString("FLASH_LIST", "FLASH_ID", "", file);
    m_rawPartNumber = platform::getProfileString("FLASH_LIST", "PART_NUM", "", file);
    m_partNumber = applyPartNumberSuffix(path, m_rawPartNumber);
    m_pce = platform::getProfileInt("FLASH_LIST", "PCE", 0, file);
    m_channel = platform::getProfileInt("FLASH_LIST", "CHANNEL", 0, file);
    return true;
}

void TFlashListUsb3::setText(const std::string&) {}
void TFlashListUsb3::setIdByteCount(int) {}
std::string TFlashListUsb3::getFlashId() const { return m_flashId; }
std::string TFlashListUsb3::getPartNumber(int) const { return m_partNumber; }
int TFlashListUsb3::getEntryCount() const { return 1; }
std::unique_ptr<TParameterBlock> TFlashListUsb3::buildParameterBlock(int) const { return nullptr; }
int TFlashListUsb3::getFlashType() const { return 0; }
int TFlashListUsb3::getEntryCeCount(int) const { return m_pce; }
int TFlashListUsb3::getPagesPerBlock() const { return m_pagesPerBlock; }
int TFlashListUsb3::getBlocksPerChip() const { return m_blocksPerChip; }
int TFlashListUsb3::getSectorsPerPage() const { return m_sectorsPerPage; }
int TFlashListUsb3::getSectorSize() const { return m_sectorSize; }
int TFlashListUsb3::getCeCount() const { return m_pce; }
int TFlashListUsb3::getChannelCount() const { return m_channel; }
int TFlashListUsb3::getOption15() const { return m_option15; }
int TFlashListUsb3::isUsb2List() const { return m_usb2; }
std::unique_ptr<IFlashList> TFlashListUsb3::clone() const { return std::make_unique<TFlashListUsb3>(*this); }
std::string TFlashListUsb3::getFileName() const { return m_path; }
