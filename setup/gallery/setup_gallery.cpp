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
#include "platform/program_folder.h"
#include "setup/dialog_setting.h"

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

    TConfigManager::getInstance();
    TDialogSetting setup;
    setup.setQcCheckItemVisible(TConfigManager::getInstance()->getEnableQcInMp() != 0);
    setup.initDialog();
    setup.refresh();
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
    return 0;
}
