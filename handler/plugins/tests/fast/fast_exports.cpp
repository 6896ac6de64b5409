// The plug-in libraries as the link tests load them: the same actions, with short waits so the
// tests run fast, and the serial nodes looked up under CORVANE_TEST_DEV_ROOT.
#include <cstdlib>
#include <string>

#include "handler/plugins/ostrel/rs232.h"
#include "handler/plugins/quillon/socket_tcp.h"
#include "handler/plugins/ravelin/socket_udp.h"
#include "handler/plugins/sorrel/sorrel.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] TNetworkTiming fastNetwork() { return {5ms, 1000ms, 1000ms}; }
// A line that hangs up is tried again every few milliseconds, long enough for a test to put it back.
[[maybe_unused]] TSerialTiming fastSerial() { return {30ms, 1000ms, 10ms, 40ms, 1000}; }
[[maybe_unused]] std::string devRoot() {
    const char* root = std::getenv("CORVANE_TEST_DEV_ROOT");
    return root && *root ? root : "/dev";
}

}  // namespace

#if defined(FAST_TCP)
CORVANE_HANDLER_PLUGIN_EXPORTS(TSocketTcp, TSocketTcp::kClassName, fastNetwork())
#elif defined(FAST_UDP)
CORVANE_HANDLER_PLUGIN_EXPORTS(TSocketUdp, TSocketUdp::kClassName, fastNetwork())
#elif defined(FAST_SERIAL)
CORVANE_HANDLER_PLUGIN_EXPORTS(TRs232, TRs232::kClassName, fastSerial(), devRoot())
#else
CORVANE_HANDLER_PLUGIN_EXPORTS(TSorrel, TSorrel::kClassName)
#endif
