#pragma once
// The simulator's names for the house's byte-order helpers and check values.
#include "platform/byte_order.h"

namespace sim {
using platform::be16;
using platform::be32;
using platform::crc16Xmodem;
using platform::crc32;
using platform::le16;
using platform::le32;
using platform::le64;
using platform::putBe16;
using platform::putBe32;
using platform::putLe16;
using platform::putLe32;
using platform::putLe64;
}  // namespace sim
