/*
 * Simulates the C16 controller's vendor commands on top of the generic command table. The host
 * enters download mode with DF 1, sends a code image with DE and starts it with DF 0; the image's
 * tag then decides which job C6 or C2 starts. Jobs have no clock: each status poll, by F3 or READ
 * CAPACITY, advances them one step, and CF or the end of a search returns to the user firmware.
 * Mode, job and counters live in the device's named state values, images and parameter blocks in
 * its blobs, and the handlers share both.
 */
#include "sim/c16_firmware.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/bytes.h"
#include "sim/c16_detail.h"
#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace c16 {
using namespace detail;
namespace {
using platform::DataDirection;

// The tag must fill the first 16 bytes together with zero padding: "SIM:ERASE" takes nine bytes,
// so bytes 9 to 15 must be 0. Shorter images and other contents are unknown code.
std::uint64_t tagOf(const std::vector<std::uint8_t>& image) {
    auto is = [&](const char* tag) {
        const std::size_t n = std::strlen(tag);
        return image.size() >= 16 && std::memcmp(image.data(), tag, n) == 0 &&
               std::all_of(image.begin() + std::ptrdiff_t(n), image.begin() + 16, [](std::uint8_t c) { return c == 0; });
    };
    if (is("SIM:ERASE")) return kEraseCode;
    if (is("SIM:SORT1")) return kSort1Code;
    if (is("SIM:SORT2")) return kSort2Code;
    if (is("SIM:SEARCH")) return kSearchCode;
    return kUnknownCode;
}

void codeMode(SimDevice& d, Exchange& ex) {
    std::uint64_t& mode = value(d, "C16_MODE");
    switch (ex.byte(5)) {
    case 1:
        // Entering download mode ends a job that is still running. The profile chooses whether it
        // is aborted with an event or completed at once through finishJob.
        if (value(d, "C16_JOB") != kNoJob) {
            if (knob(d, "LLF", "ABORT_ON_DF1", 0) != 0) {
                d.raise(event::kJobAborted, jobName(value(d, "C16_JOB")));
                value(d, "C16_JOB") = kNoJob;
            } else {
                finishJob(d);
            }
        }
        mode = kDownload;
        value(d, "C16_RAN_OUT") = 0;
        break;
    case 0:
        // DF 0 starts code only from download mode; in the other modes it changes nothing.
        if (mode == kDownload) {
            auto it = d.state().blobs.find("RAM_CODE");
            if (it == d.state().blobs.end()) d.raise(event::kNoCodeRunning, "DF 0 without a RAM image");
            value(d, "C16_CODE") = it == d.state().blobs.end() ? kUnknownCode : tagOf(it->second);
            // Unknown code still enters code mode, so a later C6 or C2 is answered with the
            // kNoJobForCode event.
            if (value(d, "C16_CODE") == kUnknownCode) d.raise(event::kNoCodeRunning, "unknown code image");
            mode = kCode;
            value(d, "C16_RAN_OUT") = 0;
        }
        break;
    default: d.raise(event::kUnknownCodeMode, "DF mode " + std::to_string(ex.byte(5))); break;
    }
}

void download(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (value(d, "C16_MODE") != kDownload) {
        // By default an image sent outside download mode is noted as an event and stored all the
        // same; the strict setting refuses it.
        if (d.profile().raw.getUInt("STRICT", "DE_OUTSIDE_DOWNLOAD", 0) != 0) {
            ex.invalidField(event::kDownloadOutsideMode);
            return;
        }
        d.raise(event::kDownloadOutsideMode);
    }
    // Replaces the earlier image, but the running code stays as it is until the next DF 0 reads
    // the tag.
    d.state().blobs["RAM_CODE"].assign(ex.outData(), ex.outData() + ex.outLength());
    value(d, "C16_RAN_OUT") = 0;
}

bool runningCode(SimDevice& d) { return value(d, "C16_MODE") == kCode; }

void checkBlock(SimDevice& d, const std::vector<std::uint8_t>& b) {
    if (b.size() < 512) return;
    // The last four bytes are A5, the channel flag, 5A and the number of CEs. Differences only
    // raise events; the caller starts its job regardless.
    if (b[0x1FC] != 0xA5 || b[0x1FE] != 0x5A) d.raise(event::kParameterTrailer);
    const int ces = d.profile().ceCount();
    if (b[0x1FD] != secondChannel(d) || b[0x1FF] != ces)
        d.raise(event::kChipLayoutDiffers, "block says channel " + std::to_string(b[0x1FD]) + ", " + std::to_string(b[0x1FF]) +
                                               " CEs; the device has " + std::to_string(secondChannel(d)) + ", " +
                                               std::to_string(ces));
}

// C6: under the erase code the erase job with the block as flash parameter block; under the
// sort or search code the option block.
void loadOption(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    ex.noteLength(512);
    std::vector<std::uint8_t> block(ex.outData(), ex.outData() + ex.outLength());
    if (!runningCode(d)) {
        d.raise(event::kNoCodeRunning, "C6");
        return;
    }
    switch (value(d, "C16_CODE")) {
    case kEraseCode:
        checkBlock(d, block);
        // Stored before startJob, so that the job finds its parameter block in the state.
        d.state().blobs["LLF_BLOCK"] = std::move(block);
        startJob(d, kEraseJob);
        break;
    case kSort1Code:
    case kSort2Code:
    case kSearchCode: d.state().blobs["OPTION_BLOCK"] = std::move(block); break;
    default: d.raise(event::kNoJobForCode, "C6"); break;
    }
}

// C2: the LLF, sort or search job by the running code.
void llfCommand(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    ex.noteLength(512);
    std::vector<std::uint8_t> block(ex.outData(), ex.outData() + ex.outLength());
    if (!runningCode(d)) {
        d.raise(event::kNoCodeRunning, "C2");
        return;
    }
    const std::uint64_t code = value(d, "C16_CODE");
    if (code == kUnknownCode) {
        d.raise(event::kNoJobForCode, "C2");
        return;
    }
    checkBlock(d, block);
    d.state().blobs["LLF_BLOCK"] = std::move(block);
    // Both sort codes lead to the same job; unknown code has already been turned away above.
    startJob(d, code == kEraseCode ? kLlfJob : code == kSearchCode ? kSearchJob : kSortJob);
}

// F3: status of the sort or search job; not carried once the code has run out (or none runs).
void sortStatus(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    const std::uint64_t job = value(d, "C16_JOB");
    if (!runningCode(d) || value(d, "C16_RAN_OUT") || (job != kSortJob && job != kSearchJob)) {
        ex.notCarried("the code has run out");
        return;
    }
    // The poll that finishes the job gets no status: the host learns of the end by the command no
    // longer being carried.
    if (!advance(d)) {
        ex.notCarried("the code has run out");
        return;
    }
    std::uint8_t r[128] = {};
    const std::uint64_t done = value(d, "C16_JOB_POLLS"), limit = busyPolls(d, job);
    // Progress in percent: 3 polls of 8 give 37. A job that never ends counts its polls but stays
    // at 99, so it does not look complete.
    r[1] = std::uint8_t(limit == kForever ? std::min<std::uint64_t>(done, 99) : std::min<std::uint64_t>(100, done * 100 / limit));
    putBe16(r + 2, std::uint16_t(done));
    if (job == kSortJob) putBe16(r + 8, std::uint16_t(knob(d, "FAULT", "SORT_STATUS", 0)));
    ex.reply(r, sizeof r);
}

void llfResult(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    putBe16(r, std::uint16_t(value(d, "LLF_RESULT")));
    ex.reply(r, sizeof r);
}

// CF: boots the user firmware from the FDM blocks.
void buildWindowHeader(SimDevice& d, Exchange&) {
    // A job still running is dropped without finishJob, and the state is reset before boot runs.
    value(d, "C16_JOB") = kNoJob;
    value(d, "C16_MODE") = kUser;
    value(d, "C16_RAN_OUT") = 0;
    boot(d);
}

// The hooks of the oscillator: 0x3E0A := 7 starts a measurement, 0x3E0B reads ready after
// OSC_READY_POLLS reads, 0x3E0C/0x3E0D hold the count of the trim setting.
std::uint16_t oscCount(SimDevice& d) {
    const Profile& p = d.profile();
    // A count fixed in the profile overrides the model below.
    if (p.raw.has("OSC", "COUNT")) return std::uint16_t(knob(d, "OSC", "COUNT", 0));
    std::uint8_t coarse = 0, fine = 0, v = 0;
    d.space0().peek(0x3D5A, &coarse, 1);
    d.space0().peek(0x3D5C, &fine, 1);
    d.space0().peek(0x3D2E, &v, 1);
    // Bits 3 to 5 of the coarse register: 0x28 gives 5.
    const double k = (coarse >> 3) & 7;
    const double nominal = double(knob(d, "OSC", "NOMINAL", 8650));
    const double kIdeal = double(knob(d, "OSC", "K_IDEAL", 3)), fIdeal = double(knob(d, "OSC", "F_IDEAL", 4)),
                 vIdeal = double(knob(d, "OSC", "V_IDEAL", 0x30));
    // Each trim setting shifts the nominal count in proportion to its distance from the ideal.
    // With the default profile values, coarse 5, fine 4 and 0x30 in the third register give 8650 *
    // 1.06 = 9169.
    const double count = nominal * (1 + 0.03 * (k - kIdeal)) * (1 + 0.004 * (double(fine) - fIdeal)) *
                         (1 + 0.01 * (double(v) - vIdeal) / 16);
    return std::uint16_t(std::clamp(std::lround(count), 0L, 0xFFFFL));
}

void installOscillator(SimDevice& d) {
    AddressSpace& s = d.space0();
    // Runs after the store, so peek sees the value just written. Any value other than 7 cancels a
    // pending measurement, and every write clears the ready flag and the read count.
    s.addHooks(0x3E0A, 0x3E0A, {nullptr, [&d](std::uint32_t, std::size_t) {
                                    std::uint8_t v = 0;
                                    d.space0().peek(0x3E0A, &v, 1);
                                    value(d, "OSC_PENDING") = v == 7;
                                    value(d, "OSC_READS") = 0;
                                    const std::uint8_t zero = 0;
                                    d.space0().poke(0x3E0B, &zero, 1);
                                    if (v == 7) {
                                        std::uint8_t count[2];
                                        // The count is taken at the start, so trim changes made
                                        // afterwards show only in the next measurement.
                                        putBe16(count, oscCount(d));
                                        d.space0().poke(0x3E0C, count, 2);
                                    }
                                },
                                nullptr});
    s.addHooks(0x3E0B, 0x3E0B, {nullptr, nullptr, [&d](std::uint32_t addr, std::size_t) {
                                    // Only reads that begin at the ready register count; a wider
                                    // read from a lower address passes without advancing the
                                    // measurement.
                                    if (addr != 0x3E0B || !value(d, "OSC_PENDING")) return;
                                    const std::uint64_t needed = polls(d, "OSC_READY_POLLS", 1);
                                    const std::uint64_t reads = ++value(d, "OSC_READS");
                                    // With the default of 1 the first read already returns ready,
                                    // because the flag is poked before the bytes are fetched;
                                    // "forever" keeps it at 0.
                                    const std::uint8_t ready = needed != kForever && reads >= needed ? 1 : 0;
                                    d.space0().poke(0x3E0B, &ready, 1);
                                }});
    // The write is stored in any case; the event only records that it came while a job was active.
    s.addHooks(0x3800, 0x384F, {nullptr, [&d](std::uint32_t addr, std::size_t) {
                                    if (value(d, "C16_JOB") != kNoJob)
                                        d.raise(event::kCodeSwapDuringJob, "register " + std::to_string(addr));
                                },
                                nullptr});
}

}  // namespace

