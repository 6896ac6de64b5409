/*
 * Gives the configuration sections their shared machinery: a writer-preferring lock, the binding
 * to a file, the modified flag and the reporting of refused values and failed writes. A section's
 * load binds the file, reads into local values and publishes them. Its save binds, takes a
 * snapshot, queues keys in a TIniWriter and ends in finishSave, which commits first and only then
 * decides whether the flag may clear. Functions here that touch the file name or the change count
 * take m_lock themselves, so callers must not hold it.
 */
#include "config/corvane_config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "base/system_logger.h"
#include "platform/ini_profile.h"
#include "platform/said_once.h"

// The lock kind is a glibc extension; the default kind prefers readers. pthread_rwlock_init only
// reads the attributes, so they can be destroyed at once without affecting the lock.
TSectionLock::TSectionLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

TSectionLock::~TSectionLock() { pthread_rwlock_destroy(&m_lock); }

// The six lock method names are those std::unique_lock and std::shared_lock call, which lets the
// sections use the standard guards.
void TSectionLock::lock() { pthread_rwlock_wrlock(&m_lock); }

bool TSectionLock::try_lock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }

void TSectionLock::unlock() { pthread_rwlock_unlock(&m_lock); }

void TSectionLock::lock_shared() { pthread_rwlock_rdlock(&m_lock); }

bool TSectionLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }

void TSectionLock::unlock_shared() { pthread_rwlock_unlock(&m_lock); }

TCorvaneConfig::TCorvaneConfig() = default;

TCorvaneConfig::~TCorvaneConfig() = default;

// The base has no keys to read, so the accessor copy is dropped. Sections with values override
// this and set the flag through publish.
bool TCorvaneConfig::load(std::string fileName) {
    bindForLoad(fileName);
    clearModified();
    return true;
}

bool TCorvaneConfig::save(std::string fileName) {
    bindForSave(fileName);
    clearModified();
    return true;
}

void TCorvaneConfig::clearModified() { m_modified.store(false); }

// Comparing and clearing under the exclusive lock keeps assign from slipping in between. With a
// snapshot at count 7 and a setter raising m_changes to 8 during the file write, 8 differs from 7
// and the flag stays set.
void TCorvaneConfig::finishSave(std::uint64_t changesAtSnapshot) {
    std::unique_lock lock(m_lock);
    if (m_changes == changesAtSnapshot) m_modified.store(false);
}

bool TCorvaneConfig::isModified() const { return m_modified.load(); }

bool TCorvaneConfig::finishSave(std::uint64_t changesAtSnapshot, TIniWriter& out,
                                const char* section, const char* caller) {
    if (!commitOrSay(out, section, caller)) return false;
    finishSave(changesAtSnapshot);
    return true;
}

bool TCorvaneConfig::commitOrSay(TIniWriter& out, const char* section, const char* caller) const {
    // Takes the shared lock, so m_lock must be free here. The path becomes part of the remembered
    // text, so a failure on another file is reported separately.
    const std::string file = getFilePath();
    // Said once until the section reaches the file again: a scan writes the port map's keys
    // slot by slot, and each save of a modified configuration writes every section anew.
    const std::string said = std::string("Section ") + section + " could not be written to " + file;
    if (out.commit()) {
        platform::forgetSaid(said);
        return true;
    }
    // A repeated failure is silent but still answers false, so the section stays modified.
    if (!platform::noteSaid(said)) return false;
    // The writer's own reason wins; the file is examined only when the writer gave none.
    const std::string why = out.failure().empty() ? platform::profileWriteProblem(file) : out.failure();
    const std::string text = said + ": " + (why.empty() ? "the write failed" : why) + "; its values are not saved";
    logRefusedValue(caller, __LINE__, text);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    return false;
}

std::string TCorvaneConfig::summary() const { return std::string(); }

std::string TCorvaneConfig::getFileName() const {
    std::shared_lock lock(m_lock);
    return m_fileName;
}

std::string TCorvaneConfig::getFilePath() const {
    std::shared_lock lock(m_lock);
    return m_ini.getFileName();
}

std::string TCorvaneConfig::maskSecret(const std::string& secret) {
    return secret.empty() ? std::string() : std::string("***");
}

// The returned copy is made before the guard releases the lock. An empty name is bound as given,
// unlike in bindForSave.
TAccessIni TCorvaneConfig::bindForLoad(const std::string& fileName) {
    std::unique_lock lock(m_lock);
    m_fileName = fileName;
    m_ini.setFileName(m_fileName);
    return m_ini;
}

TAccessIni TCorvaneConfig::bindForSave(const std::string& fileName) {
    std::unique_lock lock(m_lock);
    // An empty name places the stored name again, as the load did.
    if (!fileName.empty()) m_fileName = fileName;
    m_ini.setFileName(m_fileName);
    return m_ini;
}

// vsnprintf cuts silently and always terminates: a text of 5000 characters comes back as 4095.
std::string TCorvaneConfig::formatSummary(const char* format, ...) {
    char buffer[kSummarySize] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::string(buffer);
}

// The range check precedes the cast, which would turn 70000 into 4464. With a default of 9100,
// 70000 yields 9100; with a default of -1, itself out of range, it yields 0.
std::uint16_t TCorvaneConfig::readUInt16(const TAccessIni& ini, const char* section,
                                         const char* key, std::int32_t defaultValue,
                                         const char* caller) {
    const std::int32_t value = ini.readInt(section, key, defaultValue);
    if (value >= 0 && value <= 0xFFFF) return static_cast<std::uint16_t>(value);
    const std::uint16_t fallback = (defaultValue >= 0 && defaultValue <= 0xFFFF)
                                       ? static_cast<std::uint16_t>(defaultValue)
                                       : 0;
    logRefusedValue(caller, __LINE__,
                    std::string(section) + " " + key + "=" + std::to_string(value) +
                        " is out of range 0..65535, " + std::to_string(fallback) + " used");
    return fallback;
}

void TCorvaneConfig::logRefusedValue(const char* caller, int line, const std::string& text) {
    TSystemLogger::instance().log(3, caller, line, text.c_str());
}
