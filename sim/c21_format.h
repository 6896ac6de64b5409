#pragma once
// Family 0x4421 (C21): the device side of the CV2321 low-level format. The engine starts the
// controller's own flash operations by writing a 64-byte LLF request to the mailbox at
// 0xF60000 (CD); the model runs them on its NAND: erase runs, bad-block run reports at
// 0xF63000, page programs from page buffer 0 (program-once: a second program of a page ANDs
// and raises "overprogram"), the configuration and bad-column table loads, and the bad-column
// scan. Page buffers 0 and 2 are reached with E7 (write) and E6 (read); DE loads the code the
// operation 0xFF starts.
//
// Geometry of the model: one plane; a raw block number is the block of the selected chip enable
// (0xFC435C, cleared bit 2c); each page has SECTORS_PER_PAGE sectors and keeps in its spare the
// tag word (0xFC4160), the page seed (0xFC4108-0xFC411C) and the SLC mode.
//
// Profile keys of this family (raw sections):
//   [BAD] COLUMNS = ce:plane:column, ...          bad columns the scan reports (status 0x00)
//   [FAULT] C21_REQUEST = step:nth:count:action, ... faults of LLF requests of one step (op 0 steps
//          0-6; "op1" and "start" for operations 1 and 0xFF): nth counts requests of that step
//          from 1, count 0 = every one from the nth on; action fail (not carried), ignore (carried,
//          does nothing) or stray (a run report naming a block outside its run)
//   [STRICT] CODE_BEFORE_REQUEST = 1             flash steps do nothing until the code started
#include <cstdint>
#include <string>
#include <vector>

#include "sim/command_table.h"

namespace sim {

namespace event {
inline constexpr const char* kLlfRequest = "LLF request";         // detail: what it did (tests read the steps)
inline constexpr const char* kNoChipEnable = "no CE selected";
inline constexpr const char* kFlashIdDiffers = "flash ID differs";
inline constexpr const char* kConfigDiffers = "configuration differs from the flash";
inline constexpr const char* kUnknownCode = "unknown code";
inline constexpr const char* kBufferOverflow = "page buffer overflow";
}  // namespace event

namespace c21 {

constexpr std::uint32_t kMailbox = 0xF60000;
constexpr std::uint32_t kRunReport = 0xF63000;
constexpr std::size_t kRequestSize = 64;
// Spare bytes of a page: tag word (LE), six seed words (LE), the two SLC bytes, the SLC register bit.
constexpr std::size_t kSpareTag = 0, kSpareSeed = 4, kSpareSlc1 = 28, kSpareSlc2 = 29, kSpareSlcRegister = 30;
constexpr std::size_t kSpareUsed = 31;

// Tags of the code images the generator writes (at offset 0 of each image).
inline constexpr const char* kCommonTag = "SIM:C21-COMMON";
inline constexpr const char* kBank2Tag = "SIM:C21-BANK2";

// The page buffers: 0 (a page plus 1024 bytes), 2 (2048 bytes).
std::vector<std::uint8_t>& pageBuffer(SimDevice& d, int selector);

// Runs one 64-byte request written to the mailbox; answers false when a fault rule makes the
// command not carried (nothing happened then).
bool runRequest(SimDevice& d, const std::uint8_t* request, std::string* notCarriedWhy);

// Power-on of the family: the shared register file, then the boot from the flash.
void powerOn(SimDevice& d);

}  // namespace c21

namespace groups {
void vendorC21(CommandTable& table);  // CD, DE, E6, E7 of the C21 class
}

}  // namespace sim
