/*
 * Turns a page's column status into the record of its bad columns and into the row of units that
 * stay in use. unitLayout gives the unit starts that buildBadColumnRecord needs to work out, for
 * each unit, how many bad columns come before it. rowAfterScan then reads the run starts and ends
 * back from the finished record and takes the unrecorded units beside it. No state is kept between
 * calls.
 */
#include "engines/cv2321/bad_columns.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace cv2321 {

std::vector<std::uint32_t> unitLayout(const TConfigImage& eightLc, std::uint32_t sectorShift) {
    static const std::uint32_t kExtra[] = {4, 8, 16};
    static const std::uint32_t kParity[] = {28, 42, 50, 70, 76, 114, 122};
    const std::uint32_t extraCode = (eightLc.u32(60) >> 18) & 3;
    const std::uint32_t parityCode = eightLc.u32(68) & 0xF;
    if (extraCode > 2 || parityCode > 6) return {};
    // Codes 0 and 0 give first = 12 and stride = 1054, so the units start at 12, 1066, 2120 and so
    // on, one unit per two sectors.
    const std::uint32_t first = 8 + kExtra[extraCode], stride = 1026 + kParity[parityCode];
    std::vector<std::uint32_t> starts;
    for (std::uint32_t u = 0; u < (1u << sectorShift) / 2; ++u) starts.push_back(first + u * stride);
    return starts;
}

std::size_t badColumnRecordSize(std::uint32_t sectorsPerPage) { return sectorsPerPage <= 16 ? 120 : 144; }

std::size_t badColumnRecordOffset(std::uint32_t sectorsPerPage, int position, int plane) {
    return sectorsPerPage <= 16 ? 480u * position + 120u * plane : 288u * position + 144u * plane;
}

TBadColumnRecord buildBadColumnRecord(const std::uint8_t* status, std::size_t length,
                                      const std::vector<std::uint32_t>& layout, std::uint32_t sectorsPerPage) {
    TBadColumnRecord r;
    const std::size_t size = badColumnRecordSize(sectorsPerPage);
    // Starts lie at 0, ends at 48, unit counts at 96 and unit run indexes behind the counts: 96 +
    // 2 * 8 = 112 in the short record, 96 + 2 * 16 = 128 in the long one.
    const std::size_t countAt = 96, runAt = size == 120 ? 112 : 128, unitSlots = size == 120 ? 8 : 16;
    r.record.assign(size, 0xFF);
    r.list.fill(0xFF);
    for (std::size_t c = 0; c < length; ++c)
        if (status[c] != kGoodColumn) r.columns.push_back(std::uint32_t(c));
    for (std::size_t i = 0; i < r.columns.size() && i < kMaxBadColumns; ++i)
        platform::putLe16(&r.list[2 * i], std::uint16_t(r.columns[i]));

    // Runs of consecutive columns among the listed ones.
    struct Run {
        std::uint32_t start, end;
    };
    std::vector<Run> runs;
    const std::size_t listed = std::min(r.columns.size(), kMaxBadColumns);
    for (std::size_t i = 0; i < listed; ++i) {
        if (!runs.empty() && runs.back().end + 1 == r.columns[i])
            runs.back().end = r.columns[i];
        else
            runs.push_back({r.columns[i], r.columns[i]});
    }
    const std::size_t units = std::min<std::size_t>(layout.size(), unitSlots);
    std::vector<std::uint8_t> unitRun(units, 0xFF);
    std::vector<std::uint16_t> unitCount(units, 0xFFFF);
    std::uint32_t count = 0;
    std::size_t u = 0;
    const std::size_t recorded = std::min(runs.size(), kMaxColumnRuns);
    for (std::size_t ri = 0; ri < recorded; ++ri) {
        const Run& run = runs[ri];
        platform::putLe16(&r.record[2 * ri], std::uint16_t(run.start));
        platform::putLe16(&r.record[48 + 2 * ri], std::uint16_t(run.end));
        // A unit's start moves up by the bad columns already passed, and the unit is tied to the
        // first run that ends at or before that start's reach. With units at 12 and 1066 and runs
        // 5-7 and 20-20, run 0 passes no unit and makes count 3; then 12 + 3 < 20, so unit 0 gets
        // count 3 and run index 1.
        const std::size_t from = u;
        while (u < units && (layout[u] + count < run.start || layout[u] + count < run.end)) ++u;
        if (u > from) {
            for (std::size_t v = 0; v < u; ++v)
                if (v == u - 1 || unitRun[v] == 0xFF) {
                    unitCount[v] = std::uint16_t(count);
                    unitRun[v] = std::uint8_t(ri);
                }
        }
        count += run.end - run.start + 1;
    }
    // Units behind the last recorded run get the full count and an index one past that run. In the
    // example above, unit 1 gets count 4 and index 2. 0xFF can mark an unset unit because indexes
    // stop at 24.
    for (std::size_t v = 0; v < units; ++v)
        if (unitRun[v] == 0xFF) {
            unitCount[v] = std::uint16_t(count);
            unitRun[v] = std::uint8_t(recorded);
        }
    for (std::size_t v = 0; v < units; ++v) {
        platform::putLe16(&r.record[countAt + 2 * v], unitCount[v]);
        r.record[runAt + v] = unitRun[v];
    }

    // Columns beyond the list's 48 or the record's 24 runs.
    std::vector<std::uint32_t> unrecorded;
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
        bool inRecordedRun = false;
        for (std::size_t ri = 0; ri < recorded && !inRecordedRun; ++ri)
            inRecordedRun = r.columns[i] >= runs[ri].start && r.columns[i] <= runs[ri].end;
        if (!inRecordedRun) unrecorded.push_back(r.columns[i] / kColumnsPerUnit);
    }
    std::sort(unrecorded.begin(), unrecorded.end());
    unrecorded.erase(std::unique(unrecorded.begin(), unrecorded.end()), unrecorded.end());
    r.unrecordedUnits = unrecorded;
    return r;
}

std::array<std::uint8_t, 32> rowAfterScan(const std::vector<std::uint8_t>& record, std::uint32_t units,
                                          const std::vector<std::uint32_t>& unrecordedUnits) {
    std::vector<int> entries(units, 0);
    // Starts and ends count separately, so a run of a single column adds two, and three runs
    // inside one unit reach the limit of six. The record needs at least 96 bytes here.
    for (std::size_t i = 0; i < kMaxColumnRuns; ++i)
        for (std::size_t at : {2 * i, 48 + 2 * i}) {
            std::uint16_t column = platform::le16(&record[at]);
            if (column == 0xFFFF) continue;
            std::uint32_t unit = column / kColumnsPerUnit;
            if (unit < units) ++entries[unit];
        }
    std::array<std::uint8_t, 32> row;
    row.fill(0xFF);
    std::size_t n = 0;
    for (std::uint32_t u = 0; u < units && n < row.size(); ++u) {
        bool unrecorded = std::find(unrecordedUnits.begin(), unrecordedUnits.end(), u) != unrecordedUnits.end();
        // With 8 units and unit 3 left out, the row reads 0, 2, 4, 8, 10, 12, 14, then 0xFF.
        if (entries[u] < 6 && !unrecorded) row[n++] = std::uint8_t(2 * u);
    }
    return row;
}

}  // namespace cv2321
