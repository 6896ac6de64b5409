/*
 * Turns the sector count of a freshly formatted device into a laid-out store, one numbered step
 * after another. Each step leaves its values in m_result for the next: the measured capacity, the
 * capacity after the configured rule, the align factor, the area table, then the FAT volume's root
 * and data positions. The last step packs these with the configured identity into a 512-byte
 * information block, so it has to follow the layout and the format. A failed step ends the run
 * with that step's code, and a stop request is honoured between steps.
 */
#include "engines/production/file_system_phase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/utilities.h"
#include "config/config_manager.h"
#include "config/corvane_config_bin.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_vendor.h"
#include "controller/cv2316.h"
#include "controller/device_session.h"
#include "engines/production/fat_layout.h"
#include "engines/production/system_block.h"
#include "fat/scsi_block_device.h"
#include "platform/byte_order.h"

namespace production {
namespace {

constexpr std::uint32_t kSmallArea = 16384;
constexpr std::uint32_t kFat16Limit = 4194304;

// Both limits are in 512-byte sectors and belong to the FAT16 range: 16383 gives kFatSmall, 16384
// (8 MiB) and 4194304 (2048 MiB) give kFat16, and 4194305 gives kFat32.
std::uint32_t fatTypeOf(std::uint32_t sectors) {
    return sectors < kSmallArea ? kFatSmall : sectors <= kFat16Limit ? kFat16 : kFat32;
}

// Cuts the text at the field's width, so a long one cannot run into the next field. A text that
// fills the field has no terminator, and a shorter one leaves the zeros the block was created
// with.
void putText(TDeviceInfoBlock& b, std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), std::min(width, text.size()));
}

std::uint32_t decimal(const std::string& text) { return parseNumberInBase(text.c_str(), 2); }

std::string hexText(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x(h)", value);
    return text;
}

// Gives false back so that a caller can return it directly; the reason is dropped when why is
// null.
bool refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

// Byte positions are fixed, so a moved or widened field must not overlap its neighbours. The areas
// must already come from layoutAreas and rootStart and dataStart from formatLun, because they are
// copied here without a check.
TDeviceInfoBlock buildDeviceInfoBlock(TConfigManager& config, const TFileSystemResult& r, const std::string& serialNo,
                                      const std::optional<TSortResultValues>& sort) {
    TDeviceInfoBlock b{};
    TCorvaneConfigVendor& v = *config.getVendor();
    TCorvaneConfigPartition& p = *config.getPartition();
    using A = TFileSystemResult;
    b[0] = 0x05, b[1] = 0xFA;
    // The USB ids are stored low byte first, while the sector numbers below are stored high byte
    // first.
    platform::putLe16(&b[2], std::uint16_t(parseNumberInBase(v.getUsbVid().c_str(), 3)));
    platform::putLe16(&b[4], std::uint16_t(parseNumberInBase(v.getUsbPid().c_str(), 3)));
    putText(b, 6, 8, v.getUsbManufacture());
    putText(b, 14, 4, v.getInquiryRevision());
    putText(b, 18, 25, serialNo);
    putText(b, 43, 16, v.getUsbProduct());
    b[59] = 0x01;
    platform::putBe32(&b[61], r.areas[A::kLun0Public].start);
    platform::putBe32(&b[65], r.areas[A::kLun0Public].size);
    platform::putBe32(&b[69], r.areas[A::kLun0Private].size);
    platform::putBe32(&b[74], r.areas[A::kLun1Public].start);
    platform::putBe32(&b[78], r.areas[A::kLun1Public].size);
    platform::putBe32(&b[82], r.areas[A::kLun1Private].size);
    platform::putBe32(&b[87], r.areas[A::kCdrom].start);
    platform::putBe32(&b[91], r.areas[A::kCdrom].size);
    platform::putBe32(&b[95], r.areas[A::kCdrom].size);
    platform::putBe32(&b[99], r.totalSectors);
    static constexpr std::uint8_t kFixed[] = {0x0B, 0x00, 0x32, 0xFF, 0x04, 0x01, 0x32, 0x00};
    std::copy(std::begin(kFixed), std::end(kFixed), b.begin() + 120);
    putText(b, 129, 16, p.getLun0Password());
    putText(b, 145, 32, p.getLun0Hint());
    putText(b, 177, 16, p.getLun1Password());
    putText(b, 193, 32, p.getLun1Hint());
    b[269] = 0x01;
    platform::putBe32(&b[272], r.rootStart);
    platform::putBe32(&b[280], r.totalSectors - r.dataStart);
    putText(b, 284, 8, v.getInquiryVendor());
    putText(b, 292, 8, v.getInquiryProduct());
    if (sort) {
        b[338] = 1;
        platform::putLe16(&b[339], sort->count);
        b[341] = sort->first;
        b[342] = sort->second;
    }
    return b;
}

