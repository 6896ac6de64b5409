#pragma once
// The engine's system-log lines: the process's system log, wherever the program keeps it, through
// the library's own logger. The logger is an object of the library, not a never-freed singleton,
// so a program that loads and frees the library around every run leaks nothing.
#include <string>

namespace cv2321 {

// Appends "<level>, hh:mm:ss, <text>" at level 3; `method` names the caller and is not written.
void engineLog(const char* method, const std::string& text);

}  // namespace cv2321
