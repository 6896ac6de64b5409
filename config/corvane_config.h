#pragma once
// Base of every configuration section: the accessor bound to the last file, the modified
// flag and the summary text that feeds the configuration checksum.
//
// Sections are read by slot threads and card libraries while the user-interface thread loads,
// saves and edits them. Every section therefore guards its values with one reader/writer lock:
// getters take it shared and answer copies (never a reference or pointer into the section),
// setters and the swap at the end of a load take it exclusively. A load reads the file into
// local values first and publishes them in one step, so a reader sees either the old or the new
// configuration, never a mix, and never memory that a reload has freed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/access_ini.h"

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
    virtual bool save(std::string fileName);
    virtual void clearModified();
    virtual bool isModified() const;
    // The text hashed into the configuration checksum, at most kSummarySize - 1 characters.
    // It can carry secrets (the LUN passwords): never log it or show it; displaySummary is the
    // form for people.
    virtual std::string summary() const;
    // summary with every secret masked.
    virtual std::string displaySummary() const { return summary(); }

    // The file the section was last loaded from or saved to (empty before the first).
    std::string getFileName() const;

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
            m_modified.store(true);
        }
    }
    // Store without touching the modified flag.
    template <typename T, typename U>
    void store(T& field, const U& value) {
        std::unique_lock lock(m_lock);
        field = value;
    }

    void markModified() { m_modified.store(true); }

    std::atomic<bool> m_modified{false};
    // Guards the values of the derived section and the accessor.
    mutable std::shared_mutex m_lock;

private:
    TAccessIni m_ini;
};
