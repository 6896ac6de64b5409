#pragma once
// Message boxes of the programs. Every box goes through one replaceable handler: the dialog
// layer installs the one that shows a window, tests install one that answers. Without a
// handler (no GUI) the text goes to stderr and the box answers the safe choice: IDOK for a
// box with only OK, IDNO for yes/no, IDCANCEL for yes/no/cancel.
#include <functional>

// Style flags and answers, with the values the stored texts and callers expect.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_ICONMASK = 0xF0;
// The second button (No) is the default, what Enter answers; else the first.
constexpr unsigned MB_DEFBUTTON2 = 0x100;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows one box and answers the button chosen. Called on the caller's thread; a GUI handler
// takes care of reaching its own thread.
using MessageBoxHandler = std::function<int(const char* caption, const char* text, unsigned style)>;

// Installs `handler` for every following box; an empty handler restores the default.
// Answers the handler that was installed before.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

// The answer of the default handler for a style, without showing anything.
int defaultMessageBoxAnswer(unsigned style);

int askYesNo(const char* caption, const char* text, unsigned extraStyle = 0);
int askYesNoCancel(const char* caption, const char* text, unsigned extraStyle = 0);
int showInformation(const char* caption, const char* text);
int showError(const char* caption, const char* text);
int showMessage(const char* caption, const char* text);
