// The main window's configuration commands (the menu's load, save, save-as and about), the
// loading of a configuration file by name, and the caption and language texts that follow it.
#include <QTabWidget>

#include <filesystem>

#include "base/language_resource.h"
#include "base/system_logger.h"
#include "config/config_manager.h"
#include "mainwindow/main_window.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "setup/dialog_setting.h"
#include "setup/dialog_setting_port_mapping.h"
#include "setup/dialog_setting_vendor.h"
#include "ui/dialog_about.h"
#include "ui/ui_text.h"
#include "ui/user_prompts.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFilter = "Config file (*.cfg);;All files (*)";

}  // namespace

std::string TMainWindow::titleText() const {
    if (m_qcMode) return TLanguageResource::instance().loadString(m_profile.qcCaptionText, m_profile.qcCaptionFallback);
    return TLanguageResource::instance().loadString(m_profile.captionText, m_profile.captionFallback);
}

std::string TMainWindow::captionText() const { return m_profile.caption(titleText(), m_config.getCurrentFile()); }

void TMainWindow::applyLanguage() {
    setWindowTitle(ui::fromUtf8(captionText()));
    for (const TProgramProfile::Tab& tab : m_profile.tabs) {
        const int index = tab.setup ? kSetupTab : kProductionTab;
        if (index < m_tabs->count()) m_tabs->setTabText(index, ui::languageText(tab.text, tab.fallback));
    }
    m_page->applyLanguage();
    if (m_setup != nullptr) m_setup->applyLanguage();
}

void TMainWindow::OnSysCommand(int id) {
    switch (id) {
    case kLoadConfig:
        openConfigFile();
        break;
    case kSaveConfig:
        saveConfigFile();
        break;
    case kSaveConfigAs:
        saveConfigFileAs();
        break;
    case kAbout:
        showAbout();
        break;
    default:
        break;
    }
}

void TMainWindow::followLogPath() {
    // A program that sets no log folder at start (Mendline) keeps its system log beside it
    // whatever a configuration it loads names.
    if (m_profile.takesStep(TStartUpStep::SetLogFolder))
        TSystemLogger::instance().setFolder(m_config.getOthers()->getLogPath());
}

bool TMainWindow::loadConfigFile(const std::string& file) {
    if (file.empty()) return false;
    // Relative names are files of the program folder, found as the settings layer finds them.
    const fs::path given(file);
    const fs::path path = platform::findPath(given.is_absolute() ? file : (platform::programFolder() / given).string());
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    // The configuration never changes under a running slot.
    if (m_page->isBusy()) {
        logLine(1, "Configuration " + file + " not loaded: slots are running");
        return false;
    }
    m_config.openFile(file);
    followLogPath();
    if (m_setup != nullptr) m_setup->refresh();
    applyLanguage();
    return true;
}

void TMainWindow::openConfigFile() {
    if (m_page->isBusy()) return;
    ui::FileRequest request;
    request.parent = this;
    request.title = "Load config file";
    request.initialPath = platform::programFolder().string();
    request.filter = kConfigFilter;
    const ui::PickerChoice choice = ui::userPrompts().chooseFile(request);
    if (choice.result != ui::kIdOk || choice.path.empty()) return;
    std::error_code ec;
    if (!fs::is_regular_file(choice.path, ec)) return;
    m_config.openFile(choice.path);
    TLanguageResource::instance().setLanguage(m_config.getOthers()->getLanguage());
    followLogPath();
    if (m_setup != nullptr) m_setup->refresh();
    applyLanguage();
}

void TMainWindow::saveConfigFile() {
    const bool saved = m_config.save("");
    // The counter shown is the file's, which the save may have taken over from another station.
    TDialogSettingVendor::showCurrentSn();
    if (!saved) {
        ui::userPrompts().messageBox("Save config file", "Setup file could not be saved to " + m_config.getCurrentFile(),
                                     ui::kMbOk | ui::kMbIconError);
        return;
    }
    sayCounterNote("Save config file");
    // A reset port map that could not be saved before is saved now.
    if (m_setup != nullptr && m_setup->portMapping() != nullptr) m_setup->portMapping()->configurationSaved();
}

void TMainWindow::saveConfigFileAs() {
    if (m_page->isBusy()) return;
    ui::FileRequest request;
    request.parent = this;
    request.title = "Save As";
    request.initialPath = (platform::programFolder() / "*.cfg").string();
    request.filter = kConfigFilter;
    request.save = true;
    ui::PickerChoice choice = ui::userPrompts().chooseFile(request);
    if (choice.result != ui::kIdOk || choice.path.empty()) return;
    if (fs::path(choice.path).extension().empty()) choice.path += ".cfg";
    if (!m_config.writeCurrentFile(choice.path)) {
        ui::userPrompts().messageBox("Save As", "Setup file could not be saved to " + choice.path, ui::kMbOk | ui::kMbIconError);
        return;
    }
    sayCounterNote("Save As");
    m_config.openFile(choice.path);
    TLanguageResource::instance().setLanguage(m_config.getOthers()->getLanguage());
    if (m_setup != nullptr) m_setup->refresh();
    applyLanguage();
}

void TMainWindow::sayCounterNote(const std::string& caption) {
    // The system log has it already; a close that asks no one says nothing more.
    const std::string note = m_config.getVendor()->counterNote();
    if (note.empty() || m_exiting) return;
    ui::userPrompts().messageBox(caption, note, ui::kMbOk | ui::kMbIconWarning);
}

void TMainWindow::showAbout() {
    TDialogAbout about(this);
    about.exec();
}

