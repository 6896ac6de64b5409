// The blocks a low-level format leaves for the controller's firmware: defect tables, the
// system block with the LLF record and the firmware, the map blocks, sentry blocks, info
// blocks and code blocks. Each kind has one routine that writes and reads back, or only reads
// and compares.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/odbt_files.h"
#include "platform/folder_handle.h"

namespace usb3 {

namespace {
// Each kind of block has its own tag in the low bits of the page tag word; the values 1014 to 1022
// fit in ten bits, so they stay clear of the link field that starts at bit 15.
constexpr std::uint32_t kTagDefect = 1019, kTagSblk = 1022, kTagMap = 1021, kTagSentry = 1014, kTagInfo = 1020,
                        kTagCode = 1018;
// Option byte passed with the pages of the map, sentry, info and code blocks. The defect tables
// and the system block pass 0 instead and take their addresses from tableAddress rather than
// systemAddress.
constexpr std::uint8_t kSystemForm = 0x81;
// How pagePass resends the read-retry words before a transfer: not at all, for each listed CE and
// plane, or only the first word under whatever selection is current.
constexpr int kNoRetry = 0, kRetryAll = 1, kRetryFirst = 2;

// Packs the tag in the low bits, the link in bits 15-22 and the page from bit 23 up. Tag 1022 with
// link 3 and page 2 gives 0x010183FE. The link keeps only its low 8 bits, so 256 is stored as 0,
// and the page has 9 bits before it runs out of the word.
std::uint32_t tagWord(std::uint32_t tag, std::uint32_t link, std::uint32_t page) {
    return tag | (link & 0xFF) << 15 | page << 23;
}
}  // namespace

// The result depends on task_.addressShift, which the drivers set to the full interleave sum once
// the system block step is through; call it only after that. With 256 pages per block and a shift
// of 4, block 10 page 3 becomes (2560 + 3) << 4 = 41008, plus the plane offset.
std::uint32_t CBadBlockSorting::systemAddress(std::uint32_t block, std::uint32_t page) const {
    return ((block * llf_.record.word(llf::kPagesPerBlock) + page) << task_.addressShift) + planeOffset_;
}

// Sends the stored retry words as flash tasks with the given task code, 17 ahead of a write and 18
// ahead of a read. It borrows task_.code for this and puts the old value back, so the caller's
// task settings survive. Parts without read retry return at once.
void CBadBlockSorting::restoreRetryWords(std::uint8_t taskCode, int retry) {
    if (!readRetryPart_ || retry == kNoRetry) return;
    const std::uint8_t code = task_.code;
    task_.code = taskCode;
    if (retry == kRetryFirst) {
        writeReg32(reg::kTaskReply, retryWords_[0][0]);
        SendFlashTask();
    } else {
        // The selection is saved because defectBlocks calls pagePass with a single CE and plane
        // selected. Without the restore after the loops, the transfer that follows would run under
        // the last selection made here.
        std::uint32_t kept = 0;
        readReg32(reg::kSelect, kept);
        const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
        for (int p = 0; p < (geo_.planeFlag ? 2 : 1); ++p)
            for (int s = 0; s < positions; ++s) {
                // The words are stored by list position, but the register selects by CE number:
                // with CEs 0 and 2 in the list, position 1 takes row 1 of the words and a shift
                // that starts at 4.
                writeReg32(reg::kSelect, 0xFFFFFFFEu << (p + 2 * ceList_[std::size_t(s)]));
                writeReg32(reg::kTaskReply, retryWords_[std::size_t(s)][std::size_t(p)]);
                SendFlashTask();
            }
        writeReg32(reg::kSelect, kept);
    }
    task_.code = code;
}

// The one path to the flash for every block kind: sets the page tag, optionally writes, then
// always reads back and compares the first `compare` bytes. False means either a failed transfer
// or a difference. `data` must hold sectors * 512 bytes when writing. `readBack` is filled even
// when the bytes differ, but left untouched if a transfer fails.
bool CBadBlockSorting::pagePass(std::uint32_t sector, const std::uint8_t* data, std::uint32_t sectors,
                                std::uint8_t option, std::uint32_t tag, bool write, std::size_t compare, int retry,
                                std::vector<std::uint8_t>* readBack) {
    // The tag is set once, before the write, and serves the read as well.
    if (!writeReg32(reg::kPageTag, tag)) return false;
    if (write) {
        restoreRetryWords(17, retry);
        for (std::uint32_t done = 0; done < sectors;) {
            // A single transfer carries at most 128 sectors (64 KB), so 300 sectors go as 128, 128
            // and 44.
            const std::uint16_t n = std::uint16_t(std::min<std::uint32_t>(128, sectors - done));
            if (!writeFlashPages(sector + done, n, data + std::size_t(done) * 512, option)) return false;
            done += n;
        }
    }
    restoreRetryWords(18, retry);
    std::vector<std::uint8_t> back(std::size_t(sectors) * 512);
    for (std::uint32_t done = 0; done < sectors;) {
        const std::uint16_t n = std::uint16_t(std::min<std::uint32_t>(128, sectors - done));
        if (!readFlashPages(sector + done, n, back.data() + std::size_t(done) * 512, option)) return false;
        done += n;
    }
    // The limit is capped at what was read, so a `compare` larger than the page cannot run past
    // the buffer.
    const bool equal = std::memcmp(back.data(), data, std::min(compare, back.size())) == 0;
    if (readBack) *readBack = std::move(back);
    return equal;
}

// ---- Defect tables (table form, one per CE and plane not found on the flash) ----------

bool CBadBlockSorting::defectBlocks(bool write) {
    // Writes or checks the defect table of every listed CE and plane that has none on the flash
    // yet. A page that fails does not stop the loop, so the other tables are still handled and the
    // result is false at the end; an image that is too short ends the routine at once.
    const std::uint32_t sectorsPerPage = geo_.pageAddressShift == 2 ? 2 : 4;
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    bool ok = true;
    for (int s = 0; s < positions; ++s) {
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane) {
            if (tableFound_[std::size_t(s)][std::size_t(plane)]) continue;
            const auto& image = defectImages_[std::size_t(s)][std::size_t(plane)];
            if (image.size() < kOdbtFileSize) return false;
            // The image starts with a big-endian entry count, followed by two bytes per entry. 600
            // entries make 1202 bytes: two pages of 1024 bytes, or one of 2048.
            const std::size_t bytes = 2 + 2 * std::size_t(platform::be16(image.data()));
            const std::size_t pageBytes = sectorsPerPage * 512;
            const std::size_t pages = (bytes + pageBytes - 1) / pageBytes;
            // The selected CE and plane is the bit that is 0: CE 2 plane 1 is bit 5, giving
            // 0xFFFFFFDF. The bit uses the CE's number, while the images and blocks are indexed by
            // its list position.
            writeReg32(reg::kSelect, ~(1u << (plane + 2 * ceList_[std::size_t(s)])));
            std::vector<std::uint8_t> page(pageBytes);
            for (std::size_t p = 0; p < pages; ++p) {
                std::fill(page.begin(), page.end(), 0);
                std::memcpy(page.data(), image.data() + p * pageBytes, std::min(pageBytes, image.size() - p * pageBytes));
                const std::uint32_t block = defectBlock_[std::size_t(s)][std::size_t(plane)];
                // The call stands on the right of &=, which does not short-circuit, so later pages
                // are still written after an earlier one failed.
                ok &= pagePass(tableAddress(block, std::uint32_t(p)), page.data(), sectorsPerPage, 0,
                               tagWord(kTagDefect, 0, std::uint32_t(p)), write, pageBytes, kRetryAll);
            }
            // This must come before the selection is cleared, since the extra page belongs to the
            // same CE and plane.
            if (cmPart_) ok &= cmTablePage(s, plane, pages, page, sectorsPerPage, write);
            writeReg32(reg::kSelect, 0);
        }
    }
    return ok;
}