// Shares are worked out in 64 bits, since sectors times 100 can pass 32 bits. With a total of
// 1000000, a hidden setting of 1003, a ratio of 50 and a LUN0 private share of 10, hidden is 1000
// and usable 999000; LUN0 gets 499500, split into 449550 public and 49950 private.
bool layoutAreas(TConfigManager& config, std::uint32_t total, TFileSystemResult& r, std::string* why) {
    TCorvaneConfigPartition& p = *config.getPartition();
    using A = TFileSystemResult;
    const std::int32_t hiddenSetting = p.getHidden();
    // Rounded down to a multiple of 8 sectors; a zero or negative setting means no hidden area.
    const std::uint64_t hidden = hiddenSetting > 0 ? std::uint64_t(hiddenSetting) & ~7ull : 0;
    const std::uint64_t ratio = decimal(p.getLun01Ration());
    const std::uint64_t private0 = decimal(p.getLun0PrivateRation());
    const std::uint64_t private1 = decimal(p.getLun1PrivateRation());
    if (ratio > 100 || private0 > 100 || private1 > 100)
        return refuse(why, "a LUN ratio above 100 percent");
    if (hidden > total) return refuse(why, "the hidden area is larger than the device");
    const std::uint64_t cdrom = 0;
    const std::uint64_t usable = total - cdrom - hidden;
    const std::uint64_t lun0 = usable * ratio / 100;
    const std::uint64_t lun0Public = lun0 * (100 - private0) / 100;
    // LUN1 takes every sector LUN0 leaves.
    const std::uint64_t lun1 = usable - lun0;
    const std::uint64_t lun1Public = lun1 * (100 - private1) / 100;
    // The order must match the area numbers in TFileSystemResult, as the loop below uses the
    // position as the index and lays the areas end to end from sector 0. Private parts are
    // remainders, so rounding loses no sector and the sizes add up to the total.
    const std::uint64_t sizes[A::kAreaCount] = {hidden,     lun0Public, lun0 - lun0Public,
                                                lun1Public, lun1 - lun1Public, cdrom};
    std::uint64_t start = 0;
    for (int i = 0; i < A::kAreaCount; ++i) {
        r.areas[i].start = std::uint32_t(start);
        r.areas[i].size = std::uint32_t(sizes[i]);
        start += sizes[i];
    }
    return true;
}

TProductionFileSystem::TProductionFileSystem() : TProduction(50) {}

int TProductionFileSystem::run() {
    begin();
    struct Step {
        std::uint16_t code;
        const char* text;
        std::uint16_t progress;
    };
    // The switch below selects work by a row's position here, so inserting or moving a row means
    // renumbering the cases. Two rows share code 1801, so only the text tells them apart.
    static constexpr Step kSteps[] = {
        {1800, "load flash list", 4},       {1801, "calculate capacity", 12},
        {1801, "change capacity by config", 12}, {1802, "calculate align factor", 20},
        {1803, "calculate each lun info", 28},   {1804, "format lun0", 36},
        {1805, "precopy for lun0", 44},     {1806, "format lun0 private", 52},
        {1807, "format lun1 public", 60},   {1808, "precopy for lun1", 68},
        {1809, "format lun1 private", 76},  {1810, "format hidden area", 84},
        {1811, "precopy for cdrom", 92},    {1812, "update user block", 100},
    };
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        const Step& s = kSteps[i];
        std::string line;
        bool ok = true;
        switch (i) {
        case 1: ok = calculateCapacity(line); break;
        case 2: ok = changeCapacityByConfig(); break;
        case 3: ok = calculateAlignFactor(line); break;
        case 4: ok = calculateLunInfo(); break;
        case 5: ok = formatLun0(); break;
        case 13: ok = updateUserBlock(); break;
        default: break;
        }
        // Only a good step that filled in a line gets its detail appended; a failed one is
        // reported with the plain step text.
        const bool reported = ok && !line.empty() ? report(true, s.code, std::string(s.text) + ": ok, " + line, s.progress)
                                                  : step(ok, s.code, s.text, s.progress);
        if (!reported) return fail(s.code);
        if (i + 1 < std::size(kSteps) && !next()) return kStatusStopped;
    }
    return finish();
}

