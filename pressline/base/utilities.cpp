/*
 * Each conversion answers zero or empty text whatever its arguments; formatNumberInBase writes
 * only out[0].
 */
#include "pressline/base/utilities.h"

void formatNumberInBase(std::int32_t, int, char* out) { out[0] = '\0'; }
std::uint32_t parseNumberInBase(const char*, int) { return 0; }
std::uint32_t parseHexNumber(char*) { return 0; }
double stringToDouble(const char*) { return 0; }
std::string formatFixed(double, int) { return {}; }
