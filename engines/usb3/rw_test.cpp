#include "engines/usb3/rw_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/engine_cdb.h"
#include "engines/usb3/engine_timing.h"
#include "engines/usb3/log_text.h"
#include "engines/usb3/pattern_check.h"
#include "platform/window_messages.h"

namespace usb3 {

namespace {

constexpr std::size_t kCacheLine = 64;

// The word every 32-bit word of sector `lba` holds under `pattern`.
std::uint32_t patternWord(std::uint32_t lba, int pattern) {
    return 0x5A5A5A5Au + (pattern == TRWtest::kPatternAddress ? lba : 0);
}

}  // namespace

// The chunk buffer is made, and its pages touched, with the test object rather than while the
// device's commands run: a new page costs a fault, and on a virtual machine a slow one.
TRWtest::TRWtest() { chunkBuffer(std::size_t(kChunkSectors) * 512); }
TRWtest::~TRWtest() = default;

void TRWtest::bind(TScsiIo* device, mpInfoStruct* info, const std::string& driveName, const MessageTarget* window) {
    device_ = device;
    info_ = info;
    driveName_ = driveName;
    window_ = window;
}

void TRWtest::log(int level, const std::string& text) const {
    TSystemLogger::instance().log(level, "TRWtest", 0, text.c_str());
}

bool TRWtest::send(bool write, std::uint8_t* data, std::uint32_t first, std::uint32_t count) {
    if (!device_ || count == 0 || count > kChunkSectors) return false;
    const Cdb16 block = write ? cdb::memoryWrite(first, std::uint8_t(count)) : cdb::memoryRead(first, std::uint8_t(count));
    // A command the device refused (CHECK CONDITION, short transfer) moved no data: for the test
    // it failed, although the transport carried it.
    return device_->passThrough(write ? TScsiIo::kDataOut : TScsiIo::kDataIn, block.bytes.data(),
                                std::uint8_t(block.bytes.size()), data, count * 512, TScsiIo::kDefaultTimeout) &&
           device_->lastCommandGood();
}

bool TRWtest::writeSectors(const std::uint8_t* data, std::uint32_t first, std::uint32_t count) {
    return send(true, const_cast<std::uint8_t*>(data), first, count);
}

bool TRWtest::readSectors(std::uint8_t* data, std::uint32_t first, std::uint32_t count) {
    return send(false, data, first, count);
}

void TRWtest::fillPattern(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer, int pattern) {
    if (pattern != kPatternAddress) {
        std::memset(buffer, 0x5A, std::size_t(count) * 512);
        return;
    }
    for (std::uint32_t s = 0; s < count; ++s) {
        const std::uint32_t word = patternWord(first + s, pattern);
        std::uint8_t* sector = buffer + std::size_t(s) * 512;
        for (std::size_t i = 0; i < 512; i += 4) platform::putLe32(sector + i, word);
    }
}

bool TRWtest::Write_Data_WithRetry(std::uint32_t first, std::uint32_t count, const std::uint8_t* data, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (writeSectors(data, first, count)) return true;
        log(1, logText("%s: Write Failed at 0x%04X", tag().c_str(), first));
    }
    return false;
}

bool TRWtest::DisplayRwError(const std::uint8_t* expected, const std::uint8_t* read, std::uint32_t length,
                             std::uint32_t first, std::uint8_t codeBlock, std::uint8_t codeBank) {
    if (codeBlock == 0xFF || codeBank == 0xFF) log(1, logText("Read Write. Start LBA: 0x%08X", first));
    else log(1, logText("Code Block %d Code Bank %d. Start PBA: 0x%08X", codeBlock, codeBank, first));
    // A chunk of a drive that lost its data differs in every byte: the first lines show what
    // came back, the count the rest, without a line for each of 65536 bytes.
    std::size_t lines = 0, more = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (expected[i] == read[i]) continue;
        if (lines < kMaxDifferenceLines) {
            log(1, logText("(%u) (ori=0x%02X, ufd=0x%02X)", i, expected[i], read[i]));
            ++lines;
        } else {
            ++more;
        }
    }
    if (more) log(1, logText("(%zu more bytes differ)", more));
    return true;
}

