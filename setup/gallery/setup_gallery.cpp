// Shows each page of the setup dialog and saves its picture, for a person to look at:
// setup-gallery <program folder> [picture folder] (default /tmp/setup-shots). The program
// folder holds default.ini and the configuration the pages show. Run it under xvfb-run.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <filesystem>

#include "config/config_manager.h"
#include "platform/usb_topology.h"
#include "sim/usb_topology_sim.h"
#include "platform/program_folder.h"
#include "base/usb_device_enumerator.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/dialog_usb_serial_no.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: setup-gallery <program folder> [picture folder]\n");
        return 2;
    }
    platform::setProgramFolder(argv[1]);
    std::filesystem::current_path(argv[1]);
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/setup-shots");
    QDir().mkpath(folder);

    // A simulated line of two hubs with three devices, for the Port Mapping page.
    std::string error;
    const std::filesystem::path lineFolder = std::filesystem::path(argv[1]) / "line";
    if (sim::UsbLine::create(lineFolder, sim::LineLayout{2, 8}, &error)) {
        std::shared_ptr<sim::UsbLine> line = sim::UsbLine::open(lineFolder, &error);
        if (line) {
            line->addDevice("dev01", sim::Profile{}, 1, 1, &error);
            line->addDevice("dev02", sim::Profile{}, 1, 2, &error);
            line->addDevice("dev09", sim::Profile{}, 2, 1, &error);
            platform::setUsbTopologySource(std::make_shared<sim::SimUsbTopology>(line));
        }
    }
    TConfigManager::getInstance();
    TDialogSetting setup;
    setup.setQcCheckItemVisible(TConfigManager::getInstance()->getEnableQcInMp() != 0);
    setup.initDialog();
    setup.refresh();
    // The newest device of the line shows as after a device change.
    TUsbDeviceEnumerator::instance().enumerateDevices();
    setup.portMapping()->onDeviceChange();
    setup.resize(900, 640);
    setup.show();
    const char* names[] = {"production", "vendor", "partition", "port_mapping", "misc", "auto_handler", "qc_check_item"};
    for (int i = 0; i < setup.tabs()->count(); ++i) {
        setup.tabs()->setCurrentIndex(i);
        QApplication::processEvents();
        QTest::qWait(100);
        const QString path = QDir(folder).filePath(QStringLiteral("setup_%1.png").arg(QString::fromLatin1(names[i])));
        if (!setup.grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    // The serial-number format dialog with the configuration's format.
    TDialogUsbSerialNo format;
    format.setGenerator(TConfigManager::getInstance()->getVendor()->getSerialNoGenerator());
    format.show();
    QApplication::processEvents();
    QTest::qWait(100);
    const QString path = QDir(folder).filePath(QStringLiteral("setup_serial_no_format.png"));
    if (!format.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
}
