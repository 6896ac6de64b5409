// The check of a produced device's pre-copied content. The reference is the shared image:
// found for this folder and layout, or, for a volume of this writer's own layout, built from
// that layout and the folder. It is never built from the device under check, so a device that
// was changed cannot become its own reference.
#include <system_error>

#include "config/config_manager.h"
#include "config/corvane_config_partition.h"
#include "engines/usb3/pre_copy.h"
#include "platform/path_resolver.h"

namespace usb3 {

int TPreCopyVolume::CheckPreCopy(const std::string& folder, std::uint32_t partitionStart, std::uint32_t bootOffset,
                                 const std::string& label, std::uint32_t regionSectors) {
    TCorvaneConfigPartition* partition = config_ ? config_->getPartition() : nullptr;
    if (!partition) {
        log(3, "pre-copy check: no configuration");
        return precopy::kNotChecked;
    }
    FATInfo info;
    std::string why;
    bool readFailed = false;
    const bool fat32 = readVolume(partitionStart, bootOffset, info, &why, &readFailed);
    if (readFailed) {
        log(3, "pre-copy check: " + why);
        return precopy::kBootUnreadable;
    }

    if (!partition->getLun0PrecopyEn()) {
        if (!fat32) {
            log(1, "pre-copy check: the volume is not FAT32 (" + why + "): its emptiness is not checked");
            return precopy::kNotChecked;
        }
        return checkFatEmpty(info) ? precopy::kEmpty : precopy::kNotEmpty;
    }

    const std::filesystem::path source = folder.empty() ? defaultSourceFolder() : platform::findPath(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(source, ec)) {
        log(3, "The directory not exist:Fail !!! " + source.string());
        return precopy::kSourceMissing;
    }
    if (!partition->getLun0PrecopyImgEn()) {
        log(1, "pre-copy check: image mode is off, nothing compared");
        return precopy::kNotChecked;
    }
    if (!fat32) {
        log(3, "CheckPreCopyImg():Fail !!! the volume is not FAT32 (" + why + ")");
        return precopy::kCompareFailed;
    }
    TArvoltFat32Layout layout;
    if (regionSectors != 0 && !ownLayoutFor(info, label, regionSectors, layout, &why)) {
        log(3, "pre-copy check: " + why);
        return precopy::kImageNotBuilt;
    }
    int failure = 0;
    auto image = imageFor(source, info, regionSectors != 0 ? &layout : nullptr, label, regionSectors != 0, &failure,
                          &why);
    if (!image) {
        log(3, "pre-copy check: " + why);
        return failure;
    }
    if (!CheckPreCopyImg(*image, partitionStart, &why)) {
        log(3, "CheckPreCopyImg():Fail !!! " + why);
        return precopy::kCompareFailed;
    }
    return precopy::kMatched;
}

}  // namespace usb3