std::uint8_t* TRWtest::chunkBuffer(std::size_t bytes) {
    if (bufferBytes_ >= bytes) return buffer_.get();
    // On a cache-line boundary: the check reads whole lines, never one line's half and the next's.
    buffer_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kCacheLine, (bytes + kCacheLine - 1) / kCacheLine * kCacheLine)));
    bufferBytes_ = buffer_ ? bytes : 0;
    if (buffer_) std::memset(buffer_.get(), 0, bytes);
    return buffer_.get();
}

int TRWtest::SeqReadWrite(TProgressWrapper* wrapper, WrapperProgressCallback callback, std::uint32_t first,
                          std::uint32_t last, int mode, int pattern, float span, int base, std::uintptr_t wParam,
                          std::intptr_t lParam) {
    if (last < first) return kPassed;
    const std::uint64_t total = std::uint64_t(last) - first + 1;
    const std::uint32_t bufferSectors = std::uint32_t(std::min<std::uint64_t>(total, kChunkSectors));
    const std::size_t bufferBytes = std::size_t(bufferSectors) * 512;
    std::uint8_t* const data = chunkBuffer(bufferBytes);
    if (!data) return kReadFailed;
    // The stage before left its pattern here: a read that delivered nothing must not pass on it.
    std::memset(data, 0, bufferBytes);
    // Every sector of the range, the last chunk taking the rest.
    const std::uint64_t passes = (total + kChunkSectors - 1) / kChunkSectors;
    // The fixed pattern does not depend on the sector: it is written from one buffer made once.
    // What comes back is checked against the pattern's words directly; the expected bytes are
    // made only to show a difference.
    const bool perSector = pattern == kPatternAddress;
    const std::uint32_t step = perSector ? 1 : 0;
    bool patternReady = false;
    std::uint32_t lba = first;
    std::uint64_t remaining = total;
    int result = kPassed;
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        if (info_ && info_->stopRequest.load() != 0) {
            result = kStopped;
            break;
        }
        if (callback) {
            const double value = double(base) + 5.0 + double(span) * double(pass + 1) / double(passes);
            callback(wrapper, int(value), &progressInfo_);
            postMessageTo(window_, WM_RWTEST_PROGRESS, wParam, lParam);
        }
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(remaining, kChunkSectors));
        if (mode == 1 && (perSector || !patternReady)) {
            fillPattern(lba, perSector ? n : bufferSectors, data, pattern);
            patternReady = true;
        }
        if (mode == 1) {
            if (!Write_Data_WithRetry(lba, n, data, 1)) {
                result = kWriteFailed;
                break;
            }
        } else {
            if (!readSectors(data, lba, n)) {
                log(1, logText("%s: Read failed at 0x%04X", tag().c_str(), lba));
                result = kReadFailed;
                break;
            }
            if (!sectorsHoldPattern(data, n, patternWord(lba, pattern), step)) {
                std::vector<std::uint8_t> expected(bufferBytes);
                fillPattern(lba, n, expected.data(), pattern);
                DisplayRwError(expected.data(), data, n * 512, lba, 0xFF, 0xFF);
                log(1, logText("%s: Compare failed at 0x%04X", tag().c_str(), lba));
                result = kCompareFailed;
                break;
            }
        }
        remaining -= n;
        lba += n;
    }
    return result;
}

int TRWtest::stage(TProgressWrapper* wrapper, WrapperProgressCallback callback, const Part& part, int mode) {
    const int pattern = addressPattern_ ? kPatternAddress : kPattern5A;
    const int r = SeqReadWrite(wrapper, callback, part.first, part.last, mode, pattern, 100.0f, mode == 1 ? 0 : 100,
                               part.first, std::intptr_t(part.last));
    if (stagePause_.count() > 0) std::this_thread::sleep_for(stagePause_);
    if (r != kPassed)
        log(3, logText("%s:[Read/Write Test] Fail@%s stage, ErrorCode:%d", tag().c_str(), mode == 1 ? "Write" : "Read", r));
    return r;
}