// Offers the smaller of two figures: the block count recorded in the system block, turned into
// sectors, and the device's own answer. With 64 sectors per super-page, 256 pages and a recorded
// count of 1000, the first is 16384000 sectors; a last LBA of 15999999 makes the result 16000000.
bool TProductionFileSystem::calculateCapacity(std::string& line) {
    TDeviceSession* session = getDeviceSession();
    TConfigManager* config = getConfig();
    TCorvane* c = session ? session->getController() : nullptr;
    if (!c || !config) return false;
    const std::uint8_t* parameters = m_block.flashParameters;
    const auto block = checkSystemBlockSignature(*session, parameters, config->getMakerSignature());
    if (!block || *block == 0) return false;
    const std::uint64_t unit = superPageSectorCount(*session, parameters);
    const std::uint64_t pages = pagesPerBlock(parameters);
    std::uint8_t page[512] = {};
    if (!c->readFlashPage(std::uint32_t(unit * pages * *block), 0, page, sizeof page) || !c->lastCommandGood())
        return false;
    const std::uint64_t recorded = unit * pages * platform::be16(page + 24);
    std::uint32_t lastLba = 0, blockLength = 0;
    // Without the device's own answer the capacity is not known.
    if (!c->readCapacity(&lastLba, &blockLength) || !c->lastCommandGood()) return false;
    // The device reports its last address, not a count, hence the added 1; widening first keeps
    // 0xFFFFFFFF from wrapping to 0.
    const std::uint64_t total = std::min<std::uint64_t>(recorded, std::uint64_t(lastLba) + 1);
    if (total == 0) return false;
    m_result.totalSectors = m_measured = std::uint32_t(total);
    line = "Total LBA: " + hexText(m_result.totalSectors);
    return true;
}

// Compares in sectors or in whole MiB, 2048 sectors each, and leaves capacity untouched when no
// bin matches. In MiB, 7800000 sectors become 3808: a bin that is not fixed yields 7798784
// sectors, and a fixed bin of 3800 yields 7782400. The minimum keeps a fixed MiB bin from
// exceeding what came in.
bool TProductionFileSystem::applyBin(std::uint32_t& capacity) {
    const TCorvaneConfigBin& bin = *getConfig()->getBin();
    const bool bySector = bin.getSortingByUnit();
    const std::uint32_t value = bySector ? capacity : capacity / 2048;
    const int index = bin.findBinIndex(value);
    if (index < 0) return false;
    const TCorvaneBin entry = bin.getBinEntry(index);
    const std::uint32_t chosen = entry.isFixed() ? entry.getCapacity() : value;
    capacity = bySector ? chosen : std::uint32_t(std::min<std::uint64_t>(std::uint64_t(chosen) * 2048, capacity));
    return true;
}

// Starts from m_measured, not from totalSectors, so the rule is applied to the measurement itself.
// Options without a case keep the full capacity.
bool TProductionFileSystem::changeCapacityByConfig() {
    TConfigManager* config = getConfig();
    if (!config) return false;
    const TCorvaneConfigBin& bin = *config->getBin();
    const std::uint32_t t = m_measured;
    std::uint32_t total = t;
    // Only the bin rule changes the size that decides capacityFatType. With 4200000 sectors and a
    // reserve of 100000, the total falls to 4100000 but the type is still kFat32. formatLun0
    // chooses the volume's type separately, from its area's size.
    std::uint32_t typeBasis = t;
    switch (bin.getOption()) {
    case 1: {
        const std::int32_t reserve = bin.getReserve();
        // A reserve the device cannot give leaves nothing to produce.
        if (reserve < 0 || std::uint32_t(reserve) >= t) return false;
        total = t - std::uint32_t(reserve);
        break;
    }
    case 2:
        if (!applyBin(total)) return false;
        typeBasis = total;
        break;
    case 4: {
        const std::int32_t percent = bin.getBadBlock();
        if (percent < 0 || percent > 100) return false;
        // The setting is the percentage kept: 95 of 1000000 sectors leaves 950000, and 0 is
        // refused by the zero test below.
        total = std::uint32_t(std::uint64_t(t) * std::uint32_t(percent) / 100);
        break;
    }
    default:
        break;
    }
    if (total == 0) return false;
    m_result.totalSectors = total;
    m_result.capacityFatType = std::uint16_t(fatTypeOf(typeBasis));
    return true;
}

