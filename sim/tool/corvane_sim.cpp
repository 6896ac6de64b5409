// corvane-sim: builds and drives a simulated production line from the shell.
// One table of commands gives the dispatch, the overview and each command's help.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment_folders.h"
#include "platform/line_lock.h"
#include "platform/program_folder.h"
#include "sim/c16_firmware.h"
#include "sim/c21_firmware_view.h"
#include "sim/fixture_generator.h"
#include "sim/ini_file.h"
#include "sim/nand_model.h"
#include "sim/sim_device.h"
#include "sim/sim_line_registry.h"
#include "sim/u3_firmware.h"
#include "sim/usb_line.h"
#include "sim/tool/cli.h"

namespace {

using namespace simcli;

// --- profiles ---

struct NamedProfile {
    // The name is what a user types after --profile, in any case. It also has to fit the column
    // that profileList pads.
    const char* name;
    sim::Family family;
    const char* description;
};
const std::vector<NamedProfile>& namedProfiles() {
    static const std::vector<NamedProfile> all = {
        {"u3", sim::Family::U3, "family 0x6000, CV4411 (USB 3.0)"},
        {"c21", sim::Family::C21, "family 0x4421, CV4421 (USB 3.0)"},
        {"c16", sim::Family::C16, "family 0x2300, CV4416AA (USB 2.0)"},
        {"c26", sim::Family::C26, "family 0x2200, CV4426A (USB 2.0)"},
        {"foreign", sim::Family::Foreign, "a USB disk that is no Corvane controller"},
    };
    return all;
}

std::string profileList() {
    std::string s;
    // Names are padded to nine columns: "u3" gets seven spaces and "foreign" two. The subtraction
    // is unsigned, so a name of more than nine characters would wrap to a huge count and the
    // string could not be built.
    for (const auto& p : namedProfiles()) s += std::string("  ") + p.name + std::string(9 - std::string(p.name).size(), ' ') + p.description + "\n";
    s += "  c16-tiny, c16-2ce, c16-interleave, c16-big, c16-many-bad, c16-slow\n"
         "           the C16 fixture profiles of the Production engine (generate writes their files)\n"
         "  c26-fresh, c26-rom, c26-produced, c26-refuse\n"
         "           the C26 fixture profiles (fresh, no firmware, produced, refusing code mode 2)\n";
    s += "  c21-normal, c21-tiny, c21-ce03, c21-8lc, c21-slc\n"
         "           the C21 fixture profiles of the CV2321 engine (generate writes their files)\n";
    s += "  FILE.ini a profile file, as `generate` writes one (profile.ini)\n";
    return s;
}

// The lookups run from the built-in names through family keys and fixture names to a file, so a
// file that shares a built-in name is not reached by that name alone. Each step either returns a
// profile or passes the text on, except that a fixture which fails to load ends the search with
// its own error.
std::optional<sim::Profile> profileFrom(const std::string& name, std::string* error) {
    for (const auto& p : namedProfiles())
        if (sim::equalsNoCase(name, p.name)) return sim::Profile::forFamily(p.family);
    if (auto family = sim::parseFamily(name)) return sim::Profile::forFamily(*family);
    if (sim::isNamedFixture(name)) {
        auto fixture = sim::namedFixture(name, error);
        if (!fixture) return std::nullopt;
        return fixture->profile;
    }
    // With an error code the call does not throw, and a path that cannot be looked at counts as
    // not existing. The answer is then the list of profiles, which helps more with a mistyped name
    // than a file error would.
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
        *error = "unknown profile '" + name + "'; the profiles are:\n" + profileList();
        return std::nullopt;
    }
    return sim::Profile::load(name, error);
}

// --- the line ---

std::string where(const sim::LineDevice& d) {
    return d.plugged() ? "hub " + std::to_string(d.hub) + " port " + std::to_string(d.port) : "unplugged";
}

// The model is read from the device's profile file at each call. If that cannot be loaded the
// answer is "?", so a listing goes on past one bad device.
std::string modelOf(const sim::UsbLine& line, const std::string& name) {
    auto p = sim::Profile::load((line.deviceFolder(name) / sim::SimDevice::kProfileFile).string(), nullptr);
    return p ? p->modelName() : "?";
}

// --- commands ---

