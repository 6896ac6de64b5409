// The production page's tests: a page over a simulated line with scripted card libraries.
#pragma once

#include <QWidget>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/hub_port_mapper.h"
#include "base/usb_device_enumerator.h"
#include "frame/dialog_production.h"
#include "frame_test_support.h"
#include "ui_test_util.h"

namespace frametest {

// A page over a simulated line of `devices` devices; Eject unplugs from the line.
struct PageOnLine {
    explicit PageOnLine(int devices, const std::string& defaultIni = "", int hubs = 2,
                        const TProgramProfile* profile = nullptr)
        : folder(Cards::Full, defaultIni),
          line(folder, devices, hubs),
          enumerator(line.topology()),
          mapper(line.topology()) {
        enumerator.setLogSink([](std::int32_t, const std::string&) {});
        mapper.setLogSink([](std::int32_t, const std::string&) {});
        TDialogProduction::Services services;
        services.config = &folder.config();
        services.enumerator = &enumerator;
        services.mapper = &mapper;
        services.profile = profile;
        services.removeDevice = [this](const std::string& path) {
            const std::string name = path.substr(4);
            std::string error;
            return line.line()->unplug(name, &error);
        };
        page = std::make_unique<TDialogProduction>(services);
        page->scanDevices();
    }
    ~PageOnLine() { page.reset(); }

    bool allIdentified(int count) {
        return processEventsUntil([&] {
            for (int i = 0; i < count; ++i)
                if (page->slot(i).getState() != TUsbSlot::kIdentified) return false;
            return true;
        });
    }
    QWidget* control(int id) { return page->item(id); }
    // Empty config files `names` beside the folder's own, listed on the page; the files the page
    // loads from then on go to loadedConfigs.
    void listConfigs(std::initializer_list<const char*> names) {
        for (const char* name : names) std::ofstream(folder.path() / name) << "\r\n";
        page->fillConfigList();
        page->setConfigLoader([this](const std::string& file) {
            loadedConfigs.push_back(file);
            return true;
        });
    }

    TProgramFolder folder;
    TSimulatedLine line;
    TUsbDeviceEnumerator enumerator;
    THubPortMapper mapper;
    TRecordingHost host;
    std::unique_ptr<TDialogProduction> page;
    std::vector<std::string> loadedConfigs;
};

}  // namespace frametest
