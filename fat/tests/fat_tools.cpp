/*
 * Runs the FAT checking tools on image files and judges their output, cuts volumes out of larger
 * images, compares folder trees, makes scratch folders and pattern files, and answers SCSI
 * commands from a sector store. The tool wrappers find a program with toolPath and pass it to
 * runTool; the ToolRun that comes back can go to fsckFoundNothing. On the SCSI side, a
 * RegisteredTarget puts a SectorTarget in the registry for as long as it lives. Commands reach
 * that target through execute, which logs a transfer, checks it, and only then touches the store.
 * One mutex guards the log and the lists of failing sectors.
 */
#include "fat_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/captured_run.h"

namespace fat_test {

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
    platform::CaptureOptions options;
    options.environment = platform::environmentWithout("MTOOLS");
    options.environment.emplace_back("MTOOLS_SKIP_CHECK=1");
    // With 0, mtools leaves all-upper-case short names in upper case, which matters to anything
    // that compares extracted names.
    options.environment.emplace_back("MTOOLS_LOWER_CASE=0");
    options.mergeErrors = true;
    const platform::CapturedRun captured = platform::runCaptured(program, args, options);
    ToolRun run;
    run.started = captured.started;
    run.exitCode = captured.exitCode;
    // When the program never started, the output field carries the error text instead, so a test
    // can print one field in both cases.
    run.output = captured.started ? captured.output : captured.errors;
    return run;
}

// The first directory that holds an executable of that name wins, so /usr/sbin goes before /bin.
std::string toolPath(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string candidate = std::string(dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

ToolRun fsckVolume(const std::filesystem::path& image) { return runTool(toolPath("fsck.fat"), {"-n", image.string()}); }

// Exit code 1 from fsck.fat means it found something it could repair. That is accepted only with
// labelOnlyInRoot, and only if every output line is on the list below; one unknown line turns the
// result to false. Other non-zero codes fail whatever the text says.
bool fsckFoundNothing(const ToolRun& run, bool labelOnlyInRoot) {
    if (!run.started) return false;
    if (run.exitCode == 0) return true;
    if (!labelOnlyInRoot || run.exitCode != 1) return false;
    // Every line must be one of fsck's frame lines or the label note.
    std::size_t at = 0;
    while (at < run.output.size()) {
        std::size_t end = run.output.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = run.output.size();
        const std::string line = run.output.substr(at, end - at);
        at = end + 1;
        // rfind with position 0 can match only at the start of the line, so it works as a prefix
        // test.
        const bool known = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                           line.rfind("There is no label in boot sector, but there is volume label", 0) == 0 ||
                           line == "  Auto-copying volume label from root directory to boot sector." ||
                           line == "Leaving filesystem unchanged." || line.find(" clusters") != std::string::npos;
        if (!known) return false;
    }
    return true;
}

std::string mtoolsImage(const std::filesystem::path& image, std::uint64_t offsetSectors) {
    // The number after "@@" is a byte offset, so sectors are multiplied by 512: sector 2048 gives
    // "@@1048576".
    return offsetSectors == 0 ? image.string() : image.string() + "@@" + std::to_string(offsetSectors * 512);
}

ToolRun listVolume(const std::filesystem::path& image, std::uint64_t offsetSectors) {
    return runTool(toolPath("mdir"), {"-i", mtoolsImage(image, offsetSectors), "-a", "::/"});
}

ToolRun extractVolume(const std::filesystem::path& image, std::uint64_t offsetSectors,
                      const std::filesystem::path& into) {
    // Every entry of the root, recursively, without prompts; times kept.
    return runTool(toolPath("mcopy"),
                   {"-i", mtoolsImage(image, offsetSectors), "-s", "-n", "-m", "-Q", "::/*", into.string() + "/"});
}

// Walks the data extents of the source with SEEK_DATA and SEEK_HOLE and copies only those.
// Positions in the source are absolute, while positions in the target are relative to begin: with
// offsetSectors 2048, source byte 1048576 lands at target byte 0.
bool extractSectors(const std::filesystem::path& from, std::uint64_t offsetSectors, std::uint64_t sectors,
                    const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // The full length is set first, so the ranges skipped below read as zeros and a volume that
    // ends in a hole still has its whole size.
    bool ok = ::ftruncate(out, off_t(sectors * 512)) == 0;
    const off_t begin = off_t(offsetSectors * 512), end = begin + off_t(sectors * 512);
    std::vector<char> buffer(1 << 20);
    off_t at = begin;
    while (ok && at < end) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        // SEEK_DATA fails with ENXIO when no data follows. The rest of the range is then a hole
        // that needs no copying, and ok stays true.
        if (data < 0 || data >= end) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        // An extent may run on past the wanted range, so it is cut at end.
        if (hole < 0 || hole > end) hole = end;
        for (off_t p = data; ok && p < hole;) {
            const size_t n = size_t(std::min<off_t>(hole - p, off_t(buffer.size())));
            // A short read or write counts as a failure too, because both counts must equal n.
            ok = ::pread(in, buffer.data(), n, p) == ssize_t(n) && ::pwrite(out, buffer.data(), n, p - begin) == ssize_t(n);
            p += off_t(n);
        }
        at = hole;
    }
    ::close(in);
    ::close(out);
    return ok;
}

namespace {

// The order of directory_iterator is unspecified, so the names are sorted to let two folders be
// compared as vectors. Only file names are kept, as the parent paths differ.
std::vector<std::filesystem::path> sortedEntries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Compares in blocks of 64 KiB and goes by gcount, since the last block is usually short. Two
// equal files of 70000 bytes give 65536, then 4464, then 0 bytes, and the 0 ends the loop with
// true.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
        if (fa.gcount() == 0) return true;
    }
}

}  // namespace

