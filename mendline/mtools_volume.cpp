#include "mendline/mtools_volume.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "mendline/tool_run.h"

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

bool MtoolsVolume::list(std::vector<VolumeEntry>& out, std::string* error) {
    out.clear();
    // Attributes of everything, then the kinds (folders end in '/').
    const auto attributes = runFileTool("mattrib", {"-i", imageArgument(), "-/", "::/"});
    if (!attributes.ok()) {
        // mattrib finds nothing to list in an empty root without a label.
        const auto root = runFileTool("mdir", {"-i", imageArgument(), "-a", "::/"});
        if (root.ok() && root.output.find("No files") != std::string::npos) return true;
        return fail(error, attributes.describe("mattrib"));
    }
    std::map<std::string, std::uint8_t> bits;
    for (const auto& line : lines(attributes.output)) {
        const auto at = line.find("::/");
        if (at == std::string::npos) continue;
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < at; ++i) {
            switch (line[i]) {
                case 'A': b |= kArchive; break;
                case 'S': b |= kSystem; break;
                case 'H': b |= kHidden; break;
                case 'R': b |= kReadOnly; break;
                default: break;
            }
        }
        bits[line.substr(at + 3)] = b;
    }
    if (bits.size() <= 1) return true;  // the root alone: an empty volume
    const auto names = runFileTool("mdir", {"-i", imageArgument(), "-/", "-b", "-a", "::/"});
    if (!names.ok()) return fail(error, names.describe("mdir"));
    for (const auto& line : lines(names.output)) {
        if (line.rfind("::/", 0) != 0) continue;
        VolumeEntry e;
        e.path = line.substr(3);
        if (!e.path.empty() && e.path.back() == '/') {
            e.folder = true;
            e.path.pop_back();
        }
        if (e.path.empty()) continue;
        const auto found = bits.find(e.path);
        e.attributes = found == bits.end() ? 0 : found->second;
        if (e.folder) m_folders.insert(e.path);
        out.push_back(std::move(e));
    }
    // mdir lists a folder's files before its subfolders' content, but a subfolder's own line
    // may follow files of its parent only; folders must come before what they hold.
    std::stable_sort(out.begin(), out.end(), [](const VolumeEntry& a, const VolumeEntry& b) {
        return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
    });
    return true;
}

bool MtoolsVolume::readFile(const std::string& path, const std::filesystem::path& to, FileFacts* facts,
                            std::string* error) {
    std::error_code ec;
    std::filesystem::remove(to, ec);
    const auto r = runFileTool("mcopy", {"-i", imageArgument(), "-n", "-m", "-Q", pattern(path), to.string()});
    struct stat st {};
    if (!r.ok() || ::stat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(error, "cannot read " + path + " from the drive (" + r.describe("mcopy") + ")");
    if (facts) {
        facts->size = std::uint64_t(st.st_size);
        facts->time = std::int64_t(st.st_mtim.tv_sec);
    }
    return true;
}

bool MtoolsVolume::setAttributes(const std::string& path, std::uint8_t attributes, std::string* error) {
    const auto r = runFileTool("mattrib", {"-i", imageArgument(), (attributes & kReadOnly) ? "+r" : "-r",
                                           (attributes & kHidden) ? "+h" : "-h", (attributes & kSystem) ? "+s" : "-s",
                                           (attributes & kArchive) ? "+a" : "-a", pattern(path)});
    if (!r.ok()) return fail(error, "cannot set the attributes of " + path + " (" + r.describe("mattrib") + ")");
    return true;
}

bool MtoolsVolume::makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) {
    if (!m_folders.count(path)) {
        const auto r = runFileTool("mmd", {"-i", imageArgument(), target(path)});
        // A folder there already (a write-back taken up again) is fine; a file of its name is not.
        if (!r.ok() && !runFileTool("mdir", {"-i", imageArgument(), "-b", pattern(path) + "/"}).ok())
            return fail(error, "cannot make the folder " + path + " (" + r.describe("mmd") + ")");
        m_folders.insert(path);
    }
    return setAttributes(path, attributes, error);
}

bool MtoolsVolume::writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                             std::uint8_t attributes, std::string* error) {
    // mcopy -m takes the time from the source file.
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return fail(error, "cannot read " + from.string());
    if (st.st_mtim.tv_sec != time) {
        const timespec times[2] = {{time, 0}, {time, 0}};
        if (::utimensat(AT_FDCWD, from.c_str(), times, 0) != 0) return fail(error, "cannot set the time of " + from.string());
    }
    // A read-only file there already would refuse the overwrite.
    setAttributes(path, 0, nullptr);
    const auto r = runFileTool("mcopy", {"-i", imageArgument(), "-o", "-m", "-Q", from.string(), target(path)});
    if (!r.ok()) return fail(error, "cannot write " + path + " to the drive (" + r.describe("mcopy") + ")");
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

bool MtoolsVolume::sync(std::string* error) {
    const int fd = ::open(m_image.c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return ok || fail(error, "cannot write out " + m_image.string());
}

}  // namespace mendline
