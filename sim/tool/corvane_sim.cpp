// corvane-sim: builds and drives a simulated production line from the shell.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/fixture_generator.h"
#include "sim/ini_file.h"
#include "sim/sim_device.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"

namespace {

const char* kUsage =
    "usage: corvane-sim [--line DIR] COMMAND ...\n"
    "  create --hubs N --ports N --devices N [--profile u3|c21|c16|c26|foreign|FILE.ini]\n"
    "         [--capacity SECTORS] [--blank]      a new line with devices dev01.. on its ports\n"
    "  list                                       hubs, ports and devices\n"
    "  plug NAME [HUB PORT]                       plug a device (first free port when none given)\n"
    "  unplug NAME                                unplug a device\n"
    "  fault NAME RULE | --bad CE:PLANE:BLOCK | --clear\n"
    "                                             add a fault rule (e.g. \"op=0x28 nth=3 action=fail\"),\n"
    "                                             grow a bad block, or drop all faults\n"
    "  dump NAME                                  the persisted state of a device\n"
    "  generate GEOMETRY.ini FOLDER [--extra]     profile and flash-list files of a flash part\n"
    "The line folder is --line, else $CORVANE_SIM_DIR, else <runtime folder>/sim-line.\n";

int fail(const std::string& message) {
    std::cerr << "corvane-sim: " << message << "\n";
    return 1;
}

bool number(const std::string& text, int& out) {
    auto v = sim::parseUInt(text);
    if (!v || *v > 100000) return false;
    out = int(*v);
    return true;
}

std::optional<sim::Profile> profileFrom(const std::string& nameOrFile, std::string* error) {
    if (auto family = sim::parseFamily(nameOrFile)) return sim::Profile::forFamily(*family);
    return sim::Profile::load(nameOrFile, error);
}

int create(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    sim::LineLayout layout;
    int devices = 0;
    std::string profileSpec = "u3";
    std::uint64_t capacity = 0;
    bool blank = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "--hubs" && hasValue && number(args[i + 1], layout.hubs)) ++i;
        else if (a == "--ports" && hasValue && number(args[i + 1], layout.portsPerHub)) ++i;
        else if (a == "--devices" && hasValue && number(args[i + 1], devices)) ++i;
        else if (a == "--profile" && hasValue) profileSpec = args[++i];
        else if (a == "--capacity" && hasValue && sim::parseUInt(args[i + 1])) capacity = *sim::parseUInt(args[++i]);
        else if (a == "--blank") blank = true;
        else return fail("create: unexpected argument '" + a + "'\n" + kUsage);
    }
    if (devices > layout.hubs * layout.portsPerHub) return fail("create: more devices than ports");
    std::string error;
    auto profile = profileFrom(profileSpec, &error);
    if (!profile) return fail(error.empty() ? "unknown profile " + profileSpec : error);
    if (capacity) profile->capacity = capacity;
    if (blank) profile->initialState = "blank";
    if (!sim::UsbLine::create(folder, layout, &error)) return fail(error);
    auto line = sim::UsbLine::open(folder, &error);
    if (!line) return fail(error);
    for (int i = 0; i < devices; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "dev%02d", i + 1);
        if (!line->addDevice(name, *profile, i / layout.portsPerHub + 1, i % layout.portsPerHub + 1, &error)) return fail(error);
    }
    std::cout << "line " << folder.string() << ": " << layout.hubs << " hubs of " << layout.portsPerHub << " ports, "
              << devices << " devices (" << profile->modelName() << ")\n";
    return 0;
}

std::string modelOf(const sim::UsbLine& line, const std::string& name) {
    auto p = sim::Profile::load((line.deviceFolder(name) / sim::SimDevice::kProfileFile).string(), nullptr);
    return p ? p->modelName() : "?";
}

int list(const sim::UsbLine& line) {
    auto s = line.state();
    std::cout << "line " << line.folder().string() << " (generation " << s.generation << ")\n";
    for (const auto& hub : s.hubs) {
        std::cout << "hub " << hub.index << " " << hub.path << " \"" << hub.name << "\" (" << hub.ports << " ports)\n";
        for (int p = 1; p <= hub.ports; ++p) {
            const sim::LineDevice* d = s.deviceAt(hub.index, p);
            if (d) std::cout << "  port " << p << ": " << d->name << " " << modelOf(line, d->name) << " " << d->devicePath() << "\n";
            else std::cout << "  port " << p << ": -\n";
        }
    }
    for (const auto& d : s.devices)
        if (!d.plugged()) std::cout << "unplugged: " << d.name << " " << modelOf(line, d.name) << "\n";
    return 0;
}

