// Quillon: the TCP handler plug-in.
#include "base/version_record.h"
#include "handler/plugins/quillon/socket_tcp.h"

// Passes TSocketTcp and its class name to the plug-in export macro, then records the library's
// version texts.
CORVANE_HANDLER_PLUGIN_EXPORTS(TSocketTcp, TSocketTcp::kClassName)

CORVANE_VERSION_RECORD("TCP Handler", "1.0.0.1", "Quillon", "Corvane", "Copyright (C) Corvane",
                       "libQuillon.so", "Corvane Production Suite", "1.0.0.1");
