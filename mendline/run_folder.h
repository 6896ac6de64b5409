#pragma once
// The records of one run in its back-up folder, and where its copies lie:
//
//   <folder>/manifest    what the back-up holds (backup_manifest.h)
//           /files/v<k>/ volume k's copies, each under its stored path
//           /reading     the one file being read from the drive to be hashed or compared (a
//                        copy of a user's file too, so it stays inside the back-up folder)
//           /state       how far the run went (BackupState)
//           /unsaved     files of the drive the operator left out of the back-up
//           /original    the drive's volumes before anything was erased
//           /recovered   what the recovered drive held before its write-back, and its marks
//           /onto        the drive its files went onto where that drive cannot be known to be the
//                        one they came from (serial and port, a line each)
//
// A drive taken on the operator's word for a waiting back-up's drive has a run folder of its own,
// whose manifest and files are what it held then, and beside them what goes back onto it:
//
//           /taken/manifest, /taken/files/v<k>/   the waiting back-up's files and its own
//           /taken/from  the waiting back-up's folder name (kept once the files are back)
//           /left-off    a manifest of its own files that could not go back beside them
//
// It decides nothing; it reads and writes these records, each written aside and renamed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mendline/backup_manifest.h"
#include "mendline/backup_root.h"

namespace mendline {

class RunFolder {
public:
    RunFolder() = default;
    explicit RunFolder(std::filesystem::path path) : m_path(path), m_saved(std::move(path)) {}
    // The folder of a drive taken on the operator's word, its records at `path`, its manifest and
    // copies those of what goes back onto the drive.
    static RunFolder taking(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return m_path; }
    bool empty() const { return m_path.empty(); }
    std::string text() const { return m_path.string(); }

    // A folder of a drive taken on the operator's word (a "taken" manifest beside its own).
    bool takes() const;
    // The same folder's own manifest and copies: what the drive held.
    RunFolder own() const { return RunFolder(m_path); }

    std::filesystem::path volumeFolder(int volume) const;
    // Where the copy of a saved entry lies.
    std::filesystem::path copyOf(const ManifestEntry& e) const;
    std::filesystem::path scratch() const;

    std::optional<BackupState> state() const { return BackupRoot::readState(m_path); }
    bool setState(BackupState state, std::string* error = nullptr) const {
        return BackupRoot::writeState(m_path, state, error);
    }

    // The manifest; with `usbSerial`, it must be of the drive with that serial (*error says why not).
    std::optional<BackupManifest> manifest(std::string* error, const std::string* usbSerial = nullptr) const;
    bool writeManifest(const BackupManifest& manifest, std::string* error) const;
    bool writeUnsaved(const std::vector<ManifestEntry>& unsaved, std::string* error) const;
    std::optional<RecoveredDrive> recovered() const;
    bool writeRecovered(const RecoveredDrive& drive, std::string* error) const;
    std::optional<OriginalVolumes> original() const;
    bool writeOriginal(const OriginalVolumes& volumes, std::string* error) const;
    // The waiting back-up's folder name, of a folder that takes its files.
    std::optional<std::string> takenFrom() const;
    bool writeTakenFrom(const std::string& name, std::string* error) const;
    // Its own files that could not go back beside the waiting back-up's.
    std::optional<BackupManifest> leftOff() const;
    bool writeLeftOff(const BackupManifest& manifest, std::string* error) const;
    // The drive its files went onto, where that drive cannot be known to be the one they came from.
    std::optional<TDeviceIdentity> wentOnto() const;
    bool writeWentOnto(const TDeviceIdentity& drive, std::string* error) const;

    // Copies of a drive's files it holds, each file once: its saved files, or, of a drive taken on
    // the operator's word, what goes back and its own that cannot; and a copy being compared.
    std::size_t heldFiles() const;
    // Of them, the copies of the drive's files (a file being compared is none).
    std::size_t copiesHeld() const;
    // For the end of a back-up that stopped: "What was saved is in <folder>", or that nothing was.
    std::string whatWasSaved() const;
    // The copies first, so that a back-up cut short still says what its state says for as long
    // as it holds any of them.
    void remove() const;
    // The taken part's manifest and copies: once its files are back and checked, the waiting
    // back-up still holds them. The waiting folder's name stays: the list tells by it where a
    // Yes put that back-up's files.
    void removeTaken() const;

    static constexpr std::size_t kRecordLimit = std::size_t(256) << 20;

private:
    std::filesystem::path m_path;   // the records
    std::filesystem::path m_saved;  // the manifest and the copies
};

// After a file could not be read into the back-up folder: the back-up disk's fault, said as it is
// (read-only, taking no new file in that folder, or without room for the file), or empty when the
// disk takes the file and the drive is to blame.
std::string backupDiskProblem(const BackupRoot& root, const std::filesystem::path& folder, const ManifestEntry& m);

// Room a back-up needs beside its copies: the manifest, the state and folder entries.
constexpr std::uint64_t kBackupRoomMargin = 1 << 20;
constexpr std::uint64_t kBackupRoomPerEntry = 4096;

}  // namespace mendline