// Compares the name lists of one level first, so the loop can walk na alone and find each name on
// both sides. It stops at the first difference, and why may be null.
bool sameTree(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why) {
    const auto na = sortedEntries(a), nb = sortedEntries(b);
    if (na != nb) {
        if (why) *why = "the names in " + a.string() + " and " + b.string() + " differ";
        return false;
    }
    for (const auto& name : na) {
        const auto pa = a / name, pb = b / name;
        const bool da = std::filesystem::is_directory(pa), db = std::filesystem::is_directory(pb);
        if (da != db) {
            if (why) *why = pa.string() + ": folder on one side only";
            return false;
        }
        // The inner call has already set why to the deeper path, so it is not overwritten here.
        if (da) {
            if (!sameTree(pa, pb, why)) return false;
        } else if (std::filesystem::file_size(pa) != std::filesystem::file_size(pb) || !sameFile(pa, pb)) {
            if (why) *why = pa.string() + ": content differs";
            return false;
        }
    }
    return true;
}

TempFolder::TempFolder(const std::string& prefix) : TempFolder(prefix, std::filesystem::temp_directory_path()) {}

TempFolder::TempFolder(const std::string& prefix, const std::filesystem::path& parent) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real name afterwards. If this throws, the destructor does not run and nothing is
    // removed.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::filesystem::remove_all(path_, ec);
}

void writePatternFile(const std::filesystem::path& path, std::uint64_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    // minstd_rand turns a seed of 0 into 1, so without the + 1 the seeds 0 and 1 would give the
    // same file.
    std::minstd_rand rng(seed + 1);
    std::vector<char> block(1 << 16);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& c : block) c = char(rng());
        // The last block is cut to what remains. Blocks are filled whole before that, so with one
        // seed a shorter file is a prefix of a longer one.
        const auto n = std::min<std::uint64_t>(block.size(), size - done);
        out.write(block.data(), std::streamsize(n));
        done += n;
    }
}

}  // namespace fat_test

#include "sim/bytes.h"

