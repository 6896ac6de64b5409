/*
 * Hands the shared frame the recovery profile and a function that builds the recovery page, which
 * gets the frame's configuration by address when that function is called.
 */
#include "mendline/mendline_program.h"

#include "mendline/dialog_recovery.h"
#include "mendline/mendline_profile.h"

namespace mendline {

TWinAppMendline::TWinAppMendline()
    : TProgramApp({&programProfile(),
                   [](TConfigManager& config) -> std::unique_ptr<IMainPage> {
                       TDialogRecovery::Services services;
                       services.config = &config;
                       return std::make_unique<TRecoveryMainPage>(std::move(services));
                   },
                   {}}) {}

}  // namespace mendline
