#pragma once
// Message numbers shared by the programs, the card libraries and the handler plug-ins. The
// numbers are fixed: libraries built apart from the programs send them.

constexpr unsigned WM_USER = 0x0400;

// Phases library and read/write test into a slot.
constexpr unsigned WM_PHASE_STOPQUERY = WM_USER + 120;
constexpr unsigned WM_PHASE_START = WM_USER + 130;
constexpr unsigned WM_PHASE_PROGRESS = WM_USER + 131;
constexpr unsigned WM_PHASE_DONE = WM_USER + 132;
constexpr unsigned WM_RWTEST_PROGRESS = WM_USER + 133;

// Main window.
constexpr unsigned WM_BRIDGE_ANNOUNCE = WM_USER + 140;
constexpr unsigned WM_MAIN_CLOSE = WM_USER + 180;
constexpr unsigned WM_HANDLER_RECEIVED = WM_USER + 181;
constexpr unsigned WM_HANDLER_SEND = WM_USER + 184;
