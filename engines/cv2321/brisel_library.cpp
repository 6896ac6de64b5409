// The entry point of libBrisel.so: the CV2321 slot worker loads the library by file name and
// calls OpenCardForCV2321 on its own thread.
#include "contracts/card_contracts.h"
#include "engines/cv2321/open_card.h"
#include "platform/program_folder.h"

CORVANE_EXPORT bool OpenCardForCV2321(char* devicePath, TProgressWrapper* wrapper, WrapperProgressCallback callback,
                                      mpInfoStruct* info) {
    try {
        return cv2321::openCard(devicePath, wrapper, callback, info, platform::programFolder());
    } catch (...) {
        return false;
    }
}