// A "_CM" part's next erase reads its table from page 6 of the block, the blocks alone up to
// the first zero entry: they go there too (block 0 cannot stand in that form; the erase finds it
// again). A table whose pages reach page 6, or whose blocks page 6 cannot hold, fails.
bool CBadBlockSorting::cmTablePage(int position, int plane, std::size_t tablePages, std::vector<std::uint8_t>& page,
                                   std::uint32_t sectorsPerPage, bool write) {
    // Table pages count from 0, so a table of six pages fills pages 0 to 5 and still leaves page 6
    // free.
    constexpr std::uint32_t kCmPage = 6;
    const auto& image = defectImages_[std::size_t(position)][std::size_t(plane)];
    if (tablePages > kCmPage) return false;
    // `page` is the caller's buffer and still holds the last table page. Clearing it also provides
    // the zero entry that ends the list whenever the blocks do not fill the page.
    std::fill(page.begin(), page.end(), 0);
    std::size_t n = 0;
    for (std::size_t i = 0; i < platform::be16(image.data()); ++i) {
        const std::uint16_t block = platform::be16(&image[2 + 2 * i]);
        // A zero here would end the list early. Blocks 0, 17 and 40 are stored as 00 11 00 28,
        // followed by zeros.
        if (block == 0) continue;
        if (2 * n + 2 > page.size()) return false;
        platform::putBe16(&page[2 * n++], block);
    }
    const std::uint32_t block = defectBlock_[std::size_t(position)][std::size_t(plane)];
    return pagePass(tableAddress(block, kCmPage), page.data(), sectorsPerPage, 0, tagWord(kTagDefect, 0, kCmPage), write,
                    page.size(), kRetryAll);
}