bool TProductionFileSystem::calculateAlignFactor(std::string& line) {
    TDeviceSession* session = getDeviceSession();
    m_result.alignFactor = session ? superPageSectorCount(*session, m_block.flashParameters) : 0;
    // Without the super-page the data area cannot be aligned.
    if (m_result.alignFactor == 0) return false;
    line = "align factor: " + hexText(m_result.alignFactor);
    return true;
}

// Works on the capacity after the configured rule, so the areas fill the reduced total and not the
// measured one.
bool TProductionFileSystem::calculateLunInfo() {
    TConfigManager* config = getConfig();
    return config && layoutAreas(*config, m_result.totalSectors, m_result);
}

// An empty area, as a LUN ratio of 0 gives, counts as success and nothing is written. The
// configuration is used unchecked because calculateLunInfo has already failed the run without one.
bool TProductionFileSystem::formatLun0() {
    TLunArea& lun = m_result.areas[TFileSystemResult::kLun0Public];
    if (lun.size == 0) return true;
    lun.fatType = fatTypeOf(lun.size);
    return formatLun(lun, getConfig()->getPartition()->getLun0Label());
}

bool TProductionFileSystem::formatLun(const TLunArea& lun, const std::string& label) {
    const std::uint64_t mib = std::uint64_t(lun.size) / 2048;
    m_reservedSectors = std::uint8_t(kFatReservedSectors);
    if (lun.fatType == kFat32) m_clusterSize = fat32SectorsPerCluster(mib);
    else if (lun.fatType <= kFat16) m_clusterSize = fat16SectorsPerCluster(mib);
    TDeviceSession* session = getDeviceSession();
    TCorvane* c = session ? session->getController() : nullptr;
    if (!c) return false;
    // Until the information block exists the host sees the whole store from sector 0, so the
    // volume goes to where the LUN will start.
    fat::ScsiBlockDevice device(*c, std::uint64_t(lun.start) + lun.size);
    bool ok = false;
    // The volume is built and written twice, and a failure in either pass ends the format. The
    // values kept are those of the last pass. Without a pinned time the clock is read per pass, so
    // the two stamps may differ.
    for (int pass = 0; pass < 2; ++pass) {
        TFatLayoutPass layout;
        const std::time_t moment = m_formatTime ? m_formatTime : std::time(nullptr);
        if (!buildFatLayout(lun.fatType, lun.size, m_result.alignFactor, label, moment, layout)) return false;
        ok = layout.plan.writeListed(device, lun.start);
        if (!ok) return false;
        m_clusterSize = layout.layout.sectorsPerCluster;
        m_result.rootStart = layout.layout.rootStart();
        m_result.dataStart = layout.layout.dataStart();
    }
    return ok;
}

bool TProductionFileSystem::updateUserBlock() {
    TConfigManager* config = getConfig();
    TDeviceSession* session = getDeviceSession();
    TCorvane* c = session ? session->getController() : nullptr;
    if (!c || !config) return false;
    // The number is taken (the counter moved and saved) before the device is written, under the
    // serial-number lock: a write that fails leaves a gap, never a number given twice.
    bool written = false;
    // The block is built inside the callback because the serial number is known only there. If the
    // callback is not reached, written stays false and the step fails.
    const TSerialNoDraw draw =
        config->getVendor()->drawSerialNo(getDebugInfo().getPortIndex(), [&](const std::string& serialNo) {
            const TDeviceInfoBlock block = buildDeviceInfoBlock(*config, m_result, serialNo, m_sort);
            written = c->writeInfoBlock(1, block.data()) && c->lastCommandGood();
            return written;
        });
    if (!draw.accepted()) log(3, "serial number: " + (draw.error.empty() ? draw.serialNo : draw.error));
    // Both must hold: the device took the block, and the draw itself was accepted.
    return written && draw.accepted();
}

}  // namespace production
