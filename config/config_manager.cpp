/*
 * Loads and saves the program's settings: default.ini is read first and names the configuration
 * file, and the section objects then load their parts from that file, except the port mapping,
 * which has a fixed file of its own. Operations on whole files hold m_fileMutex throughout; the
 * short locks for the current name, the signatures and the debug records are taken inside it,
 * never the other way round. Names are placed by the INI accessor before they are probed, so the
 * probe looks at the path the sections will read. Each load ends by comparing a digest of the
 * section summaries with the stored checksum, and a mismatch replaces the stored value.
 */
#include "config/config_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/folder_handle.h"
#include "platform/folder_reach.h"
#include "platform/ini_profile.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/station_reach.h"
#include "base/system_logger.h"

namespace {

// Serialises creation and destruction of the program's manager; getInstance holds it through the
// whole first load.
std::mutex instanceMutex;
// Read without the mutex on the fast path. The acquire load pairs with the release store, so a
// thread that sees the pointer also sees the constructed section objects behind it.
std::atomic<TConfigManager*> instance{nullptr};

void logFailure(const char* caller, int line, const std::string& text) {
    TSystemLogger::instance().log(3, caller, line, text.c_str());
}

// A configuration file is small; one larger than this is not one.
constexpr std::size_t kLargestConfiguration = std::size_t(64) << 20;

// The settings file at `file`, opened to read as the INI engine opens it: a link in a folder
// others may write followed only when root or this user made it, nothing but a regular file,
// never waiting on a FIFO.
platform::Descriptor openSettingsFile(const std::filesystem::path& file) {
    // A failed location and a failed open both come back as an invalid descriptor, so callers need
    // a single test.
    const platform::FileAt at = platform::locateFile(file, nullptr, true);
    return at ? at.folder.openFile(at.name, O_RDONLY) : platform::Descriptor();
}

// Replaces `target` with a copy of `source` in one step, under the INI engine's lock and
// temp-file rules; the copy keeps the permission bits of the file it copies.
bool copyFileWhole(const std::filesystem::path& source, const std::filesystem::path& target) {
    // The source is read to its end before the target is touched, so a read error leaves the
    // target as it was. The mode comes from the open descriptor, not the name, and so belongs to
    // the very file being read.
    const platform::Descriptor in = openSettingsFile(source);
    struct stat info {};
    if (!in || ::fstat(in.get(), &info) != 0) return false;
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        // Errors must leave here, as the cast below would turn -1 into a huge length. The size is
        // tested before the append, so the text may pass the limit by up to one 65536-byte buffer
        // before the next read gives up.
        if (n < 0 || text.size() > kLargestConfiguration) return false;
        text.append(buffer, std::size_t(n));
    }
    return platform::replaceProfileFile(target, text, static_cast<unsigned>(info.st_mode & 07777));
}

}  // namespace

// Builds the section objects without reading any file, which lets getInstance publish the manager
// before it loads.
TConfigManager::TConfigManager(Deferred)
    : m_production(std::make_unique<TCorvaneConfigProduction>()),
      m_codeBase(std::make_unique<TCorvaneConfigCodeBase>()),
      m_vendor(std::make_unique<TCorvaneConfigVendor>()),
      m_partition(std::make_unique<TCorvaneConfigPartition>()),
      m_led(std::make_unique<TCorvaneConfigLed>()),
      m_others(std::make_unique<TCorvaneConfigOthers>()),
      m_colors(std::make_unique<TCorvaneConfigColors>()),
      m_portMapping(std::make_unique<TCorvaneConfigPortMapping>()),
      m_bin(std::make_unique<TCorvaneConfigBin>()),
      m_autoHandler(std::make_unique<TCorvaneConfigAutoHandler>()),
      m_mpBin(std::make_unique<TCorvaneConfigMpBin>()),
      m_checkSum(std::make_unique<TCorvaneConfigMd5>()),
      m_cryptoMd5(std::make_unique<TCryptoMd5>()),
      m_qcCheckItem(std::make_unique<TCorvaneConfigQcCheckItem>()) {}

// A manager made this way is not stored in `instance`: its creator owns it, and getInstance never
// returns it.
TConfigManager::TConfigManager() : TConfigManager(Deferred{}) { loadDefaultIni(); }

TConfigManager::~TConfigManager() = default;

