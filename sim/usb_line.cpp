/*
 * Keeps a simulated USB line in a text file that several processes share, and turns newer states
 * into arrivals and removals for subscribers. An edit goes through change(): under the file lock
 * it reads the file afresh, applies the edit, raises the generation and replaces the file. That
 * result, a refresh and the watcher thread's reads all meet in adopt(), which compares them with
 * the state held and queues the difference. One thread at a time empties the queue, with mutex_
 * released while subscribers run.
 */
#include "sim/usb_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "platform/folder_handle.h"
#include "platform/lock_file.h"
#include "platform/shared_files.h"
#include "sim/binary_io.h"
#include "sim/ini_file.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
constexpr const char* kStateFile = UsbLine::kStateFile;
constexpr const char* kHeader = "; CORVANE-SIM-LINE 2";
constexpr const char* kLockFile = UsbLine::kLockFile;
constexpr int kMaxHubs = 16;
constexpr int kMaxPorts = 32;

// Serial-number order: a generation that wrapped past the largest is still the newer one.
bool generationNewer(std::uint64_t a, std::uint64_t b) { return std::int64_t(a - b) > 0; }
// Skips 0 on the wrap. From UINT64_MAX the next is 1, and the unsigned difference 1 - UINT64_MAX
// is 2, so generationNewer still puts it ahead.
std::uint64_t nextGeneration(std::uint64_t g) { return g == UINT64_MAX ? 1 : g + 1; }

