// The search code of the C16 controller (RAM image tagged "SIM:SEARCH"): C2 under it starts the
// search job; F3 is carried while the job runs and not carried once the code has run out (until
// DF, DE or a power-on); READ CAPACITY reports last LBA 0 from the start of the job until the
// code has run out and [TIMING] SEARCH_RETURN_POLLS more polls have passed, when the device is
// back in its user firmware. The job changes no flash: the system block it "finds" is the one
// whose first page carries the extra bytes 00 00 03 FA (register 0x39EA reads 3 after the read).
//
// Installed over the C16 vendor group: it wraps the C2, DF, DE and 0x25 handlers of the table
// and hands every command that is not the search code's back to them.
#include <cstring>
#include <memory>

#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

constexpr const char* kSearchTag = "SIM:SEARCH";
constexpr std::uint64_t kCodeRunning = 2;  // C16_MODE of the RAM code
constexpr std::uint64_t kNoJob = 0, kRunning = 1, kRanOut = 2;

struct Search {
    std::uint64_t& job;
    std::uint64_t& left;  // F3 polls still carried (running) or capacity polls still at 0 (ran out)
    explicit Search(SimDevice& d) : job(d.state().values["SEARCH_JOB"]), left(d.state().values["SEARCH_LEFT"]) {}
};

bool searchCodeRunning(SimDevice& d) {
    if (d.state().values["C16_MODE"] != kCodeRunning) return false;
    auto it = d.state().blobs.find("RAM_CODE");
    const std::size_t n = std::strlen(kSearchTag);
    return it != d.state().blobs.end() && it->second.size() >= n && std::memcmp(it->second.data(), kSearchTag, n) == 0;
}

std::uint64_t timing(SimDevice& d, const char* key, std::uint64_t fallback) {
    return d.profile().raw.getUInt("TIMING", key, fallback);
}

Handler wrapped(const CommandTable& t, std::uint8_t opcode) {
    const Handler* h = t.find(opcode, 0);
    return h ? *h : Handler([](SimDevice&, Exchange& ex) { ex.unsupported(); });
}

void statusPoll(SimDevice& d, Exchange& ex) {
    Search s(d);
    if (s.job != kRunning || !searchCodeRunning(d)) {
        ex.notCarried("no code running");
        return;
    }
    if (s.left == 0) {
        s.job = kRanOut;
        s.left = timing(d, "SEARCH_RETURN_POLLS", 1);
        ex.notCarried("the code has run out");
        return;
    }
    --s.left;
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[128] = {};
    r[1] = std::uint8_t(s.left == 0 ? 100 : 50);
    ex.reply(r, sizeof r);
}
}  // namespace

namespace groups {
void searchC16(CommandTable& t) {
    Handler llf = wrapped(t, 0xC2), codeMode = wrapped(t, 0xDF), download = wrapped(t, 0xDE),
            capacity = wrapped(t, 0x25);
    t.on(0xC2, [llf](SimDevice& d, Exchange& ex) {
        const bool search = searchCodeRunning(d);
        llf(d, ex);
        if (!search || ex.checkConditionSet()) return;
        Search s(d);
        s.job = kRunning;
        s.left = timing(d, "SEARCH_READY_POLLS", 2);
    });
    t.on(0xF3, statusPoll);
    // DF and DE stop the code: a running search ends, F3 needs a new one.
    auto stopping = [](Handler next) {
        return [next](SimDevice& d, Exchange& ex) {
            Search(d).job = kNoJob;
            next(d, ex);
        };
    };
    t.on(0xDF, stopping(codeMode));
    t.on(0xDE, stopping(download));
    t.on(0x25, [capacity](SimDevice& d, Exchange& ex) {
        Search s(d);
        if (s.job == kRanOut && s.left == 0) {
            // Back in the user firmware.
            s.job = kNoJob;
            d.state().values["C16_MODE"] = 0;
        }
        if (s.job == kNoJob) {
            capacity(d, ex);
            return;
        }
        if (!ex.expect(DataDirection::In)) return;
        if (s.job == kRanOut) --s.left;
        std::uint8_t r[512] = {};
        putBe32(r + 4, 512);
        ex.reply(r, ex.transferLength() >= 512 ? 512 : 8);
    });
}
}  // namespace groups

}  // namespace sim