int create(Cli& cli, const std::vector<std::string>& args) {
    // All arguments, the profile included, are checked before anything is made on disk, so a wrong
    // command line leaves no folder behind.
    sim::LineLayout layout;
    std::uint64_t devices = 0;
    std::string profileSpec = "u3";
    std::uint64_t capacity = 0;
    bool blank = false;
    std::string message;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takesValue = a == "--hubs" || a == "--ports" || a == "--devices" || a == "--profile" || a == "--capacity";
        // This check lets the branches below use args[++i] without looking at the end again.
        // Whatever follows is taken as the value, even if it looks like an option: in "--profile
        // --blank" the profile is "--blank".
        if (takesValue && i + 1 >= args.size()) return usage("create", a + " needs a value");
        std::optional<std::uint64_t> v;
        if (a == "--hubs") {
            if (!(v = number(args[++i], a, 1, 16, &message))) return usage("create", message);
            layout.hubs = int(*v);
        } else if (a == "--ports") {
            if (!(v = number(args[++i], a, 1, 32, &message))) return usage("create", message);
            layout.portsPerHub = int(*v);
        } else if (a == "--devices") {
            if (!(v = number(args[++i], a, 0, 512, &message))) return usage("create", message);
            devices = *v;
        } else if (a == "--capacity") {
            // The upper bound is 2^40 sectors, which is 512 TiB at 512 bytes each.
            if (!(v = number(args[++i], a, 1, std::uint64_t(1) << 40, &message))) return usage("create", message);
            capacity = *v;
        } else if (a == "--profile") {
            profileSpec = args[++i];
        } else if (a == "--blank") {
            blank = true;
        } else {
            return usage("create", "unexpected argument '" + a + "'");
        }
    }
    // The devices are put on ports straight away, so they must all fit: two hubs of eight ports
    // take 16, and a request for 17 is refused. No devices at all is fine.
    if (devices > std::uint64_t(layout.hubs * layout.portsPerHub))
        return usage("create", std::to_string(devices) + " devices do not fit on " + std::to_string(layout.hubs * layout.portsPerHub) + " ports");
    std::string error;
    auto profile = profileFrom(profileSpec, &error);
    if (!profile) return usage("create", "--profile: " + error);
    // 0 can stand for "not given" because the option takes nothing below 1. The capacity from the
    // profile then stays.
    if (capacity) profile->capacity = capacity;
    if (blank) profile->initialState = "blank";
    // The order matters: the folder has to be known before a line is made in it, and the line has
    // to exist before it is opened. The first step that fails stops the chain and leaves its
    // reason in error.
    if (!cli.resolveFolder(&error) || !sim::UsbLine::create(cli.lineFolder, layout, &error) || !cli.openLine(&error))
        return fail(error);
    std::string first, last;
    for (std::uint64_t i = 0; i < devices; ++i) {
        char name[16];
        // Two digits are a minimum, so the names run dev01 to dev99 and then dev100. The highest,
        // dev512, fits the buffer easily.
        std::snprintf(name, sizeof name, "dev%02u", unsigned(i + 1));
        // Devices fill one hub before the next. With eight ports per hub, i = 9 is dev10 and goes
        // to hub 9 / 8 + 1 = 2, port 9 % 8 + 1 = 2.
        int hub = int(i) / layout.portsPerHub + 1, port = int(i) % layout.portsPerHub + 1;
        if (!cli.line->addDevice(name, *profile, hub, port, &error)) return fail(error);
        if (i == 0) first = name;
        last = name;
    }
    std::string names = devices == 0   ? std::string("no devices")
                        : devices == 1 ? "1 device " + first
                                       : std::to_string(devices) + " devices " + first + "-" + last;
    std::cout << "created line " << cli.lineFolder.string() << ": " << layout.hubs << " hubs of " << layout.portsPerHub
              << " ports, " << names << (devices ? " (" + profile->modelName() + ")" : "") << "\n";
    return 0;
}

