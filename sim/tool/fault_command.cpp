// corvane-sim fault: a device's fault file, which every holder of the device reloads.
//   [FAULTS] RULE1=..., RULE2=...    what the transport does to the attempts a rule matches
//   [BAD]    GROWN=ce:plane:block, ...  blocks grown bad by hand
// A block grown bad stays bad until the device is made anew, as on a real drive: --clear drops
// the rules and keeps the list.
#include <filesystem>
#include <iostream>

#include "sim/faults.h"
#include "sim/ini_file.h"
#include "sim/nand_model.h"
#include "sim/profile.h"
#include "sim/sim_device.h"
#include "sim/tool/cli.h"

namespace simcli {

namespace {

namespace fs = std::filesystem;

const char* kFaultGrammar =
    "A RULE is words KEY=VALUE (all optional; the defaults in brackets):\n"
    "  op=0x28          the opcode it matches [any]       sub=0x08    CDB byte 1 [any]\n"
    "  nth=3            the first matching attempt it acts on, from 1 [1]\n"
    "  count=1          attempts it acts on from there; 0 = every one after [1]\n"
    "  action=fail      fail | timeout | check | unplug | delay [fail]\n"
    "  phase=after      before: not executed; after: executed, then lost [before]\n"
    "  sense=03/11/00   the sense a check answers with [03/11/00]\n"
    "  delay_ms=100     ms_per_mib=20   what a delay adds per attempt and per MiB\n"
    "fail: the attempt is not carried; timeout: the same after the command's time-out;\n"
    "check: CHECK CONDITION with the sense; unplug: the device leaves the line (held handles\n"
    "answer Gone, `list` shows it unplugged, opens fail until `plug`); delay: the attempt takes\n"
    "longer and turns into a time-out when it reaches the time-out. A delay takes real time only\n"
    "on a device whose profile (devices/NAME/profile.ini in the line) has [TIMING] REAL_TIME=1;\n"
    "elsewhere it counts on the device's own clock, and the command says so.\n"
    "Rules count attempts, and the host retries a failed attempt up to 10 times.\n";

// The grown list of a fault file that reads, less entries that name no block (said in *dropped).
std::string grownBlocks(const sim::IniFile& ini, std::string* dropped) {
    std::string grown;
    for (const auto& item : sim::splitList(ini.get("BAD", "GROWN"))) {
        if (auto b = sim::parseBlockAddress(item))
            grown += (grown.empty() ? "" : ", ") + sim::formatBlockAddress(*b);
        else
            *dropped += "; dropped the grown entry '" + item + "', which names no CE:PLANE:BLOCK";
    }
    return grown;
}

// Rewrites the file with the grown list alone (no file when there is none). A file that does
// not read at all keeps the device from opening: it goes, and that is said.
bool clearRules(const fs::path& path, std::string* said, std::string* error) {
    std::error_code ec;
    std::string grown, unreadable;
    if (fs::exists(path, ec)) {
        if (auto ini = sim::IniFile::load(path, &unreadable)) {
            unreadable.clear();
            grown = grownBlocks(*ini, said);
        }
    }
    if (grown.empty()) {
        fs::remove(path, ec);
        if (ec) {
            *error = "cannot remove " + path.string() + ": " + ec.message();
            return false;
        }
    } else {
        sim::IniFile kept;
        kept.set("BAD", "GROWN", grown);
        if (!kept.save(path, error)) return false;
    }
    if (!unreadable.empty())
        *said += "; " + unreadable + ": removed, with any block it listed as grown bad";
    return true;
}

// A delay sleeps only on a device whose profile says [TIMING] REAL_TIME=1; elsewhere it runs on
// the device's own clock. What the user asked for then does not show, so it is said, with the
// way to have it.
std::string delayNote(Cli& cli, const std::string& name) {
    const fs::path profileFile = cli.line->deviceFolder(name) / sim::SimDevice::kProfileFile;
    auto profile = sim::Profile::load(profileFile.string(), nullptr);
    if (!profile || profile->raw.getUInt("TIMING", "REAL_TIME", 0) != 0) return {};
    return "note: " + name + "'s profile has no [TIMING] REAL_TIME=1, so the delay takes no time: it counts on the\n"
           "device's own clock only (an attempt whose delay reaches its command's time-out still times out).\n"
           "To slow the device down, add these two lines to " + profileFile.string() + "\n"
           "(programs that hold the device take them when they open it again):\n"
           "[TIMING]\n"
           "REAL_TIME=1\n";
}

// Which of the device's lists already holds the block ("factory-bad" or "grown-bad"), or null.
// The device as its holders see it knows the blocks its runs grew bad too; one that does not
// open still has its profile's factory list and the fault file's own.
const char* badList(Cli& cli, const std::string& name, const sim::IniFile& faults, const sim::NandModel& flash,
                    const sim::BlockAddress& block) {
    std::string ignored;
    sim::BlockClass found = flash.blockClass(block);
    if (auto dev = sim::SimDevice::inspect(cli.line->deviceFolder(name), &ignored)) {
        found = dev->withLock([&](sim::SimDevice& d) { return d.nand().blockClass(block); });
    } else {
        for (const auto& item : sim::splitList(faults.get("BAD", "GROWN")))
            if (found == sim::BlockClass::Good && sim::parseBlockAddress(item) == block) found = sim::BlockClass::GrownBad;
    }
    switch (found) {
    case sim::BlockClass::FactoryBad: return "factory-bad";
    case sim::BlockClass::GrownBad: return "grown-bad";
    case sim::BlockClass::Good: break;
    }
    return nullptr;
}

}  // namespace

std::string faultHelp() {
    return std::string(kFaultGrammar) +
           "--bad grows a block bad now; it stays bad until the device is made anew (create). A block\n"
           "already bad (on the factory-bad or the grown-bad list) is said so, and nothing changes.\n"
           "--clear drops the rules; the blocks grown bad stay bad.\n"
           "Example: corvane-sim fault dev02 op=0x2A nth=5 action=unplug phase=after\n";
}

int fault(Cli& cli, const std::vector<std::string>& args) {
    if (args.size() < 2) return usage("fault", "takes NAME and a rule, --bad CE:PLANE:BLOCK or --clear");
    const std::string& name = args[0];
    std::string error;
    if (!cli.knownDevice(name, &error)) return fail(error);
    auto path = cli.line->deviceFolder(name) / sim::SimDevice::kFaultsFile;
    std::string done, note;
    if (args[1] == "--clear") {
        if (args.size() != 2) return usage("fault", "--clear takes nothing more");
        std::string said;
        if (!clearRules(path, &said, &error)) return fail(error);
        done = name + ": fault rules cleared (blocks grown bad stay bad)" + said;
    } else {
        sim::IniFile ini;
        std::error_code ec;
        if (fs::exists(path, ec)) {
            auto loaded = sim::IniFile::load(path, &error);
            if (!loaded) return fail(error + " (fault " + name + " --clear drops it)");
            ini = *loaded;
        }
        if (args[1] == "--bad") {
            if (args.size() != 3) return usage("fault", "--bad takes one CE:PLANE:BLOCK");
            auto block = sim::parseBlockAddress(args[2]);
            if (!block) return usage("fault", "--bad takes CE:PLANE:BLOCK, three numbers, not '" + args[2] + "'");
            auto profile =
                sim::Profile::load((cli.line->deviceFolder(name) / sim::SimDevice::kProfileFile).string(), &error);
            if (!profile) return fail(error);
            sim::NandModel flash(*profile);
            if (!flash.valid(*block)) {
                std::string ces;
                for (int ce : flash.ces()) ces += (ces.empty() ? "" : ",") + std::to_string(ce);
                return usage("fault", "block " + args[2] + " is not on " + name + "'s flash (CEs " + ces +
                                          ", planes 0-" + std::to_string(flash.planes() - 1) + ", blocks 0-" +
                                          std::to_string(flash.blocksPerPlane() - 1) + ")");
            }
            // Asked again (the page followed twice, or a block the factory marked): said, and the
            // line left as it was, so no holder reloads anything.
            if (const char* list = badList(cli, name, ini, flash, *block)) {
                std::cout << name << ": block " << sim::formatBlockAddress(*block) << " is already bad, on its " << list
                          << " list; nothing changed\n";
                return 0;
            }
            std::string grown = ini.get("BAD", "GROWN");
            ini.set("BAD", "GROWN", (grown.empty() ? "" : grown + ", ") + sim::formatBlockAddress(*block));
            done = name + ": block " + sim::formatBlockAddress(*block) + " grown bad";
        } else {
            std::string text;
            for (std::size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
            auto rule = sim::parseFaultRule(text, &error);
            if (!rule) return usage("fault", error);
            const auto* section = ini.section("FAULTS");
            std::string key = "RULE" + std::to_string((section ? section->keys.size() : 0) + 1);
            ini.set("FAULTS", key, sim::formatFaultRule(*rule));
            done = name + ": fault " + key + " added: " + sim::formatFaultRule(*rule);
            if (rule->action == sim::FaultAction::Delay) note = delayNote(cli, name);
        }
        if (!ini.save(path, &error)) return fail(error);
    }
    // The generation change makes the processes that hold the device reload its faults.
    if (!cli.line->touch(&error)) return fail(error);
    std::cout << done << "\n";
    std::cerr << note;
    return 0;
}

}  // namespace simcli
