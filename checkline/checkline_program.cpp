/*
 * Composes the application from the profile and two factory functions, one for the main page and
 * one for the Setup dialog. Neither factory reads the configuration it is given.
 */
#include "checkline/checkline_program.h"

#include "checkline/checkline_profile.h"
#include "mainwindow/production_main_page.h"
#include "setup/dialog_setting.h"

namespace {

std::unique_ptr<IMainPage> qualificationPage(TConfigManager&) {
    TDialogProduction::Services services;
    services.profile = &checkline::programProfile();
    return std::make_unique<TProductionMainPage>(services);
}

// Returns a plain new object, which the caller has to take over.
TDialogSetting* checkSetup(TConfigManager&) {
    auto* setup = new TDialogSetting;
    // Whatever default.ini says: Enable_QC is changed in the configuration file only.
    setup->setQcCheckItemVisible(false);
    setup->setProductionForm(TDialogSettingProduction::Form::QualityCheck);
    return setup;
}

}  // namespace

TWinAppCheckline::TWinAppCheckline() : TProgramApp({&checkline::programProfile(), qualificationPage, checkSetup}) {}
