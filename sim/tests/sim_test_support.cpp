/*
 * Builds command blocks, sends them to a simulated device and hands back the result together with
 * the data buffer, so that a test can state one command in one line. The data-in, data-out and
 * no-data senders share one path that fills a ScsiCommand and executes it directly on the target.
 * Separate helpers give a test its own folder and start the real programs as child processes,
 * catching their output in temporary files. Folder and capture names combine the process id with a
 * counter, so parallel test processes don't collide.
 */
#include "sim_test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace simtest {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

// The process id separates running test programs and the counter separates folders within one. An
// earlier process may have had the same id and left its folder behind, so that path is emptied
// before it is created.
TempDir::TempDir(const std::filesystem::path& parent) {
    static std::atomic<int> counter{0};
    path_ = parent /
            ("corvane-simtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
Reply send(platform::ScsiTarget& t, const std::vector<std::uint8_t>& c, platform::DataDirection dir,
           std::vector<std::uint8_t> data) {
    Reply r;
    // The buffer moves into the reply first, so the device reads from or writes to the very bytes
    // the caller gets back. A test can therefore see which bytes of the fill a command left
    // untouched.
    r.data = std::move(data);
    platform::ScsiCommand cmd;
    cmd.cdb = c.data();
    cmd.cdbLength = c.size();
    cmd.direction = dir;
    // A command without data passes a null pointer and length 0.
    cmd.data = r.data.empty() ? nullptr : r.data.data();
    cmd.dataLength = r.data.size();
    r.result = t.execute(cmd);
    return r;
}
}  // namespace

Reply in(platform::ScsiTarget& t, std::vector<std::uint8_t> c, std::size_t length, std::uint8_t fill) {
    return send(t, c, platform::DataDirection::In, std::vector<std::uint8_t>(length, fill));
}

Reply out(platform::ScsiTarget& t, std::vector<std::uint8_t> c, const std::vector<std::uint8_t>& data) {
    return send(t, c, platform::DataDirection::Out, data);
}

Reply none(platform::ScsiTarget& t, std::vector<std::uint8_t> c) { return send(t, c, platform::DataDirection::None, {}); }

std::vector<std::uint8_t> cdb(std::initializer_list<std::uint8_t> bytes, std::size_t length) {
    std::vector<std::uint8_t> c(bytes);
    // The resize pads with zeros but also cuts: leading bytes beyond `length` are dropped.
    c.resize(length, 0);
    return c;
}

std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t count) {
    // Address and count go in high byte first: LBA 12345 (0x3039) ends in bytes 0x30, 0x39. The
    // block is padded to 12 bytes although the command itself uses 10.
    return cdb({0x28, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba), 0,
                std::uint8_t(count >> 8), std::uint8_t(count)},
               12);
}

std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t count) {
    auto c = read10(lba, count);
    c[0] = 0x2A;
    return c;
}

std::vector<std::uint8_t> c0(std::uint32_t a, std::size_t length) {
    return cdb({0xC0, 0, std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)}, length);
}

std::vector<std::uint8_t> c1(std::uint32_t a, std::uint32_t v, std::uint8_t width, std::size_t length) {
    return cdb({0xC1, width, std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a),
                std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)},
               length);
}

platform::ScsiResult chipIdRead(platform::ScsiTransport& t, std::vector<std::uint8_t>* reply) {
    std::vector<std::uint8_t> id(512);
    auto ca = cdb({0xCA});
    platform::ScsiCommand c;
    c.cdb = ca.data();
    c.cdbLength = ca.size();
    c.direction = platform::DataDirection::In;
    c.data = id.data();
    c.dataLength = id.size();
    auto r = t.execute(c);
    // The buffer is copied out whatever the result, so after a failed command it may hold only its
    // initial zeros.
    if (reply) *reply = id;
    return r;
}

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
    // The caller must make sure that at + 3 lies inside the vector; nothing is checked here.
    return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint32_t(d[at + 3]) << 24 | std::uint32_t(d[at + 2]) << 16 | std::uint32_t(d[at + 1]) << 8 | d[at];
}

std::filesystem::path binDir() {
    // A variable that is set but empty counts as not set.
    if (const char* dir = std::getenv("CORVANE_BIN_DIR"); dir && *dir) return dir;
    // Test programs live in <build>/tests, the programs in <build>/bin.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path().parent_path() / "bin";
}

}  // namespace simtest

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace simtest {

int run(const std::filesystem::path& program, const std::vector<std::string>& args, std::string* output,
        std::string* errors) {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path() /
                ("corvane-simtest-out-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto capture = base, captureErrors = base;
    capture += ".out";
    captureErrors += ".err";
    // The program's own path comes first, as argv[0]. The argv pointers below point into these
    // strings, so this vector must not change until the spawn is done.
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Without `errors` the child keeps the test's own stderr, and its messages show up in the test
    // log.
    if (errors) posix_spawn_file_actions_addopen(&actions, 2, captureErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends; only that case is tried again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    if (output) *output = slurp(capture);
    if (errors) *errors = slurp(captureErrors);
    std::error_code ec;
    std::filesystem::remove(capture, ec);
    std::filesystem::remove(captureErrors, ec);
    if (!WIFEXITED(status)) std::fprintf(stderr, "%s ended abnormally (status %d)\n", program.c_str(), status);
    // A child ended by a signal has no exit status and gives -1, the same value as a program that
    // could not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace simtest