// ---- System block: the LLF record, then common, bank0 and the RAM code along the chain ------

bool CBadBlockSorting::sblkBlock(bool write) {
    // Writes or checks the record page, then the three code files as one chain: the tag of each
    // page links to the page that follows it, across file boundaries too. The first failing page
    // ends the routine.
    const LlfRecord& r = llf_.record;
    const std::uint32_t u = (r.word(116) >> 8) & 7, m = (r.word(116) >> 3) & 3, t0 = r.word(180) & 0x1F;
    const std::uint32_t pagesPerBlock = r.word(llf::kPagesPerBlock);
    const std::uint32_t sectorsPerPage = r.bytes[489];
    if (sectorsPerPage == 0 || pagesPerBlock == 0) return false;
    // Advances to the next page of the chain, with k as the position inside a repeating group of u
    // + 1 steps. With u = 2 and m = 1 the steps are 1, 2 and 5, so starting from page 0 the chain
    // visits 0, 1, 3, 8, 9, 11, 16. p and k must always move together.
    auto step = [u, m](std::uint32_t& p, std::uint32_t& k) {
        if (k < u) {
            p += k + 1;
            ++k;
        } else {
            p += (m << u) + 1;
            k = 0;
        }
    };
    // All select bits are cleared for the whole routine; the kRetryFirst mode used below sends its
    // word under this selection and does not change it.
    writeReg32(reg::kSelect, 0);
    const std::uint32_t block = system_.sblkBlock[0];
    std::uint32_t page = system_.sblkFirstFree[0];
    // The record goes to the head page, and its tag links to the first free page, where the chain
    // of files begins.
    if (!pagePass(tableAddress(block, system_.sblkHead[0]), r.bytes.data(), 2, 0,
                  tagWord(kTagSblk, page, system_.sblkHead[0]), write, LlfRecord::kSize, kRetryFirst))
        return false;
    // Replays the steps from t0 up to the first free page to find the value of k there. In the
    // example above, reaching page 8 from 0 brings k back to 0. With a page address shift of 2 the
    // chain is plain consecutive pages and k is not used.
    std::uint32_t k = 0;
    if (geo_.pageAddressShift != 2) {
        std::uint32_t p = t0;
        while (p < page) step(p, k);
    }
    const std::size_t pageBytes = std::size_t(sectorsPerPage) * 512;
    std::vector<std::uint8_t> data(pageBytes);
    for (int index : {7, 0, 8}) {  // common, bank0, RAM code
        const CodeFile& file = codeFiles_[std::size_t(index)];
        if (!file.present) {
            log(std::string("Missing ") + (index == 7 ? "common" : index == 0 ? "bank0" : "RAM code") +
                " file for the system block -- usb:" + std::to_string(port_));
            return false;
        }
        const std::size_t pages = (file.bytes.size() + pageBytes - 1) / pageBytes;
        for (std::size_t p = 0; p < pages; ++p) {
            std::uint32_t next = page, nextK = k;
            if (geo_.pageAddressShift == 2) ++next;
            else step(next, nextK);
            // A link of 0 stands for a next page that would lie beyond the block.
            const std::uint32_t link = next >= pagesPerBlock ? 0 : next;
            // The buffer is shared by all pages, so without the clearing a short last page would
            // carry the tail of the page before it.
            std::fill(data.begin(), data.end(), 0);
            const std::size_t from = p * pageBytes;
            const std::size_t n = std::min(pageBytes, file.bytes.size() - from);
            std::memcpy(data.data(), file.bytes.data() + from, n);
            // The stamp (the file's last 9 bytes) differs between runs: a check leaves it out.
            const std::size_t compare = (!write && p + 1 == pages) ? n - std::min<std::size_t>(n, kStampSize) : pageBytes;
            if (!pagePass(tableAddress(block, page), data.data(), sectorsPerPage, 0, tagWord(kTagSblk, link, page), write,
                          compare, kRetryFirst))
                return false;
            page = next;
            k = nextK;
        }
    }
    writeReg32(reg::kSelect, 0);
    return true;
}

