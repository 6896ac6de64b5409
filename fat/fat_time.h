#pragma once
// Times and dates as FAT directory entries hold them: time = hour x 2048 + minute x 32 +
// second / 2, date = (year - 1980) x 512 + month x 32 + day, both in local time.
#include <cstdint>
#include <ctime>

namespace fat {

struct FatStamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

std::uint16_t fatTime(int hour, int minute, int second);
// Years outside 1980..2107 cannot be stored: earlier dates give 1980-01-01, later ones
// 2107-12-31.
std::uint16_t fatDate(int year, int month, int day);
// A broken-down local time (std::tm fields), clamped to what FAT can hold.
FatStamp fatStamp(const std::tm& local);
// A moment in this machine's local time.
FatStamp localFatStamp(std::time_t moment);

}  // namespace fat