int list(Cli& cli, const std::vector<std::string>& args) {
    if (!args.empty()) return usage("list", "takes no arguments");
    // The table marks list as opening the line, so main has opened it before this runs and the
    // pointer is set.
    const sim::UsbLine& line = *cli.line;
    // The state is taken once and used throughout, so hubs, ports and unplugged devices all come
    // from the same generation even if another process changes the line meanwhile.
    auto s = line.state();
    std::cout << "line " << line.folder().string() << " (generation " << s.generation << ")\n";
    for (const auto& hub : s.hubs) {
        std::cout << "hub " << hub.index << " " << hub.path << " \"" << hub.name << "\" (" << hub.ports << " ports)\n";
        // Ports count from 1 up to and including the hub's number of ports, and an empty one is
        // printed as "-" so that the listing shows where there is room.
        for (int p = 1; p <= hub.ports; ++p) {
            const sim::LineDevice* d = s.deviceAt(hub.index, p);
            if (d) std::cout << "  port " << p << ": " << d->name << " " << modelOf(line, d->name) << " " << d->devicePath() << "\n";
            else std::cout << "  port " << p << ": -\n";
        }
    }
    // The walk over the ports cannot meet these devices, as they are on none, so they are listed
    // separately.
    for (const auto& d : s.devices)
        if (!d.plugged()) std::cout << "unplugged: " << d.name << " " << modelOf(line, d.name) << "\n";
    return 0;
}

// A user the line's files keep out of a change of the line is told which file and what to do, as
// `fault` tells it, before anything is written; empty when the change may be made.
std::optional<int> lineKeepsOut(Cli& cli, const std::string& name, const char* notDone) {
    // No value means go on; a value is the exit code to return at once. It is asked before the
    // edit, so a refusal for lack of rights gets its own code and not the general failure code.
    const std::string denied = sim::SimDevice::lineChangeProblem(cli.line->folder());
    if (denied.empty()) return std::nullopt;
    // fail is called for its message alone, for example "dev01 not plugged: ...". Its return value
    // of 1 is dropped in favour of 4.
    fail(name + " not " + notDone + ": " + denied);
    return kNotOpened;
}

std::string lineKeptOutHelp(const std::string& notDone) {
    return "A user who may not change the line's folder, its lock (line.lock) or line.ini is told which and\n"
           "what to do (\"corvane-sim: NAME not " + notDone + ": ...\", exit code 4), and nothing changes.\n";
}

int plug(Cli& cli, const std::vector<std::string>& args) {
    // Two arguments are refused because a hub without a port names no place.
    if (args.size() != 1 && args.size() != 3) return usage("plug", "takes NAME, or NAME HUB PORT");
    std::string error, message;
    if (!cli.knownDevice(args[0], &error)) return fail(error);
    // Both stay 0 when no place is given, which asks the line to choose the first free port.
    int hub = 0, port = 0;
    if (args.size() == 3) {
        // PORT is looked at only if HUB was good, so message speaks of the first wrong argument.
        // The ranges are the largest that create allows, not those of this line: hub 9 on a line
        // of two hubs passes here and is left to the line's own plug to refuse, with exit code 1
        // and not 2.
        auto h = number(args[1], "HUB", 1, 16, &message);
        auto p = h ? number(args[2], "PORT", 1, 32, &message) : std::nullopt;
        if (!h || !p) return usage("plug", message);
        hub = int(*h);
        port = int(*p);
    }
    // A plug is a power-on: a device already where it is asked to go is left as it is, and said so.
    // The state is a copy: kept while the device read from it is looked at.
    const sim::LineState before = cli.line->state();
    // With dev01 on hub 1 port 1, both "plug dev01" and "plug dev01 1 1" end here with exit code
    // 0, while "plug dev01 1 2" goes on and moves it.
    if (const sim::LineDevice* d = before.device(args[0]);
        d && d->plugged() && (hub == 0 || (d->hub == hub && d->port == port))) {
        std::cout << args[0] << " is already plugged into " << where(*d) << "; nothing changed\n";
        return 0;
    }
    // The rights are asked about after the check above, so a user who may not change the line
    // still gets a plain answer when there is nothing to change.
    if (auto refused = lineKeepsOut(cli, args[0], "plugged")) return *refused;
    if (!cli.line->plug(args[0], hub, port, &error)) return fail(error);
    // The state is read again because the line may have chosen the port itself, and the message
    // should name the real one.
    std::cout << "plugged " << args[0] << " into " << where(*cli.line->state().device(args[0])) << "\n";
    return 0;
}

int unplug(Cli& cli, const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("unplug", "takes one device NAME");
    std::string error;
    if (!cli.knownDevice(args[0], &error)) return fail(error);
    const sim::LineState before = cli.line->state();
    if (const sim::LineDevice* d = before.device(args[0]); d && !d->plugged()) {
        std::cout << args[0] << " is not plugged in; nothing changed\n";
        return 0;
    }
    if (auto refused = lineKeepsOut(cli, args[0], "unplugged")) return *refused;
    // The place is noted before the unplug; afterwards the device has none, and the message could
    // only say "unplugged".
    std::string was = where(*cli.line->state().device(args[0]));
    if (!cli.line->unplug(args[0], &error)) return fail(error);
    std::cout << "unplugged " << args[0] << " (was " << was << ")\n";
    return 0;
}

