#pragma once
// Base of every configuration section: the accessor bound to the last file, the modified
// flag and the summary text that feeds the configuration checksum.
//
// Sections are read by slot threads and card libraries while the user-interface thread loads,
// saves and edits them. Every section therefore guards its values with one reader/writer lock:
// getters take it shared and answer copies (never a reference or pointer into the section),
// setters and the swap at the end of a load take it exclusively. A load reads the file into
// local values first and publishes them in one step, so a reader sees either the old or the new
// configuration, never a mix, and never memory that a reload has freed. A save writes from a
// copy taken under the lock, so no file access happens while the lock is held.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/access_ini.h"

// Reader/writer lock in which a waiting writer goes before readers that arrive after it, so
// slot threads that keep reading cannot hold off a reload. Not recursive: a thread that holds
// it, even shared, must not take it again (no getter call while holding m_lock).
class TSectionLock {
public:
    TSectionLock();
    TSectionLock(const TSectionLock&) = delete;
    TSectionLock& operator=(const TSectionLock&) = delete;
    ~TSectionLock();

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t m_lock;
};

// Collects the keys of one section save and writes them in one rewrite of the file (commit),
// so a save is one atomic change of the file, never one rewrite per key.
class TIniWriter {
public:
    explicit TIniWriter(const TAccessIni& ini) : m_ini(ini) {}

    void writeString(const std::string& section, const std::string& key, const std::string& value) {
        m_entries.push_back({section, key, value});
    }
    void writeInt(const std::string& section, const std::string& key, std::int32_t value) {
        writeString(section, key, TAccessIni::intText(value));
    }
    void writeBool(const std::string& section, const std::string& key, bool value) {
        writeString(section, key, TAccessIni::boolText(value));
    }
    void writeHex(const std::string& section, const std::string& key, std::int32_t value) {
        writeString(section, key, TAccessIni::hexText(value));
    }
    void writeDouble(const std::string& section, const std::string& key, double value) {
        writeString(section, key, TAccessIni::doubleText(value));
    }
    // Writes what was collected (once; later calls answer the same). True when every key
    // reached the file; false leaves the file as it was, and failure() says why where the write
    // did.
    bool commit() {
        if (!m_committed) {
            m_written = m_ini.writeEntries(std::move(m_entries), &m_failure);
            m_entries.clear();
            m_committed = true;
        }
        return m_written;
    }
    const std::string& failure() const { return m_failure; }

private:
    const TAccessIni& m_ini;
    std::vector<platform::ProfileEntry> m_entries;
    bool m_committed = false;
    bool m_written = false;
    std::string m_failure;
};

// One integer key of a section and the member of the section's values that holds it.
template <typename V>
struct TIntKey {
    const char* name;
    std::int32_t V::*field;
    std::int32_t defaultValue = 0;
};

class TCorvaneConfig {
public:
    static constexpr std::size_t kSummarySize = 4096;

    TCorvaneConfig();
    TCorvaneConfig(const TCorvaneConfig&) = delete;
    TCorvaneConfig& operator=(const TCorvaneConfig&) = delete;
    virtual ~TCorvaneConfig();

    // Binds the section to the file and clears the modified flag; a missing file is no error.
    virtual bool load(std::string fileName);
    // A non-empty name binds the section to that file, an empty one keeps the bound file.
    // The sections answer false, log it and stay modified when a key could not be written.
    virtual bool save(std::string fileName);
    virtual void clearModified();
    virtual bool isModified() const;
    // The text hashed into the configuration checksum, at most kSummarySize - 1 characters.
    // It can carry secrets (the LUN passwords): never log it or show it; displaySummary is the
    // form for people.
    virtual std::string summary() const;
    // summary with every secret masked.
    virtual std::string displaySummary() const { return summary(); }

    // The file the section was last loaded from or saved to, as it was named ("C:\x.cfg" stays
    // as written; the accessor resolves it to a path of this machine). Empty before the first.
    std::string getFileName() const;
    // The file of this machine that name stands for, as the section reads and writes it: what a
    // message about the file names.
    std::string getFilePath() const;

