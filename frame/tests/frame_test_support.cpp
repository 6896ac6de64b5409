/*
 * Builds the closed environment a slot test runs in: a temporary program folder, scripted card
 * libraries reached through dlsym, simulated drives under registered names, a simulated line and a
 * host that counts runs. TProgramFolder redirects process-wide state (environment variables,
 * working directory, loggers, run settings), so two of them alive at once would overwrite each
 * other. A TSimulatedLine keeps its files inside that folder and is made after it. Tests wait on
 * condition variables with a time bound, so a run that never ends shows up as a false result
 * instead of a hang.
 */
#include "frame_test_support.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/run_settings.h"
#include "base/system_logger.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "sim/fixture_generator.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_topology_sim.h"

namespace frametest {

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened reads as no lines. The files end lines in CR LF and getline cuts
// only at LF, hence the CR taken off below.
std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Every day's file of a log folder, oldest first: a test that runs across midnight finds the
// lines written before it in yesterday's file.
std::vector<std::string> readDailyLog(const fs::path& folder) {
    std::vector<fs::path> days;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty iteration rather than an
    // exception, so a log never written reads as empty.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Ten characters of date plus ".log" make 14. The size is tested first, which keeps the
        // indexes 4 and 7 in range for short names.
        const bool dated = name.size() == 14 && name.compare(10, 4, ".log") == 0 && name[4] == '-' && name[7] == '-';
        if (entry.is_regular_file() && dated) days.push_back(entry.path());
    }
    // Directory order is unspecified. Year-first names of fixed width sort by date when sorted as
    // text.
    std::sort(days.begin(), days.end());
    std::vector<std::string> lines;
    for (const fs::path& day : days) {
        for (std::string& line : readLines(day)) lines.push_back(std::move(line));
    }
    return lines;
}

