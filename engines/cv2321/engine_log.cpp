/*
 * Sends each text at level 3 to one logger, built on the first call.
 */
#include "engines/cv2321/engine_log.h"

#include "base/system_logger.h"

namespace cv2321 {

void engineLog(const char* method, const std::string& text) {
    static TSystemLogger logger(TLogFolder::Process);
    logger.log(3, method, 0, text.c_str());
}

}  // namespace cv2321
