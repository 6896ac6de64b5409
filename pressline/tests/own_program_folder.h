#pragma once
// The programs of the build run as a user runs them, for the tests of whole lines: a program
// folder and a runtime folder of a test's own, and a program started there.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A file's whole text; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file of a folder (a day's logs), one after the other.
inline std::string readFolder(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.is_regular_file()) all += readText(e.path());
    return all;
}

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A program folder and a runtime folder under a new temporary folder: the programs and
// libraries of the build's program folder linked into it (copied where the file system refuses
// a link) with the data and the folders the build puts beside them. The configuration files are
// left out: the line's preparation (scripts/prepare-sim-data.sh) writes them.
struct OwnProgramFolder {
    std::filesystem::path root, bin, runtime;

    // Empty when made, else what went wrong.
    std::string make(const std::string& prefix) {
        namespace fs = std::filesystem;
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
        root = pattern;
        bin = root / "bin";
        runtime = root / "runtime";
        fs::create_directories(bin);
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        const char* built = std::getenv("CORVANE_BIN_DIR");
        if (built == nullptr) return "CORVANE_BIN_DIR is not set";
        for (const auto& e : fs::directory_iterator(built)) {
            const std::string name = e.path().filename().string();
            std::error_code ec;
            if (e.is_regular_file()) {
                if (name.ends_with(".cfg")) continue;
                const bool program = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none ||
                                     name.ends_with(".so");
                if (program) fs::create_hard_link(e.path(), bin / name, ec);
                if (!program || ec) fs::copy_file(e.path(), bin / name, ec);
            } else if (e.is_directory() && (name == "texts" || name == "ui" || name == "sim")) {
                fs::copy(e.path(), bin / name, fs::copy_options::recursive, ec);
            }
            if (ec) return name + ": " + ec.message();
        }
        // The folders the build makes beside the programs: the logs and drive C: of the drive root.
        std::error_code ec;
        for (const fs::path& made : {bin / "log" / "production", bin / "drives" / "c" / "Cor-Image"})
            if (!fs::create_directories(made, ec) && ec) return made.string() + ": " + ec.message();
        return {};
    }
};

// Another user to run a program as (a test run as root): that user, of that one group.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

// A program started with the test's environment; its output goes to a file.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const std::filesystem::path& output, std::optional<RunAs> user = std::nullopt) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        // The line is the runtime folder's unless the test names one.
        ::unsetenv("CORVANE_SIM_DIR");
        for (const auto& [k, v] : environment) ::setenv(k.c_str(), v.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, 0);
        if (user) {
            const gid_t groups[] = {user->gid};
            if (::setgroups(1, groups) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(126);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() {
        if (status_) return false;
        int s = 0;
        if (::waitpid(pid_, &s, WNOHANG) == pid_) status_ = s;
        return !status_;
    }
    void kill() {
        if (running()) ::kill(pid_, SIGKILL);
        wait();
    }
    void signal(int number) {
        if (running()) ::kill(pid_, number);
    }
    // The exit status; nothing when it ran past the bound (a generous one, never a measure; then
    // it is killed) or was ended by a signal.
    std::optional<int> wait(std::chrono::steady_clock::duration limit = std::chrono::minutes(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!WIFEXITED(*status_)) {
            if (WIFSIGNALED(*status_)) std::fprintf(stderr, "program %d ended by signal %d\n", int(pid_), WTERMSIG(*status_));
            return std::nullopt;
        }
        return WEXITSTATUS(*status_);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};
