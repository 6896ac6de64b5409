/*
 * Lists serial ports into fixed-size records and hands them out one at a time. The lister built
 * here turns the platform's port descriptions into records; the enumerator runs such a function on
 * its own array and keeps the number found. enumerate has to succeed before getPort can return
 * anything, because the count starts at zero and goes back to zero after a failure.
 */
#include "base/com_port_enumerator.h"

#include <algorithm>
#include <cstring>

#include "platform/usb_topology.h"

namespace {
// Cuts at 259 bytes and zero-fills the rest, so the field is terminated and no old bytes stay
// behind the text.
void copyText(char (&out)[260], const std::string& text) {
    std::size_t n = std::min(text.size(), sizeof out - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, sizeof out - n);
}
// strnlen stops at 259, so a field without a terminator is not read past its end.
void copyField(char (&out)[260], const char (&in)[260]) {
    std::size_t n = strnlen(in, sizeof in - 1);
    std::memcpy(out, in, n);
    std::memset(out + n, 0, sizeof out - n);
}
}  // namespace

TEnumerateRs232Info makeRs232Lister(std::string devRoot, std::string sysRoot) {
    return [devRoot = std::move(devRoot), sysRoot = std::move(sysRoot)](TComPortInfo* records,
                                                                         std::int32_t* count) -> std::uint8_t {
        if (!records || !count) return 0;
        auto ports = platform::listSerialPorts(devRoot, sysRoot);
        // The caller's array must have room for 16 records; ports beyond that are dropped.
        std::size_t n = std::min<std::size_t>(ports.size(), TComPortEnumerator::kMaxPorts);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& port = ports[i];
            TComPortInfo& r = records[i];
            std::memset(&r, 0, sizeof r);
            std::string com = "COM" + std::to_string(port.comNumber);
            copyText(r.text1, com);
            copyText(r.text2, com + " (" + port.ttyName + ")");
            copyText(r.text3, port.description);
            copyText(r.text4, port.node);
            r.byte1 = static_cast<std::uint8_t>(port.kind);
            r.portNumber = static_cast<std::uint8_t>(port.comNumber);
        }
        *count = static_cast<std::int32_t>(n);
        return 1;
    };
}

TComPortEnumerator& TComPortEnumerator::instance() {
    static TComPortEnumerator* enumerator = new TComPortEnumerator(makeRs232Lister());
    return *enumerator;
}

TComPortEnumerator::TComPortEnumerator(TEnumerateRs232Info enumerateRs232Info)
    : m_enumerateRs232Info(std::move(enumerateRs232Info)) {}

bool TComPortEnumerator::enumerate() {
    if (!m_enumerateRs232Info) return false;
    std::int32_t count = 0;
    if (!m_enumerateRs232Info(m_ports.data(), &count)) {
        // Records of a failed call are not to be read.
        m_count = 0;
        return false;
    }
    // getPort checks its index against this count alone, so it must not exceed the array: 20
    // becomes 16, -1 becomes 0.
    m_count = std::clamp<std::int32_t>(count, 0, kMaxPorts);
    return true;
}

bool TComPortEnumerator::getPort(int index, TComPortInfo* out) const {
    if (!out || index < 0 || index >= m_count) return false;
    const TComPortInfo& in = m_ports[index];
    copyField(out->text1, in.text1);
    copyField(out->text2, in.text2);
    copyField(out->text3, in.text3);
    copyField(out->text4, in.text4);
    out->byte1 = in.byte1;
    out->portNumber = in.portNumber;
    return true;
}
