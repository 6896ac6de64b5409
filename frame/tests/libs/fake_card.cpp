// A scripted stand-in for the card libraries the slots call (files Arvolt and Brisel): each
// export plays the script the test set for the device path (or a default one), so a test decides
// which positions a run reports, when it blocks, what it answers and which error it leaves.
//
// Script tokens, run in order:
//   <number>         progress callback with that value (and the current info record)
//   ce=<n> cap=<n>   values of the info record passed with the following callbacks
//   stage=<text>     the wrapper's stage text
//   steps=<done>/<total>  the wrapper's step counters
//   err=<hex>        the record's first error
//   rw=<start>:<end> post WM_RWTEST_PROGRESS to the window
//   post=<message>:<wParam>:<lParam>  post that message to the window (the phase messages)
//   gate=<n>         wait until the test opens gate n
//   signal=<n>       tell a waiting test that the script got here
//   stop             wait until the caller asks the run to stop, then fail with 0x6000 (-5)
//   ms=<n>           take n milliseconds (a slow device)
//   name=<text>      controller name written by GetControllerId
//   ret=<n>          result of the export (GetControllerId, UpdateSn2Ublk, getCountOfODBT)
//   capacity=<n>     the record's capacity in sectors
// Without FAKE_CARD_FULL the library has SetMpPgsInfo alone, so every other export is missing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "contracts/card_contracts.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_gateOpened;
std::map<std::string, std::string> g_scripts;  // "<export>|<path>" -> script
std::map<std::string, int> g_calls;            // "<export>|<path>" -> calls
std::set<int> g_openGates;
std::set<int> g_signals;  // points the scripts reached
// What each device's last flow call was given.
struct SeenRecord {
    std::int32_t values[8] = {};  // slot, expected CE, date code, vendor id, clear chip table, wrapper CE, range high, plan
    char partName[mpInfoStruct::kPartNameSize] = {};
    char versionText[mpInfoStruct::kVersionTextSize] = {};
};
std::map<std::string, SeenRecord> g_seen;
std::vector<std::string> g_serials;
int g_plan[3] = {-1, -1, -1};
std::atomic<int> g_active{0};
std::atomic<int> g_maxActive{0};

std::string keyOf(const char* exportName, const char* path) {
    return std::string(exportName) + "|" + (path ? path : "");
}

[[maybe_unused]] std::string scriptFor(const char* exportName, const char* path, const char* fallback) {
    std::lock_guard lock(g_mutex);
    ++g_calls[keyOf(exportName, path)];
    auto it = g_scripts.find(keyOf(exportName, path));
    if (it == g_scripts.end()) it = g_scripts.find(keyOf(exportName, "*"));
    return it == g_scripts.end() ? fallback : it->second;
}

// Counts the calls running at once, for the tests of parallel runs.
struct ActiveCall {
    ActiveCall() {
        int now = ++g_active;
        int seen = g_maxActive.load();
        while (now > seen && !g_maxActive.compare_exchange_weak(seen, now)) {
        }
    }
    ~ActiveCall() { --g_active; }
};

struct Player {
    Player(TProgressWrapper* w, WrapperProgressCallback c, mpInfoStruct* i, const MessageTarget* t)
        : wrapper(w), callback(c), info(i), window(t) {}

    TProgressWrapper* wrapper;
    WrapperProgressCallback callback;
    mpInfoStruct* info;
    const MessageTarget* window;
    _WrapperProgressInfo progress{0, 0, 0};
    int result = 0;
    std::string name;

    // Without a script value, the info record reports what the caller expects.
    void start(const char* path) {
        if (wrapper) progress.ceCount = wrapper->ceCount.load();
        if (!info) return;
        SeenRecord seen;
        seen.values[0] = info->slotIndex;
        seen.values[1] = info->expectedCeCount;
        seen.values[2] = info->dateCode;
        seen.values[3] = info->usbVendorId;
        seen.values[4] = info->clearChipTable;
        seen.values[5] = wrapper ? wrapper->ceCount.load() : 0;
        seen.values[6] = wrapper ? wrapper->rangeHigh.load() : 0;
        std::memcpy(seen.partName, info->partName, sizeof seen.partName);
        std::memcpy(seen.versionText, info->versionText, sizeof seen.versionText);
        std::lock_guard lock(g_mutex);
        seen.values[7] = g_plan[0];
        g_seen[path ? path : ""] = seen;
    }

    void report(int value) {
        if (callback && wrapper) callback(wrapper, value, &progress);
    }