// A device whose files could not be opened to look at it: this user's rights have their own code.
int notLookedAt(const std::string& name, const std::string& error, bool denied) {
    // denied separates missing rights, exit code 4, from any other reason the files could not be
    // read, which is an ordinary failure.
    if (!denied) return fail(error);
    fail(name + " not opened: " + error);
    return kNotOpened;
}

int dump(Cli& cli, const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("dump", "takes one device NAME");
    const std::string& name = args[0];
    std::string error;
    if (!cli.knownDevice(name, &error)) return fail(error);
    bool denied = false;
    // The folder is built from a name that knownDevice has accepted, so a path given as NAME never
    // gets this far.
    auto dev = sim::SimDevice::inspect(cli.line->deviceFolder(name), &error, &denied);
    if (!dev) return notLookedAt(name, error, denied);
    const auto& p = dev->profile();
    // std::hex stays in force on the stream, so it is set back to decimal at once; otherwise the
    // numbers printed later would come out in hex.
    std::cout << "device " << name << " (" << p.modelName() << ", chip id 0x" << std::hex << p.chipId << std::dec
              << ", family " << sim::familyKey(p.family) << ")\n";
    // The port comes from the line's state, while the rest of the output comes from the device's
    // own saved files.
    std::cout << "  port: " << where(*cli.line->state().device(name)) << "\n";
    std::cout << "  flash: " << p.partName << " id " << sim::hexBytes(p.flashId, true, " ") << ", " << p.ceCount()
              << " CE x " << p.planes << " plane x " << p.blocksPerPlane() << " blocks x " << p.pagesPerBlock
              << " pages x " << p.sectorsPerPage << " sectors\n";
    // Store, flash and stored values are read inside one callback on the locked device, so the
    // figures belong together.
    dev->withLock([&](sim::SimDevice& d) {
        std::cout << "  store: " << (d.storeFormatted() ? "formatted" : "blank") << ", " << d.store().capacity()
                  << " sectors, " << d.store().dataChunks() << " data chunks, " << d.store().uniformChunks()
                  << " uniform chunks\n";
        std::cout << "  nand: " << d.nand().programmedPages() << " programmed pages, " << d.nand().totalErases()
                  << " erases, " << d.nand().totalPrograms() << " programs; bad blocks:";
        for (const auto& b : d.nand().badBlocks()) std::cout << " " << sim::formatBlockAddress(b);
        std::cout << "\n";
        // Small values are shown in full, but for stored blocks just the key and size, which is
        // what the tests look for, as in "block INFO.7 (512 bytes)".
        for (const auto& [k, v] : d.persistent().values()) std::cout << "  value " << k << " = " << v << "\n";
        for (const auto& [k, b] : d.persistent().blobs()) std::cout << "  block " << k << " (" << b.size() << " bytes)\n";
    });
    for (const auto& f : dev->faults()) std::cout << "  fault " << sim::formatFaultRule(f) << "\n";
    return 0;
}

