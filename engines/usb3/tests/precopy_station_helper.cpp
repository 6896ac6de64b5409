// Another station that shares the drive root: formats a drive of its own and pre-copies
// "C:\Cor-File" onto it through the shared image, under a runtime folder and a log folder of
// its own, as a second user's program does.
//   usb3_precopy_station_helper <runtime folder> <drive root> <log folder> <drive file> <sectors>
// Exit 0 when the drive was formatted and pre-copied, 1 when a step failed, 2 on bad arguments.
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "controller/scsi_io.h"
#include "engines/usb3/pre_copy.h"
#include "fat_tools.h"
#include "platform/path_resolver.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    ::setenv("CORVANE_RUNTIME_DIR", argv[1], 1);
    platform::setDriveRoot(argv[2]);
    TSystemLogger::instance().setFolder(argv[3]);
    const std::uint32_t sectors = std::uint32_t(std::stoul(argv[5]));

    std::string error;
    std::shared_ptr<fat::FileSectorDevice> store = fat::FileSectorDevice::create(argv[4], sectors, &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    fat_test::RegisteredTarget target("precopy-station", store, sectors);
    TScsiIo io;
    if (!io.openByPath(target.path())) return 1;

    TConfigManager config;
    config.getPartition()->setLun0PrecopyEn(true);
    config.getPartition()->setLun0PrecopyImgEn(true);
    config.getPartition()->setLun0PublicExfat(false);
    config.getPartition()->setLun0Precopy("C:\\Cor-File");
    config.getMpBin()->setEnableMbr(0);
    config.getMpBin()->setCluster32K(0);

    usb3::TPreCopyVolume volume;
    volume.setConfig(&config);
    volume.sectorAccess().setScsiIo(&io);
    std::uint32_t left = 0;
    const bool ok = volume.format("PRECOPY", 2, 0, sectors, &left, 0) &&
                    volume.DoPreCopy("C:\\Cor-File", 0, 0, "PRECOPY", sectors);
    io.close();
    store->sync();
    TSystemLogger::instance().setFolder("");
    return ok ? 0 : 1;
}