TConfigManager* TConfigManager::getInstance() {
    if (TConfigManager* manager = instance.load(std::memory_order_acquire)) return manager;
    std::lock_guard lock(instanceMutex);
    // Tested again under the mutex, as another thread may have created the manager while this one
    // waited for the lock.
    if (TConfigManager* manager = instance.load()) return manager;
    // Stored before loading, as the sections' loads may ask for the manager themselves.
    auto* manager = new TConfigManager(Deferred{});
    // With the store after the load, a nested getInstance on this thread would find null and lock
    // instanceMutex a second time, which std::mutex does not allow.
    instance.store(manager, std::memory_order_release);
    manager->loadDefaultIni();
    return manager;
}

void TConfigManager::deleteInstance() {
    std::lock_guard lock(instanceMutex);
    // The exchange puts null in place before the destructor runs, so a later getInstance cannot
    // pick up the object being destroyed. Without a manager this deletes null, which does nothing.
    delete instance.exchange(nullptr);
    // The settings go, and what their writers bounded with them.
    platform::resetStationReach();
}

std::string TConfigManager::placedPath(const std::string& fileName) {
    TAccessIni ini;
    ini.setFileName(fileName);
    return ini.getFileName();
}

// Asks in turn whether the path can be reached, whether the file can be located and whether it
// opens. An empty answer means either readable or missing, so callers that must tell these apart
// test canOpen first.
std::string TConfigManager::unreadableWhy(const std::string& fileName) {
    if (std::string unreachable = platform::unreachableText(fileName); !unreachable.empty()) return unreachable;
    // What stands there when it is no file to read (a FIFO, another member's link), or why not.
    std::string why;
    const platform::FileAt at = platform::locateFile(platform::findPath(fileName), &why, true);
    // errno is still the one locateFile left; a call placed between the two lines could overwrite
    // it.
    if (!at) return errno == ENOENT ? std::string() : why;
    if (at.folder.openFile(at.name, O_RDONLY) || errno == ENOENT) return {};
    // Kept before strerror or refusal can change errno.
    const int error = errno;
    return error == EACCES ? std::string(std::strerror(error)) : at.folder.refusal(at.name, error);
}

std::string TConfigManager::namedFileProblem() const {
    std::lock_guard lock(m_currentMutex);
    return m_namedFileProblem;
}

std::string TConfigManager::defaultIniProblem() const {
    std::lock_guard lock(m_currentMutex);
    return m_defaultIniProblem;
}

bool TConfigManager::canOpen(const std::string& fileName) {
    if (fileName.empty()) return false;
    // The name as it stands: a relative one against the current folder.
    return openSettingsFile(platform::findPath(fileName)).valid();
}

// The record is filled locally and assigned whole under the lock, so getDebugSorting never sees
// half of it. An empty name or an unreadable file stores the default record, which clears the
// values of an earlier load.
void TConfigManager::loadDebugSorting(const std::string& fileName) {
    TDebugSorting record;
    record.filePresent = !fileName.empty() && canOpen(placedPath(fileName));
    if (record.filePresent) {
        TAccessIni ini;
        ini.setFileName(fileName);
        const char* s = "DEBUG_SORTING";
        // The cast keeps only the low byte: a value of 0x1A2 is stored as 0xA2.
        record.sortDebugStartChipH = static_cast<std::uint8_t>(ini.readHex(s, "SortDebugStartChipH", "0"));
        record.sortDebugStartChipL = static_cast<std::uint8_t>(ini.readHex(s, "SortDebugStartChipL", "0"));
        record.sortDebugChipH = static_cast<std::uint8_t>(ini.readHex(s, "SortDebugChipH", "0"));
        record.sortDebugChipL = static_cast<std::uint8_t>(ini.readHex(s, "SortDebugChipL", "0"));
        record.loaded = true;
    }
    std::lock_guard lock(m_debugMutex);
    m_debugSorting = record;
}

// Works as loadDebugSorting does, down to resetting the record when there is no file to read.
void TConfigManager::loadDebugSortResult(const std::string& fileName) {
    TDebugSortResult record;
    record.filePresent = !fileName.empty() && canOpen(placedPath(fileName));
    if (record.filePresent) {
        TAccessIni ini;
        ini.setFileName(fileName);
        const char* s = "DEBUG_SORT_RESULT";
        record.iIgnoreSort = ini.readBool(s, "iIgnoreSort");
        // A negative number wraps in the cast: -1 becomes 4294967295.
        record.u32BadBlock = static_cast<std::uint32_t>(ini.readInt(s, "u32BadBlock", 0));
        record.u32TotalBlock = static_cast<std::uint32_t>(ini.readInt(s, "u32TotalBlock", 0));
        record.u32SortOption = static_cast<std::uint32_t>(ini.readInt(s, "u32SortOption", 0));
        record.u32SortedMode = static_cast<std::uint32_t>(ini.readInt(s, "u32SortedMode", 0));
    }
    std::lock_guard lock(m_debugMutex);
    m_debugSortResult = record;
}

