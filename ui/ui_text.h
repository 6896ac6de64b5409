#pragma once
// Language texts for the widgets: the text of `id` from the language table, or the built-in
// default when the table has none.
#include <QString>

#include <string>

namespace ui {

QString languageText(unsigned id, const char* defaultText);

// Texts cross into the Qt widgets as UTF-8.
inline QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace ui
