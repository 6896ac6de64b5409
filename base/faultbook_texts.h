#pragma once
// Texts of the error codes above 899, from the table "errors.txt" in the program's "texts"
// folder (the form of TTextTable); "Unknown" for a code without text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/language_resource.h"

class TFaultbookTexts {
public:
    static constexpr const char* kFileName = "errors.txt";
    static constexpr const char* kUnknown = "Unknown";

    // The process's holder, loading "texts/errors.txt" beside the program on first use.
    static TFaultbookTexts& instance();
    // Loads the table now; a missing or unreadable file leaves every text "Unknown".
    explicit TFaultbookTexts(const std::filesystem::path& file);
    TFaultbookTexts(const TFaultbookTexts&) = delete;
    TFaultbookTexts& operator=(const TFaultbookTexts&) = delete;

    std::string getText(std::uint32_t code);
    std::string lastText() const;
    bool hasTable() const { return m_table != nullptr; }

private:
    std::unique_ptr<const TTextTable> m_table;
    mutable std::mutex m_mutex;
    std::string m_lastText;
};
