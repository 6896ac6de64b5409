#pragma once
// The format parameters a CV2321 low-level format completes the configuration image with before
// it sends and stores it, and the info record the firmware reports after its next boot.
#include <array>
#include <cstdint>
#include <string>

#include "engines/cv2321/flash_geometry.h"
#include "engines/cv2321/system_blocks.h"

namespace cv2321 {

constexpr std::size_t kInfoBufferSize = 1024;
constexpr std::size_t kInfoRecordAt = 512;
constexpr std::size_t kCapacityAt = 396;  // 32-bit, in both images

// Layout kind 0, into the Normal image; needs the sentry results (bytes 395, 426) in place.
// An empty answer means success.
std::string computeFormatParams(const TFlashGeometry& g, const std::array<std::int32_t, kTableBlockCount>& tableBlocks,
                                std::int32_t configBlock, TConfigImage& normal);
// Layout kinds 1 and 2, into the 8LC image; needs the SLC units (bytes 395, 388) in place.
std::string computeFormatParams8Lc(const TFlashGeometry& g, const std::array<std::int32_t, kTableBlockCount>& tableBlocks,
                                   std::int32_t configBlock, TConfigImage& eightLc);

// The 1024-byte info buffer: 512 zero bytes, then the info record.
std::array<std::uint8_t, kInfoBufferSize> buildInfoBuffer(const TFlashGeometry& g, const TConfigImage& normal,
                                                          const TConfigImage& eightLc);

}  // namespace cv2321
