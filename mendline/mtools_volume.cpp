#include "mendline/mtools_volume.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "mendline/tool_run.h"
#include "mendline/volume_serial.h"
#include "platform/folder_handle.h"

namespace mendline {

namespace {

constexpr std::uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The number before `label` on a minfo or mdir line ("41 281 024 bytes free": blanks group digits).
std::optional<std::uint64_t> numberBefore(const std::string& text, const std::string& label) {
    for (const auto& line : lines(text)) {
        const auto at = line.find(label);
        if (at == std::string::npos) continue;
        std::string digits;
        for (std::size_t i = 0; i < at; ++i)
            if (line[i] >= '0' && line[i] <= '9') digits += line[i];
        if (!digits.empty() && digits.size() < 20) return std::stoull(digits);
    }
    return std::nullopt;
}

// The number after `label` ("cluster size: 8 sectors").
std::optional<std::uint64_t> numberAfter(const std::string& text, const std::string& label) {
    for (const auto& line : lines(text)) {
        if (line.rfind(label, 0) != 0) continue;
        std::string digits;
        for (std::size_t i = label.size(); i < line.size() && (line[i] == ' ' || (line[i] >= '0' && line[i] <= '9'));
             ++i)
            if (line[i] != ' ') digits += line[i];
        if (!digits.empty() && digits.size() < 20) return std::stoull(digits);
    }
    return std::nullopt;
}

// What a name mtools is given as the last of a target becomes, where it is not the name itself:
// trailing blanks go, and a trailing dot of a name that fits 8.3; a name that fits 8.3 in the
// code page is stored in upper case, its case taken from its ASCII letters alone; a character
// beyond the Basic Multilingual Plane is not converted; a name of more than 255 bytes is cut.
// Names of printable ASCII that keep none of that are written as they are, and so are
// names in upper case that fit 8.3 in the code page (stored as the 8.3 entry alone, byte for
// byte); any other goes through a stand-in.
std::string ownName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool writtenAsIs(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.back() == ' ' || name.back() == '.') return false;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return true;
    const auto bytes = codePageBytes(name);
    if (!bytes || fatFold(name) != name) return false;
    const auto dot = bytes->find('.');
    const std::string base = bytes->substr(0, dot), ext = dot == std::string::npos ? "" : bytes->substr(dot + 1);
    auto fits = [](const std::string& part, std::size_t most) {
        return part.size() <= most && std::none_of(part.begin(), part.end(), [](char c) {
                   return c == ' ' || c == '.' || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
               });
    };
    return !base.empty() && fits(base, 8) && fits(ext, 3) && (dot == std::string::npos || !ext.empty());
}

}  // namespace

MtoolsVolume::MtoolsVolume(std::filesystem::path image, std::uint64_t offsetBytes)
    : m_image(std::move(image)), m_offset(offsetBytes) {}

std::string MtoolsVolume::imageArgument() const {
    return m_offset == 0 ? m_image.string() : m_image.string() + "@@" + std::to_string(m_offset);
}

