#pragma once
// Error-code catalogue, the last error of the controller layer, the device result table and
// the flash maker table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// English text of a catalogue code; "Unknown Error Code" for any code not in the catalogue
// (a negative code arrives as a large unsigned number). Never null.
const char* getErrorText(std::uint32_t code);

// The last error is kept per thread: each slot thread drives its own device, so one slot's
// failure never overwrites the record of another. Returns `code`.
std::int32_t storeLastError(std::int32_t code);
// The value this thread stored last (0 before any).
std::int32_t lastError();

// One row of the device result table.
struct TDeviceResult {
    std::uint32_t code;
    const char* text;
};
constexpr std::size_t kDeviceResultCount = 61;
std::span<const TDeviceResult> deviceResultTable();
// The first row with this code; a code not in the table gives the last row.
const TDeviceResult& findDeviceResult(std::uint32_t code);

// Flash makers by the first two characters of a flash ID text (compared upper-cased).
int flashMakerIndex(const std::string& flashId);   // 0 to 4, or -1
int flashMakerCode(const std::string& flashId);    // maker value 0x80 to 0x84, or -1
std::string flashMakerName(const std::string& flashId);  // empty when unknown
