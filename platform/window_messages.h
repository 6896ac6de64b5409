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
// A handler transport to its owner: bytes it took for sending did not reach the handler machine
// after all (a datagram refused, a connection broken before the bytes were taken). wParam = the
// count, lParam = the bytes, valid until the send returns.
constexpr unsigned WM_HANDLER_UNDELIVERED = WM_USER + 185;
// A handler transport's reader asks its owner, before it reads more, how many received bytes the
// owner takes now: the answer is that count plus one. 0 (an owner that does not know the message)
// sets no bound.
constexpr unsigned WM_HANDLER_ROOM = WM_USER + 186;
// A handler transport to its owner: its link went down (wParam 0: the line hung up, and what is
// done about it) or is up again (wParam 1). lParam = those words, zero-terminated, valid until the
// send returns.
constexpr unsigned WM_HANDLER_LINK = WM_USER + 187;

// Between programs, over the local link.
constexpr unsigned WM_DESTROY = 0x0002;
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_COPYDATA = 0x004A;
// A second start asks the running program to bring its window forward.
constexpr unsigned WM_APP = 0x8000;
constexpr unsigned WM_BRING_FORWARD = WM_APP + 1;
