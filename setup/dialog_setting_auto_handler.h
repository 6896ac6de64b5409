#pragma once
// The Auto Handler page: section AUTO_HANDLER, which handler machine the program talks to
// (connection type) with its network address and serial-line settings. A change takes effect
// at the next start of the program.
#include <array>
#include <cstdint>

#include "setup/setting_page.h"

class QComboBox;
class TComPortEnumerator;

// One entry of an option list: the value stored and the text shown.
struct THandlerOption {
    std::int32_t code;
    const char* text;
};

class TDialogSettingAutoHandler : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kCatalogLabel = 1293,
        kCatalog = 1294,
        kEthernetGroup = 1300,
        kIpLabel = 1295,
        kIp = 1296,
        kPortLabel = 1297,
        kPort = 1298,
        kRs232Group = 1301,
        kComLabel = 1302,
        kCom = 1303,
        kBaudLabel = 1304,
        kBaud = 1305,
        kParityLabel = 1306,
        kParity = 1307,
        kByteSizeLabel = 1308,
        kByteSize = 1309,
        kStopBitsLabel = 1310,
        kStopBits = 1311,
    };
    static constexpr std::array<THandlerOption, 5> kConnectionTypes = {{
        {0, "Disable"}, {1, "TCP Connection"}, {2, "UDP Connection"}, {3, "RS232 Connection"}, {4, "TCP Connection Agent"}}};
    static constexpr std::array<THandlerOption, 15> kBaudRateOptions = {{
        {110, "110"}, {300, "300"}, {600, "600"}, {1200, "1200"}, {2400, "2400"}, {4800, "4800"}, {9600, "9600"},
        {14400, "14400"}, {19200, "19200"}, {38400, "38400"}, {56000, "56000"}, {57600, "57600"},
        {115200, "115200"}, {128000, "128000"}, {256000, "256000"}}};
    static constexpr std::array<THandlerOption, 5> kParityOptions = {{
        {0, "No Parity"}, {1, "Odd Parity"}, {2, "Even Parity"}, {3, "Mark Parity"}, {4, "Space Parity"}}};
    static constexpr std::array<THandlerOption, 2> kByteSizeOptions = {{{7, "Standard ASCII"}, {8, "8bits in Byte"}}};
    static constexpr std::array<THandlerOption, 3> kStopBitOptions = {{{0, "1 stop bit"}, {1, "1.5 stop bits"}, {2, "2 stop bits"}}};
    static constexpr int kRs232Catalog = 3;

    // The process's serial-port list unless another is given (tests).
    explicit TDialogSettingAutoHandler(QWidget* parent = nullptr, TComPortEnumerator* ports = nullptr);
    ~TDialogSettingAutoHandler() override;

    void enableEthernetGroup(bool on);
    void enableRs232Group(bool on);

    // A dotted IPv4 address: four decimal numbers 0 to 255; answers "%d.%d.%d.%d", or empty.
    static std::string normalisedIp(const std::string& text);

protected:
    void loadValues() override;

private:
    void OnCatalogChange();
    void OnIpEdited();
    void OnIpDone();
    void OnPortEdited();
    void OnPortDone();
    void updateEnabling(int catalog);
    void fillSerialLists();

    TComPortEnumerator* ports_;
};