// ---- Map blocks: read-retry block, status table, remap table ------------------------------

std::vector<std::uint8_t> CBadBlockSorting::statusImage() const {
    // The number of status entries follows from the record and the CE count, at two bytes each,
    // rounded up to whole 1024 bytes. With word 20 at 1024, two CEs and both shifts 0, that is
    // 2048 entries or 4096 bytes. Entries without a known status stay 0xFFFF. The values are
    // little-endian, unlike those in the defect tables.
    const std::uint64_t entries = std::uint64_t(llf_.record.word(20) * 2u << geo_.dieGroupShift) *
                                  (std::uint32_t(ceCount_) >> geo_.ceInterleaveShift) / 2;
    const std::size_t bytes = std::size_t((entries * 2 + 1023) / 1024 * 1024);
    std::vector<std::uint8_t> out(bytes, 0xFF);
    for (std::size_t i = 0; i < entries && i < blockStatus_.size(); ++i) platform::putLe16(&out[2 * i], blockStatus_[i]);
    return out;
}

// Lays the remap entries out with the plane changing fastest, then l, k, j and finally the row i.
// The size comes from the record and the loop bounds from the geometry, so entries outside the
// buffer are dropped and unfilled ones stay 0xFFFF.
std::vector<std::uint8_t> CBadBlockSorting::remapImage() const {
    const std::uint32_t a = geo_.ceInterleaveShift, b = geo_.planeBlockShift, c = geo_.dieShift;
    const std::uint32_t planes = geo_.planeFlag ? 2 : 1;
    const std::uint64_t rows = std::uint64_t(std::uint32_t(ceCount_) >> a) * (geo_.blocksPerDie << geo_.dieGroupShift);
    const std::uint64_t length = std::uint64_t(llf_.record.word(20)) * 2
                                 << (geo_.dieGroupShift + b + geo_.planeFlag + c);
    const std::size_t bytes = std::size_t((length * std::uint64_t(ceCount_) + 1023) / 1024 * 1024);
    std::vector<std::uint8_t> out(bytes, 0xFF);
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint32_t j = 0; j < (1u << a); ++j)
            for (std::uint32_t k = 0; k < (1u << c); ++k)
                for (std::uint32_t l = 0; l < (1u << b); ++l) {
                    // With b = 1, a = c = 0 and two planes, row 3 with l = 1 is element 7, and its
                    // plane 1 entry starts at byte (7 * 2 + 1) * 2 = 30.
                    const std::uint64_t element = l + (1u << b) * (k + (1u << c) * (j + (std::uint64_t(1) << a) * i));
                    const int group = int(k + (1u << c) * j);
                    for (std::uint32_t p = 0; p < planes; ++p) {
                        const std::uint64_t at = (element * planes + p) * 2;
                        if (at + 2 <= out.size())
                            platform::putLe16(&out[std::size_t(at)], remapEntry(group, int(p), int(l), int(i)));
                    }
                }
    return out;
}