void install(CommandTable& t) {
    t.on(0xDF, codeMode);
    t.on(0xDE, download);
    t.on(0xC6, loadOption);
    t.on(0xC2, llfCommand);
    t.on(0xF3, sortStatus);
    t.on(0xD0, llfResult);
    t.on(0xCF, buildWindowHeader);
    // The capacity marker (READ CAPACITY with 512 bytes) is what the host polls a job with.
    const Handler* standard = t.find(0x25, 0);
    // Copied before 0x25 is registered again below, so the new handler keeps the standard one
    // itself and not a pointer into the table.
    Handler readCapacity = standard ? *standard : Handler{};
    t.on(0x25, [readCapacity](SimDevice& d, Exchange& ex) {
        if (ex.transferLength() >= 512 && ex.direction() == DataDirection::In) {
            const std::uint64_t job = value(d, "C16_JOB");
            // The search job is left out here because F3 advances it. When advance reports the end
            // of the job, the request goes on to the ordinary answer below.
            if ((job == kEraseJob || job == kLlfJob || job == kSortJob) && advance(d)) {
                std::uint8_t r[512] = {0x55, 0x55, 0x55, 0x55};
                ex.reply(r, sizeof r);
                return;
            }
        }
        // While the search code holds the device, and for a few polls after, last LBA 0.
        std::uint64_t& searchReturn = value(d, "C16_SEARCH_RETURN");
        if (value(d, "C16_JOB") == kSearchJob || searchReturn > 0) {
            if (!ex.expect(DataDirection::In)) return;
            // With 3 left, two polls are answered with last LBA 0; the third boots the user
            // firmware and falls through to the standard capacity.
            if (searchReturn > 0 && --searchReturn == 0) {
                value(d, "C16_MODE") = kUser;
                boot(d);
            } else {
                std::uint8_t r[512] = {};
                // Bytes 0 to 3 stay 0 as the last LBA, bytes 4 to 7 hold the block size of 512.
                putBe32(r + 4, 512);
                ex.reply(r, ex.transferLength() >= 512 ? 512 : 8);
                return;
            }
        }
        if (readCapacity) readCapacity(d, ex);
    });
}

// Sets the start values with poke, which runs no hooks, then installs the hooks and boots last.
// Since addHooks only appends, a repeated power-on needs the old hooks cleared first, or each read
// of the ready register would be counted twice.
void powerOn(SimDevice& d) {
    std::uint8_t mode = std::uint8_t(d.profile().interfaceMode);
    d.space0().poke(0x4098, &mode, 1);
    std::uint8_t reg2a = std::uint8_t(d.profile().raw.getUInt("SPACE1", "REG_2A", 0));
    d.space1().poke(0x2A, &reg2a, 1);
    d.regs().poke32(0xFCB004, 0);
    installOscillator(d);
    boot(d);
}

}  // namespace c16
}  // namespace sim
