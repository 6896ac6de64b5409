#pragma once
// Family 0x2300 (C16): the controller firmware and its jobs, as the CV4416A production phases
// and the system-block search drive them.
//
// States: USER (the flash firmware serves the host store), DOWNLOAD (DF 1; DE loads the RAM
// image), CODE (DF 0 runs the RAM image, known by its 16-byte tag: SIM:ERASE, SIM:SORT1,
// SIM:SORT2, SIM:SEARCH; another image runs as unknown code that takes C6/C2 and does nothing).
// Jobs advance per poll, never per second:
//   erase   C6 under ERASE: busy for ERASE_BUSY_POLLS marker polls (READ CAPACITY with 512
//           bytes answers 55 55 55 55), then every block that is not bad is erased; the host
//           store, the LUN view, the information blocks and the LLF layout are gone
//   llf     C2 under ERASE: busy for LLF_BUSY_POLLS marker polls, then the system block B (the
//           first good block >= SYSTEM_BLOCK, below 128; none: the LLF fails), the PBlock P with
//           its DBT (page 1) and RBT (page 2), the FDM blocks F1 and F2 (the next good blocks),
//           the register pages 0x0000, 0x1200, 0x1216, 0x121A and D0 0x6567
//   sort    C2 under SORT1/SORT2: SORT_POLLS polls (F3 or marker) with rising progress, then
//           the code has run out (F3 is not carried until DF, DE or a power cycle): good blocks
//           erased, weak blocks over the ECC level and the grown-bad entries made bad, result
//           page 0x1750, and the sort record block R (the highest good block of the first chip)
//   search  C2 under SEARCH: F3 carried SEARCH_READY_POLLS times; READ CAPACITY answers last
//           LBA 0 until SEARCH_RETURN_POLLS further polls after the code ran out
// DF 1 completes a running job at once; [LLF] ABORT_ON_DF1 = 1 aborts it (event) instead.
//
// The user firmware boots (power-on, CF) when an LLF left its layout and one FDM block holds a
// valid image (tag SIM:FDM and the CRC-16/XMODEM at header bytes 352-355 over image bytes
// 0-2047 with bytes 304-511 zeroed): the host store then offers S x ppb x U sectors, new and
// zero after an LLF. Before the first LLF the profile's initial state stands. A valid
// information block 1 (05 FA) with a LUN table makes the standard commands present LUN0 public
// (D8 04: LUN1); one whose LUN0 public size is 0 carries no table and leaves the whole store.
//
// Addresses: the host's sector addresses are a flat map over the NAND (sector, page, block,
// plane, CE); host block n covers sectors n x S x ppb on, S the super-page step of the job's
// flash parameter block (1 << (second channel + bytes 2, 0x13, 0x15 AND 3, 0x16)) and ppb its
// bytes 0x7A-0x7B.
//
// Profile knobs: [TIMING] ERASE_BUSY_POLLS 3, LLF_BUSY_POLLS 3, SORT_POLLS 5,
// SEARCH_READY_POLLS 2, SEARCH_RETURN_POLLS 1, OSC_READY_POLLS 1 (each may be "forever");
// [LLF] SYSTEM_BLOCK 8, RESERVED_BLOCKS 2, FAIL 0, RESULT_WORD_FAIL 0x6566, SORT_WORD87 0,
// SORT_GROUPS2_4 (48 hex bytes for 0x110-0x13F), ABORT_ON_DF1 0, MAKER_SIGNATURE;
// [OSC] NOMINAL 8650, K_IDEAL 3, F_IDEAL 4, V_IDEAL 0x30, COUNT (a fixed count);
// [FAULT] SORT_STATUS (F3 bytes 8-9 while the sort runs, 0 none); [FORMAT] ECC_LEVEL 24.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/bytes.h"
#include "sim/command_table.h"
#include "sim/nand_model.h"

namespace sim {

class SimDevice;

namespace event {
inline constexpr const char* kJobStarted = "job started";              // detail: erase, llf, sort, search
inline constexpr const char* kJobEnded = "job ended";                  // detail: what it left
inline constexpr const char* kJobAborted = "job aborted";
inline constexpr const char* kNoJobForCode = "command without a job for the running code";
inline constexpr const char* kParameterTrailer = "flash parameter block trailer differs";
inline constexpr const char* kChipLayoutDiffers = "chip layout of the block differs from the device";
inline constexpr const char* kRawAccessNotRestored = "raw-access registers not restored";
inline constexpr const char* kCodeSwapDuringJob = "code-swap register written while a job runs";
inline constexpr const char* kNoValidFdm = "no valid FDM block";
inline constexpr const char* kFdmCopyInvalid = "one FDM copy invalid";
}  // namespace event

namespace c16 {

// The seven letters the system block carries at bytes 227-233: the profile's [LLF]
// MAKER_SIGNATURE, else default.ini [CONTROLLER] MAKER_SIGNATURE of the program folder, else
// "CORVANE" (the engine reads the same setting).
std::string makerSignature(const SimDevice& device);

// A host sector address as a NAND page and sector; false when the address has no sector.
bool flatAddress(SimDevice& device, std::uint64_t address, NandAddress& at, int& sector);
// One sector with its four extra bytes (C16 keeps them in the sector's spare slot).
bool readSector(SimDevice& device, std::uint64_t address, std::uint8_t* out, std::uint8_t extras[4]);
NandModel::ProgramResult programSector(SimDevice& device, std::uint64_t address, const std::uint8_t* data,
                                       const std::uint8_t extras[4]);

// The checksum of an FDM image header (bytes 352-355, over image bytes 0-2047 with 304-511 zeroed).
using sim::crc16Xmodem;

// DF DE C6 C2 F3 D0 CF, and the capacity marker over the standard READ CAPACITY.
void install(CommandTable& table);
// Power-on: registers with side effects (oscillator, code swap), register pages, boot.
void powerOn(SimDevice& device);

// What the last LLF left (persistent), in host blocks of its super-page step.
struct Layout {
    bool present = false;
    std::uint32_t superPage = 0;  // S, sectors of one page step
    std::uint32_t pagesPerBlock = 0;
    std::uint32_t systemBlock = 0, pBlock = 0, fdm1 = 0, fdm2 = 0;
    std::uint32_t usableBlocks = 0;  // U
    std::uint64_t capacity() const { return std::uint64_t(superPage) * pagesPerBlock * usableBlocks; }
};
Layout layout(SimDevice& device);

// The area the standard commands present: LUN0 public (LUN1 public in the private view) once
// information block 1 holds 05 FA and a LUN0 public size, else the whole store.
PresentedArea presentedArea(SimDevice& device);

// Checks what a format left: the system block carries the maker signature; every bad block
// within the tables' reach is marked in the DBT and the RBT; no system structure (B, P, F1,
// F2, the sort record block) lies on a bad block; the LUN table of information block 1 fits
// the capacity.
struct AuditResult {
    bool clean = true;
    std::vector<std::string> findings;
};
AuditResult audit(SimDevice& device);

}  // namespace c16
}  // namespace sim