// flock on line.lock for one read-modify-write; released when destroyed.
class LineLock {
public:
    // Does not throw on a failed open or flock: fd_ stays or becomes -1 and why_ holds the reason,
    // so the owner has to ask ok(). LOCK_EX waits without a limit for the present holder.
    explicit LineLock(const std::filesystem::path& folder) {
        // Every user who may read the line takes it, the way the platform's shared locks are taken.
        try {
            fd_ = platform::openSharedLockFile(folder / kLockFile, folder);
        } catch (const std::exception& e) {
            why_ = e.what();
            return;
        }
        if (::flock(fd_, LOCK_EX) != 0) {
            why_ = std::string("cannot lock it: ") + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LineLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    std::string why_;
};

// Takes no lock: writers replace the file by a rename, so a reader gets the old text or the new
// one. A file that cannot be read and one that does not parse give different messages.
std::optional<LineState> readState(const std::filesystem::path& folder, std::string* error) {
    std::string e;
    auto text = readFile(folder / kStateFile, &e);
    if (!text) {
        if (error) *error = "no simulated line in " + folder.string() + " (" + e + ")";
        return std::nullopt;
    }
    auto s = parseLineState(*text, &e);
    if (!s && error) *error = (folder / kStateFile).string() + ": " + e;
    return s;
}

// ": the line's ports are hub 1 port 1-8, hub 2 port 1-8", said after a port the line does not have.
std::string portsOf(const LineState& s) {
    std::string ports;
    for (const auto& h : s.hubs)
        ports += (ports.empty() ? "" : ", ") + std::string("hub ") + std::to_string(h.index) + " port 1-" + std::to_string(h.ports);
    return ports.empty() ? ": the line has no hub" : ": the line's ports are " + ports;
}
}  // namespace

// The pointer leads into `devices` and holds until that vector changes or its LineState goes.
const LineDevice* LineState::device(const std::string& name) const {
    for (const auto& d : devices)
        if (d.name == name) return &d;
    return nullptr;
}

const LineDevice* LineState::deviceAt(int hub, int port) const {
    // Unplugged devices all sit at 0:0; the hub > 0 test keeps a query for 0:0 from finding one of
    // them.
    for (const auto& d : devices)
        if (d.hub == hub && d.port == port && hub > 0) return &d;
    return nullptr;
}

bool UsbLine::validDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can
        // be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// Refuses the whole text at the first broken rule, so a state that comes back has hubs numbered
// from 1 without gaps and no two devices on one port. Other code relies on that when it indexes
// hubs by number minus one.
std::optional<LineState> parseLineState(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<LineState> {
        if (error) *error = why;
        return std::nullopt;
    };
    // A file with the header carries a checksum line; one without is of the earlier form
    // (taken as it is, and written in the new form at the next change).
    std::string body = text;
    if (text.compare(0, std::string(kHeader).size(), kHeader) == 0) {
        std::string why;
        auto checked = checkedBody(text, &why);
        if (!checked) return fail(why);
        body = *checked;
    }
    std::string e;
    auto ini = IniFile::parse(body, &e);
    if (!ini) return fail(e);
    bool bad = false;
    LineState s;
    s.generation = ini->getUInt("LINE", "GENERATION", 0, &bad);
    auto hubs = ini->getUInt("LINE", "HUBS", 0, &bad);
    // GENERATION needs the has() test because its default 0 would pass as a number. A missing HUBS
    // falls to 0 as well, but the range check below refuses that.
    if (bad || !ini->has("LINE", "GENERATION")) return fail("[LINE] GENERATION and HUBS must be numbers");
    if (hubs < 1 || hubs > kMaxHubs) return fail("[LINE] HUBS must be 1-16");
    for (int h = 1; h <= int(hubs); ++h) {
        std::string sec = "HUB" + std::to_string(h);
        LineHub hub;
        hub.index = h;
        hub.ports = int(ini->getUInt(sec, "PORTS", 0, &bad));
        if (bad || hub.ports < 1 || hub.ports > kMaxPorts) return fail("[" + sec + "] PORTS must be 1-32");
        // The path comes from the index and is not stored, so formatLineState leaves it out.
        hub.path = "sim-hub-" + std::to_string(h);
        hub.name = ini->get(sec, "NAME", "Corvane simulated hub " + std::to_string(h));
        s.hubs.push_back(hub);
    }
    std::set<std::pair<int, int>> taken;
    if (const auto* sec = ini->section("DEVICES")) {
        for (const auto& [name, where] : sec->keys) {
            if (!UsbLine::validDeviceName(name)) return fail("device name '" + name + "' is not allowed");
            auto parts = splitList(where, ':');
            auto hub = parts.size() == 2 ? parseUInt(parts[0]) : std::nullopt;
            auto port = parts.size() == 2 ? parseUInt(parts[1]) : std::nullopt;
            if (!hub || !port) return fail("device " + name + ": position must be hub:port");
            LineDevice d{name, int(*hub), int(*port)};
            // 0:0 means unplugged and skips both the range and the duplicate test, so many devices
            // may hold it. A half-zero position such as 0:3 enters the branch and is refused for
            // its hub.
            if (d.hub != 0 || d.port != 0) {
                // The hub is tested before it serves as an index; the order of these conditions
                // keeps hubs[d.hub - 1] inside the vector.
                if (d.hub < 1 || d.hub > int(hubs) || d.port < 1 || d.port > s.hubs[std::size_t(d.hub - 1)].ports)
                    return fail("device " + name + ": no port " + where);
                if (!taken.insert({d.hub, d.port}).second) return fail("two devices on port " + where);
            }
            s.devices.push_back(d);
        }
    }
    return s;
}

// Writes what parseLineState reads back. The header line in front is what makes the parser demand
// the checksum.
std::string formatLineState(const LineState& s) {
    IniFile ini;
    ini.setUInt("LINE", "GENERATION", s.generation);
    ini.setUInt("LINE", "HUBS", s.hubs.size());
    for (const auto& h : s.hubs) {
        std::string sec = "HUB" + std::to_string(h.index);
        ini.setUInt(sec, "PORTS", std::uint64_t(h.ports));
        ini.set(sec, "NAME", h.name);
    }
    ini.set("DEVICES", "", "");
    ini.removeKey("DEVICES", "");
    for (const auto& d : s.devices) ini.set("DEVICES", d.name, std::to_string(d.hub) + ":" + std::to_string(d.port));
    return withChecksumLine(std::string(kHeader) + "\n" + ini.text());
}

bool UsbLine::create(const std::filesystem::path& folder, const LineLayout& layout, std::string* error) {
    if (layout.hubs < 1 || layout.hubs > kMaxHubs || layout.portsPerHub < 1 || layout.portsPerHub > kMaxPorts) {
        if (error) *error = "a line has 1-16 hubs of 1-32 ports";
        return false;
    }
    std::error_code ec;
    // The folders come before the lock because the lock file lives inside the line's folder.
    if (!platform::makeSharedFolders(folder / "devices", ec)) {
        if (error) *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    LineLock lock(folder);
    if (platform::statAt(folder / kStateFile)) {
        if (error) *error = folder.string() + " already holds a simulated line";
        return false;
    }
    LineState s;
    s.generation = 1;
    for (int h = 1; h <= layout.hubs; ++h)
        s.hubs.push_back({h, "sim-hub-" + std::to_string(h), "Corvane simulated hub " + std::to_string(h), layout.portsPerHub});
    std::string text = formatLineState(s);
    if (!writeFileAtomic(folder / kStateFile, text.data(), text.size(), error)) return false;
    platform::shareAsFolder(folder / kStateFile);
    return true;
}

std::unique_ptr<UsbLine> UsbLine::open(const std::filesystem::path& folder, std::string* error) {
    auto s = readState(folder, error);
    if (!s) return nullptr;
    std::unique_ptr<UsbLine> line(new UsbLine(folder));
    // The state found at open counts as announced already, so subscribers hear of later changes
    // and learn the devices present now from state().
    line->announced_ = s->generation;
    line->state_ = std::move(*s);
    return line;
}

// The watcher thread works on this object's members, so it must be joined before they are
// destroyed.
UsbLine::~UsbLine() { stopWatching(); }

LineState UsbLine::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The generation taken in, which may run ahead of announced_ while its subscribers are still being
// called.
std::uint64_t UsbLine::generation() const {
    std::lock_guard lock(mutex_);
    return state_.generation;
}

// True means the file was readable, not that it held anything new. A failed read leaves the state
// held untouched.
bool UsbLine::refresh(std::string* error) {
    auto s = readState(folder_, error);
    if (!s) return false;
    adopt(std::move(*s));
    return true;
}

bool UsbLine::adopt(LineState next) {
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = next.generation;
    bool taken = generationNewer(generation, state_.generation);
    if (taken) {
        // The change is worked out and queued under the lock that orders the states, so the
        // queue holds changes in generation order whoever read them.
        LineChange change;
        // The difference is taken against the state held, not the previous generation. If 5 is
        // held and 7 is read, one change numbered 7 covers both steps.
        change.generation = generation;
        for (const auto& d : next.devices) {
            const LineDevice* before = state_.device(d.name);
            bool was = before && before->plugged();
            // A move between ports is reported as both: a device going from 1:2 to 1:5 is in
            // removed with 1:2 and in arrived with 1:5.
            bool moved = was && d.plugged() && (before->hub != d.hub || before->port != d.port);
            if ((was && !d.plugged()) || moved) change.removed.push_back(*before);
            if ((!was && d.plugged()) || moved) change.arrived.push_back(d);
        }
        state_ = std::move(next);
        pending_.push_back(std::move(change));
    }
    // This thread may be inside deliver() further up its own stack. Waiting below would then never
    // end, since the drain it waits for cannot go on until this call returns.
    const auto self = std::this_thread::get_id();
    // A change made by a subscriber is delivered after that subscriber returns.
    if (draining_ && drainer_ == self) return taken;
    // One thread delivers at a time, in queue order; the others wait for their generation.
    changed_.wait(lock, [&] { return !draining_ || !generationNewer(generation, announced_); });
    // Another drain may have delivered this generation meanwhile. Say one thread is delivering 5
    // when a second queues 6 and waits: the first loop takes 6 too, and the second wakes with
    // nothing left to do.
    if (!generationNewer(generation, announced_) || pending_.empty()) return taken;
    draining_ = true;
    drainer_ = self;
    while (!pending_.empty()) {
        LineChange change = std::move(pending_.front());
        pending_.pop_front();
        // Subscribers run without mutex_, so they can call state() or make a change. What they or
        // other threads queue meanwhile is picked up by this same loop.
        lock.unlock();
        deliver(change);
        lock.lock();
        // Moves on only after the subscribers have returned; waitForGeneration and the waiting
        // adopt() calls take it as proof that they ran.
        announced_ = change.generation;
        changed_.notify_all();
    }
    draining_ = false;
    drainer_ = {};
    // Wakes unsubscribe(), which waits for draining_ to drop rather than for a generation.
    changed_.notify_all();
    return taken;
}

void UsbLine::deliver(const LineChange& change) {
    std::vector<std::pair<int, std::function<void(const LineChange&)>>> subscribers;
    {
        std::lock_guard lock(subscribersMutex_);
        // Works from a copy, so a subscriber may subscribe or unsubscribe while the loop runs. One
        // added during this change first hears of the next.
        subscribers = subscribers_;
    }
    for (const auto& [id, fn] : subscribers) {
        {
            // One unsubscribed by an earlier subscriber of this change is not called.
            std::lock_guard lock(subscribersMutex_);
            if (std::none_of(subscribers_.begin(), subscribers_.end(), [id = id](const auto& s) { return s.first == id; }))
                continue;
        }
        fn(change);
    }
}

bool UsbLine::change(const Edit& edit, std::string* error) {
    LineState written;
    {
        // The inner block ends the file lock before adopt(). A subscriber called from there may
        // make a change itself and would otherwise wait for a lock its own thread holds.
        LineLock lock(folder_);
        if (!lock.ok()) {
            if (error) *error = "cannot lock the line " + folder_.string() + ": " + lock.why();
            return false;
        }
        // Every writer of line.ini holds the lock: a temporary beside it is a killed one's.
        removeDeadTemporaries(folder_);
        // Starts from the file and not from state_, since another process may have changed the
        // line since the last read.
        auto s = readState(folder_, error);
        if (!s) return false;
        if (!edit(*s, error)) return false;
        s->generation = nextGeneration(s->generation);
        std::string text = formatLineState(*s);
        if (!writeFileAtomic(folder_ / kStateFile, text.data(), text.size(), error)) return false;
        written = std::move(*s);
    }
    // Taken in directly, without waiting for the watcher. When the watcher later reads the same
    // generation, adopt() finds it no newer and does not queue it twice.
    adopt(std::move(written));
    return true;
}

bool UsbLine::addDevice(const std::string& name, const Profile& profile, int hub, int port, std::string* error) {
    if (!validDeviceName(name)) {
        if (error) *error = "device name '" + name + "' is not allowed (letters, digits, - and _)";
        return false;
    }
    return change(
        [&](LineState& s, std::string* e) {
            if (s.device(name)) {
                if (e) *e = "the line already has a device " + name;
                return false;
            }
            if (hub != 0 || port != 0) {
                if (hub < 1 || hub > int(s.hubs.size()) || port < 1 || port > s.hubs[std::size_t(hub - 1)].ports) {
                    if (e) *e = "no port " + std::to_string(hub) + ":" + std::to_string(port) + portsOf(s);
                    return false;
                }
                if (const LineDevice* other = s.deviceAt(hub, port)) {
                    if (e) *e = "port taken by " + other->name;
                    return false;
                }
            }
            std::string createError;
            // The folder is made last, inside the locked edit, so a duplicate name or an occupied
            // port is refused before anything is created on disk.
            auto dev = SimDevice::create(deviceFolder(name), profile, &createError);
            if (!dev) {
                if (e) *e = createError;
                return false;
            }
            s.devices.push_back({name, hub, port});
            return true;
        },
        error);
}

bool UsbLine::plug(const std::string& name, int hub, int port, std::string* error) {
    return change(
        [&](LineState& s, std::string* e) {
            LineDevice* d = nullptr;
            for (auto& x : s.devices)
                if (x.name == name) d = &x;
            if (!d) {
                if (e) *e = "the line has no device " + name;
                return false;
            }
            if (hub == 0) {
                // Hubs and ports are tried in ascending order, whatever port was passed, and the
                // device's own place counts as free. With 1:1 held by another and this device on
                // 1:2 it stays there; were 1:1 free, it would move to it.
                for (const auto& h : s.hubs)
                    for (int p = 1; p <= h.ports && hub == 0; ++p)
                        if (!s.deviceAt(h.index, p) || s.deviceAt(h.index, p)->name == name) {
                            hub = h.index;
                            port = p;
                        }
                if (hub == 0) {
                    if (e) *e = "no free port";
                    return false;
                }
            }
            if (hub < 1 || hub > int(s.hubs.size()) || port < 1 || port > s.hubs[std::size_t(hub - 1)].ports) {
                if (e) *e = "no port " + std::to_string(hub) + ":" + std::to_string(port) + portsOf(s);
                return false;
            }
            // Plugging a device into the port it already has succeeds; the generation rises, but
            // no arrival or removal results.
            if (const LineDevice* other = s.deviceAt(hub, port); other && other->name != name) {
                if (e) *e = "port taken by " + other->name;
                return false;
            }
            d->hub = hub;
            d->port = port;
            return true;
        },
        error);
}

bool UsbLine::unplug(const std::string& name, std::string* error) {
    return change(
        [&](LineState& s, std::string* e) {
            for (auto& x : s.devices) {
                if (x.name == name) {
                    // Both must be cleared, because parseLineState refuses a position with just
                    // one zero. Unplugging a device that is not plugged also succeeds.
                    x.hub = x.port = 0;
                    return true;
                }
            }
            if (e) *e = "the line has no device " + name;
            return false;
        },
        error);
}

bool UsbLine::touch(std::string* error) {
    // The edit changes nothing, yet change() still raises the generation and rewrites the file, so
    // subscribers get a change with both lists empty.
    return change([](LineState&, std::string*) { return true; }, error);
}

int UsbLine::subscribe(std::function<void(const LineChange&)> subscriber) {
    std::lock_guard lock(subscribersMutex_);
    // Ids start at 1, which leaves 0 free to mean no subscription.
    int id = nextId_++;
    subscribers_.emplace_back(id, std::move(subscriber));
    return id;
}

void UsbLine::unsubscribe(int id) {
    {
        // Waits for a delivery that may be running that subscriber (unless this is its thread).
        std::unique_lock lock(mutex_);
        const auto self = std::this_thread::get_id();
        // A subscriber may remove itself or another from its own call: its thread passes at once,
        // and deliver() checks the list again before each call. Other callers must not hold a lock
        // that a running subscriber needs.
        changed_.wait(lock, [&] { return !draining_ || drainer_ == self; });
        // mutex_ stays held here, so no new drain can start before the entry is gone. The order is
        // mutex_ first, then subscribersMutex_.
        std::lock_guard subscribers(subscribersMutex_);
        subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(), [id](const auto& s) { return s.first == id; }),
                           subscribers_.end());
    }
}

