#pragma once
// Taking a slot's own device off the bus after Eject: the USB device that carries the disk is
// removed through its sysfs "remove" attribute (needs the rights to write it), so no other
// device of the PC is touched. Simulated devices ("sim:<name>") are the simulated line's; the
// program removes those through the line.
#include <string>

// True when the USB device of `devicePath` ("/dev/sdc" or "/dev/sg2") was removed. `error` says
// why not.
bool removeUsbDevice(const std::string& devicePath, std::string* error = nullptr);
