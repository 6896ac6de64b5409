/*
 * Collects bad blocks as dense numbers and converts the list to and from its file form.
 * appendRunReport extends the caller's list run by run. encodeListFile writes a list out with its
 * count in front, and decodeListFile checks size and count before it touches the caller's list.
 */
#include "engines/cv2321/bad_block_list.h"

#include "platform/byte_order.h"

namespace cv2321 {

bool appendRunReport(const std::uint8_t* report, const TRunReport& run, std::vector<std::uint16_t>& list,
                     std::string* why) {
    for (std::uint32_t i = 0; i < run.runLength && i < kRunReportSize / 2; ++i) {
        const std::uint16_t e = platform::le16(report + 2 * i);
        if (e == 0xFFFF) break;
        // Entries appended before a bad one stay in the list when this returns false.
        if (e < run.runStart || e >= run.runStart + run.runLength) {
            if (why) *why = "run report names block " + std::to_string(e) + " outside its run from " + std::to_string(run.runStart);
            return false;
        }
        if (list.size() >= kMaxListEntries) {
            if (why) *why = "more than 8191 bad blocks on one chip enable";
            return false;
        }
        // Shifts the number from the group's raw start to its dense start: group 2, denseGroupSize
        // 2048, firstOfGroup 8192 turn raw 8200 into 8200 + 4096 - 8192 = 4104.
        list.push_back(std::uint16_t(e + run.group * run.denseGroupSize - run.firstOfGroup));
    }
    return true;
}

std::array<std::uint8_t, kListFileSize> encodeListFile(const std::vector<std::uint16_t>& list) {
    std::array<std::uint8_t, kListFileSize> file{};
    const std::size_t n = std::min(list.size(), kMaxListEntries);
    platform::putBe16(&file[0], std::uint16_t(n));
    for (std::size_t i = 0; i < n; ++i) platform::putBe16(&file[2 + 2 * i], list[i]);
    return file;
}

bool decodeListFile(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& list, std::string* why) {
    if (bytes.size() != kListFileSize) {
        if (why) *why = "a list file has 16384 bytes, this one " + std::to_string(bytes.size());
        return false;
    }
    const std::uint16_t count = platform::be16(&bytes[0]);
    if (count > kMaxListEntries) {
        if (why) *why = "count " + std::to_string(count) + " beyond the file's 8191 entries";
        return false;
    }
    list.clear();
    for (std::size_t i = 0; i < count; ++i) list.push_back(platform::be16(&bytes[2 + 2 * i]));
    return true;
}

}  // namespace cv2321
