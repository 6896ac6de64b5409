#pragma once
// What the CV4416A phases share about the device: its controller as a TCv2316, the chip layout
// bytes of the flash parameter block, binding the session to a CODE_BASE entry, and the
// capacity-marker poll of the erase and low-level-format jobs.
#include <cstdint>
#include <string>

class TConfigManager;
class TCv2316;
class TDeviceSession;
class TFlashListUsb2;
class TScsiIo;

namespace production {

inline std::uint16_t getBe16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void putBe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// The session's controller when it is a TCv2316, else null.
TCv2316* cv2316Of(TDeviceSession* session);

// A command the device carried out: carried by the transport and answered GOOD.
bool deviceDid(bool carried, const TScsiIo& io);

// Second-channel flag of a detection (0xFF when the flash-ID table cannot be read), and the
// session's CE count (0xFF when unknown): bytes 0x1FD and 0x1FF of the blocks the jobs take.
std::uint8_t secondChannelByte(TDeviceSession& session);
std::uint8_t ceCountByte(TDeviceSession& session);

// Points the session at the flash-list and code-bank folders of CODE_BASE entry `entry`,
// identifies it and answers its matched USB 2.0 flash list number `match`; null with a reason
// when the configuration is missing, identification fails or there is no such list.
TFlashListUsb2* bindCodeBase(TDeviceSession& session, TConfigManager* config, int entry, int match,
                             std::string* error);

// One READ CAPACITY marker poll: busy (55 55 55 55), finished (any other reply), or failed (not
// carried or refused by the device).
enum class MarkerPoll { Busy, Finished, Failed };
MarkerPoll pollCapacityMarker(TCv2316& controller);

// Busy polls a phase waits for a job before it gives up: 2 s apart, an hour.
inline constexpr std::uint32_t kDefaultBusyPollLimit = 1800;

}  // namespace production
