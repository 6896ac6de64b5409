#pragma once
// The open-card run of a CV2321 device, as the exported OpenCardForCV2321 runs it on the
// caller's thread: identification, code download, erase, bad-column scan, bad-block lists and
// the low-level format, with the progress reports 10, 50, 100, 150, 180 and then 200, or -5
// with the failing stage's code in the slot's record.
#include <filesystem>

#include "contracts/card_contracts.h"

namespace cv2321 {

// Progress positions of the run.
enum OpenCardProgress : int {
    kProgressIdentified = 10,
    kProgressErasing = 50,
    kProgressErased = 100,
    kProgressListed = 150,
    kProgressFormatted = 180,
    kProgressDone = 200,
    kProgressFailed = -5,
};

// `programFolder` holds FlashList\, CodeBank\, Odbt\, BadCol\ and FlashConfig\. The process's
// current folder is left as it is.
bool openCard(const char* devicePath, TProgressWrapper* wrapper, WrapperProgressCallback callback, mpInfoStruct* info,
              const std::filesystem::path& programFolder);

}  // namespace cv2321
