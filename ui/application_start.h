#pragma once
// The application object of a program with windows. A toolkit that cannot start (no display
// to open, no platform plug-in that loads) would abort the process; here the program says on
// stderr that it did not start and why, and ends with exit code 1.
#include <QApplication>

#include <memory>
#include <string>

namespace ui {

// `argc` must live as long as the application. `program` names the program in what it says.
std::unique_ptr<QApplication> makeApplication(int& argc, char** argv, const std::string& program);

}  // namespace ui