int exportStore(Cli& cli, const std::vector<std::string>& args) {
    if (args.size() < 2) return usage("export", "takes NAME and FILE");
    const std::string& name = args[0];
    std::filesystem::path file = args[1];
    std::optional<std::uint64_t> first, count;
    std::string message;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option at the very end without its value does not match here and is reported as an
        // unexpected argument.
        if ((a == "--first" || a == "--sectors") && i + 1 < args.size()) {
            // A first sector of 0 is valid, but a count of 0 is not, so the lower bound depends on
            // the option.
            auto v = number(args[++i], a, a == "--first" ? 0 : 1, std::uint64_t(1) << 40, &message);
            if (!v) return usage("export", message);
            (a == "--first" ? first : count) = v;
        } else {
            return usage("export", "unexpected argument '" + a + "'");
        }
    }
    std::string error;
    if (!cli.knownDevice(name, &error)) return fail(error);
    bool denied = false;
    auto dev = sim::SimDevice::inspect(cli.line->deviceFolder(name), &error, &denied);
    if (!dev) return notLookedAt(name, error, denied);
    // The callback's return value is the command's exit code, so every refusal inside it ends the
    // command directly.
    return dev->withLock([&](sim::SimDevice& d) {
        const std::uint64_t capacity = d.store().capacity();
        // An empty store is turned away first, because the messages and ranges below compute
        // capacity - 1 and capacity - from.
        if (!d.storeFormatted() || capacity == 0) return fail(name + " holds no logical store (not formatted)");
        std::uint64_t from = first.value_or(0);
        if (from >= capacity)
            return usage("export", "--first " + std::to_string(from) + " is past the store's last sector " + std::to_string(capacity - 1));
        // from is below capacity here, so the difference is at least 1 and cannot wrap. With a
        // capacity of 1000 and --first 128, the default count is 872, which covers sectors 128-999
        // and is reported as 436 KiB.
        std::uint64_t n = count.value_or(capacity - from);
        if (n > capacity - from)
            return usage("export", "--sectors " + std::to_string(n) + " runs past the store's " + std::to_string(capacity) + " sectors");
        if (!d.store().exportImage(file, from, n, &error)) return fail(error);
        // The last sector is inclusive, hence the - 1, and n is never 0 here. The KiB figure is
        // rounded down, so a single sector shows as 0 KiB.
        std::cout << "exported " << name << " sectors " << from << "-" << from + n - 1 << " (" << n * 512 / 1024
                  << " KiB) to " << file.string() << "\n";
        return 0;
    });
}

// What the device's firmware finds at power-on, and what the family's audit says of the
// format the host left. Looked at in memory only: nothing is saved.
int check(Cli& cli, const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("check", "takes one device NAME");
    const std::string& name = args[0];
    std::string error;
    if (!cli.knownDevice(name, &error)) return fail(error);
    bool denied = false;
    auto dev = sim::SimDevice::inspect(cli.line->deviceFolder(name), &error, &denied);
    if (!dev) return notLookedAt(name, error, denied);
    // The power cycle comes before the questions: readiness and audit are meant to describe the
    // device as it comes up, not as it was when loaded.
    dev->powerCycle();
    std::vector<std::string> findings;
    bool ready = false;
    std::uint64_t capacity = 0;
    // The results are copied out under the device's lock and judged after it is released.
    dev->withLock([&](sim::SimDevice& d) {
        ready = d.mediaReady();
        capacity = d.storeFormatted() ? d.store().capacity() : 0;
        // C16 and C26 share one audit. For C21 the check is whether a configuration block is
        // found, and a foreign disk has no audit, so for it readiness alone decides.
        switch (d.profile().family) {
        case sim::Family::U3:
            findings = sim::u3::audit(d).findings;
            break;
        case sim::Family::C16:
        case sim::Family::C26:
            findings = sim::c16::audit(d).findings;
            break;
        case sim::Family::C21: {
            const auto view = sim::c21::findConfiguration(d);
            if (!view.booted) findings.push_back("no configuration block found");
            break;
        }
        case sim::Family::Foreign:
            break;
        }
    });
    // Readiness becomes a finding of its own, so an empty list below means both that the medium is
    // ready and that the audit found nothing.
    if (!ready) findings.insert(findings.begin(), "the medium is not ready after power-on");
    if (findings.empty()) {
        std::cout << name << ": boots, " << capacity << " sectors ready, audit clean\n";
        return 0;
    }
    // The audit's word that the firmware's boot failed (a drive never produced has a store of its
    // profile's, ready, and no system block) is the first thing said of it.
    const auto unbooted = std::find_if(findings.begin(), findings.end(),
                                       [](const std::string& f) { return f.starts_with("boot: "); });
    // This is worked out before the list is changed, because erasing an element makes the iterator
    // unusable for comparison.
    const bool boots = ready && unbooted == findings.end();
    if (unbooted != findings.end()) {
        // Six characters are dropped, the length of "boot: ". The text is copied out before the
        // erase that would destroy it.
        std::string why = unbooted->substr(6);
        if (why == "no system block") why += " (it was never produced, or its format is lost: produce it)";
        findings.erase(unbooted);
        // Placed at the front, the reason for the failed boot comes even before the line about the
        // medium not being ready.
        findings.insert(findings.begin(), why);
    }
    std::cout << name << ": " << (boots ? "boots, audit found:" : "does not boot:") << "\n";
    for (const auto& f : findings) std::cout << "  " << f << "\n";
    // Findings mean exit code 1 even when the device boots, so a script can rely on 0 for a device
    // with nothing to report.
    return kFailed;
}