int fault(sim::UsbLine& line, const std::vector<std::string>& args) {
    if (args.size() < 2) return fail(std::string("fault: NAME and a rule are needed\n") + kUsage);
    const std::string& name = args[0];
    if (!line.state().device(name)) return fail("the line has no device " + name);
    auto path = line.deviceFolder(name) / sim::SimDevice::kFaultsFile;
    std::string error;
    sim::IniFile ini;
    if (std::filesystem::exists(path)) {
        auto loaded = sim::IniFile::load(path, &error);
        if (!loaded) return fail(error);
        ini = *loaded;
    }
    if (args[1] == "--clear") {
        std::filesystem::remove(path);
    } else if (args[1] == "--bad") {
        if (args.size() != 3 || sim::splitList(args[2], ':').size() != 3) return fail("fault --bad takes CE:PLANE:BLOCK");
        std::string grown = ini.get("BAD", "GROWN");
        ini.set("BAD", "GROWN", grown.empty() ? args[2] : grown + ", " + args[2]);
        if (!ini.save(path, &error)) return fail(error);
    } else {
        std::string text;
        for (std::size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
        auto rule = sim::parseFaultRule(text, &error);
        if (!rule) return fail(error);
        const auto* section = ini.section("FAULTS");
        std::size_t n = section ? section->keys.size() : 0;
        ini.set("FAULTS", "RULE" + std::to_string(n + 1), sim::formatFaultRule(*rule));
        if (!ini.save(path, &error)) return fail(error);
    }
    // The generation change makes the processes that hold the device reload its faults.
    if (!line.touch(&error)) return fail(error);
    return 0;
}

int dump(sim::UsbLine& line, const std::string& name) {
    std::string error;
    auto dev = sim::SimDevice::open(line.deviceFolder(name), &error);
    if (!dev) return fail(error);
    const auto& p = dev->profile();
    auto s = line.state();
    const sim::LineDevice* where = s.device(name);
    std::cout << "device " << name << " (" << p.modelName() << ", chip id 0x" << std::hex << p.chipId << std::dec
              << ", family " << sim::familyKey(p.family) << ")\n";
    if (where && where->plugged()) std::cout << "  port: hub " << where->hub << " port " << where->port << "\n";
    else std::cout << "  port: unplugged\n";
    std::cout << "  flash: " << p.partName << " id " << sim::hexBytes(p.flashId, true, " ") << ", " << p.ceCount()
              << " CE x " << p.planes << " plane x " << p.blocksPerPlane() << " blocks x " << p.pagesPerBlock
              << " pages x " << p.sectorsPerPage << " sectors\n";
    dev->withLock([&](sim::SimDevice& d) {
        std::cout << "  store: " << (d.storeFormatted() ? "formatted" : "blank") << ", " << d.store().capacity()
                  << " sectors, " << d.store().dataChunks() << " data chunks, " << d.store().uniformChunks()
                  << " uniform chunks\n";
        std::cout << "  nand: " << d.nand().programmedPages() << " programmed pages, " << d.nand().totalErases()
                  << " erases, " << d.nand().totalPrograms() << " programs; bad blocks:";
        for (const auto& b : d.nand().badBlocks()) std::cout << " " << b.ce << ":" << b.plane << ":" << b.block;
        std::cout << "\n";
        for (const auto& [k, v] : d.persistent().values()) std::cout << "  value " << k << " = " << v << "\n";
        for (const auto& [k, b] : d.persistent().blobs()) std::cout << "  block " << k << " (" << b.size() << " bytes)\n";
    });
    for (const auto& f : dev->faults()) std::cout << "  fault " << sim::formatFaultRule(f) << "\n";
    return 0;
}

int generate(const std::vector<std::string>& args) {
    if (args.size() < 2) return fail(std::string("generate: GEOMETRY.ini and FOLDER are needed\n") + kUsage);
    sim::FixtureOptions options;
    options.extraLists = args.size() > 2 && args[2] == "--extra";
    std::string error;
    auto g = sim::loadGeometryDescription(args[0], &error);
    if (!g) return fail(error);
    auto written = sim::generateFixture(*g, args[1], options, &error);
    if (!written) return fail(error);
    for (const auto& f : *written) std::cout << f << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path folder;
    if (args.size() >= 2 && args[0] == "--line") {
        folder = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 1 : 0;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "generate") return generate(args);
    try {
        if (folder.empty()) folder = sim::defaultLineFolder();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (command == "create") return create(folder, args);

    std::string error;
    auto line = sim::UsbLine::open(folder, &error);
    if (!line) return fail(error);
    if (command == "list" && args.empty()) return list(*line);
    if (command == "plug" && (args.size() == 1 || args.size() == 3)) {
        int hub = 0, port = 0;
        if (args.size() == 3 && (!number(args[1], hub) || !number(args[2], port))) return fail("plug: HUB and PORT are numbers");
        return line->plug(args[0], hub, port, &error) ? 0 : fail(error);
    }
    if (command == "unplug" && args.size() == 1) return line->unplug(args[0], &error) ? 0 : fail(error);
    if (command == "fault") return fault(*line, args);
    if (command == "dump" && args.size() == 1) return dump(*line, args[0]);
    return fail("unknown command or arguments: " + command + "\n" + kUsage);
}
