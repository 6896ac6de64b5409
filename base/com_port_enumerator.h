#pragma once
// The PC's serial ports for the RS-232 handler transport, one record per port. A port's
// number n is its COM number: the transport opens COMn, which names one device node for good
// (platform::ttyNameForComNumber: ttyS0.. are COM1.., ttyUSB0.. COM33.., ttyACM0.. COM65..).
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#pragma pack(push, 1)
struct TComPortInfo {
    char text1[260];  // "COM33"
    char text2[260];  // shown in the setup page's list: "COM33 (ttyUSB0)"
    char text3[260];  // description of the port or its USB adapter
    char text4[260];  // device node
    std::uint8_t byte1;       // platform::SerialPortKind
    std::uint8_t portNumber;  // n of COMn
};
#pragma pack(pop)
static_assert(sizeof(TComPortInfo) == 1042);

// The serial-port listing function: fills up to 16 records and the number written; nonzero
// on success. The count need not be preset.
using TEnumerateRs232Info = std::function<std::uint8_t(TComPortInfo* records, std::int32_t* count)>;

// Lists the serial nodes under devRoot (sysfs under sysRoot tells which ttyS have a UART).
TEnumerateRs232Info makeRs232Lister(std::string devRoot = "/dev", std::string sysRoot = "/sys");

class TComPortEnumerator {
public:
    static constexpr int kMaxPorts = 16;

    // The process's enumerator, bound to the listing of /dev; never destroyed.
    static TComPortEnumerator& instance();

    // An empty function behaves like a missing library: enumerate answers false.
    explicit TComPortEnumerator(TEnumerateRs232Info enumerateRs232Info);
    TComPortEnumerator(const TComPortEnumerator&) = delete;
    TComPortEnumerator& operator=(const TComPortEnumerator&) = delete;

    bool enumerate();
    std::int32_t getCount() const { return m_count; }
    // Copies record `index` (texts cut to 259 characters); false past the count.
    bool getPort(int index, TComPortInfo* out) const;

private:
    TEnumerateRs232Info m_enumerateRs232Info;
    std::int32_t m_count = 0;
    std::array<TComPortInfo, kMaxPorts> m_ports{};
};