std::array<std::uint8_t, 7> TConfigManager::getIdSignature() const {
    std::lock_guard lock(m_signatureMutex);
    return m_idSignature;
}

// The length alone tells the two forms apart: seven characters are taken as they are, fourteen as
// hexadecimal pairs. "43565349473031" and "CVSIG01" give the same bytes.
bool TConfigManager::parseIdSignature(const std::string& text, std::array<std::uint8_t, 7>& bytes) {
    if (text.size() == 7) {
        std::copy(text.begin(), text.end(), bytes.begin());
        return true;
    }
    // The digits are checked before anything is written, which keeps the bytes unchanged on
    // failure. It also keeps std::stoul from throwing on text without digits, or accepting a sign
    // or blank inside a pair.
    if (text.size() != 14 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    // Pair i starts at character 2 * i, so i = 1 takes characters 2 and 3; two digits give at most
    // 0xFF, which fits the byte.
    for (std::size_t i = 0; i < 7; ++i) bytes[i] = std::uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::string TConfigManager::getMakerSignature() const {
    std::lock_guard lock(m_signatureMutex);
    return m_makerSignature;
}

TDebugSorting TConfigManager::getDebugSorting() const {
    std::lock_guard lock(m_debugMutex);
    return m_debugSorting;
}

TDebugSortResult TConfigManager::getDebugSortResult() const {
    std::lock_guard lock(m_debugMutex);
    return m_debugSortResult;
}

// Holds m_fileMutex to the end and therefore finishes with loadLocked; calling load here would
// lock the same mutex twice.
void TConfigManager::loadDefaultIni() {
    std::lock_guard lock(m_fileMutex);
    m_defaultIni.setFileName(kDefaultIni);
    // Who may write the settings decides, before they are read, how far what they name is
    // followed (platform/station_reach.h).
    platform::narrowStationReach(m_defaultIni.getFileName());
    // A default.ini that stands there but is no file to read (a FIFO, another member's link) would
    // leave the defaults in its place without a word: it is named.
    {
        // The files are probed before m_currentMutex is taken, so readers of the current name do
        // not wait for the disk. An empty result also clears the problem of an earlier load.
        std::string unread = unreadableWhy(m_defaultIni.getFileName());
        std::lock_guard currentLock(m_currentMutex);
        m_defaultIniProblem = unread.empty() ? unread : "default.ini " + m_defaultIni.getFileName() + " cannot be read: " + unread;
    }
    loadDebugSorting(m_defaultIni.readString("DEBUG", "SORTING", ""));
    loadDebugSortResult(m_defaultIni.readString("DEBUG", "SORT_RESULT", ""));
    // This is the key that selects the file at the next start; writeCurrentFile writes it together
    // with CURRENT_FILE, which is not read here.
    std::string current = m_defaultIni.readString("CONFIG_FILE", "CurrentFile", kDefaultConfigFile);

    // These values are atomics stored one by one, so their getters need no lock, but a reader
    // during a reload may see some new values beside old ones.
    m_disableFlashSelect.store(m_defaultIni.readInt("CONFIG_FILE", "DisableFlashSelect", 0));
    m_enableBarCode.store(m_defaultIni.readInt("CONFIG_FILE", "EnableBarCode", 0));
    m_usbSlotRotate.store(m_defaultIni.readInt("CONFIG_FILE", "UsbSlotRotate", 0));
    m_usbSlotx8.store(m_defaultIni.readInt("CONFIG_FILE", "UsbSlotx8", 0));
    m_enableQcInMp.store(m_defaultIni.readInt("CONFIG_FILE", "EnableQcInMp", 0));
    m_wxpOnTheFly.store(m_defaultIni.readInt("DRV_INSTALL", "WXPOnTheFly", 0));
    m_w2kOnTheFly.store(m_defaultIni.readInt("DRV_INSTALL", "W2KOnTheFly", 0));
    m_warnOnChange.store(m_defaultIni.readInt("DRV_INSTALL", "WarnOnChange", 0));
    m_pcInfoMode.store(m_defaultIni.readInt("PC_INFO", "Mode", 0));
    // Has to follow the read of Mode. It is called on the class, so the choice is not tied to this
    // manager's own generator.
    TSerialNoGenerator::selectPcNumberFile(m_pcInfoMode.load());
    m_enableSwitch.store(m_defaultIni.readInt("HUB_FUNCTION", "EnableSwitch", 0));
    // Defaults to 1, unlike the settings around it, in step with the member's initial value.
    m_switchSSorHS.store(m_defaultIni.readInt("HUB_FUNCTION", "SwitchSSorHS", 1));
    {
        std::array<std::uint8_t, 7> signature{};
        // The default goes in first because parseIdSignature leaves the bytes alone when it
        // rejects a text; a malformed setting thus ends as the default and not as seven zeros.
        parseIdSignature(kDefaultIdSignature, signature);
        parseIdSignature(m_defaultIni.readString("CONTROLLER", "ID_SIGNATURE", kDefaultIdSignature), signature);
        std::string maker = m_defaultIni.readString("CONTROLLER", "MAKER_SIGNATURE", kDefaultMakerSignature);
        // Plain range comparison, independent of the locale. One wrong character drops the whole
        // text: "Corvane" gives the default.
        const bool letters = maker.size() == 7 && std::all_of(maker.begin(), maker.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        std::lock_guard signatureLock(m_signatureMutex);
        m_idSignature = signature;
        m_makerSignature = letters ? maker : kDefaultMakerSignature;
    }

    // Looked for where the sections will read it (a bare name in the program folder), never
    // against whatever folder the process happens to be in.
    std::string problem;
    if (const std::string placed = placedPath(current); !canOpen(placed)) {
        // Empty when the file is simply missing. That case is logged and falls back like the
        // others, but namedFileProblem stays empty for it.
        problem = unreadableWhy(placed);
        // A full path, so the fallback stays in the program folder wherever the name is resolved
        // later.
        const std::string fallback = (platform::programFolder() / kDefaultConfigFile).string();
        logFailure("TConfigManager::loadDefaultIni", __LINE__,
                   "Configuration file " + current + " cannot be read" + (problem.empty() ? "" : " (" + problem + ")") +
                       "; " + fallback + " is loaded instead");
        if (!problem.empty()) problem = "configuration " + placed + " cannot be read: " + problem;
        current = fallback;
    }
    {
        // The current name is the file really loaded, possibly the fallback, while the problem
        // text speaks of the file default.ini named. The lock ends before the load, so
        // getCurrentFile does not wait for it.
        std::lock_guard currentLock(m_currentMutex);
        m_currentFile = current;
        m_namedFileProblem = problem;
    }
    loadLocked(current);
}

// Leaves m_currentFile alone: getCurrentFile goes on naming the earlier file. Use openFile to
// change both.
void TConfigManager::load(const std::string& fileName) {
    std::lock_guard lock(m_fileMutex);
    loadLocked(fileName);
}

// The caller holds m_fileMutex. The reach is narrowed before any section reads the file, and the
// checksum comes last because it needs both the loaded values and the stored digest.
void TConfigManager::loadLocked(const std::string& fileName) {
    platform::narrowStationReach(placedPath(fileName));
    m_production->load(fileName);
    m_codeBase->load(fileName);
    m_vendor->load(fileName);
    m_partition->load(fileName);
    m_led->load(fileName);
    m_others->load(fileName);
    m_colors->load(fileName);
    m_portMapping->load(kPortMapFile);
    m_bin->load(fileName);
    m_autoHandler->load(fileName);
    m_mpBin->load(fileName);
    m_checkSum->load(fileName);
    m_qcCheckItem->load(fileName);
    // The result is dropped on purpose of the flow here: a mismatch does not fail the load, but it
    // leaves CHECK_SUM modified, so isModified may answer true before anyone edits a setting.
    verifyChecksumLocked();
}

void TConfigManager::openFile(const std::string& fileName) {
    std::lock_guard lock(m_fileMutex);
    {
        std::lock_guard currentLock(m_currentMutex);
        // Names are compared as text, so "a.cfg" and the full path of the same file count as
        // different and cause a load.
        if (fileName == m_currentFile) return;
        m_currentFile = fileName;
    }
    loadLocked(fileName);
}

// A failed section does not stop the others, and with nothing modified the answer is true. The
// digest is not computed anew here; CHECK_SUM is written as it last stood.
bool TConfigManager::save(const std::string& fileName) {
    std::lock_guard lock(m_fileMutex);
    bool saved = true;
    const auto saveModified = [&saved](TCorvaneConfig& section, const std::string& name) {
        if (section.isModified() && !section.save(name)) saved = false;
    };
    saveModified(*m_production, fileName);
    saveModified(*m_partition, fileName);
    saveModified(*m_vendor, fileName);
    saveModified(*m_mpBin, fileName);
    saveModified(*m_others, fileName);
    saveModified(*m_led, fileName);
    saveModified(*m_portMapping, kPortMapFile);
    saveModified(*m_autoHandler, fileName);
    saveModified(*m_checkSum, fileName);
    saveModified(*m_qcCheckItem, fileName);
    return saved;
}

bool TConfigManager::writeCurrentFile(const std::string& fileName) {
    std::lock_guard lock(m_fileMutex);
    const std::string source = placedPath(getCurrentFile());
    const std::string target = placedPath(fileName);
    // A name without a folder has an empty parent, which is tested as "."; creating a file needs
    // both write and search permission on the folder.
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    // A file that cannot be made changes nothing: the sections stay bound to their file and
    // default.ini keeps naming the current one.
    if (fileName.empty() || ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
        logFailure("TConfigManager::writeCurrentFile", __LINE__, "cannot write the file " + target);
        return false;
    }
    // Start from the current file as it is, so keys that no section writes back (and
    // sections this program does not know) reach the new file too.
    std::error_code ec;
    // With source and target the same there is nothing to copy, and a missing source is no
    // failure, as the sections are written below anyway. The error_code form keeps is_regular_file
    // from throwing.
    if (source != target && std::filesystem::is_regular_file(source, ec) &&
        !copyFileWhole(source, target)) {
        logFailure("TConfigManager::writeCurrentFile", __LINE__,
                   "cannot copy " + source + " to " + target);
        return false;
    }
    bool saved = true;
    // Saved whether modified or not, unlike in save, because the new file has to hold every
    // section.
    TCorvaneConfig* const sections[] = {m_production.get(), m_partition.get(), m_vendor.get(),
                                        m_mpBin.get(),      m_others.get(),    m_led.get()};
    // save stands left of &&, so it runs for each section even after an earlier one has failed.
    for (TCorvaneConfig* section : sections) saved = section->save(fileName) && saved;
    saved = m_portMapping->save(kPortMapFile) && saved;
    // Includes CODE_BASE, COLORS and BIN, which save leaves out.
    TCorvaneConfig* const rest[] = {m_autoHandler.get(), m_checkSum.get(), m_qcCheckItem.get(),
                                    m_codeBase.get(),    m_colors.get(),   m_bin.get()};
    for (TCorvaneConfig* section : rest) saved = section->save(fileName) && saved;

    // Recorded once the file holds the configuration, so the next start never opens half a file.
    const bool recorded = m_defaultIni.writeEntries({{"CONFIG_FILE", "CURRENT_FILE", fileName},
                                                     {"CONFIG_FILE", "CONFIG_PATH", ".\\"},
                                                     {"CONFIG_FILE", "CurrentFile", fileName}});
    if (!recorded) {
        logFailure("TConfigManager::writeCurrentFile", __LINE__,
                   "cannot record " + fileName + " in " + m_defaultIni.getFileName());
    }
    return saved && recorded;
}

// Asks the same ten sections that save writes. A section added to one belongs in the other too, or
// its changes would go unreported or unsaved.
bool TConfigManager::isModified() const {
    return m_production->isModified() || m_vendor->isModified() || m_partition->isModified() ||
           m_led->isModified() || m_others->isModified() || m_portMapping->isModified() ||
           m_mpBin->isModified() || m_autoHandler->isModified() || m_checkSum->isModified() ||
           m_qcCheckItem->isModified();
}

// Drops only the marks, not the values, and covers CODE_BASE, COLORS and BIN as well.
void TConfigManager::clearModified() {
    m_production->clearModified();
    m_codeBase->clearModified();
    m_vendor->clearModified();
    m_partition->clearModified();
    m_led->clearModified();
    m_others->clearModified();
    m_colors->clearModified();
    m_portMapping->clearModified();
    m_bin->clearModified();
    m_autoHandler->clearModified();
    m_mpBin->clearModified();
    m_checkSum->clearModified();
    m_qcCheckItem->clearModified();
}

// Judges the file's text, not the loaded sections, so edits not yet saved do not count. The text
// is read once, and both tests see the same content.
TConfigManager::LineNeeds TConfigManager::lineNeeds() const {
    const std::string file = placedPath(getCurrentFile());
    const std::string needs = "the line needs [CODE_BASE] FLASH_LIST_00 and CODE_BANK_00, the folders where every "
                              "identification finds the flash lists and code banks";
    // A file missing or unreadable is taken with its defaults, as it always was.
    const auto read = platform::readFileAt(file, kLargestConfiguration, nullptr, true);
    if (!read) return {};
    const std::string& text = *read;
    static constexpr const char* kSections[] = {
        TCorvaneConfigVendor::kSection,   TCorvaneConfigProduction::kSection, TCorvaneConfigOthers::kSection,
        TCorvaneConfigLed::kSection,      TCorvaneConfigPartition::kSection,  TCorvaneConfigColors::kSection,
        TCorvaneConfigCodeBase::kSection, TCorvaneConfigBin::kSection,        TCorvaneConfigMpBin::kSection,
        TCorvaneConfigQcCheckItem::kSection, TCorvaneConfigAutoHandler::kSection, TCorvaneConfigPortMapping::kSection,
        TCorvaneConfigMd5::kSection};
    const std::vector<std::string> held = platform::profileSectionNames(text);
    // One known section name is enough, compared without regard to case.
    const bool configuration = std::any_of(held.begin(), held.end(), [](const std::string& name) {
        return std::any_of(std::begin(kSections), std::end(kSections),
                           [&](const char* section) { return ::strcasecmp(name.c_str(), section) == 0; });
    });
    if (!configuration)
        return {"configuration " + file + " holds none of a configuration's sections (random bytes, or another kind of "
                                          "file?); " + needs,
                {}};
    std::vector<std::string> missing;
    // An absent key and an empty value count alike, as the default passed is the empty text.
    for (const char* key : {"FLASH_LIST_00", "CODE_BANK_00"})
        if (platform::readProfileString(text, TCorvaneConfigCodeBase::kSection, key, "").empty()) missing.push_back(key);
    if (missing.empty()) return {};
    // One or two names are left here: with both missing the text reads "FLASH_LIST_00 or
    // CODE_BANK_00", otherwise it gives the one.
    return {{}, "configuration " + file + " has no [CODE_BASE] " +
                    (missing.size() == 2 ? missing[0] + " or " + missing[1] : missing[0]) +
                    ": no drive can be identified; " + needs};
}

std::string TConfigManager::getCurrentFile() const {
    std::lock_guard lock(m_currentMutex);
    return m_currentFile;
}

// The order of the parts is part of the checksum: moving one changes the digest and makes stored
// checksums mismatch.
std::string TConfigManager::buildSummary() {
    const std::string parts[] = {m_autoHandler->summary(), m_mpBin->summary(), m_led->summary(),
                                 m_others->summary(),      m_partition->summary(), m_production->summary(),
                                 m_vendor->summary(),      m_qcCheckItem->summary()};
    std::string text;
    for (const std::string& part : parts) {
        // The loop goes by reference, so comparing addresses finds the first part. Only that one
        // has no dash before it; an empty summary still keeps its dash.
        if (&part != &parts[0]) text += '-';
        text += part;
    }
    if (text.size() > kSummarySize - 1) text.resize(kSummarySize - 1);
    return text;
}

bool TConfigManager::verifyChecksum() {
    std::lock_guard lock(m_fileMutex);
    return verifyChecksumLocked();
}

// The caller holds m_fileMutex, which also guards the text and digest kept in m_cryptoMd5 between
// the two calls.
bool TConfigManager::verifyChecksumLocked() {
    // A shorter text is hashed whole; in a longer one a change after character 1023 does not alter
    // the digest.
    const std::string text = buildSummary().substr(0, kHashedLength);
    m_cryptoMd5->setText(text);
    return checkDigest(m_checkSum->getValue(), m_cryptoMd5->getDigest());
}

// The comparison is exact, letter case included. A mismatch stores the computed digest, so a
// second verifyChecksum with no change in between answers true.
bool TConfigManager::checkDigest(const std::string& stored, const std::string& computed) {
    if (stored == computed) return true;
    m_checkSum->setValue(computed);
    return false;
}
