/*
 * Packs the request fields into a new 64-byte block without changing the request, so it can be
 * encoded again.
 */
#include "engines/cv2321/llf_request.h"

#include <cstring>

#include "platform/byte_order.h"

namespace cv2321 {

TLlfRequest::Block TLlfRequest::encode(const std::uint8_t* flashId12) const {
    // Bytes not assigned below stay 0, as do bytes 4 to 15 when no flash ID is given.
    Block b{};
    b[0] = kLlfMarker;
    b[2] = 1;
    if (flashId12) std::memcpy(&b[4], flashId12, 12);
    platform::putLe16(&b[16], block);
    b[23] = sectorCount;
    b[24] = slc1;
    b[25] = slc2;
    b[26] = interfaceValue;
    b[31] = plane;
    b[32] = runLength;
    platform::putLe16(&b[33], page);
    b[35] = sectorOffset;
    platform::putLe16(&b[36], pageDataLength);
    b[38] = subPlaneShift;
    b[39] = phase;
    b[41] = layoutKind;
    b[46] = step;
    b[48] = operation;
    return b;
}

}  // namespace cv2321