    // Answers false when the script ended the call early (a stop).
    bool play(const std::string& script) {
        std::istringstream in(script);
        std::string token;
        while (in >> token) {
            const auto eq = token.find('=');
            const std::string key = eq == std::string::npos ? token : token.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : token.substr(eq + 1);
            if (eq == std::string::npos && key != "stop") {
                report(std::atoi(token.c_str()));
            } else if (key == "ce") {
                progress.ceCount = std::atoi(value.c_str());
            } else if (key == "cap") {
                progress.capacity = std::atoi(value.c_str());
            } else if (key == "stage" && wrapper) {
                wrapper->setStageText(value.c_str());
            } else if (key == "steps" && wrapper) {
                const auto slash = value.find('/');
                wrapper->stepsDone = std::atoi(value.substr(0, slash).c_str());
                wrapper->stepTotal = slash == std::string::npos ? 0 : std::atoi(value.substr(slash + 1).c_str());
            } else if (key == "err" && info) {
                info->setFirstError(std::uint32_t(std::strtoul(value.c_str(), nullptr, 16)));
            } else if (key == "capacity" && info) {
                info->capacity = std::uint32_t(std::strtoul(value.c_str(), nullptr, 10));
            } else if (key == "rw") {
                const auto colon = value.find(':');
                postMessageTo(window, WM_RWTEST_PROGRESS, std::uintptr_t(std::atoll(value.substr(0, colon).c_str())),
                              std::intptr_t(std::atoll(value.substr(colon + 1).c_str())));
            } else if (key == "post") {
                const auto first = value.find(':');
                const auto second = value.find(':', first + 1);
                postMessageTo(window, unsigned(std::atoll(value.substr(0, first).c_str())),
                              std::uintptr_t(std::atoll(value.substr(first + 1, second - first - 1).c_str())),
                              std::intptr_t(std::atoll(value.substr(second + 1).c_str())));
            } else if (key == "signal") {
                std::lock_guard lock(g_mutex);
                g_signals.insert(std::atoi(value.c_str()));
                g_gateOpened.notify_all();
            } else if (key == "gate") {
                const int gate = std::atoi(value.c_str());
                std::unique_lock lock(g_mutex);
                g_gateOpened.wait(lock, [&] { return g_openGates.count(gate) != 0; });
            } else if (key == "stop" && info) {
                // Polled, as the engine polls it.
                while (info->stopRequest.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                info->stopRequest = 0;
                info->setFirstError(0x6000);
                report(-5);
                return false;
            } else if (key == "ms") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
            } else if (key == "name") {
                name = value;
            } else if (key == "ret") {
                result = std::atoi(value.c_str());
            }
        }
        return true;
    }
};

}  // namespace

CORVANE_EXPORT void SetMpPgsInfo(std::int32_t planType, std::int32_t low, std::int32_t high) {
    std::lock_guard lock(g_mutex);
    g_plan[0] = planType;
    g_plan[1] = low;
    g_plan[2] = high;
}

#ifdef FAKE_CARD_FULL

namespace {

// One card flow: plays the flow's script for the device (or `fallback`), counted among the calls
// running at once; returns what the script set with "ret=".
int playFlow(const char* exportName, const char* fallback, char* devicePath, TProgressWrapper* wrapper,
             WrapperProgressCallback callback, mpInfoStruct* info, const MessageTarget* window = nullptr) {
    ActiveCall active;
    info->errorCode = 0;
    Player p(wrapper, callback, info, window);
    p.start(devicePath);
    p.play(scriptFor(exportName, devicePath, fallback));
    return p.result;
}

}  // namespace

CORVANE_EXPORT int OpenCardForUsb3(int, char, char* devicePath, TProgressWrapper* wrapper,
                                   WrapperProgressCallback callback, mpInfoStruct* info,
                                   const MessageTarget* window) {
    playFlow(card_library::kOpenCardForUsb3, "2 200", devicePath, wrapper, callback, info, window);
    return 0;
}

CORVANE_EXPORT int QcCardForUsb3_QcInMp(int, char, char* devicePath, TProgressWrapper* wrapper,
                                        WrapperProgressCallback callback, mpInfoStruct* info) {
    playFlow(card_library::kQcCardForUsb3QcInMp, "10 50 200", devicePath, wrapper, callback, info);
    return 0;
}

CORVANE_EXPORT int QcCardForUsb3(int, char, char* devicePath, TProgressWrapper* wrapper,
                                 WrapperProgressCallback callback, mpInfoStruct* info) {
    return playFlow(card_library::kQcCardForUsb3, "10 50 100 60 140 200", devicePath, wrapper, callback, info);
}

CORVANE_EXPORT int RecoveryCardForUsb3(int, char, char* devicePath, TProgressWrapper* wrapper,
                                       WrapperProgressCallback callback, mpInfoStruct* info) {
    return playFlow(card_library::kRecoveryCardForUsb3, "2 160 180 200", devicePath, wrapper, callback, info);
}

CORVANE_EXPORT bool OpenCardForCV2321(char* devicePath, TProgressWrapper* wrapper,
                                      WrapperProgressCallback callback, mpInfoStruct* info) {
    playFlow(card_library::kOpenCardForCv2321, "10 50 100 150 180 200", devicePath, wrapper, callback, info);
    return info->errorCode == 0;
}