bool UsbLine::waitForGeneration(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Tests announced_, not the state held. A subscriber waiting here for the change it is being
    // called for would run into the timeout.
    return changed_.wait_for(lock, timeout, [&] { return generationNewer(announced_, seen); });
}

bool UsbLine::startWatching(std::string* error) {
    // Held through the refresh below, which may run subscribers on this thread; they must not
    // start or stop the watching from there.
    std::lock_guard lock(watchMutex_);
    if (watcher_.joinable()) return true;
    // Non-blocking, so that watchLoop can read until the queue is empty and then return to poll.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) {
        if (error) *error = std::string("inotify: ") + std::strerror(errno);
        return false;
    }
    // Watches the folder because a rename puts a new file in the place of line.ini, and a watch on
    // the old file would not follow it.
    if (::inotify_add_watch(in, folder_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        if (error) *error = "cannot watch " + folder_.string() + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        if (error) *error = std::string("eventfd: ") + std::strerror(errno);
        ::close(in);
        return false;
    }
    // A change made between open() and now would be missed by the watch: read once more.
    refresh(nullptr);
    // The thread owns `in` from here and closes it when the loop ends; stopFd_ stays with this
    // object. Events that arrive before the thread runs wait in the inotify queue.
    watcher_ = std::thread([this, in, stop = stopFd_] { watchLoop(in, stop); });
    return true;
}

// Does nothing when no watcher runs. It joins the watcher, so a subscriber running on that thread
// must not call it.
void UsbLine::stopWatching() {
    std::lock_guard lock(watchMutex_);
    if (!watcher_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    // The join comes before the close, so the loop never polls a descriptor that is already
    // closed.
    watcher_.join();
    ::close(stopFd_);
    stopFd_ = -1;
}

void UsbLine::watchLoop(int in, int stop) {
    // The bytes are read in place as inotify_event records, which needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Stop is looked at first, so events still queued are left unread once it is signalled.
        if (fds[1].revents) break;
        bool relevant = false;
        // Drains everything queued before acting, so a burst of events costs one refresh. The read
        // that finds nothing returns -1 and ends the loop.
        for (;;) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && std::strcmp(ev->name, kStateFile) == 0) relevant = true;
                // Records vary in length: a 16-byte header and then a name field of ev->len bytes,
                // padding included. With a len of 16 the next record starts 32 bytes on.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        // A failed read is dropped here; the state held stays, and the next event on the file
        // tries again.
        if (relevant) refresh(nullptr);
    }
    ::close(in);
}

}  // namespace sim
