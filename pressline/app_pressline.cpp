/*
 * Passes the frame its profile by address and a page factory that ignores the configuration
 * manager it receives.
 */
#include "pressline/app_pressline.h"

#include "frame/program_profile.h"
#include "mainwindow/production_main_page.h"

TWinAppPressline::TWinAppPressline()
    : TProgramApp({&TProgramProfile::pressline(),
                   [](TConfigManager&) -> std::unique_ptr<IMainPage> { return std::make_unique<TProductionMainPage>(); },
                   {}}) {}
