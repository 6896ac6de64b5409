#pragma once
// Checkline's application: the shared program frame with the quality-check program's profile,
// the shared page running quality checks, and the Setup tab with the Production page in its
// quality-check form (no QC Check Item tab).
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/program_app.h"

class TWinAppCheckline : public TProgramApp {
public:
    TWinAppCheckline();

    static std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string* error) {
        return TProgramApp::parseArguments("checkline", args, error);
    }
};
