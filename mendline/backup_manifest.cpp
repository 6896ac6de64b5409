/*
 * Writes and reads three small text files: the manifest of a back-up, the list of a recovered
 * drive and the layout of a drive's original volumes. Each has a header line naming its kind, one
 * record a line with fields parted by tabs, and an end record with a count. Free text is
 * percent-encoded, so a tab or line break in a name cannot split a record. The three parsers share
 * one reader that checks header, count and ending, and each hands it a function for its own
 * records. A parser answers the whole structure or none, with the reason in the error text.
 */
#include "mendline/backup_manifest.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdio>
#include <sstream>

namespace mendline {

namespace {

// A reader compares the whole first line with its header, so a file of one kind is refused by the
// parsers of the other two, as is one whose number differs.
constexpr const char* kHeader = "corvane-backup 1";
constexpr const char* kRecoveredHeader = "corvane-recovered 1";
constexpr const char* kOriginalHeader = "corvane-original 1";

// Escapes spaces, control bytes, the percent sign and all bytes above 0x7E, so "My File" becomes
// "My%20File". The loop variable must be unsigned, or bytes from 0x80 up could turn negative and
// print as more than two hex digits.
std::string encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c > 0x7E || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    // No other text encodes to this, as a real percent sign is written "%25".
    return out.empty() ? std::string("%") : out;  // a lone '%' stands for the empty text
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> decode(const std::string& text) {
    if (text == "%") return std::string();
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" has size 3 and passes with i at 0, while
        // "%4" is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        const auto tab = line.find('\t', at);
        // On the last field tab is npos, and the huge length that results is clamped by substr to
        // the rest of the line. An empty line gives one empty field, so callers may read field 0
        // without a check.
        fields.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) return fields;
        at = tab + 1;
    }
}

template <class T>
bool number(const std::string& text, T& out, int base = 10) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    // The number must fill the whole field: "12x", a leading space or plus sign, and a value too
    // large for T all fail. The output may have been written even then, so callers use it only on
    // success.
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Takes lower-case hex only, so a hash has just one accepted spelling.
bool isSha256(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

template <class T>
std::optional<T> fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

// Reads the records after the header line, each split at its tabs, through `take` (which answers
// what is wrong with one, empty when nothing), up to the end record, which must give the count of
// entries read and be the last line. What is wrong, as "line N: ...", else empty.
std::string readRecords(const std::string& text, const char* header,
                        const std::function<std::string(const std::vector<std::string>&)>& take,
                        const std::function<std::size_t()>& count) {
    std::istringstream in(text);
    std::string line;
    std::size_t lineNo = 0;
    bool ended = false;
    auto at = [&](const std::string& why) { return "line " + std::to_string(std::max<std::size_t>(lineNo, 1)) + ": " + why; };
    while (std::getline(in, line)) {
        ++lineNo;
        // Even a blank line here is refused; the line break that closes the end record is not a
        // line of its own.
        if (ended) return at("text after the end record");
        if (lineNo == 1) {
            if (line != header) return at("not a file of this kind");
            continue;
        }
        const auto f = splitTabs(line);
        if (f[0] == "end" && f.size() == 2) {
            std::size_t n = 0;
            // The count shows up lost records, and also an end record cut within its number: "end
            // 5" left of "end 50" does not match 50 entries.
            if (!number(f[1], n) || n != count()) return at("entry count differs");
            ended = true;
            continue;
        }
        // An end record with the wrong number of fields lands here too and is left to the parser's
        // function to refuse.
        if (const std::string wrong = take(f); !wrong.empty()) return at(wrong);
    }
    if (lineNo == 0) return at("empty");
    if (!ended) return at("cut short (no end record)");
    return {};
}

}  // namespace

std::size_t BackupManifest::fileCount() const {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.folder ? 0 : 1;
    return n;
}

// Folders add nothing; the sizes are those recorded in the entries, not the larger listed size of
// a cut file.
std::uint64_t BackupManifest::totalBytes() const {
    std::uint64_t n = 0;
    for (const auto& e : entries) n += e.folder ? 0 : e.size;
    return n;
}

