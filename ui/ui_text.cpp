/*
 * Fetches a language text into a stack buffer and converts it from UTF-8 to QString.
 */
#include "ui/ui_text.h"

#include "base/language_resource.h"

namespace ui {

QString languageText(unsigned id, const char* defaultText) {
    char buffer[TLanguageResource::kBufferSize] = {};
    TLanguageResource::instance().loadString(id, defaultText, buffer);
    return QString::fromUtf8(buffer);
}

}  // namespace ui
