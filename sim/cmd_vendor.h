#pragma once
// Vendor commands of the controller classes beyond identification, registers and information
// blocks: the commands defined by their shape, the D8 family, flash pages, code download and
// code modes, per family. Each family unit installs its group; the shared handlers are here.
#include <string>

#include "sim/command_table.h"

namespace sim {

namespace event {
inline constexpr const char* kNoCodeRunning = "no code running";
inline constexpr const char* kDownloadOutsideMode = "download outside download mode";
inline constexpr const char* kUnknownCodeMode = "unknown code mode";
inline constexpr const char* kFormNotModelled = "address form not modelled";
}  // namespace event

namespace groups {
void vendorUsb3(CommandTable& table, Family family);  // U3 and C21
// The U3 sorter: DA 01/02 register bits, DA 04/05 page program and status, DA 13/15 read-retry.
void sorterU3(CommandTable& table);
void vendorC16(CommandTable& table);
void vendorC26(CommandTable& table);
}  // namespace groups

namespace vendor {
// The commands every family answers by their shape: C5, CE, D8 02/04/0B/0D/0E/0F, and the
// 10-byte D8 07/08 over the logical store (U3/C21 also while the disk is disabled).
void installShared(CommandTable& table, Family family);
// The shape-only set of the C16 and C26 classes: D1, D8 09, D8 0C, plain DA.
void installC16C26(CommandTable& table);
// A command that is only logged.
void logOnly(SimDevice& device, Exchange& ex);
// Data out kept whole as the volatile blob `name`.
void keepBlock(SimDevice& device, Exchange& ex, const std::string& name);
// Data in: `bytes` up to the transfer length, 0xFF beyond what `bytes` holds.
void replyPadded(Exchange& ex, const std::vector<std::uint8_t>& bytes, std::uint8_t pad = 0xFF);
// C3 / C4 on a family whose pages are not reached this way: logged, reads give 0xFF.
void pageCommandLogged(SimDevice& device, Exchange& ex);
}  // namespace vendor

}  // namespace sim
