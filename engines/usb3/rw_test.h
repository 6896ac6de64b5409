#pragma once
// The read/write test of a freshly formatted card: a pattern written into a share of each of
// several equal parts of the data area, read back and compared in chunks of 128 sectors through
// the engine's logical-sector commands (D8 08 / D8 07). Progress goes to the slot's callback and
// the range under test to the slot's window (WM_RWTEST_PROGRESS).
//
// Ranges are half-open: a part covers [start, min(start + test length, capacity)), so no sector
// at or past the capacity is addressed and two parts never overlap. With the address pattern on,
// every sector carries its own address, and all parts are written before any is read back: a
// drive that answers for more sectors than it holds (addresses folding onto one another) shows
// a later part's data where an earlier part's should be.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contracts/card_contracts.h"

class TScsiIo;

namespace usb3 {

class CBadBlockSorting;

class TRWtest {
public:
    static constexpr std::uint32_t kChunkSectors = 128;
    static constexpr int kPattern5A = 3;       // every byte 0x5A
    static constexpr int kPatternAddress = 4;  // 0x5A words plus the sector's address
    static constexpr std::size_t kMaxDifferenceLines = 256;

    // SeqReadWrite results.
    enum : int { kPassed = 0, kWriteFailed = 1, kCompareFailed = 2, kStopped = 4, kReadFailed = -1 };

    TRWtest();
    ~TRWtest();
    TRWtest(const TRWtest&) = delete;
    TRWtest& operator=(const TRWtest&) = delete;

    // The device, the slot's record (its stop flag is polled), the drive's name for the log and
    // the slot's window (may be null).
    void bind(TScsiIo* device, mpInfoStruct* info, const std::string& driveName, const MessageTarget* window);
    // Off: every byte 0x5A. On: each 32-bit word of a sector is 0x5A5A5A5A plus its address.
    void setAddressPattern(bool on) { addressPattern_ = on; }
    bool addressPattern() const { return addressPattern_; }
    // The pause after each stage (the device's, 100 ms); 0 on a simulated device.
    void setStagePause(std::chrono::milliseconds pause) { stagePause_ = pause; }

    // One command each, 1 to 128 sectors; true only when the device took it without error.
    bool writeSectors(const std::uint8_t* data, std::uint32_t first, std::uint32_t count);
    bool readSectors(std::uint8_t* data, std::uint32_t first, std::uint32_t count);
    // count x 512 bytes of pattern `pattern` for the sectors from `first`.
    static void fillPattern(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer, int pattern);
    // Up to `attempts` writes; each failure is logged.
    bool Write_Data_WithRetry(std::uint32_t first, std::uint32_t count, const std::uint8_t* data, int attempts);
    // Logs the start of the chunk and every differing byte (at most kMaxDifferenceLines lines,
    // then how many more differ).
    bool DisplayRwError(const std::uint8_t* expected, const std::uint8_t* read, std::uint32_t length,
                        std::uint32_t first, std::uint8_t codeBlock, std::uint8_t codeBank);
    // Sectors first..last (both included) in mode 1 (write) or 0 (read and compare); progress
    // from base + 5 over `span`. Returns one of the results above.
    int SeqReadWrite(TProgressWrapper* wrapper, WrapperProgressCallback callback, std::uint32_t first,
                     std::uint32_t last, int mode, int pattern, float span, int base, std::uintptr_t wParam,
                     std::intptr_t lParam);
    // The whole test; true when it passed. A capacity of 0 or less, or fewer than one part,
    // fails without touching the device; `enable` other than 1 passes without a test.
    bool ReadWriteTest(TProgressWrapper* wrapper, WrapperProgressCallback callback, int enable,
                       std::int64_t capacity, int parts, double percent);

    _WrapperProgressInfo* progressInfo() { return &progressInfo_; }

private:
    struct Part {
        std::uint32_t first;
        std::uint32_t last;
    };
    bool send(bool write, std::uint8_t* data, std::uint32_t first, std::uint32_t count);
    // The chunk buffer of every stage, at least `bytes` long (null: no memory).
    std::uint8_t* chunkBuffer(std::size_t bytes);
    int stage(TProgressWrapper* wrapper, WrapperProgressCallback callback, const Part& part, int mode);
    void log(int level, const std::string& text) const;
    std::string tag() const { return "[" + driveName_ + "]"; }

    TScsiIo* device_ = nullptr;
    mpInfoStruct* info_ = nullptr;
    std::string driveName_;
    const MessageTarget* window_ = nullptr;
    _WrapperProgressInfo progressInfo_{};
    bool addressPattern_ = false;
    std::chrono::milliseconds stagePause_{100};
    // Made with the object, once for all its stages: a buffer freed and made again between stages
    // moves the heap's end, and new pages cost a fault each, while the device's commands run.
    struct FreeBytes {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, FreeBytes> buffer_;
    std::size_t bufferBytes_ = 0;
};

// The read/write-test stage of the open-card flow, run after a successful low-level format:
// PRODUCTION ENABLE_ReadWriteTest, ReadWriteTest_Partition, ReadWriteTest_TestSize and
// ReadWriteTest_LbaPattern of the slot's configuration, the capacity the engine found, the
// drive's name from the open device. False on a failed test, with 0x6300 in the slot's record
// unless a code is already there. With the test disabled it does nothing and answers true.
bool runReadWriteTestStage(CBadBlockSorting& engine, TProgressWrapper* wrapper, WrapperProgressCallback callback,
                           mpInfoStruct* info, const MessageTarget* window);
// Whether PRODUCTION ENABLE_ReadWriteTest is set in the slot's configuration.
bool readWriteTestEnabled(const mpInfoStruct* info);

}  // namespace usb3
