#include "ui/ui_text.h"

#if __has_include("pressline/base/language_resource.h")
#include "pressline/base/language_resource.h"
#define CORVANE_HAVE_LANGUAGE_RESOURCE 1
#endif

namespace ui {

QString languageText(unsigned id, const char* defaultText) {
#ifdef CORVANE_HAVE_LANGUAGE_RESOURCE
    char buffer[260] = {};
    TLanguageResource::instance()->loadString(id, defaultText, buffer);
    return QString::fromUtf8(buffer);
#else
    (void)id;
    return QString::fromUtf8(defaultText);
#endif
}

}  // namespace ui