// Puts the same content into both map blocks: the read-retry data on page 0, the status table from
// page 1 and the remap table from the page given in word 360 of the record. Both copies must
// succeed, in a check as well as in a write.
bool CBadBlockSorting::mapBlocks(bool write) {
    const std::uint32_t sectorsPerPage = llf_.record.word(264);
    if (sectorsPerPage == 0 || sectorsPerPage > 1024) return false;
    const std::size_t pageBytes = std::size_t(sectorsPerPage) * 512;
    // Padding here is 0xFF, as in the two tables, where the defect and code pages use 0.
    std::vector<std::uint8_t> first(pageBytes, 0xFF);
    std::memcpy(first.data(), readRetry_.data(), std::min(pageBytes, readRetry_.size()));
    const std::vector<std::uint8_t> status = statusImage(), remap = remapImage();
    for (int copy = 0; copy < 2; ++copy) {
        const std::uint32_t block = system_.map[copy];
        if (!pagePass(systemAddress(block, 0), first.data(), sectorsPerPage, kSystemForm, tagWord(kTagMap, 0, 0), write,
                      pageBytes, kRetryAll))
            return false;
        auto table = [&](const std::vector<std::uint8_t>& image, std::uint32_t firstPage) {
            const std::size_t pages = (image.size() + pageBytes - 1) / pageBytes;
            std::vector<std::uint8_t> data(pageBytes);
            for (std::size_t p = 0; p < pages; ++p) {
                std::fill(data.begin(), data.end(), 0xFF);
                std::memcpy(data.data(), image.data() + p * pageBytes, std::min(pageBytes, image.size() - p * pageBytes));
                const std::uint32_t page = firstPage + std::uint32_t(p);
                // Every page is read back; the first page's worth is compared.
                const bool equal = pagePass(systemAddress(block, page), data.data(), sectorsPerPage, kSystemForm,
                                            tagWord(kTagMap, 0, page), write, pageBytes, kRetryAll);
                if (!equal) return false;
            }
            return true;
        };
        // The status table must end before the page in word 360: one of three pages takes pages 1
        // to 3, so the remap table can start at page 4 at the earliest.
        if (!table(status, 1) || !table(remap, llf_.record.word(360))) return false;
    }
    return true;
}

// ---- Sentry blocks ------------------------------------------------------------------------

bool CBadBlockSorting::sentryBlocks(bool write) {
    // The file is needed for a check as well, because the expected page is built from it.
    const auto read = sentryPath_.empty() ? std::nullopt : platform::readFileAt(sentryPath_, kMaxDataFile, nullptr, true);
    if (!read) {
        log("Missing sentry page file -- usb:" + std::to_string(port_));
        return false;
    }
    // A shorter file is padded with zeros and a longer one is cut at 1024 bytes.
    std::array<std::uint8_t, 1024> page{};
    std::copy_n(read->begin(), std::min(read->size(), page.size()), page.begin());
    for (std::size_t i = 0; i < system_.sentries.size(); ++i) {
        const std::uint16_t block = system_.sentries[i];
        // Each sentry carries its own index and its block number, low byte first: index 1 in block
        // 0x0123 gives byte 16 = 1, byte 64 = 0x23 and byte 65 = 0x01. The order of the sentry
        // list therefore matters to a later check.
        page[16] = std::uint8_t(i);
        platform::putLe16(&page[64], block);
        // The whole page is compared: only bytes 16 and 64-65 differ between copies.
        if (!pagePass(systemAddress(block, 0), page.data(), 2, kSystemForm, tagWord(kTagSentry, 0, 0), write, page.size(),
                      kNoRetry))
            return false;
    }
    return true;
}

// ---- Info blocks: the settings area and info page 16 -------------------------------------

