// Ostrel: the RS-232 handler plug-in.
#include "handler/plugins/ostrel/rs232.h"

CORVANE_HANDLER_PLUGIN_EXPORTS(TRs232, TRs232::kClassName)