template <class Fn>
Fn bind(void* handle, const char* name) {
    // The null check matters: glibc takes a null handle as RTLD_DEFAULT and would search the whole
    // process. The cast is unchecked, so Fn has to match the export's real signature.
    return handle ? reinterpret_cast<Fn>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

// ---- TFakeCards --------------------------------------------------------------------------------

TFakeCards::TFakeCards(const fs::path& file) {
    // RTLD_LOCAL keeps the equally named fakeCard exports of the two card libraries apart. With no
    // file the handle stays null and each call below falls back to doing nothing, 0, false or an
    // empty list.
    if (fs::exists(file)) m_handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

TFakeCards::~TFakeCards() {
    // Gives back this handle's reference only; the library stays loaded while a slot still holds
    // one.
    if (m_handle) ::dlclose(m_handle);
}

void TFakeCards::script(const char* exportName, const std::string& devicePath, const std::string& script) {
    if (auto fn = bind<void (*)(const char*, const char*, const char*)>(m_handle, "fakeCardScript"))
        fn(exportName, devicePath.c_str(), script.c_str());
}

int TFakeCards::calls(const char* exportName, const std::string& devicePath) {
    auto fn = bind<int (*)(const char*, const char*)>(m_handle, "fakeCardCalls");
    // Zero means either no call or no library, so a test expecting zero calls proves something
    // only when loaded() is true.
    return fn ? fn(exportName, devicePath.c_str()) : 0;
}

void TFakeCards::openGate(int gate) {
    if (auto fn = bind<void (*)(int)>(m_handle, "fakeCardOpenGate")) fn(gate);
}

bool TFakeCards::waitSignal(int signal, std::chrono::milliseconds bound) {
    auto fn = bind<int (*)(int, int)>(m_handle, "fakeCardWaitSignal");
    return fn && fn(signal, int(bound.count())) == 1;
}

void TFakeCards::plan(int* planType, int* low, int* high) {
    // Without the export the three outputs are left untouched, so the caller initialises them.
    if (auto fn = bind<void (*)(int*, int*, int*)>(m_handle, "fakeCardPlan")) fn(planType, low, high);
}

std::vector<std::string> TFakeCards::serials() {
    std::vector<std::string> out;
    auto fn = bind<int (*)(char*, int)>(m_handle, "fakeCardSerials");
    if (!fn) return out;
    std::string buffer(64 * 1024, '\0');
    fn(buffer.data(), int(buffer.size()));
    // Going through c_str() stops at the first NUL; passing the string itself would carry the rest
    // of the 64 KiB of zeros into the last line.
    std::istringstream in(buffer.c_str());
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

bool TFakeCards::seen(const std::string& devicePath, Seen* out) {
    auto fn = bind<int (*)(const char*, std::int32_t*, char*, char*)>(m_handle, "fakeCardSeen");
    // The export fills these eight values in the order of Seen's fields, from v[0] as slotIndex to
    // v[7] as planType. It is given no buffer sizes, so the two text sizes must agree with the
    // library's.
    std::int32_t v[8] = {};
    char part[mpInfoStruct::kPartNameSize] = {};
    char version[mpInfoStruct::kVersionTextSize] = {};
    if (!fn || !fn(devicePath.c_str(), v, part, version)) return false;
    *out = Seen{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], part, version};
    return true;
}

int TFakeCards::maxActive() {
    auto fn = bind<int (*)()>(m_handle, "fakeCardMaxActive");
    return fn ? fn() : 0;
}

// ---- TProgramFolder ----------------------------------------------------------------------------

TProgramFolder::TProgramFolder(Cards cards, const std::string& defaultIni)
    : m_folder(std::make_unique<platform::test_support::TempFolder>("corvane-frame")) {
    const fs::path& root = m_folder->path();
    // A fresh copy of the libraries in the folder: a state of their own for this test.
    const char* kind = cards == Cards::Full ? "full" : cards == Cards::Partial ? "partial" : "none";
    for (const char* lib : {"libArvolt.so", "libBrisel.so", "libProduction.so"}) {
        const fs::path from = fs::path(FRAME_CARD_DIR) / kind / lib;
        // A kind that lacks a library leaves it out of the folder, and the handles opened further
        // down then stay null.
        if (fs::exists(from)) fs::copy_file(from, root / lib);
    }
    fs::create_directories(root / "log" / "production");
    fs::create_directories(root / "drives" / "c");  // drive C of stored paths (the port-map file)
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("CORVANE_RUNTIME_DIR", (root / "run").c_str(), 1);
    // The machine's line too is the test's own, never the /run/lock of whoever runs the tests.
    fs::create_directories(root / "locks");
    ::setenv("CORVANE_LOCK_DIR", (root / "locks").c_str(), 1);
    // defaultIni is appended as it stands, so its lines fall into the section still open and need
    // their own CR LF.
    writeFile(root / "default.ini", "[CONFIG_FILE]\r\nCurrentFile=test.cfg\r\n" + defaultIni);
    writeFile(root / "test.cfg",
              "[CODE_BASE]\r\nFLASH_LIST_00=" + (root / "FLASH_LIST_00").string() + "\r\nCODE_BANK_00=" +
                  (root / "CODE_BANK_00").string() +
                  "\r\n[COLORS]\r\nUNKNOWN_DEVICE=255\r\nUNKNOWN_FLASH=65535\r\nHAS_PRODUCTED=16711680\r\n"
                  "SORTING=4210752\r\nERASING=8421504\r\nLLFING=12632256\r\nFDMING=8388736\r\n"
                  "VERIFYING=32896\r\nFINISH=65280\r\n"
                  "[VENDOR]\r\nUSB_VID=C0FE\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=1\r\n"
                  "[BIN_MP]\r\nREPRODUCTION=0\r\n"
                  "[BIN]\r\nOPTION=0\r\nBIN01_CAPACITY=8000\r\nBIN01_COLOR=111\r\nBIN02_CAPACITY=4000\r\n"
                  "BIN02_COLOR=222\r\nBIN03_CAPACITY=2000\r\nBIN03_COLOR=333\r\n");
    // TConfigManager is given no path, so the settings files, the program folder and the working
    // directory are all in place before it is made.
    platform::setProgramFolder(root);
    platform::setDriveRoot({});
    m_previousFolder = fs::current_path();
    fs::current_path(root);
    TSystemLogger::instance().setFolder((root / "log").string());
    TProductionLogger::instance().setFolder((root / "log" / "production").string());
    m_config = std::make_unique<TConfigManager>();
    // "Erase Good": a run needs an MP option; tests that want another choose it.
    TRunSettings::instance().setMpOption(1);
    // The run settings are a singleton that outlives a test, so both values are set here rather
    // than taken over from the test before.
    TRunSettings::instance().setReadWriteTest(false);
    m_arvolt = std::make_unique<TFakeCards>(root / "libArvolt.so");
    m_brisel = std::make_unique<TFakeCards>(root / "libBrisel.so");
    if (fs::exists(root / "libProduction.so"))
        m_production = ::dlopen((root / "libProduction.so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

void TProgramFolder::setPhaseResults(const std::array<std::int32_t, 6>& sorting, std::uint32_t fileSystemSectors,
                                     std::uint32_t sortingMs, std::uint32_t productionMs) {
    auto fn = bind<void (*)(const std::int32_t*, std::uint32_t, std::uint32_t, std::uint32_t)>(m_production,
                                                                                               "fakeProductionResults");
    // A fatal assertion returns from this method only; the calling test goes on unless it checks
    // for the failure itself.
    ASSERT_NE(fn, nullptr);
    fn(sorting.data(), fileSystemSectors, sortingMs, productionMs);
}

TProgramFolder::~TProgramFolder() {
    // The registry outlives this object, so names left in it would reach the next test.
    // removeDevice keeps its entry in m_devices, so a name may be removed a second time here.
    for (const auto& [name, device] : m_devices) platform::sim_registry::remove(name);
    m_devices.clear();
    m_arvolt.reset();
    m_brisel.reset();
    if (m_production) ::dlclose(m_production);
    m_config.reset();
    TRunSettings::instance().setMpOption(kNoMpOption);
    TRunSettings::instance().setReadWriteTest(false);
    TSystemLogger::instance().setFolder("");
    TProductionLogger::instance().setFolder("");
    platform::setProgramFolder({});
    ::unsetenv("CORVANE_RUNTIME_DIR");
    ::unsetenv("CORVANE_LOCK_DIR");
    std::error_code ec;
    // Leaves the temporary folder before m_folder, declared first and so destroyed last, goes. The
    // error code keeps a vanished previous folder from throwing out of a destructor.
    fs::current_path(m_previousFolder, ec);
}

std::string TProgramFolder::addDevice(const std::string& name, sim::Profile profile, bool writeHostFiles) {
    if (writeHostFiles) {
        sim::GeometryDescription description;
        description.profile = profile;
        std::string error;
        // EXPECT rather than ASSERT, which cannot return from a function with a result: a failure
        // is recorded and the device is still added.
        EXPECT_TRUE(sim::generateFixture(description, path(), {}, &error)) << error;
    }
    auto device = sim::SimDevice::createInMemory(profile);
    platform::sim_registry::add(name, device->connect());
    m_devices[name] = device;
    return "sim:" + name;
}

void TProgramFolder::removeDevice(const std::string& name) {
    // An unknown name is ignored. The entry stays in the map after the unplug, so device(name)
    // still works on a removed drive.
    auto it = m_devices.find(name);
    if (it == m_devices.end()) return;
    it->second->unplug();
    platform::sim_registry::remove(name);
}

std::vector<std::string> TProgramFolder::productionLog() const {
    return readDailyLog(path() / "log" / "production");
}

// The production folder lies inside this one, but the scan does not descend, so production lines
// stay out.
std::vector<std::string> TProgramFolder::systemLog() const { return readDailyLog(path() / "log"); }

// ---- TSimulatedLine ----------------------------------------------------------------------------

TSimulatedLine::TSimulatedLine(TProgramFolder& folder, int devices, int hubs, int portsPerHub)
    : m_folder(folder.path() / "line") {
    std::string error;
    EXPECT_TRUE(sim::UsbLine::create(m_folder, sim::LineLayout{hubs, portsPerHub}, &error)) << error;
    m_line = sim::UsbLine::open(m_folder, &error);
    EXPECT_TRUE(m_line) << error;
    // The host files of the line's part.
    sim::GeometryDescription description;
    description.profile = sim::Profile::forFamily(sim::Family::U3);
    EXPECT_TRUE(sim::generateFixture(description, folder.path(), {}, &error)) << error;
    // Hubs and ports count from 1: with 8 ports per hub, i = 9 lands on hub 2, port 2. More than
    // hubs * portsPerHub devices would ask for a hub the layout lacks.
    for (int i = 0; i < devices; ++i) add(i, i / portsPerHub + 1, i % portsPerHub + 1);
    EXPECT_TRUE(sim::attachLine(m_folder, &error)) << error;
    m_topology = std::make_shared<sim::SimUsbTopology>(m_line);
}

TSimulatedLine::~TSimulatedLine() {
    // The topology shares the line, so it is let go first. The line itself goes last because its
    // state supplies the names to unregister, including drives added during the test.
    m_topology.reset();
    sim::detachLine();
    // The line's drives go with its folder: a line made after this one in the process finds its
    // own drives of those names, not these.
    if (m_line)
        for (const auto& d : m_line->state().devices) platform::sim_registry::remove(d.name);
    m_line.reset();
}

std::string TSimulatedLine::name(int i) {
    char text[16];
    // The index counts from 0 and the name from 1, so 9 gives "d10"; 99 simply widens to "d100".
    std::snprintf(text, sizeof text, "d%02d", i + 1);
    return text;
}

void TSimulatedLine::add(int i, int hub, int port) {
    std::string error;
    // Same U3 family as the host files the constructor generated, so a drive added in mid-test
    // needs no files of its own.
    EXPECT_TRUE(m_line->addDevice(name(i), sim::Profile::forFamily(sim::Family::U3), hub, port, &error)) << error;
}

void TSimulatedLine::unplug(int i) {
    std::string error;
    EXPECT_TRUE(m_line->unplug(name(i), &error)) << error;
}

void TSimulatedLine::plug(int i, int hub, int port) {
    std::string error;
    EXPECT_TRUE(m_line->plug(name(i), hub, port, &error)) << error;
}

// ---- TRecordingHost ----------------------------------------------------------------------------

void TRecordingHost::showPartNumbers(const std::vector<std::string>& parts) {
    // The recorded values are written and read under this mutex, so slots may report from threads
    // other than the test's.
    std::lock_guard lock(m_mutex);
    m_parts = parts;
}
void TRecordingHost::setControllerText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_controller = text;
}
void TRecordingHost::setProductText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_product = text;
}
void TRecordingHost::runStarted(int, bool) {
    std::lock_guard lock(m_mutex);
    ++m_started;
}
void TRecordingHost::runEnded(int, bool, const THandlerSlotOutcome&) {
    std::lock_guard lock(m_mutex);
    // The outcome is not kept, only the count, which is raised under the lock before waiters wake
    // to check it.
    ++m_ended;
    m_changed.notify_all();
}
void TRecordingHost::serialNumberCounterChanged() {}

int TRecordingHost::started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}
int TRecordingHost::ended() const {
    std::lock_guard lock(m_mutex);
    return m_ended;
}
std::vector<std::string> TRecordingHost::partNumbers() const {
    std::lock_guard lock(m_mutex);
    return m_parts;
}
std::string TRecordingHost::controllerText() const {
    std::lock_guard lock(m_mutex);
    return m_controller;
}
std::string TRecordingHost::productText() const {
    std::lock_guard lock(m_mutex);
    return m_product;
}
bool TRecordingHost::waitEnded(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    // n is the total since the host was made, not since this call. The count is tested before
    // sleeping, so runs already ended return at once; a timeout gives false.
    return m_changed.wait_for(lock, bound, [&] { return m_ended >= n; });
}

std::unique_ptr<TUsbSlot> makeSlot(TProgramFolder& folder, TRecordingHost& host, int index) {
    // The slot is handed plain pointers to the folder's settings and to the host, so both have to
    // outlive it.
    auto slot = std::make_unique<TUsbSlot>(&folder.config());
    slot->setHost(&host);
    slot->setSlotIndex(index);
    return slot;
}

bool waitForPanel(TUsbSlot& slot, const std::function<bool(const TSlotPanelState&)>& done,
                  std::chrono::milliseconds bound) {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t changes = 0;
    slot.panel().setListener([&] {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    bool ok = false;
    {
        std::unique_lock lock(mutex);
        // The condition is tested once before any sleep, so a state reached before the listener
        // was set is not missed. done runs with the local mutex held.
        ok = changed.wait_for(lock, bound, [&] { return done(slot.panel().snapshot()); });
    }
    // The listener refers to locals of this function, so it has to be gone before they are.
    slot.panel().setListener({});
    return ok;
}

bool runToEnd(TUsbSlot& slot, TRecordingHost& host, std::chrono::milliseconds bound) {
    // Read before the start: a short run could end before start() returns, and a later reading
    // would then wait for one run too many. Another slot ending a run on the same host satisfies
    // the wait too.
    const int before = host.ended();
    if (slot.start() != TStartResult::Started) return false;
    return host.waitEnded(before + 1, bound);
}

}  // namespace frametest