// Whether a program holds the line, and which, as the programs judge it at their start and name
// the holder in their refusal; nothing is taken, made or waited on in the line's folder.
int held(Cli& cli, const std::vector<std::string>& args) {
    if (!args.empty()) return usage("held", "takes no arguments");
    // Pairs the name of a lock with the programs that share it. Pressline and Checkline use the
    // same one, so the pair can only be named together here, and look.text gives the rest.
    struct LineProgram {
        const char* lockName;
        const char* programs;
    };
    static const LineProgram kPrograms[] = {{"CorvanePressline", "Pressline or Checkline"}, {"CorvaneMendline", "Mendline"}};
    const std::filesystem::path& folder = cli.line->folder();
    // Both locks are looked at before anything is printed, so one that cannot be judged does not
    // hide a holder of the other.
    std::vector<std::string> holders, untold;
    for (const LineProgram& program : kPrograms) {
        // The lock object lives for this statement alone and is asked to look, not to lock; the
        // answer is a separate value that stays valid afterwards.
        const platform::LineLockLook look = platform::LineLock(program.lockName, folder).look();
        switch (look.state) {
        case platform::LineLockLook::State::Free: break;
        case platform::LineLockLook::State::Held:
            // When the look says that there may be no program behind the lock, the message speaks
            // of a lock on the folder and names no program.
            holders.push_back("the line in " + folder.string() +
                              (look.maybeNoProgram ? " is kept by a lock on its folder"
                                                   : " is held by " + std::string(program.programs)) +
                              ": " + look.text);
            break;
        case platform::LineLockLook::State::Unknown:
            untold.push_back("cannot tell whether " + std::string(program.programs) + " holds the line in " +
                             folder.string() + ": " + look.text);
            break;
        }
    }
    // Doubts go to stderr and holders to stdout. A known holder outweighs a doubt: if one lock is
    // held and the other cannot be judged, the exit code is 3. "free" is printed only when both
    // locks were found free.
    for (const std::string& text : untold) fail(text);
    for (const std::string& text : holders) std::cout << text << "\n";
    if (!holders.empty()) return kHeld;
    if (!untold.empty()) return kFailed;
    std::cout << "free: no program holds the line in " << folder.string() << "\n";
    return 0;
}

std::filesystem::path sampleGeometry() { return platform::programFolder() / "sim" / "sample-geometry.ini"; }

int generate(Cli&, const std::vector<std::string>& args) {
    std::vector<std::string> files;
    sim::FixtureOptions options;
    bool listFiles = false;
    // Options may stand anywhere among the arguments. Whatever does not start with "--" is
    // collected in order, so the first such argument is the description and the second the folder.
    for (const auto& a : args) {
        if (a == "--extra") options.extraLists = true;
        else if (a == "--list") listFiles = true;
        else if (a.rfind("--", 0) == 0) return usage("generate", "unexpected option '" + a + "'");
        else files.push_back(a);
    }
    if (files.size() != 2) return usage("generate", "takes GEOMETRY.ini and FOLDER");
    std::string error;
    std::error_code ec;
    // A fixture name wins over a file of the same name, and the file system is asked only when the
    // name is no fixture.
    const bool named = sim::isNamedFixture(files[0]);
    if (!named && !std::filesystem::exists(files[0], ec)) {
        std::string names;
        for (const auto& n : sim::namedFixtures("")) names += (names.empty() ? "" : ", ") + n;
        return fail("no geometry description or fixture profile '" + files[0] + "'; the fixture profiles are " + names);
    }
    // Both sources yield the same kind of description, so the rest of the command does not depend
    // on where it came from.
    auto g = named ? sim::namedFixture(files[0], &error) : sim::loadGeometryDescription(files[0], &error);
    if (!g) return fail(error);
    auto written = sim::generateFixture(*g, files[1], options, &error);
    if (!written) return fail(error);
    std::cout << "generated " << written->size() << " files for " << g->profile.partName << " ("
              << g->profile.modelName() << ", folder " << sim::fixtureFolderName(g->profile) << ") in " << files[1] << "\n";
    if (listFiles)
        for (const auto& f : *written) std::cout << f << "\n";
    return 0;
}

// Declared ahead because the table below points to it, while its body needs the table to look
// commands up.
int help(Cli&, const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    // A function and not a string, since some of the texts are put together when shown, from the
    // list of profiles or the program's folder.
    std::function<std::string()> details;
    // When true, main opens the line first, and run may use cli.line without a check. create
    // leaves it false because its line does not exist yet and opens it itself; generate and help
    // use no line.
    bool opensLine;
    int (*run)(Cli&, const std::vector<std::string>&);
};