bool CBadBlockSorting::infoBlocks(bool write) {
    // s is the number of sectors moved per page, stride the address distance between pages; the
    // two may differ, so the buffer advances by s while the flash address advances by stride.
    const std::uint32_t s = llf_.record.word(252), stride = llf_.record.word(264);
    if (s == 0 || stride == 0 || s > 128) {
        log("LLF record without an info-block page size -- usb:" + std::to_string(port_));
        return false;
    }
    // The smallest multiple of s above 17, so that sectors 16 and 17 are always inside the buffer:
    // s = 4 gives 20 sectors in 5 pages, s = 16 gives 32 in 2.
    const std::uint32_t total = (17 / s + 1) * s;
    std::vector<std::uint8_t> data(std::size_t(total) * 512, 0);
    std::memcpy(data.data(), settingsArea_.data(), settingsArea_.size());
    // Copied after the settings area, so the kept page wins where the two overlap.
    if (keepInfoPage_) std::memcpy(&data[16 * 512], infoPage16_.data(), infoPage16_.size());
    // A check compares only these first 1024 bytes, with the changing fields cleared on both
    // sides. A write is judged on every full page, without the mask.
    std::vector<std::uint8_t> expected(data.begin(), data.begin() + 1024);
    auto mask = [](std::uint8_t* b) {
        std::memset(b + 530, 0, 25);
        std::memset(b + 932, 0, 4);
        std::memset(b + 937, 0, 10);
        b[947] = 0;  // the serial number's length
    };
    mask(expected.data());
    bool anyCopy = false, allCopies = true;
    for (int copy = 0; copy < 2; ++copy) {
        const std::uint32_t block = system_.info[copy];
        const std::uint32_t base = systemAddress(block, 0);
        bool equal = true;
        std::vector<std::uint8_t> firstPage;
        for (std::uint32_t p = 0; p < total / s; ++p) {
            std::vector<std::uint8_t> back;
            const std::uint8_t* page = data.data() + std::size_t(p) * s * 512;
            const bool same = pagePass(base + p * stride, page, s, kSystemForm, tagWord(kTagInfo, 0, p), write,
                                       std::size_t(s) * 512, kNoRetry, &back);
            // In a check the direct comparison is ignored, since the changing fields alone would
            // make it fail.
            if (write) equal &= same;
            // A failed read leaves `back` empty; resizing it to zeros keeps the following pages at
            // their right offsets. The pages are collected because with s = 1 the 1024 compared
            // bytes span two of them.
            back.resize(std::size_t(s) * 512);
            firstPage.insert(firstPage.end(), back.begin(), back.end());
        }
        if (!write) {
            // The serial number with its length, the creation time and the configuration name
            // change after the format: the check leaves them out.
            firstPage.resize(1024);
            mask(firstPage.data());
            equal = firstPage == expected;
        }
        anyCopy |= equal;
        allCopies &= equal;
    }
    // A write needs both copies to be right, while a check is content with one.
    return write ? allCopies : anyCopy;
}

// ---- Code blocks: bank0 to bank5, then the RAM code ---------------------------------------

bool CBadBlockSorting::codeBlocks(bool write) {
    // The page size in sectors comes from byte 488 of the record, whereas the system block uses
    // byte 489.
    const std::uint32_t sectorsPerPage = llf_.record.bytes[488];
    if (sectorsPerPage == 0) return false;
    const std::size_t pageBytes = std::size_t(sectorsPerPage) * 512;
    std::vector<std::uint8_t> data(pageBytes);
    for (int copy = 0; copy < 2; ++copy) {
        // The page number runs on through all files of a copy, so each file starts on the page
        // after the previous one ends. Changing the order or the length of a file moves everything
        // behind it.
        std::uint32_t page = 0;
        for (int index : {0, 1, 2, 3, 4, 5, 8}) {
            const CodeFile& file = codeFiles_[std::size_t(index)];
            // Files are tested as their turn comes, so the files before a missing one have already
            // been written by then.
            if (!file.present) {
                log("Missing code file " + file.path.string() + " -- usb:" + std::to_string(port_));
                return false;
            }
            const std::size_t pages = (file.bytes.size() + pageBytes - 1) / pageBytes;
            for (std::size_t p = 0; p < pages; ++p, ++page) {
                std::fill(data.begin(), data.end(), 0);
                const std::size_t from = p * pageBytes;
                const std::size_t n = std::min(pageBytes, file.bytes.size() - from);
                std::memcpy(data.data(), file.bytes.data() + from, n);
                // In a check, the last page of a 5000-byte file with 2048-byte pages holds 904
                // bytes, of which the 9 stamp bytes are left out and 895 are compared. A write
                // compares the whole page, zero padding included.
                const std::size_t compare = (!write && p + 1 == pages) ? n - std::min<std::size_t>(n, kStampSize) : pageBytes;
                if (!pagePass(systemAddress(system_.code[copy], page), data.data(), sectorsPerPage, kSystemForm,
                              tagWord(kTagCode, page + 1, page), write, compare, kRetryAll))
                    return false;
            }
        }
    }
    return true;
}

