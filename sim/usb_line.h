#pragma once
// The simulated USB line: hubs with ports and the simulated devices plugged into them.
// Its state lives in a folder so that every process sees one line:
//   <line>/line.ini           hubs, ports, where each device sits, and a change counter
//                             (GENERATION), ending in a checksum line: a damaged file is refused
//   <line>/line.lock          taken (flock) around every change
//   <line>/devices/<name>/    one device folder per device (see SimDevice)
// Every change (plug, unplug, a new device, a fault file written) bumps GENERATION and
// replaces line.ini by a synced rename, so a watcher (inotify on the folder, IN_MOVED_TO of
// line.ini) sees each change once; poll()ing generation() is enough where no thread is wanted.
// Generations compare as serial numbers and wrap from the largest to 1, so a line never runs
// out of them. Subscribers hear of changes in generation order, whichever thread read them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/profile.h"

namespace sim {

struct LineLayout {
    int hubs = 2;
    int portsPerHub = 8;
};

struct LineHub {
    int index = 0;          // 1-based
    std::string path;       // "sim-hub-<index>": the hub path the topology shows
    std::string name;       // fit to show
    int ports = 0;
};

struct LineDevice {
    std::string name;
    int hub = 0;   // 0: unplugged
    int port = 0;  // 1-based
    bool plugged() const { return hub > 0; }
    std::string devicePath() const { return "sim:" + name; }
};

struct LineState {
    std::uint64_t generation = 0;
    std::vector<LineHub> hubs;
    std::vector<LineDevice> devices;  // in the order they were added
    const LineDevice* device(const std::string& name) const;
    const LineDevice* deviceAt(int hub, int port) const;
};

struct LineChange {
    std::uint64_t generation = 0;
    std::vector<LineDevice> arrived;  // plugged since the last state seen (with their new port)
    std::vector<LineDevice> removed;  // unplugged since (with the port they left)
};

class UsbLine {
public:
    // The file that makes a folder a line.
    static constexpr const char* kStateFile = "line.ini";
    // The file every change of the line locks.
    static constexpr const char* kLockFile = "line.lock";

    // Creates the folder and line.ini; fails when the folder already holds a line.
    static bool create(const std::filesystem::path& folder, const LineLayout& layout, std::string* error);
    static std::unique_ptr<UsbLine> open(const std::filesystem::path& folder, std::string* error);
    ~UsbLine();
    UsbLine(const UsbLine&) = delete;
    UsbLine& operator=(const UsbLine&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path deviceFolder(const std::string& name) const { return folder_ / "devices" / name; }

    // The state as last read (open, refresh, a change made here, or the watcher).
    LineState state() const;
    std::uint64_t generation() const;
    // Re-reads line.ini; subscribers hear of any change. False (with *error) when unreadable.
    bool refresh(std::string* error = nullptr);

    // Changes. A device name is letters, digits, '-' and '_' (it becomes a folder name).
    // addDevice creates the device folder from the profile and plugs it at hub:port (0:0 = unplugged).
    bool addDevice(const std::string& name, const Profile& profile, int hub, int port, std::string* error);
    // hub 0: the first free port of the line.
    bool plug(const std::string& name, int hub, int port, std::string* error);
    bool unplug(const std::string& name, std::string* error);
    // Bumps the generation only (after a device's faults.ini was rewritten).
    bool touch(std::string* error);

    // Subscribers run on the thread that noticed the change (the watcher or a caller of a
    // change or refresh). After unsubscribe returns, that subscriber is not running and is
    // never called again.
    int subscribe(std::function<void(const LineChange&)> subscriber);
    void unsubscribe(int id);
    // Watches line.ini from a thread of its own (inotify; stopped and joined by stopWatching
    // and by the destructor).
    bool startWatching(std::string* error = nullptr);
    void stopWatching();
    // Waits until a generation newer than `seen` has been taken in and its subscribers have
    // run, or the timeout passes; true when it did.
    bool waitForGeneration(std::uint64_t seen, std::chrono::milliseconds timeout);

    static bool validDeviceName(const std::string& name);

private:
    explicit UsbLine(std::filesystem::path folder) : folder_(std::move(folder)) {}
    using Edit = std::function<bool(LineState& state, std::string* error)>;
    bool change(const Edit& edit, std::string* error);
    // Takes a state read or written; a newer generation is queued as a change and delivered
    // in generation order. Returns once the subscribers have run for it (at once when called
    // from a subscriber: then the running delivery takes it next). True for a new generation.
    bool adopt(LineState next);
    void deliver(const LineChange& change);
    void watchLoop(int inotifyFd, int stopFd);

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    LineState state_;
    std::uint64_t announced_ = 0;  // newest generation whose subscribers have run
    std::deque<LineChange> pending_;  // taken in, not yet delivered (generation order)
    bool draining_ = false;           // a thread is delivering pending_
    std::thread::id drainer_;

    std::mutex subscribersMutex_;
    std::vector<std::pair<int, std::function<void(const LineChange&)>>> subscribers_;
    int nextId_ = 1;

    std::mutex watchMutex_;
    std::thread watcher_;
    int stopFd_ = -1;
};

// Reads a line state from line.ini text (exposed for tests of damaged files).
std::optional<LineState> parseLineState(const std::string& text, std::string* error);
std::string formatLineState(const LineState& state);

}  // namespace sim
