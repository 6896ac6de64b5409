// Sorrel: the manual handler plug-in.
#include "base/version_record.h"
#include "handler/plugins/sorrel/sorrel.h"

// No arguments follow the name, since TSorrel is built without any, unlike the transports with
// their timing.
CORVANE_HANDLER_PLUGIN_EXPORTS(TSorrel, TSorrel::kClassName)

CORVANE_VERSION_RECORD("Manual Handler", "1.0.0.1", "Sorrel", "Corvane", "Copyright (C) Corvane",
                       "libSorrel.so", "Corvane Production Suite", "1.0.0.1");