// The pointers lead into this manifest's own entries, so they hold only while that vector is
// neither changed nor destroyed.
std::vector<const ManifestEntry*> BackupManifest::files() const {
    std::vector<const ManifestEntry*> out;
    for (const auto& e : entries)
        if (!e.folder) out.push_back(&e);
    return out;
}

// Answers 0 both for no entries and for entries of volume 0 alone, so it cannot tell whether there
// are any.
int BackupManifest::maxVolume() const {
    int n = 0;
    for (const auto& e : entries) n = std::max(n, e.volume);
    return n;
}

// The check for paths read from a file: a path that passes has no root, no backslash, no control
// byte and no step upwards, so joined to a folder its text stays below it. Bytes from 0x80 up are
// allowed, which lets UTF-8 names through. It does not look at the disk, so links are not
// considered.
bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    std::size_t at = 0;
    for (;;) {
        const auto slash = path.find('/', at);
        const std::string part = path.substr(at, slash - at);
        // An empty part comes from a doubled or trailing slash, as in "a//b" or "a/". Only whole
        // parts are compared, so "..b" is a valid name.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

// Field order and count must match parseManifest, which tells records apart by first word and
// number of fields. A change here needs the same change there.
std::string formatManifest(const BackupManifest& m) {
    std::ostringstream out;
    out << kHeader << "\n";
    out << "device\t" << encode(m.device.usbSerial) << "\t" << encode(m.device.portPath) << "\n";
    out << "created\t" << m.created << "\n";
    for (const auto& [volume, label] : m.labels) out << "label\t" << volume << "\t" << encode(label) << "\n";
    for (const auto& finding : m.findings) out << "finding\t" << encode(finding) << "\n";
    for (const auto& e : m.entries) {
        char attributes[3];
        std::snprintf(attributes, sizeof attributes, "%02x", e.attributes);
        if (e.folder) {
            out << "folder\t" << e.volume << "\t" << e.time << "\t" << attributes << "\t" << encode(e.path) << "\n";
        } else {
            out << "file\t" << e.volume << "\t" << e.size << "\t" << e.time << "\t" << attributes << "\t" << e.sha256
                << "\t" << encode(e.path) << "\n";
        }
        // These four records name no entry: the parser attaches them to the last entry read, so
        // they must follow their own file or folder before the next is written.
        if (!e.stored.empty()) out << "stored\t" << encode(e.stored) << "\n";
        if (e.listedSize) out << "cut\t" << *e.listedSize << "\n";
        if (!e.damage.empty()) out << "damaged\t" << encode(e.damage) << "\n";
        if (!e.renamed.empty()) out << "renamed\t" << encode(e.renamed) << "\n";
    }
    // Counts files and folders, not lines, so labels, findings and the records that belong to an
    // entry are left out.
    out << "end\t" << m.entries.size() << "\n";
    return out.str();
}

std::optional<BackupManifest> parseManifest(const std::string& text, std::string* error) {
    BackupManifest m;
    // Each of the two may appear once; a second fails its condition below and falls through to
    // "unknown record".
    bool device = false, created = false;
    const std::string wrong = readRecords(
        text, kHeader,
        [&](const std::vector<std::string>& f) -> std::string {
            if (f[0] == "device" && f.size() == 3 && !device) {
                auto serial = decode(f[1]), port = decode(f[2]);
                if (!serial || !port) return "bad device text";
                m.device = {*serial, *port};
                device = true;
            } else if (f[0] == "created" && f.size() == 2 && !created) {
                if (!number(f[1], m.created)) return "bad time";
                created = true;
            } else if ((f[0] == "folder" && f.size() == 5) || (f[0] == "file" && f.size() == 7)) {
                ManifestEntry e;
                e.folder = f[0] == "folder";
                // The index walks the fields because a file has two more than a folder: the size
                // after the volume and the hash before the path. The path is thus field 4 for a
                // folder and field 6 for a file.
                std::size_t i = 1;
                unsigned attributes = 0;
                if (!number(f[i++], e.volume) || e.volume < 0 || e.volume > 255) return "bad volume";
                if (!e.folder && !number(f[i++], e.size)) return "bad size";
                if (!number(f[i++], e.time)) return "bad time";
                // The length is tested first, as the number check alone would also take "7" or
                // "007".
                if (f[i].size() != 2 || !number(f[i++], attributes, 16)) return "bad attributes";
                e.attributes = std::uint8_t(attributes);
                if (!e.folder) {
                    e.sha256 = f[i++];
                    if (!isSha256(e.sha256)) return "bad SHA-256";
                }
                auto path = decode(f[i]);
                if (!path || !isSafeRelativePath(*path)) return "unsafe or bad path";
                e.path = *path;
                m.entries.push_back(std::move(e));
            } else if (f[0] == "label" && f.size() == 3) {
                int volume = 0;
                auto label = decode(f[2]);
                // A second label for the same volume is refused instead of replacing the first.
                if (!number(f[1], volume) || volume < 0 || volume > 255 || m.labels.count(volume)) return "bad volume";
                if (!label || label->size() > 64) return "bad label";
                m.labels[volume] = *label;
            } else if (f[0] == "stored" && f.size() == 2) {
                auto stored = decode(f[1]);
                // Testing for no entries must come first, since back() on an empty vector is
                // undefined. An entry takes at most one stored name.
                if (m.entries.empty() || !m.entries.back().stored.empty()) return "a stored name of no entry";
                if (!stored || !isSafeRelativePath(*stored)) return "unsafe or bad path";
                m.entries.back().stored = *stored;
            } else if (f[0] == "finding" && f.size() == 2) {
                auto finding = decode(f[1]);
                if (!finding || finding->empty()) return "bad finding";
                m.findings.push_back(*finding);
            } else if (f[0] == "damaged" && f.size() == 2) {
                auto damage = decode(f[1]);
                if (m.entries.empty() || !m.entries.back().damage.empty()) return "a finding of no entry";
                if (!damage || damage->empty()) return "bad finding";
                m.entries.back().damage = *damage;
            } else if (f[0] == "renamed" && f.size() == 2) {
                auto renamed = decode(f[1]);
                if (m.entries.empty() || !m.entries.back().renamed.empty()) return "a new name of no entry";
                // A new name equal to the entry's path is refused, as it would be no renaming.
                if (!renamed || !isSafeRelativePath(*renamed) || *renamed == m.entries.back().path)
                    return "unsafe or bad path";
                m.entries.back().renamed = *renamed;
            } else if (f[0] == "cut" && f.size() == 2) {
                std::uint64_t listed = 0;
                if (m.entries.empty() || m.entries.back().folder || m.entries.back().listedSize)
                    return "a cut size of no file";
                // A cut file was listed as longer than what was saved: with 1024 bytes saved, a
                // listed 4096 is accepted and 1024 is not.
                if (!number(f[1], listed) || listed <= m.entries.back().size) return "bad size";
                m.entries.back().listedSize = listed;
            } else {
                return "unknown record";
            }
            return {};
        },
        [&] { return m.entries.size(); });
    // Can only be checked after the last record, since either may stand anywhere between header
    // and end.
    if (wrong.empty() && (!device || !created)) return fail<BackupManifest>(error, "manifest: device or time missing");
    if (!wrong.empty()) return fail<BackupManifest>(error, "manifest " + wrong);
    return m;
}

// Leaner than the manifest: an entry keeps only its volume, path and, for a file, its size, with
// no time, attributes or hash.
std::string formatRecovered(const RecoveredDrive& d) {
    std::ostringstream out;
    out << kRecoveredHeader << "\n";
    if (d.marked) out << "marked\n";
    // Both maps are written by one loop, and the address of the current one decides which word its
    // records start with.
    for (const auto* serials : {&d.serials, &d.formatted})
        for (const auto& [volume, serial] : *serials) {
            char hex[12];
            std::snprintf(hex, sizeof hex, "%08x", serial);
            out << (serials == &d.serials ? "volume" : "formatted") << "\t" << volume << "\t" << hex << "\n";
        }
    for (const auto& e : d.entries) {
        if (e.folder) out << "folder\t" << e.volume << "\t" << encode(e.path) << "\n";
        else out << "file\t" << e.volume << "\t" << e.size << "\t" << encode(e.path) << "\n";
    }
    out << "end\t" << d.entries.size() << "\n";
    return out.str();
}

std::optional<RecoveredDrive> parseRecovered(const std::string& text, std::string* error) {
    RecoveredDrive d;
    const std::string wrong = readRecords(
        text, kRecoveredHeader,
        [&](const std::vector<std::string>& f) -> std::string {
            int volume = 0;
            // Accepted once and only ahead of the other records, which is where formatRecovered
            // writes it.
            if (f[0] == "marked" && f.size() == 1 && !d.marked && d.serials.empty() && d.formatted.empty() &&
                d.entries.empty()) {
                d.marked = true;
            } else if ((f[0] == "volume" || f[0] == "formatted") && f.size() == 3) {
                std::uint32_t serial = 0;
                if (!number(f[1], volume) || volume < 0 || volume > 255 || !number(f[2], serial, 16)) return "bad volume";
                (f[0] == "volume" ? d.serials : d.formatted)[volume] = serial;
            } else if ((f[0] == "folder" && f.size() == 3) || (f[0] == "file" && f.size() == 4)) {
                ManifestEntry e;
                e.folder = f[0] == "folder";
                if (!number(f[1], e.volume) || e.volume < 0 || e.volume > 255) return "bad volume";
                if (!e.folder && !number(f[2], e.size)) return "bad size";
                // The path is the last field in both forms, field 2 for a folder and field 3 for a
                // file.
                auto path = decode(f.back());
                if (!path || !isSafeRelativePath(*path)) return "unsafe or bad path";
                e.path = *path;
                d.entries.push_back(std::move(e));
            } else {
                return "unknown record";
            }
            return {};
        },
        [&] { return d.entries.size(); });
    if (!wrong.empty()) return fail<RecoveredDrive>(error, "the recovered drive's list, " + wrong);
    return d;
}

std::string formatOriginal(const OriginalVolumes& volumes) {
    std::ostringstream out;
    out << kOriginalHeader << "\n";
    for (const auto& [volume, v] : volumes) {
        // The dash stays when the volume has no known serial number, which keeps it apart from a
        // serial of zero, written "00000000".
        char hex[12] = "-";
        if (v.serial) std::snprintf(hex, sizeof hex, "%08x", *v.serial);
        out << "volume\t" << volume << "\t" << hex << "\t" << v.totalBytes << "\t" << v.clusterBytes << "\n";
    }
    out << "end\t" << volumes.size() << "\n";
    return out.str();
}

std::optional<OriginalVolumes> parseOriginal(const std::string& text, std::string* error) {
    OriginalVolumes volumes;
    const std::string wrong = readRecords(
        text, kOriginalHeader,
        [&](const std::vector<std::string>& f) -> std::string {
            int volume = 0;
            VolumeLayout v;
            if (f[0] != "volume" || f.size() != 5) return "unknown record";
            // Refusing a repeated volume also keeps the map's size equal to the number of records,
            // which the end count is compared with.
            if (!number(f[1], volume) || volume < 0 || volume > 255 || volumes.count(volume)) return "bad volume";
            if (f[2] != "-") {
                std::uint32_t serial = 0;
                if (!number(f[2], serial, 16)) return "bad serial number";
                v.serial = serial;
            }
            if (!number(f[3], v.totalBytes) || !number(f[4], v.clusterBytes)) return "bad size";
            // Stored only once all five fields have passed.
            volumes[volume] = v;
            return {};
        },
        [&] { return volumes.size(); });
    if (!wrong.empty()) return fail<OriginalVolumes>(error, "the drive's original volumes, " + wrong);
    return volumes;
}

}  // namespace mendline