    // Masks a secret for a log or a screen: "***" for any non-empty text, "" for the empty one,
    // so neither the text nor its length shows.
    static std::string maskSecret(const std::string& secret);

protected:
    // Bind the accessor as load / save do and answer a copy of it, so the caller reads or
    // writes the file without holding the section's lock.
    TAccessIni bindForLoad(const std::string& fileName);
    TAccessIni bindForSave(const std::string& fileName);
    // A copy of the bound accessor; the caller holds m_lock (shared or exclusive).
    TAccessIni boundIni() const { return m_ini; }

    // The summary text, cut to kSummarySize - 1 characters.
    static std::string formatSummary(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // An integer key kept in 16 bits. A value outside 0..65535 is refused with a log line
    // (never wrapped into another meaning) and the default is used instead.
    static std::uint16_t readUInt16(const TAccessIni& ini, const char* section, const char* key,
                                    std::int32_t defaultValue, const char* caller);
    // Reads / writes a table of integer keys in table order.
    template <typename V, std::size_t N>
    static void readIntKeys(const TAccessIni& ini, const char* section, const TIntKey<V> (&keys)[N],
                            V& values) {
        for (const TIntKey<V>& key : keys)
            values.*key.field = ini.readInt(section, key.name, key.defaultValue);
    }
    template <typename V, std::size_t N>
    static void writeIntKeys(TIniWriter& out, const char* section, const TIntKey<V> (&keys)[N],
                             const V& values) {
        for (const TIntKey<V>& key : keys) out.writeInt(section, key.name, values.*key.field);
    }
    // Writes one line to the system log for a value the section could not take as it stood.
    static void logRefusedValue(const char* caller, int line, const std::string& text);

    // Getter rule: a copy taken under the shared lock.
    template <typename T>
    T get(const T& field) const {
        std::shared_lock lock(m_lock);
        return field;
    }

    // Setter rule shared by every section: store and mark modified only on a change.
    template <typename T, typename U>
    void assign(T& field, const U& value) {
        std::unique_lock lock(m_lock);
        if (!(field == value)) {
            field = value;
            ++m_changes;
            m_modified.store(true);
        }
    }
    // Store without touching the modified flag.
    template <typename T, typename U>
    void store(T& field, const U& value) {
        std::unique_lock lock(m_lock);
        field = value;
        ++m_changes;
    }

    // End of a load: the values read replace the held ones in one step.
    template <typename T>
    void publish(T& field, T&& loaded, bool modified = false) {
        std::unique_lock lock(m_lock);
        field = std::move(loaded);
        ++m_changes;
        m_modified.store(modified);
    }

    // Start of a save: a copy of the values to write, and the change count it was taken at.
    template <typename T>
    struct Snapshot {
        T values;
        std::uint64_t changes;
    };
    template <typename T>
    Snapshot<T> snapshot(const T& field) const {
        std::shared_lock lock(m_lock);
        return {field, m_changes};
    }
    // End of a save: clears the flag unless a setter changed a value after the snapshot.
    void finishSave(std::uint64_t changesAtSnapshot);
    // The same after writes through `out`, which it commits. A write that did not reach the
    // file is a failed save: it is logged, the flag stays set (so the values are offered for
    // saving again) and the answer is false.
    bool finishSave(std::uint64_t changesAtSnapshot, TIniWriter& out, const char* section,
                    const char* caller);
    // Commits `out` to the section's file. A write that did not reach it is said with why, in
    // the system log and on stderr, once until the section reaches the file again.
    bool commitOrSay(TIniWriter& out, const char* section, const char* caller) const;

    void markModified() { m_modified.store(true); }

    std::atomic<bool> m_modified{false};
    // Guards the values of the derived section, the accessor and the change count.
    mutable TSectionLock m_lock;
    std::uint64_t m_changes = 0;

private:
    TAccessIni m_ini;
    std::string m_fileName;  // the name as given, re-placed by a save with an empty name
};