CORVANE_EXPORT int UpdateSn2Ublk(int, char, char* devicePath, mpInfoStruct* info) {
    info->errorCode = 0;
    Player p(nullptr, nullptr, info, nullptr);
    p.result = 1;
    p.play(scriptFor(card_library::kUpdateSn2Ublk, devicePath, ""));
    if (p.result == 1 && info->serialNumber) {
        const std::string serial(info->serialNumber);
        {
            std::lock_guard lock(g_mutex);
            g_serials.push_back(serial);
        }
        // Another process of the same test appends its numbers to the same file.
        if (const char* log = std::getenv("FAKE_CARD_SERIAL_LOG"); log && *log) {
            const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                const std::string line = serial + "\n";
                (void)!::write(fd, line.data(), line.size());
                ::close(fd);
            }
        }
    }
    return p.result;
}

CORVANE_EXPORT int GetControllerId(int, char, char* devicePath, mpInfoStruct* info) {
    Player p(nullptr, nullptr, info, nullptr);
    p.result = 1;
    p.name = "CV4411";
    p.play(scriptFor(card_library::kGetControllerId, devicePath, ""));
    if (p.result != -1) std::snprintf(info->controllerName, sizeof info->controllerName, "%s", p.name.c_str());
    return p.result;
}

CORVANE_EXPORT int getCountOfODBT(int, char, char* devicePath, mpInfoStruct* info, std::uint8_t* first,
                                  std::uint8_t* second) {
    Player p(nullptr, nullptr, info, nullptr);
    p.result = 1;
    p.play(scriptFor(card_library::kGetCountOfOdbt, devicePath, ""));
    if (p.result) {
        for (int i = 0; i < 8; ++i) {
            first[i] = std::uint8_t(i + 1);
            second[i] = std::uint8_t(0x11 * (i + 1));
        }
    }
    return p.result;
}

#endif  // FAKE_CARD_FULL

// ---- What the tests use ----------------------------------------------------------------------

CORVANE_EXPORT void fakeCardScript(const char* exportName, const char* devicePath, const char* script) {
    std::lock_guard lock(g_mutex);
    g_scripts[keyOf(exportName, devicePath)] = script;
}

CORVANE_EXPORT int fakeCardCalls(const char* exportName, const char* devicePath) {
    std::lock_guard lock(g_mutex);
    auto it = g_calls.find(keyOf(exportName, devicePath));
    return it == g_calls.end() ? 0 : it->second;
}

CORVANE_EXPORT void fakeCardOpenGate(int gate) {
    std::lock_guard lock(g_mutex);
    g_openGates.insert(gate);
    g_gateOpened.notify_all();
}

// Waits until a script reached "signal=<n>", at most `timeoutMs`; 1 when it did.
CORVANE_EXPORT int fakeCardWaitSignal(int signal, int timeoutMs) {
    std::unique_lock lock(g_mutex);
    return g_gateOpened.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return g_signals.count(signal) != 0; })
               ? 1
               : 0;
}

CORVANE_EXPORT void fakeCardPlan(int* planType, int* low, int* high) {
    std::lock_guard lock(g_mutex);
    *planType = g_plan[0];
    *low = g_plan[1];
    *high = g_plan[2];
}

// Copies the serial numbers written so far, separated by '\n', into the buffer; answers how many.
CORVANE_EXPORT int fakeCardSerials(char* buffer, int size) {
    std::lock_guard lock(g_mutex);
    std::string all;
    for (const std::string& s : g_serials) all += s + "\n";
    std::snprintf(buffer, std::size_t(size), "%s", all.c_str());
    return int(g_serials.size());
}

// The record the device's last flow call got: 8 values (see SeenRecord), part name, version.
CORVANE_EXPORT int fakeCardSeen(const char* devicePath, std::int32_t* values, char* partName, char* versionText) {
    std::lock_guard lock(g_mutex);
    auto it = g_seen.find(devicePath ? devicePath : "");
    if (it == g_seen.end()) return 0;
    std::memcpy(values, it->second.values, sizeof it->second.values);
    std::memcpy(partName, it->second.partName, sizeof it->second.partName);
    std::memcpy(versionText, it->second.versionText, sizeof it->second.versionText);
    return 1;
}

CORVANE_EXPORT int fakeCardMaxActive() { return g_maxActive.load(); }

CORVANE_EXPORT void fakeCardReset() {
    std::lock_guard lock(g_mutex);
    g_scripts.clear();
    g_calls.clear();
    g_openGates.clear();
    g_signals.clear();
    g_serials.clear();
    g_seen.clear();
    g_plan[0] = g_plan[1] = g_plan[2] = -1;
    g_active = 0;
    g_maxActive = 0;
}