namespace fat_test {

namespace {

platform::ScsiResult good() {
    platform::ScsiResult r;
    r.status = platform::TransportStatus::Accepted;
    return r;
}

// Builds fixed-format sense data (0x70): the key is in byte 2 and the additional code in byte 12.
// Byte 7 counts the bytes after the first 8, so 10 there matches the length of 18. The transport
// status stays Accepted because the command was delivered; the failure shows in scsiStatus.
platform::ScsiResult checkCondition(std::uint8_t key, std::uint8_t asc, std::size_t residual) {
    platform::ScsiResult r;
    r.status = platform::TransportStatus::Accepted;
    r.scsiStatus = platform::kScsiCheckCondition;
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
    r.senseLength = 18;
    r.residual = residual;
    return r;
}

}  // namespace

SectorTarget::SectorTarget(std::shared_ptr<fat::SectorDevice> store, std::uint64_t capacity)
    : store_(std::move(store)), capacity_(capacity) {}

// Marks add up: this class has no call that takes one back.
void SectorTarget::failReadsAt(std::uint64_t lba) {
    std::lock_guard lock(mutex_);
    failReads_.push_back(lba);
}

void SectorTarget::failWritesAt(std::uint64_t lba) {
    std::lock_guard lock(mutex_);
    failWrites_.push_back(lba);
}

// Returns a copy made under the lock, so the caller can walk it while further commands are logged.
std::vector<SectorTarget::Transfer> SectorTarget::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

void SectorTarget::clearTransfers() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
}

// The lock is held through the store access as well, so commands run one at a time. Each refusal
// reports the whole data length as residual, meaning that no data was moved.
platform::ScsiResult SectorTarget::execute(const platform::ScsiCommand& c) {
    std::lock_guard lock(mutex_);
    const std::uint8_t* cdb = c.cdb;
    const std::uint8_t op = cdb[0];
    if (op == 0x00) return good();
    if (op == 0x25) {
        if (c.dataLength < 8) return checkCondition(0x05, 0x24, c.dataLength);
        // READ CAPACITY(10) reports the last sector address, not the count: a capacity of 10000 is
        // sent as 9999, followed by the sector size.
        sim::putBe32(c.data, std::uint32_t(capacity_ - 1));
        sim::putBe32(c.data + 4, 512);
        return good();
    }
    bool read = false;
    std::uint64_t lba = 0;
    std::uint32_t count = 0;
    if (op == 0x28 || op == 0x2A) {
        read = op == 0x28;
        lba = sim::be32(&cdb[2]);
        count = sim::be16(&cdb[7]);
    } else if (op == 0xD8 && (cdb[1] == 0x07 || cdb[1] == 0x08)) {
        read = cdb[1] == 0x07;
        lba = sim::be32(&cdb[2]);
        // In a vendor command of 16 or more bytes the count is byte 8 alone; in a shorter one it
        // is the 16-bit value in bytes 7 and 8.
        count = c.cdbLength >= 16 ? cdb[8] : sim::be16(&cdb[7]);
    } else {
        return checkCondition(0x05, 0x20, c.dataLength);
    }
    // Logged before the checks, so refused transfers show up in transfers() too.
    transfers_.push_back({op, cdb[1], lba, count});
    if (std::size_t(count) * 512 != c.dataLength) return checkCondition(0x05, 0x24, c.dataLength);
    if (lba + count > capacity_) return checkCondition(0x05, 0x21, c.dataLength);
    // One marked sector anywhere in the range refuses the whole command before the store is
    // touched, so a failing write changes none of its sectors.
    for (const std::uint64_t bad : read ? failReads_ : failWrites_)
        if (bad >= lba && bad < lba + count) return checkCondition(0x03, read ? 0x11 : 0x0C, c.dataLength);
    const bool ok = read ? store_->readSectors(lba, count, c.data) : store_->writeSectors(lba, count, c.data);
    return ok ? good() : checkCondition(0x04, 0x44, c.dataLength);
}

RegisteredTarget::RegisteredTarget(const std::string& targetName, std::shared_ptr<fat::SectorDevice> store,
                                   std::uint64_t capacity)
    : name(targetName), target(std::make_shared<SectorTarget>(std::move(store), capacity)) {
    // The registry gets the target only after it is fully built; the destructor takes it out again
    // by the same name.
    platform::sim_registry::add(name, target);
}

RegisteredTarget::~RegisteredTarget() { platform::sim_registry::remove(name); }

}  // namespace fat_test
