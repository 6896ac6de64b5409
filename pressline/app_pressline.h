#pragma once
// Pressline's application: the shared program frame with the production program's profile and
// the production page.
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/program_app.h"

class TWinAppPressline : public TProgramApp {
public:
    static constexpr const char* kInstanceLock = "CorvanePressline";

    TWinAppPressline();

    static std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string* error) {
        return TProgramApp::parseArguments("pressline", args, error);
    }
};