// ---- The drivers ------------------------------------------------------------------------------

namespace {
// Runs the steps in numeric order from kStepDefect to kStepCode and returns the first that fails,
// or kStepNone when all pass. The order matters, since the later steps use the address shift that
// the system block step leaves behind.
int runSteps(bool flashUnknown, bool skipDefect, const std::function<bool(int)>& step) {
    if (flashUnknown) return CBadBlockSorting::kStepNone;
    for (int n = CBadBlockSorting::kStepDefect; n <= CBadBlockSorting::kStepCode; ++n) {
        if (n == CBadBlockSorting::kStepDefect && skipDefect) continue;
        if (!step(n)) return n;
    }
    return CBadBlockSorting::kStepNone;
}
}  // namespace

// Returns the step that failed, or kStepNone. The defect step is left out when the tables were
// read from the flash.
int CBadBlockSorting::WriteSystemBlocks() {
    // An unknown flash has no system blocks to write: the step fails instead of passing.
    if (flashUnknown_) return kStepSblk;
    return runSteps(false, tablesRead_, [this](int n) {
        switch (n) {
        case kStepDefect:
            // The plane bit is taken off the shift without going below zero: a shift of 3 with the
            // plane flag set gives 2, and a shift of 0 stays 0 instead of wrapping to 255.
            task_.addressShift = std::uint8_t(geo_.pageAddressShift - std::min(geo_.pageAddressShift, geo_.planeFlag));
            return WriteDefectBLK_ToFlash();
        case kStepSblk:
            task_.addressShift = std::uint8_t(geo_.pageAddressShift - std::min(geo_.pageAddressShift, geo_.planeFlag));
            if (!WriteSBLK_ToFlash()) return false;
            LoadLlfConfig();
            // From here on systemAddress spreads pages over interleaved CEs, dies and plane
            // blocks: shifts of 3, 1, 0 and 1 add up to 5. It is set only after the system block
            // was written, which needs the smaller shift.
            task_.addressShift = std::uint8_t(geo_.pageAddressShift + geo_.ceInterleaveShift + geo_.dieShift + geo_.planeBlockShift);
            if (!variant_.version2) {
                task_.flag = 1;
                task_.code = 14;
                SendFlashTask();
            }
            return true;
        case kStepMap: return WriteMapBLK_ToFlash();
        case kStepSentry: return WriteSentryBLK_ToFlash();
        case kStepInfo: return WriteInfoBLK_ToFlash();
        default: return WriteCodeBLK_ToFlash();
        }
    });
}

// Mirrors the write with the same shifts in the same order, but never skips the defect step and
// does not send task 14.
int CBadBlockSorting::VerifySystemBlocks() {
    if (flashUnknown_) return kStepSblk;
    return runSteps(false, false, [this](int n) {
        switch (n) {
        case kStepDefect:
            task_.addressShift = std::uint8_t(geo_.pageAddressShift - std::min(geo_.pageAddressShift, geo_.planeFlag));
            return VerifyDefectBLK_ToFlash();
        case kStepSblk:
            if (!VerifySBLK_ToFlash()) return false;
            // The controller reads the system form by the completed record.
            LoadLlfConfig();
            task_.addressShift = std::uint8_t(geo_.pageAddressShift + geo_.ceInterleaveShift + geo_.dieShift + geo_.planeBlockShift);
            return true;
        case kStepMap: return VerifyMapBLK_ToFlash();
        case kStepSentry: return VerifySentryBLK_ToFlash();
        case kStepInfo: return VerifyInfoBLK_ToFlash();
        default: return VerifyCodeBLK_ToFlash();
        }
    });
}

}  // namespace usb3
