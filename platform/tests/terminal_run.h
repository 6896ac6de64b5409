#pragma once
// A command run in a pseudo-terminal of its own, as a user runs it in a terminal: it leads the
// terminal's session and foreground group, what it writes is what the terminal shows, and a Ctrl+C
// typed there goes, as the terminal's interrupt character, to that whole group at once.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::test_support {

class TerminalRun {
public:
    // `argv[0]` is the program's absolute path; `environment` its whole environment; `folder` where
    // it starts (empty: here).
    TerminalRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                const std::filesystem::path& folder = {}) {
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
        std::vector<char*> args, env;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : entries) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        if (m_master >= 0) ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~TerminalRun() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return m_pid > 0 && m_master >= 0; }
    pid_t pid() const { return m_pid; }
    // Ctrl+C typed in the terminal.
    void interrupt() const {
        const char key = '\x03';
        [[maybe_unused]] const ssize_t n = ::write(m_master, &key, 1);
    }
    // Interrupts it as a user would (SIGINT: Ctrl+C typed in its terminal, which reaches its whole
    // foreground group; another signal: to it alone), then waits for its end as wait() does.
    std::optional<int> interruptBy(int signal, std::chrono::seconds bound) {
        if (signal == SIGINT)
            interrupt();
        else
            ::kill(m_pid, signal);
        return wait(bound);
    }
    // What the terminal showed so far, its line ends as a program wrote them ("\r\n" made "\n").
    std::string shown() {
        drain(std::chrono::milliseconds(0));
        std::string text = m_shown;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }
    // Whether the terminal shows `text` within `bound` (or the command has ended without it).
    bool showsWithin(const std::string& text, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (shown().find(text) == std::string::npos) {
            if (ended() || std::chrono::steady_clock::now() >= until) return shown().find(text) != std::string::npos;
            drain(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Its exit code (128 + the signal that ended it) once it has ended within `bound`; none when not.
    std::optional<int> wait(std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!ended() && std::chrono::steady_clock::now() < until) drain(std::chrono::milliseconds(20));
        drain(std::chrono::milliseconds(0));
        if (!m_status) return std::nullopt;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : 128 + WTERMSIG(*m_status);
    }

private:
    bool ended() {
        if (m_status) return true;
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
        return m_status.has_value();
    }
    void drain(std::chrono::milliseconds wait) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_master, buffer, sizeof buffer)) > 0;) m_shown.append(buffer, std::size_t(n));
    }

    pid_t m_pid = -1;
    int m_master = -1;
    std::optional<int> m_status;
    std::string m_shown;
};

}  // namespace platform::test_support
