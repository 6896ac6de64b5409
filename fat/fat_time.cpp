/*
 * Packs calendar times into FAT's 16-bit time and date words, with years clamped to the range the
 * date word can hold.
 */
#include "fat/fat_time.h"

namespace fat {

namespace {
constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;
}  // namespace

std::uint16_t fatTime(int hour, int minute, int second) {
    return std::uint16_t(hour * 2048 + minute * 32 + second / 2);
}

std::uint16_t fatDate(int year, int month, int day) {
    if (year < kFirstYear) return fatDate(kFirstYear, 1, 1);
    if (year > kLastYear) return fatDate(kLastYear, 12, 31);
    // Month and day are not checked; 1980-01-01 gives 0 + 32 + 1 = 33.
    return std::uint16_t((year - kFirstYear) * 512 + month * 32 + day);
}

FatStamp fatStamp(const std::tm& local) {
    const int year = local.tm_year + 1900;
    // Time and date are clamped together, so an out-of-range moment becomes the very first or last
    // stamp, not a clamped date with its own time of day.
    if (year < kFirstYear) return {fatTime(0, 0, 0), fatDate(kFirstYear, 1, 1)};
    if (year > kLastYear) return {fatTime(23, 59, 58), fatDate(kLastYear, 12, 31)};
    // A leap second (60) is stored as 58.
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return {fatTime(local.tm_hour, local.tm_min, second), fatDate(year, local.tm_mon + 1, local.tm_mday)};
}

FatStamp localFatStamp(std::time_t moment) {
    std::tm local{};
    if (!localtime_r(&moment, &local)) return {fatTime(0, 0, 0), fatDate(kFirstYear, 1, 1)};
    return fatStamp(local);
}

}  // namespace fat
