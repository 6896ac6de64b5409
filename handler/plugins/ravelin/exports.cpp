// Ravelin: the UDP handler plug-in.
#include "base/version_record.h"
#include "handler/plugins/ravelin/socket_udp.h"

// Gives the plug-in export macro TSocketUdp with its class name and sets down this library's
// version texts.
CORVANE_HANDLER_PLUGIN_EXPORTS(TSocketUdp, TSocketUdp::kClassName)

CORVANE_VERSION_RECORD("UDP Handler", "1.0.0.1", "Ravelin", "Corvane", "Copyright (C) Corvane",
                       "libRavelin.so", "Corvane Production Suite", "1.0.0.1");