bool TRWtest::ReadWriteTest(TProgressWrapper* wrapper, WrapperProgressCallback callback, int enable,
                            std::int64_t capacity, int parts, double percent) {
    if (capacity <= 0) {
        log(3, logText("%s:[Read/Write Test] No capacity to test", tag().c_str()));
        return false;
    }
    if (enable != 1) return true;
    // The sector commands carry a 32-bit address.
    if (capacity > std::int64_t(1) << 32) {
        log(3, logText("%s:[Read/Write Test] Capacity %lld is beyond the sector commands", tag().c_str(),
                      static_cast<long long>(capacity)));
        return false;
    }
    if (parts <= 0 || capacity / parts == 0) {
        log(3, logText("%s:[Read/Write Test] Cannot split %lld sectors into %d parts", tag().c_str(),
                      static_cast<long long>(capacity), parts));
        return false;
    }
    if (!(percent >= 0.0 && percent <= 100.0)) percent = 1.0;
    const std::int64_t partSize = capacity / parts;
    const std::int64_t testLength = std::int64_t(percent + 0.5) * partSize / 100;

    log(3, logText("%s:[Read/Write Test] Total Capacity = %lld", tag().c_str(), static_cast<long long>(capacity)));
    std::vector<Part> ranges;
    for (int i = 0; i < parts; ++i) {
        const std::int64_t start = std::int64_t(i) * partSize;
        const std::int64_t end = std::min(start + testLength, capacity);
        log(3, logText("%s:[Read/Write Test] %dth Start = %lld, End = %lld", tag().c_str(), i + 1,
                      static_cast<long long>(start), static_cast<long long>(end)));
        if (end > start) ranges.push_back({std::uint32_t(start), std::uint32_t(end - 1)});
    }
    if (!addressPattern_) {
        for (const Part& part : ranges)
            if (stage(wrapper, callback, part, 1) != kPassed || stage(wrapper, callback, part, 0) != kPassed) return false;
        return true;
    }
    // Every part written before any is read: an address that folds onto an earlier part has
    // overwritten it by the time that part is compared.
    for (const Part& part : ranges)
        if (stage(wrapper, callback, part, 1) != kPassed) return false;
    for (const Part& part : ranges)
        if (stage(wrapper, callback, part, 0) != kPassed) return false;
    return true;
}

bool readWriteTestEnabled(const mpInfoStruct* info) {
    TConfigManager* config = info ? info->config : nullptr;
    TCorvaneConfigProduction* production = config ? config->getProduction() : nullptr;
    return production && production->getEnableReadWriteTest() != 0;
}

bool runReadWriteTestStage(CBadBlockSorting& engine, TProgressWrapper* wrapper, WrapperProgressCallback callback,
                           mpInfoStruct* info, const MessageTarget* window) {
    if (!readWriteTestEnabled(info)) return true;
    TCorvaneConfigProduction* production = info->config->getProduction();
    std::string drive;
    if (engine.scsiIo()) engine.scsiIo()->findDriveLetter(drive);
    TRWtest test;
    test.bind(engine.scsiIo(), info, drive, window);
    test.setAddressPattern(production->getReadWriteTestLbaPattern() != 0);
    test.setStagePause(answersAtOnce(engine.scsiIo()) ? std::chrono::milliseconds(0) : engineTiming().rwStagePause);
    bool ok = false;
    try {
        ok = test.ReadWriteTest(wrapper, callback, 1, engine.progressInfo()->capacity,
                                production->getReadWriteTestPartition(), production->getReadWriteTestTestSize());
    } catch (...) {
        ok = false;
    }
    if (!ok) info->setFirstError(kErrReadWriteTest);
    return ok;
}

}  // namespace usb3