const std::vector<Command>& commands() {
    // The table is built once and lives until the program ends, so the pointers that findCommand
    // returns stay valid. Its order is the order of the overview.
    static const std::vector<Command> all = {
        {"create", "create [--hubs N] [--ports N] [--devices N] [--profile P] [--capacity SECTORS] [--blank]",
         "a new line with devices dev01, dev02 ... on its first ports",
         [] {
             return std::string(
                        "  --hubs N        hubs of the line, 1-16 [2]\n"
                        "  --ports N       ports per hub, 1-32 [8]\n"
                        "  --devices N     devices to put on the ports [0]\n"
                        "  --capacity S    sectors of each device's logical store [from its flash]\n"
                        "  --blank         devices as they leave the factory (erased, no store)\n"
                        "  --profile P     what the devices are [u3]:\n") +
                    profileList();
         },
         false, create},
        {"list", "list", "hubs, ports, and the devices on them or unplugged", [] { return std::string(); }, true, list},
        {"plug", "plug NAME [HUB PORT]", "plug a device in (the first free port when none is given)",
         [] {
             return std::string("A plug is a power-on: the device keeps what it stored, its registers start over.\n"
                                "A device already plugged where it is asked to go (or anywhere, without HUB PORT)\n"
                                "is left as it is, and said so.\n") +
                    lineKeptOutHelp("plugged");
         },
         true, plug},
        {"unplug", "unplug NAME", "unplug a device",
         [] {
             return std::string("Handles on it answer Gone and new opens fail until it is plugged again.\n") +
                    lineKeptOutHelp("unplugged");
         },
         true, unplug},
        {"fault", "fault NAME RULE | fault NAME --bad CE:PLANE:BLOCK | fault NAME --clear",
         "add a fault rule, grow a bad block, or drop the fault rules",
         faultHelp, true, fault},
        {"dump", "dump NAME", "what a device holds: identity, flash, store, stored values, faults",
         [] { return std::string("NAME is a device of the line, never a path. It shows what was last saved.\n"); }, true, dump},
        {"export", "export NAME FILE [--first LBA] [--sectors N]", "a device's logical store as an image file",
         [] {
             return std::string(
                 "The image holds the store's sectors from LBA (default 0), N of them (default: to the end),\n"
                 "sparse where the store was never written. It shows what was last saved. A drive produced with\n"
                 "a partition table (BIN_MP ENABLE_MBR=1, as on the simulated line) has its volume at LBA 128:\n"
                 "export that alone for outside tools (--first 128), then fsck.fat -n FILE, mdir -i FILE ::/.\n");
         },
         true, exportStore},
        {"check", "check NAME", "power a device on and audit what the host left on it",
         [] {
             return std::string(
                 "The device boots as its firmware would: the medium must come up ready, and the family's\n"
                 "audit must find nothing (defect tables hold every bad block, factory or grown, once and\n"
                 "in order, and agree with the map; no system block on a bad block; the capacity fits).\n"
                 "Exit 0 when both hold, else 1 with what was found; 4 when this user may not read the\n"
                 "device's files (\"corvane-sim: NAME not opened: ...\", with whose they are and what to do).\n"
                 "It looks at what was last saved and writes nothing.\n");
         },
         true, check},
        {"held", "held", "whether a program holds the line (Pressline, Checkline, Mendline), and which",
         [] {
             return std::string(
                 "Asks the programs' own lock of the line, as a program's start does, and names the holder as\n"
                 "their refusal names it: \"the line in DIR is held by Pressline or Checkline: pressline, process\n"
                 "4242 of user lkuser1 (uid 1001)\", a line for each program that holds it. It takes no lock, and\n"
                 "makes, follows or waits on nothing in the line's folder.\n"
                 "Exit 0 when no program holds the line, 3 when one does, 1 when it cannot tell (why on stderr:\n"
                 "something at a lock file's path that is no lock file, the folder not to be looked at).\n");
         },
         true, held},
        {"generate", "generate GEOMETRY.ini|FIXTURE FOLDER [--extra] [--list]",
         "a device profile and the host's data files of one flash part",
         [] {
             return "From one geometry description: FOLDER/profile.ini (for create --profile), the flash lists\n"
                    "and code-bank folders the host reads, and expectations.ini. --extra adds lists of another\n"
                    "part and a malformed list; --list names every file written. A C21 fixture profile (c21-normal,\n"
                    "c21-tiny, c21-ce03, c21-8lc, c21-slc) stands for its description; C21 parts also get the\n"
                    "CV2321 engine's files (FlashList, CodeBank, Odbt ...): give the program folder as FOLDER.\n"
                    "The C16 and C26 fixture profiles (c16-tiny ... c26-refuse, see help create) stand for theirs\n"
                    "too; their parts also get the Production engine's code images and directory.ini keys.\n"
                    "A sample description ships as " +
                    sampleGeometry().string() + "\n";
         },
         false, generate},
        {"help", "help [COMMAND]", "this overview, or how a command is used", [] { return std::string(); }, false, help},
    };
    return all;
}

