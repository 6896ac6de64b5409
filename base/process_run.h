#pragma once
// Starting outside programs (Quiesce, devcon, helpers). Never through a shell: the program is
// started directly with its arguments split from the text as a command line would be (blanks
// separate, double quotes group). A relative program name is looked up in the program's folder
// (not on PATH); stored forms ("C:\...", backslashes) go through the path resolver. The program
// gets no terminal input or output.
#include <cstdint>

// Starts `program` with `parameters` (or none) and waits for it at most `timeoutMs`. True when
// the program started; one still running after the time-out is left running.
bool runAndWaitHidden(const char* program, const char* parameters, std::uint32_t timeoutMs);
// Starts `program` with `arguments` (or none) and waits for it to end, without time-out. True
// when the program started.
bool runAndWait(const char* program, const char* arguments);
// Starts the program named by the first word of `commandLine` with the rest as its arguments;
// no wait. True when the program started.
bool runHidden(const char* commandLine);