std::string MtoolsVolume::pattern(const std::string& path) {
    std::string out = "::/";
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string MtoolsVolume::target(const std::string& path) {
    // mtools matches the folders of a target as patterns but takes its last name as written.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "::/" + path;
    return pattern(path.substr(0, slash)) + path.substr(slash);
}

bool MtoolsVolume::readable(std::string* error) {
    const auto r = runFileTool("minfo", {"-i", imageArgument()});
    if (!r.ok() || !numberAfter(r.output, "cluster size:")) return fail(error, r.describe("minfo"));
    return true;
}

const FatTree* MtoolsVolume::tree(std::string* error) {
    if (!applyTimes(error)) return nullptr;
    if (!m_tree) {
        FatTree t;
        if (!readFatTree(m_image, m_offset, t, error)) return nullptr;
        m_tree = std::move(t);
    }
    return &*m_tree;
}

std::optional<std::string> MtoolsVolume::address(const std::string& path, std::string* error) {
    // Names mtools writes as they are reach the entry where the tree is not read yet (a volume
    // being written holds no two names FAT takes for one); else by its 8.3 names: the entry
    // itself, never another whose name mtools takes for the same.
    if (!m_tree) {
        bool plain = true;
        for (std::size_t at = 0; plain;) {
            const auto slash = path.find('/', at);
            plain = writtenAsIs(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        if (plain) return pattern(path);
    }
    const FatTree* t = tree(error);
    const FatNode* node = t ? t->find(path) : nullptr;
    if (!node) {
        if (t) fail(error, "the drive holds no " + path);
        return std::nullopt;
    }
    return pattern(node->shortPath);
}

std::optional<std::string> MtoolsVolume::newEntry(const std::string& path, std::string* standIn, std::string* error) {
    standIn->clear();
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string own = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string folder = "::";
    if (!parent.empty()) {
        auto reached = address(parent, error);
        if (!reached) return std::nullopt;
        folder = *reached;
    }
    // mtools takes the last name of a target as written.
    if (writtenAsIs(own)) return folder + "/" + own;
    // Made under a name of as many UTF-16 units, in ASCII, that forces a long name and that no
    // entry of the folder has, then given its own.
    const FatTree* t = tree(error);
    if (!t) return std::nullopt;
    auto taken = [&](const std::string& name) {
        const std::string candidate = parent.empty() ? name : parent + "/" + name;
        for (const auto& n : t->nodes) {
            const auto at = n.path.rfind('/');
            if ((at == std::string::npos ? std::string() : n.path.substr(0, at)) != parent) continue;
            const std::string other = n.path.substr(at == std::string::npos ? 0 : at + 1);
            if (strcasecmp(other.c_str(), name.c_str()) == 0) return true;
        }
        return t->find(candidate) != nullptr;
    };
    // Trailing blanks and dots, which mtools drops, are stood in for as well.
    std::size_t kept = own.size();
    while (kept > 0 && (own[kept - 1] == ' ' || own[kept - 1] == '.')) --kept;
    for (const char fill : {'+', ',', ';', '='}) {
        std::string name;
        for (std::size_t i = 0; i < own.size(); ++i) {
            const auto lead = static_cast<unsigned char>(own[i]);
            if (i >= kept) {
                name += fill;
            } else if (lead < 0x80) {
                name += own[i];
            } else if ((lead & 0xC0) == 0xC0) {
                // A character of four bytes is two units; a shorter one is one.
                name += std::string((lead & 0xF8) == 0xF0 ? 2 : 1, fill);
            }
        }
        if (!taken(name)) {
            *standIn = parent.empty() ? name : parent + "/" + name;
            return folder + "/" + name;
        }
    }
    fail(error, "no name is free to write " + path + " under");
    return std::nullopt;
}

bool MtoolsVolume::nameEntry(const std::string& path, const std::string& standIn, std::string* error) {
    m_tree.reset();
    if (!tree(error)) return false;
    FatNode* node = m_tree->find(standIn);
    if (!node) return fail(error, "the entry written for " + path + " is not found");
    const bool named = renameLongEntry(m_image, *node, ownName(path), error);
    // Only that entry's name changed: the tree read stays good.
    if (named) node->path = path;
    else m_tree.reset();
    return named;
}

bool MtoolsVolume::list(std::vector<VolumeEntry>& out, std::string* error) {
    out.clear();
    m_tree.reset();
    const FatTree* t = tree(error);
    if (!t) return false;
    // mtools lists the same entries, each under the name it shows: what the tree found is all
    // there is, or the volume is not read at all.
    const auto names = runFileTool("mdir", {"-i", imageArgument(), "-/", "-b", "-a", "::/"});
    std::multiset<std::string> shown, read;
    for (const auto& line : lines(names.output))
        if (line.rfind("::/", 0) == 0) shown.insert(line.substr(3));
    if (!names.ok() && !(t->nodes.empty() && shown.empty())) return fail(error, names.describe("mdir"));
    for (const auto& n : t->nodes) read.insert(n.shownPath + (n.folder ? "/" : ""));
    if (shown != read) {
        std::string differs;
        for (const auto& name : read)
            if (!shown.count(name)) differs = name;
        for (const auto& name : shown)
            if (!read.count(name)) differs = name;
        return fail(error, "the volume's directories do not read as mtools lists them (" + differs + ")");
    }
    // Two entries of one name (a damaged folder) could not be told apart by it.
    std::set<std::string> paths;
    for (const auto& n : t->nodes)
        if (!paths.insert(n.path).second) return fail(error, "the volume holds two entries named " + n.path);
    for (const auto& n : t->nodes) {
        out.push_back({n.path, n.folder, n.attributes, n.size, n.damage});
        if (n.folder) m_folders.insert(n.path);
    }
    return true;
}

bool MtoolsVolume::readFile(const std::string& path, const std::filesystem::path& to, FileFacts* facts,
                            std::string* error) {
    platform::unlinkAt(to);
    // The entry's own chain: what its clusters hold, up to where a damaged chain breaks.
    const FatTree* t = tree(error);
    if (!t) return false;
    const FatNode* node = t->find(path);
    if (!node || node->folder) return fail(error, "the drive holds no file " + path);
    std::uint64_t copied = 0;
    if (!copyFatFile(m_image, *t, *node, to, &copied, error)) return false;
    if (facts) {
        facts->size = copied;
        facts->time = node->time;
    }
    return true;
}

bool MtoolsVolume::applyTimes(std::string* error) {
    if (m_times.empty()) return true;
    const auto times = std::exchange(m_times, {});
    // Only the entries' times change: the tree read (or one read before) stays good with them.
    if (!m_tree) {
        FatTree t;
        if (!readFatTree(m_image, m_offset, t, error)) return false;
        m_tree = std::move(t);
    }
    for (const auto& [path, time] : times) {
        FatNode* node = m_tree->find(path);
        if (!node || !setEntryTime(m_image, *node, time, error)) {
            m_tree.reset();
            return node ? false : fail(error, "the entry written for " + path + " is not found");
        }
    }
    return true;
}

bool MtoolsVolume::setAttributes(const std::string& path, std::uint8_t attributes, std::string* error) {
    const auto at = address(path, error);
    if (!at) return false;
    const auto r = runFileTool("mattrib", {"-i", imageArgument(), (attributes & kReadOnly) ? "+r" : "-r",
                                           (attributes & kHidden) ? "+h" : "-h", (attributes & kSystem) ? "+s" : "-s",
                                           (attributes & kArchive) ? "+a" : "-a", *at});
    if (!r.ok()) return fail(error, "cannot set the attributes of " + path + " (" + r.describe("mattrib") + ")");
    return true;
}

bool MtoolsVolume::entryThere(const std::string& path, bool folder, bool* there, std::string* error) {
    const FatTree* t = tree(error);
    if (!t) return false;
    const FatNode* node = t->find(path);
    *there = node != nullptr;
    if (node && node->folder != folder)
        return fail(error, "the drive holds a " + std::string(node->folder ? "folder " : "file ") + path + " where a " +
                               (folder ? "folder" : "file") + " goes");
    return true;
}

bool MtoolsVolume::makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) {
    if (!m_folders.count(path)) {
        // A folder there already (a write-back taken up again) is fine; a file of its name is not.
        // One made under a stand-in is looked for first: the stand-in would not meet it.
        bool there = false;
        if (!writtenAsIs(ownName(path)) && !entryThere(path, true, &there, error)) return false;
        if (!there) {
            std::string standIn;
            const auto made = newEntry(path, &standIn, error);
            if (!made) return false;
            const auto r = runFileTool("mmd", {"-i", imageArgument(), "-D", "s", *made});
            m_tree.reset();
            if (!r.ok() && (!standIn.empty() || !entryThere(path, true, &there, error) || !there))
                return fail(error, "cannot make the folder " + path + " (" + r.describe("mmd") + ")");
            if (r.ok() && !standIn.empty() && !nameEntry(path, standIn, error)) return false;
        }
        m_folders.insert(path);
    }
    return setAttributes(path, attributes, error);
}

bool MtoolsVolume::removeFile(const std::string& path, bool* removed, std::string* error) {
    *removed = false;
    if (!entryThere(path, false, removed, error)) return false;
    if (!*removed) return true;
    const std::string at = pattern(m_tree->find(path)->shortPath);
    m_tree.reset();
    if (!runFileTool("mattrib", {"-i", imageArgument(), "-r", "-h", "-s", at}).ok() ||
        !runFileTool("mdel", {"-i", imageArgument(), at}).ok())
        return fail(error, "cannot replace " + path + " on the drive");
    return true;
}

bool MtoolsVolume::writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                             std::uint8_t attributes, std::string* error) {
    // The source (a kept copy, which may be another member's, on a read-only back-up disk) is only
    // read: the time goes into the new entry afterwards. It is opened here, never through a link
    // a member put in its folder, and mcopy reads that very file as its stdin.
    std::string why;
    const platform::Descriptor source = platform::openFileAt(from, O_RDONLY, 0, &why);
    if (!source) return fail(error, "cannot read " + why);
    // mcopy overwrites nothing: a name it takes for another's fails the write. A file of the name
    // there already (a write-back taken up again) goes, read-only or not: first where the file is
    // made under a stand-in (which would not meet it), else once mcopy met it.
    bool removed = false;
    if (!writtenAsIs(ownName(path)) && !removeFile(path, &removed, error)) return false;
    std::string standIn;
    const auto to = newEntry(path, &standIn, error);
    if (!to) return false;
    auto copy = [&] {
        const auto r = runFileTool("mcopy", {"-i", imageArgument(), "-D", "s", "-Q", "/dev/fd/0", *to}, source.get());
        m_tree.reset();
        return r;
    };
    auto r = copy();
    if (!r.ok() && standIn.empty()) {
        if (!removeFile(path, &removed, error)) return false;
        if (removed) r = copy();
    }
    if (!r.ok()) return fail(error, "cannot write " + path + " to the drive (" + r.describe("mcopy") + ")");
    if (!standIn.empty() && !nameEntry(path, standIn, error)) return false;
    // Written into the entries in one go, before the tree is read again or the image synced.
    m_times[path] = time;
    return setAttributes(path, attributes, error);
}

std::optional<VolumeSpace> MtoolsVolume::space(std::string* error) {
    const auto info = runFileTool("minfo", {"-i", imageArgument()});
    const auto dir = runFileTool("mdir", {"-i", imageArgument(), "-a", "::/"});
    const auto sectorSize = numberAfter(info.output, "sector size:");
    const auto cluster = numberAfter(info.output, "cluster size:");
    auto total = numberAfter(info.output, "big size:");
    const auto small = numberAfter(info.output, "small size:");
    if (small && *small) total = small;
    // An empty root makes mdir fail, but it still prints the free bytes.
    const auto free = numberBefore(dir.output + dir.errors, "bytes free");
    if (!info.ok() || !sectorSize || !cluster || !total || !free) {
        fail(error, "cannot read the size of the drive's volume (" + info.describe("minfo") + ")");
        return std::nullopt;
    }
    VolumeSpace s;
    s.totalBytes = *total * *sectorSize;
    s.freeBytes = *free;
    s.clusterBytes = std::uint32_t(*cluster * *sectorSize);
    return s;
}

std::optional<VolumeName> MtoolsVolume::name(std::string* error) {
    m_tree.reset();
    const FatTree* t = tree(error);
    if (!t) {
        // Directories that cannot be followed: the boot sector still names the volume.
        auto serial = readFatSerial(m_image.string(), m_offset, nullptr);
        if (!serial) return std::nullopt;
        VolumeName n;
        n.serial = serial;
        return n;
    }
    VolumeName n;
    n.label = t->label.value_or(std::string());
    n.serial = t->serial;
    return n;
}

bool MtoolsVolume::sync(std::string* error) {
    if (!applyTimes(error)) return false;
    const int fd = ::open(m_image.c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return ok || fail(error, "cannot write out " + m_image.string());
}

}  // namespace mendline
