/*
 * Works out what a device is and which flash lists and code-bank folder fit it. Opening probes the
 * chip id over a temporary connection, then has the identity's controller read the flash-ID text.
 * Identifying hands that text, a CE count and a channel value to the selector, which scans a
 * folder by reloading one shared template and cloning the lists that match. The selector borrows
 * that template from the identity, so the pointer is set again after the identity has run. The
 * items a scan collects also translate part numbers to flash IDs for the code-bank lookup.
 */
#include "controller/device_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "controller/error_catalogue.h"
#include "base/system_logger.h"
#include "base/utilities.h"
#include "platform/folder_handle.h"
#include "platform/folder_reach.h"
#include "platform/path_resolver.h"

namespace {

constexpr std::uint32_t kChipNumberU3 = 0x2311;
constexpr std::uint32_t kChipNumberC21 = 0x2321;
constexpr int kChipGroups = 16;
constexpr std::uint32_t kRegInterfaceMode = 0xFC4098;
constexpr std::uint8_t kInfoBlockDevice = 1;
constexpr std::uint8_t kInfoBlockDefects = 16;

std::string upper(std::string text) {
    toUpperCase(text);
    return text;
}

bool endsWithIgnoreCase(const std::string& text, const std::string& suffix) {
    // Without this test the subtraction below would wrap around for a text shorter than the
    // suffix.
    if (text.size() < suffix.size()) return false;
    return upper(text.substr(text.size() - suffix.size())) == upper(suffix);
}

std::string format(const char* fmt, unsigned value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// Bytes [from, from + count) of a block as text, cut at the first NUL.
std::string blockText(const std::uint8_t* block, std::size_t from, std::size_t count) {
    // The second loop condition keeps a range that runs past the block from reading beyond its
    // end.
    std::string out;
    for (std::size_t i = from; i < from + count && i < TCorvane::kInfoBlockSize; ++i) {
        if (block[i] == 0) break;
        out += char(block[i]);
    }
    return out;
}

// Whether chip group g of the ID table holds a chip: not when more than n/2 of its n-1
// neighbouring byte pairs are 00 00, or more than n/2 are FF FF.
bool groupHoldsChip(const std::uint8_t* table, int g, int n) {
    // With n = 6 there are five pairs and the limit is 3. Six 00 bytes give five zero pairs, so
    // the group is empty; 98 D7 00 00 00 00 gives three, so it still counts as a chip.
    int zeros = 0, ones = 0;
    const std::uint8_t* group = table + g * n;
    for (int i = 0; i + 1 < n; ++i) {
        if (group[i] == 0x00 && group[i + 1] == 0x00) ++zeros;
        if (group[i] == 0xFF && group[i + 1] == 0xFF) ++ones;
    }
    return !(zeros > n / 2 || ones > n / 2);
}

}  // namespace

// ---- TFlashListSelector ----------------------------------------------------------------------

std::string TFlashListSelector::listFolderFor(std::int32_t controllerId) const {
    std::string folder;
    if (controllerId == kControllerIdCv4411)
        folder = m_baseFolder + "\\FlashList\\2311\\";
    else if (controllerId == kControllerIdCv4421)
        folder = m_baseFolder + "\\FlashList\\2321\\";
    ensureTrailingBackslash(folder);
    return folder;
}

bool TFlashListSelector::scanFolder(std::int32_t controllerId) {
    if (!m_template) return false;
    // A folder this process is refused is no missing one: the current folder does not stand in.
    m_refusal.clear();
    // The refusal test must come before the fallback below, which would otherwise treat a
    // forbidden folder like a missing one and search the current folder.
    if (!m_baseFolder.empty()) m_refusal = platform::folderRefusal(platform::findPath(m_baseFolder));
    if (!m_refusal.empty()) {
        storeLastError(kErrorListNotFound);
        return false;
    }
    std::error_code ec;
    if (m_baseFolder.empty() || !std::filesystem::is_directory(platform::findPath(m_baseFolder), ec)) {
        // The fallback replaces the stored folder, so getFolder and later scans see the current
        // folder until setFolder is called again.
        m_baseFolder = std::filesystem::current_path(ec).string();
        if (m_baseFolder.size() > kTextBufferSize - 1) m_baseFolder.resize(kTextBufferSize - 1);
    }
    const std::string folder = listFolderFor(controllerId);

    // The "*.txt" files of the folder, in name order; listed by descriptor, as a folder a setting
    // names is ([CODE_BASE]).
    std::vector<std::string> names;
    const std::filesystem::path listPath = platform::findPath(folder);
    if (const auto listed = platform::FolderHandle::open(listPath)) {
        for (const auto& e : listed.list().value_or(std::vector<platform::FolderHandle::Entry>{}))
            if (!e.isFolder() && endsWithIgnoreCase(e.name, ".txt")) names.push_back(e.name);
    } else {
        m_refusal = platform::folderRefusal(listPath);
    }
    // Sorting makes the order of matches and items independent of the directory listing, so the
    // first match and the first item for a part number are the same on each run.
    std::sort(names.begin(), names.end());
    // This return comes before the clearing below, so the results of an earlier scan stay
    // available.
    if (names.empty()) {
        storeLastError(kErrorListNotFound);
        return false;
    }

    m_items.clear();
    m_matches.clear();
    const std::string wantedId = upper(m_flashId);
    int loaded = 0;
    for (const std::string& name : names) {
        const std::string path = folder + name;
        // Each load reuses the same template object, which is why a matching list has to be cloned
        // before the next file is read.
        if (!m_template->load(path)) {
            // One list that cannot be read (a looping link, no rights) must not hide the others.
            const std::string message = "Flash list " + path + " cannot be read; skipped";
            TSystemLogger::instance().log(3, "TFlashListSelector::scanFolder", __LINE__, message.c_str());
            continue;
        }
        ++loaded;
        // In part-number mode the wanted text is compared with the part number of the list's first
        // entry; its other entries do not take part in the match.
        std::string text = m_matchByPartNumber ? m_template->getPartNumber(0) : m_template->getFlashId();
        if (upper(text) == wantedId) {
            // A wanted CE count of 0 accepts any list and ignores the channel value too. Otherwise
            // both must agree: a list with two channels needs channel value 1, one with a single
            // channel needs 0.
            bool match = m_ceCount == 0 || (m_template->getEntryCeCount(0) == m_ceCount &&
                                            m_template->getChannelCount() - 1 == m_channelValue);
            if (match) m_matches.push_back(m_template->clone());
        }
        // Items are collected from every list that loads, matching or not, so part numbers can be
        // looked up even after a scan without a match.
        for (int k = 0; k < m_template->getEntryCount(); ++k) {
            auto item = std::make_unique<TFlashListItem>();
            item->setEntryIndex(k);
            item->setFlashId(m_template->getFlashId());
            item->setPartNumber(m_template->getPartNumber(k));
            item->setFilePath(path);
            item->setCeCount(m_template->getEntryCeCount(0));
            item->setChannelCount(m_template->getChannelCount());
            m_items.push_back(std::move(item));
        }
    }
    // Files were found but none could be loaded; unlike the return for an empty folder, the
    // earlier results are already gone here.
    if (loaded == 0) {
        storeLastError(kErrorListNotFound);
        return false;
    }
    if (m_matches.empty()) storeLastError(kErrorIdNotFound);
    return !m_matches.empty();
}

// The selector keeps ownership; the pointer is valid until a later scan clears the matches.
IFlashList* TFlashListSelector::getMatch(int n) const {
    if (n < 0 || std::size_t(n) >= m_matches.size()) return nullptr;
    return m_matches[std::size_t(n)].get();
}

const TFlashListItem* TFlashListSelector::getItem(int n) const {
    if (n < 0 || std::size_t(n) >= m_items.size()) return nullptr;
    return m_items[std::size_t(n)].get();
}

const TFlashListItem* TFlashListSelector::findItemByPartNumber(const std::string& partNumber) const {
    for (const auto& item : m_items)
        if (item->getPartNumber() == partNumber) return item.get();
    return nullptr;
}

// A text that is no known part number comes back unchanged, so a caller may pass a flash ID as
// well.
std::string TFlashListSelector::flashIdOfPartNumber(const std::string& partNumber) const {
    const TFlashListItem* item = findItemByPartNumber(partNumber);
    return item ? item->getFlashId() : partNumber;
}

std::string TFlashListSelector::partNumberOfFlashId(const std::string& flashId) const {
    for (const auto& item : m_items)
        if (item->getFlashId() == flashId) return item->getPartNumber();
    return flashId;
}

// ---- TDeviceSession ----------------------------------------------------------------------------

TDeviceSession::TDeviceSession()
    : m_identity(std::make_unique<TControllerIdentity>()),
      m_selector(std::make_unique<TFlashListSelector>()),
      m_lookup(std::make_unique<TDirectoryLookup>()) {
    // A std::array member without an initialiser starts with indeterminate values, so both
    // channels are marked as having no count here.
    m_odbt0.fill(kNoOdbtCount);
    m_odbt1.fill(kNoOdbtCount);
}

TDeviceSession::~TDeviceSession() = default;

void TDeviceSession::setFlashDetectMode(int mode) {
    m_flashDetectMode = mode;
    // Modes 0 and 2 match lists by flash ID; any other mode, such as 1, matches by part number.
    m_selector->setMatchByPartNumber(mode != 0 && mode != 2 ? 1 : 0);
}

int TDeviceSession::open(const std::string& devicePath) {
    m_openFailure.clear();
    m_openAccessDenied = false;
    // The steps run inside a lambda so that each early return still passes through the one
    // assignment to m_lastResult.
    auto run = [&]() -> int {
        TScsiIo io;
        // Not reached: why is the transport's to say.
        auto unreached = [&] {
            m_openFailure = io.lastTransportError();
            m_openAccessDenied = io.lastTransportStatus() == platform::TransportStatus::PermissionDenied;
            return kNotIdentified;
        };
        if (!io.openByPath(devicePath)) return unreached();
        std::uint32_t chipId = 0;
        if (!readFirmwareVersion(io, &chipId)) {
            // If the transport accepted the command, the device was reached but gave no usable
            // version, so the open-failure text stays empty.
            if (io.lastTransportStatus() != platform::TransportStatus::Accepted) return unreached();
            return kNotIdentified;
        }
        // A failed CB read leaves revision 0 (the "BA" names of the one chip id it matters for).
        std::uint8_t revision = 0;
        readHardwareVersion(io, &revision);
        // The probing connection is given up before the controller opens the same path for itself.
        io.close();

        // Only the USB 3.0 families are produced on a slot, whatever the flash-detect mode.
        const std::uint32_t chipNumber = chipId >> 16;
        if (chipNumber != kChipNumberU3 && chipNumber != kChipNumberC21) {
            // Say why: a controller of the table that slots do not produce, or no known one.
            storeLastError(findIdentificationRow(chipId) ? kErrorNotProduced
                                                         : TControllerIdentity::kErrorInvalidController);
            return kNotIdentified;
        }
        // In the other modes the identity keeps the chip id and revision set through setChipId and
        // setRevision, and the values just read serve for the family test alone.
        if (m_flashDetectMode == 0) {
            m_identity->setChipId(chipId);
            m_identity->setRevision(revision);
        }
        if (!m_identity->identify()) return kNotIdentified;
        // The identity made a new flash list: the selector must not keep the old one.
        m_selector->setTemplate(m_identity->getFlashList());

        TCorvane* controller = m_identity->getController();
        controller->openByPath(devicePath);
        std::string text;
        if (m_rereadCount != 0)
            controller->readFlashId(text, m_rereadCount);
        else
            controller->readFlashIdText(text);
        // Outside mode 0 the text set by the caller is kept, although the read has still been
        // carried out.
        if (m_flashDetectMode == 0) m_flashId = text;
        return kIdentified;
    };
    m_lastResult = run();
    return m_lastResult;
}

int TDeviceSession::identify() {
    if (!m_identity->identify()) {
        m_selector->setTemplate(m_identity->getFlashList());
        // A non-zero result from an earlier step is kept, and only 0 is turned into 1, so a failed
        // identification never reports success.
        m_lastResult = m_lastResult != 0 ? m_lastResult : kNotIdentified;
        return m_lastResult;
    }
    // Both folders end in the same controller folder name, one below the flash-list root and one
    // below the code-bank root.
    const std::string folderName = m_identity->getFlashListFolderName();
    std::string selectorFolder = m_flashListFolder;
    ensureTrailingBackslash(selectorFolder);
    selectorFolder += folderName;
    std::string lookupFolder = m_codeBankFolder;
    ensureTrailingBackslash(lookupFolder);
    lookupFolder += folderName;

    m_selector->setFolder(selectorFolder);
    m_selector->setFlashId(m_flashId);
    m_selector->setTemplate(m_identity->getFlashList());

    int wanted = 0, channel = 0;
    // Mode 0 asks the device for its chips unless a CE count was set; the other modes take both
    // values as configured.
    if (m_flashDetectMode == 0) {
        wanted = getCeCount();
        channel = getSecondChannel();
    } else {
        wanted = m_ceCountOverride;
        channel = m_channelValue;
    }
    bool matched = false;
    // The CE count is halved until a list fits: 8 tries 8, 4, 2 and 1. The loop stops before
    // scanning with a halved 0, because 0 would accept any count. A starting value of 0 or -1 gets
    // exactly one scan, since -1 / 2 is 0 in integer division.
    for (;;) {
        m_selector->setCeCount(wanted);
        m_selector->setChannelValue(channel);
        matched = m_selector->scanFolder(m_identity->getControllerId());
        if (matched) break;
        wanted /= 2;
        if (wanted == 0) break;
    }

    // This has to follow the scan, whose items supply the translation when m_flashId holds a part
    // number.
    m_lookup->setName(m_selector->flashIdOfPartNumber(m_flashId));
    m_lookup->setFolder(lookupFolder);
    const bool directoryIni = m_lookup->lookup();

    if (matched)
        m_lastResult = directoryIni ? kIdentified : kNoDirectoryIni;
    else
        m_lastResult = directoryIni ? kNoFlashList : kNeither;
    return m_lastResult;
}

bool TDeviceSession::detectChipCount(int* secondChannel, int* count, std::uint8_t* presenceMap) {
    TCorvane* controller = m_identity->getController();
    const int n = m_identity->getIdByteCount();
    // All 16 groups must lie inside the table: 6 ID bytes per group need 96 bytes. A missing
    // controller or a count of zero or less also ends here, with the outputs untouched.
    if (!controller || n <= 0 || n * kChipGroups > int(TCorvane::kFlashIdTableSize)) return false;
    std::uint8_t table[TCorvane::kFlashIdTableSize] = {};
    if (!controller->readFlashIdTable(table, sizeof table)) return false;
    // The whole map is cleared, though only its first 16 entries can be set below.
    if (presenceMap) std::fill(presenceMap, presenceMap + kPresenceMapSize, std::uint8_t(0));
    int second = 0, chips = 0;
    for (int g = 0; g < kChipGroups; ++g) {
        if (!groupHoldsChip(table, g, n)) continue;
        // Even groups belong to channel 0 and odd ones to channel 1. Chips in groups 0, 1 and 2
        // therefore give a count of 2 and a second-channel flag of 1.
        if (g % 2 == 0) ++chips;
        if (presenceMap) presenceMap[g] = 1;
        if (g % 2 == 1) second = 1;
    }
    if (secondChannel) *secondChannel = second;
    if (count) *count = chips;
    return true;
}

int TDeviceSession::getCeCount() {
    // -1 means that no override is set; an override of 0 is returned as it is and lets the
    // selector accept any CE count.
    if (m_ceCountOverride != -1) return m_ceCountOverride;
    int count = 0;
    if (m_identity->getChipCountMode() != 0 && detectChipCount(nullptr, &count, nullptr)) return count;
    return -1;
}

int TDeviceSession::getSecondChannel() {
    int second = 0;
    // 1 or 0 tells whether channel 1 is populated, and -1 that detection failed.
    return detectChipCount(&second, nullptr, nullptr) ? second : -1;
}

bool TDeviceSession::getDeviceInfo(std::vector<TInfoItem>& items, bool details) {
    const TDeviceResult& row = findDeviceResult(std::uint32_t(m_resultCode.load()));
    items.push_back({"Error Code:", format("%04X", row.code)});
    items.push_back({"Description:", row.text});
    // The addresses are compared, so the detail rows follow only when the result code maps to the
    // first row of the table. Later early returns keep the rows added so far.
    if (&row != &deviceResultTable()[0] || !details) return true;

    TCorvane* controller = m_identity->getController();
    if (!controller) return true;
    std::uint8_t block[TCorvane::kInfoBlockSize] = {};
    if (!controller->readInfoBlock(kInfoBlockDevice, block)) return true;

    char buffer[64];
    // The low byte is stored first: 34 12 in bytes 2-3 is shown as 1234.
    std::snprintf(buffer, sizeof buffer, "%02X%02X", block[3], block[2]);
    items.push_back({"VID:", buffer});
    std::snprintf(buffer, sizeof buffer, "%02X%02X", block[5], block[4]);
    items.push_back({"PID:", buffer});
    // The serial number ends at byte 42; a length byte beyond that is cut to what is there.
    const std::size_t serialLength = std::min<std::size_t>(block[435], 43);
    items.push_back({"Serial No:", blockText(block, 43 - serialLength, serialLength)});
    items.push_back({"Vendor Name:", blockText(block, 6, 8)});
    items.push_back({"Production Name:", blockText(block, 43, TCorvane::kInfoBlockSize - 43)});
    items.push_back({"Revision:", blockText(block, 14, 4)});

    std::uint8_t revision = 0;
    if (controller->readHardwareVersion(&revision)) items.push_back({"HW Version:", format("%08X", revision)});
    std::uint32_t chipId = 0;
    if (controller->readFirmwareVersion(&chipId)) items.push_back({"FW Version:", format("%08X", chipId)});

    items.push_back({"Pressline Version:", blockText(block, 425, 10)});
    // The time is stored low byte first as seconds for time_t; four FF bytes mean there is no
    // date, and the row is left out.
    const std::uint32_t produced = std::uint32_t(block[420]) | std::uint32_t(block[421]) << 8 |
                                   std::uint32_t(block[422]) << 16 | std::uint32_t(block[423]) << 24;
    if (produced != 0xFFFFFFFFu) {
        std::time_t t = std::time_t(produced);
        std::tm local{};
        char text[64] = {};
        // asctime_r needs at least 26 bytes, which the 64-byte buffer covers.
        if (localtime_r(&t, &local) && asctime_r(&local, text)) items.push_back({"Production date and Time:", text});
    }

    std::uint8_t mode[4] = {};
    if (controller->readRegister(kRegInterfaceMode, 4, mode, sizeof mode))
        items.push_back({"DDR Function: ", mode[0] == 0x40 ? "SDR" : "DDR"});

    for (int j = 0; j < kOdbtChipEnables; ++j) {
        char label[32], value[48];
        std::snprintf(label, sizeof label, "ODBT_CE[%d]:", j);
        // A chip enable gets a row when channel 0 has a count, and channel 1 is added if it has
        // one too.
        if (m_odbt0[j] != kNoOdbtCount && m_odbt1[j] != kNoOdbtCount) {
            std::snprintf(value, sizeof value, "CH0:%d, CH1:%d", m_odbt0[j], m_odbt1[j]);
            items.push_back({label, value});
        } else if (m_odbt0[j] != kNoOdbtCount && m_odbt1[j] == kNoOdbtCount) {
            std::snprintf(value, sizeof value, "CH0:%d", m_odbt0[j]);
            items.push_back({label, value});
        }
    }

    std::uint8_t defects[TCorvane::kInfoBlockSize] = {};
    // The count is in the first two bytes, low byte first: 05 01 gives 261.
    if (controller->readInfoBlock(kInfoBlockDefects, defects))
        items.push_back({"Run-time Defect Blocks:", format("%d", unsigned(defects[0] | defects[1] << 8))});
    return true;
}
