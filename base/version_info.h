#pragma once
// The version information of a program or library file: the record that CORVANE_VERSION_RECORD
// (version_record.h) embeds in the file's ".cvversion" ELF section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TVersionInfo {
public:
    // Language US English, code page Unicode: the only translation a record has.
    static constexpr std::uint32_t kTranslation = 0x040904B0;

    // Reads the record of `fileName` (stored path forms are resolved). False when the file
    // cannot be read, is not a well-formed ELF file or has no record; the object then holds
    // nothing. A later load replaces the earlier record.
    bool load(std::string_view fileName);
    // Copies the value of `key` (compared ignoring case) into `out` (260 bytes, cut to 259).
    bool getString(const char* key, char* out) const;
    // getString of the standard key of `kind`: 1 FileDescription, 2 FileVersion,
    // 3 InternalName, 4 CompanyName, 5 LegalCopyright, 6 OriginalFilename, 7 ProductName,
    // 8 ProductVersion; other kinds give false.
    bool getField(int kind, char* out) const;
    // 0 until a load succeeds.
    std::uint32_t translation() const { return translation_; }

    // The record's text from the bytes of a whole ELF file; false when malformed or absent.
    static bool findRecord(const unsigned char* data, std::size_t size, std::string& record);

private:
    std::string record_;
    std::uint32_t translation_ = 0;
};
