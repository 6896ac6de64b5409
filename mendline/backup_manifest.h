#pragma once
// The list of what a back-up holds, written before the first file is copied and read back at
// every restore: for each file its volume, relative path, size, time, attributes and SHA-256.
//
// Text, one record a line, fields separated by tabs, texts percent-encoded (%XX for '%',
// control characters, blanks and bytes above 0x7E):
//   corvane-backup 1
//   device <serial> <port>
//   created <seconds since 1970>
//   folder <volume> <time> <attributes> <path>
//   file <volume> <size> <time> <attributes> <sha-256> <path>
//   end <number of folder and file records>
// A manifest without its end record, or with a count that differs, is refused as cut short.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mendline/device_identity.h"

namespace mendline {

struct ManifestEntry {
    int volume = 0;
    bool folder = false;
    std::string path;  // relative, '/' between components
    std::uint64_t size = 0;
    std::int64_t time = 0;  // modification, seconds since 1970
    std::uint8_t attributes = 0;  // FAT attribute bits (read-only 0x01, hidden 0x02, system 0x04, archive 0x20)
    std::string sha256;  // files only

    bool operator==(const ManifestEntry&) const = default;
};

struct BackupManifest {
    TDeviceIdentity device;
    std::int64_t created = 0;
    std::vector<ManifestEntry> entries;

    std::size_t fileCount() const;
    std::uint64_t totalBytes() const;
};

std::string formatManifest(const BackupManifest& manifest);
std::optional<BackupManifest> parseManifest(const std::string& text, std::string* error);

// A relative path that stays inside the folder it is joined to: not empty, no leading '/',
// no empty, "." or ".." component, no backslash and no control character.
bool isSafeRelativePath(const std::string& path);

}  // namespace mendline