const Command* findCommand(const std::string& name) {
    for (const auto& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

void printCommandHelp(const Command& c) {
    std::cout << "usage: corvane-sim [--line DIR] " << c.synopsis << "\n" << c.summary << ".\n" << c.details();
}

void printOverview(std::ostream& out) {
    out << "usage: corvane-sim [--line DIR] COMMAND ...\n"
           "A simulated production line: hubs with ports, and simulated Corvane devices on them that\n"
           "the programs open as sim:NAME.\n\ncommands:\n";
    // Names are padded to ten columns: "generate" gets two spaces. As in the profile list, the
    // difference is unsigned, so a name may not be longer than the column.
    for (const auto& c : commands())
        out << "  " << c.name << std::string(10 - std::string(c.name).size(), ' ') << c.summary << "\n";
    out << "\ncorvane-sim help COMMAND (or COMMAND --help) shows how a command is used.\n"
           "The line folder is --line DIR, else $CORVANE_SIM_DIR, else <runtime folder>/sim-line.\n"
           "Exit status: 0 done, 1 failed, 2 wrong command line; 3 the line is held (held); 4 this user\n"
           "may not open the device (check, dump, export), change its faults (fault) or change the line\n"
           "(plug, unplug).\n";
}

int help(Cli&, const std::vector<std::string>& args) {
    if (args.size() == 1) {
        const Command* c = findCommand(args[0]);
        if (!c) return usage("help", "no command '" + args[0] + "'");
        printCommandHelp(*c);
        return 0;
    }
    if (!args.empty()) return usage("help", "takes at most one COMMAND");
    printOverview(std::cout);
    return 0;
}

}  // namespace

// The steps go from the environment's folders through --line, the command's name and its help to
// the line and the command itself. Wrong use is answered before a line is opened, and the
// command's return value becomes the exit status.
int main(int argc, char** argv) {
    // The line's folder of the environment is the caller's, whichever folder the command works from.
    if (!platform::anchorEnvironmentFolders("corvane-sim")) return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    Cli cli;
    // --line is recognised only before the command. Behind it the option belongs to the command,
    // so "list --line DIR" is refused as an argument that list does not take.
    if (!args.empty() && args[0] == "--line") {
        if (args.size() < 2) return usage("--line", "needs a folder");
        cli.lineFolder = args[1];
        // The option and its value are both removed, so args[0] is the command's name from here
        // on, if there is one.
        args.erase(args.begin(), args.begin() + 2);
    }
    // No command is a wrong command line: the overview goes where errors go.
    if (args.empty()) {
        printOverview(std::cerr);
        return kUsage;
    }
    // Help that was asked for goes to stdout with exit code 0, unlike the same overview printed
    // above for a missing command.
    if (args[0] == "--help" || args[0] == "-h") return help(cli, {});
    const Command* command = findCommand(args[0]);
    if (!command) {
        std::cerr << "corvane-sim: unknown command '" << args[0] << "' (corvane-sim help lists the commands)\n";
        return kUsage;
    }
    // From here args holds the command's own arguments alone, which is what the counts in the
    // commands expect.
    args.erase(args.begin());
    // --help counts at any position and beside wrong arguments. It is answered before the line is
    // opened, so it also works where there is no line yet.
    if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) != args.end()) {
        printCommandHelp(*command);
        return 0;
    }
    std::string error;
    // A line that cannot be opened is a failure of the work, exit code 1, not a wrong command
    // line. This also comes before the command checks its arguments, so without a line "list
    // extra" reports the missing line first.
    if (command->opensLine && !cli.openLine(&error)) return fail(error);
    return command->run(cli, args);
}
