#pragma once
// Mendline's application: the shared program frame with the recovery program's profile and the
// recovery page.
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/program_app.h"

namespace mendline {

class TWinAppMendline : public TProgramApp {
public:
    TWinAppMendline();

    static std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string* error) {
        return TProgramApp::parseArguments("mendline", args, error);
    }
};

}  // namespace mendline
