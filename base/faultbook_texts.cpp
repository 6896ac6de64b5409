/*
 * Looks up fault texts in a table read once at construction and remembers the last one handed out.
 * The table does not change afterwards, so lookups read it without the lock, which guards only the
 * remembered text.
 */
#include "base/faultbook_texts.h"

#include "platform/program_folder.h"
#include "base/system_logger.h"

TFaultbookTexts& TFaultbookTexts::instance() {
    static TFaultbookTexts holder(platform::programFolder() / "texts" / kFileName);
    return holder;
}

TFaultbookTexts::TFaultbookTexts(const std::filesystem::path& file) {
    auto table = std::make_unique<TTextTable>();
    std::vector<std::string> problems;
    if (TTextTable::load(file, table.get(), &problems)) m_table = std::move(table);
    for (const auto& problem : problems)
        TSystemLogger::instance().log(3, "TFaultbookTexts::TFaultbookTexts", __LINE__, problem.c_str());
}

std::string TFaultbookTexts::getText(std::uint32_t code) {
    const std::string* text = m_table ? m_table->find(code) : nullptr;
    std::string result = text ? *text : std::string(kUnknown);
    std::lock_guard lock(m_mutex);
    // With several threads asking, lastText gives whichever call stored last.
    m_lastText = result;
    return result;
}

std::string TFaultbookTexts::lastText() const {
    std::lock_guard lock(m_mutex);
    return m_lastText;
}
