/*
 * Builds one sentence for the operator from the settings and the answer of the transport's
 * opening: what did not open, what to check or set, and that the program has to be started again.
 * The catalog chooses the wording; the answer only decides whether anything is said, except for an
 * unlisted catalog, where its number is shown.
 */
#include "handler/host/transport_problem.h"

std::string handlerTransportProblem(const THandlerTransportSettings& settings, int answer, const std::string& program) {
    // Tested before the catalog, so a success stays silent even for an unlisted catalog.
    if (answer == 0) return {};
    const std::string where = settings.ip + ":" + std::to_string(settings.port);
    const std::string again = ", then start " + program + " again (the link is opened only when it starts; the "
                              "system log says why it failed)";
    switch (settings.catalog) {
    case 1:
        return "the TCP handler machine at " + where + " took no connection: no handler is listening there (or it "
               "cannot be reached): start the handler listening on that address and port, or set [AUTO_HANDLER] IP "
               "and PORT to where it listens" + again;
    case 2:
        return "the UDP handler link to " + where + " did not open: set [AUTO_HANDLER] IP and PORT to the handler "
               "machine's address" + again;
    case 3:
        return "the handler's serial port COM" + std::to_string(settings.comPort) +
               " did not open: check that it exists and that this user may use it, or set [AUTO_HANDLER] COM_PORT" +
               again;
    default:
        return "the handler link did not open (" + std::to_string(answer) + ")" + again;
    }
}
