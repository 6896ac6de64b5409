/*
 * Edits the handler configuration in place: a user's choice or keystroke goes through a slot
 * straight to the configuration object, and loadValues brings the stored values back into the
 * controls. The five serial lists share one table of ids, options, getters and setters, which
 * drives their creation, filling and loading. Address and port are stored while typing whenever
 * the text is acceptable, and on leaving the field the stored value is shown again. The chosen
 * connection type decides which of the two groups is enabled.
 */
#include "setup/dialog_setting_auto_handler.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>

#include "base/com_port_enumerator.h"
#include "config/config_manager.h"
#include "ui/ui_text.h"

namespace {

TCorvaneConfigAutoHandler& handler() { return *TConfigManager::getInstance()->getAutoHandler(); }

// A serial-line list: its options and key.
struct SerialKey {
    int id;
    const THandlerOption* options;  // null: the serial ports of the PC
    std::size_t count;
    std::function<std::int32_t()> get;
    std::function<void(std::int32_t)> set;
};

// Rows must stay in the order of the labels array in the constructor, which pairs them by index.
// The table is static because the signal handlers keep references to its rows for the life of the
// page.
const std::array<SerialKey, 5>& serialKeys() {
    using Page = TDialogSettingAutoHandler;
    // Narrows for the 16-bit setters. The baud rate does without it, since 128000 and 256000 do
    // not fit in 16 bits.
    auto u16 = [](std::int32_t v) { return static_cast<std::uint16_t>(v); };
    static const std::array<SerialKey, 5> keys = {{
        {Page::kCom, nullptr, 0, [] { return std::int32_t(handler().getComPort()); },
         [u16](std::int32_t v) { handler().setComPort(u16(v)); }},
        {Page::kBaud, Page::kBaudRateOptions.data(), Page::kBaudRateOptions.size(), [] { return handler().getBaudRate(); },
         [](std::int32_t v) { handler().setBaudRate(v); }},
        {Page::kParity, Page::kParityOptions.data(), Page::kParityOptions.size(), [] { return std::int32_t(handler().getParity()); },
         [u16](std::int32_t v) { handler().setParity(u16(v)); }},
        {Page::kByteSize, Page::kByteSizeOptions.data(), Page::kByteSizeOptions.size(),
         [] { return std::int32_t(handler().getByteSize()); }, [u16](std::int32_t v) { handler().setByteSize(u16(v)); }},
        {Page::kStopBits, Page::kStopBitOptions.data(), Page::kStopBitOptions.size(),
         [] { return std::int32_t(handler().getStopBits()); }, [u16](std::int32_t v) { handler().setStopBits(u16(v)); }},
    }};
    return keys;
}

}  // namespace

std::string TDialogSettingAutoHandler::normalisedIp(const std::string& text) {
    int fields[4] = {};
    int count = 0;
    int digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // At most three digits a field, so a value stays at 999 or less and cannot overflow
            // before the range check below.
            if (count == 4 || ++digits > 3) return {};
            fields[count] = fields[count] * 10 + (c - '0');
        } else if (c == '.' && digits > 0 && count < 3) {
            // A dot needs a digit before it, which rules out ".1.2.3" and "1..2.3".
            ++count;
            digits = 0;
        } else {
            return {};
        }
    }
    // "10.0.0" fails with two dots counted, and "10.0.0." fails because no digit follows the
    // third.
    if (count != 3 || digits == 0) return {};
    char out[16] = {};
    for (int field : fields) {
        if (field > 255) return {};
    }
    std::snprintf(out, sizeof out, "%d.%d.%d.%d", fields[0], fields[1], fields[2], fields[3]);
    return out;
}

TDialogSettingAutoHandler::TDialogSettingAutoHandler(QWidget* parent, TComPortEnumerator* ports)
    : TSettingPage(parent), ports_(ports != nullptr ? ports : &TComPortEnumerator::instance()) {
    auto* catalog = make<QComboBox>(kCatalog);
    for (const THandlerOption& type : kConnectionTypes) catalog->addItem(QString::fromLatin1(type.text), type.code);
    // The activated signal comes from a user's choice and not from setting the index in code, so
    // loading values does not write them back.
    connect(catalog, &QComboBox::activated, this, [this] { OnCatalogChange(); });

    auto* ethernet = makeGroup(kEthernetGroup, 1955, "Ethernet");
    auto* ip = make<QLineEdit>(kIp, ethernet);
    // Limits characters and length only; "1..2" can still be typed, and normalisedIp decides what
    // is stored.
    ip->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]{0,15}")), ip));
    connect(ip, &QLineEdit::textEdited, this, [this] { OnIpEdited(); });
    onFocusLost(ip, [this] { OnIpDone(); });
    auto* port = make<QLineEdit>(kPort, ethernet);
    port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,5}")), port));
    connect(port, &QLineEdit::textEdited, this, [this] { OnPortEdited(); });
    onFocusLost(port, [this] { OnPortDone(); });
    auto* ethernetLayout = new QGridLayout(ethernet);
    ethernetLayout->addWidget(makeLabel(kIpLabel, 1956, "IP", ethernet), 0, 0);
    ethernetLayout->addWidget(ip, 0, 1);
    ethernetLayout->addWidget(makeLabel(kPortLabel, 1957, "Port", ethernet), 1, 0);
    ethernetLayout->addWidget(port, 1, 1);
    ethernetLayout->setColumnStretch(1, 1);

    auto* rs232 = makeGroup(kRs232Group, 1970, "RS-232");
    auto* rs232Layout = new QGridLayout(rs232);
    struct Label {
        int id;
        unsigned textId;
        const char* builtIn;
    };
    const Label labels[5] = {{kComLabel, 1971, "COM Port"},
                             {kBaudLabel, 1972, "Baud Rate"},
                             {kParityLabel, 1973, "Parity"},
                             {kByteSizeLabel, 1974, "Byte Size"},
                             {kStopBitsLabel, 1975, "Stop Bits"}};
    for (std::size_t i = 0; i < serialKeys().size(); ++i) {
        const SerialKey& key = serialKeys()[i];
        auto* list = make<QComboBox>(key.id, rs232);
        // The row is captured by reference, which holds because the table is static; a local copy
        // would be gone when the signal arrives.
        connect(list, &QComboBox::activated, this, [list, &key] {
            const QVariant code = list->currentData();
            // With no entry selected the data is invalid, and its conversion to 0 would be stored
            // as a real setting.
            if (code.isValid()) key.set(code.toInt());
        });
        rs232Layout->addWidget(makeLabel(labels[i].id, labels[i].textId, labels[i].builtIn, rs232), int(i), 0);
        rs232Layout->addWidget(list, int(i), 1);
    }
    rs232Layout->setColumnStretch(1, 1);

    auto* top = new QHBoxLayout;
    top->addWidget(makeLabel(kCatalogLabel, 1954, "Catalog"));
    top->addWidget(catalog, 1);
    auto* groups = new QHBoxLayout;
    groups->addWidget(ethernet, 1);
    groups->addWidget(rs232, 1);
    auto* page = new QVBoxLayout(this);
    page->addLayout(top);
    page->addLayout(groups);
    page->addStretch();

    // The lists must be filled before the first refresh, because loadValues searches them for the
    // stored codes.
    fillSerialLists();
    refresh();
}

TDialogSettingAutoHandler::~TDialogSettingAutoHandler() = default;

void TDialogSettingAutoHandler::fillSerialLists() {
    // Without the serial-port list the serial settings cannot be chosen at all.
    if (!ports_->enumerate()) return;
    auto* com = itemAs<QComboBox>(kCom);
    for (int i = 0; i < ports_->getCount(); ++i) {
        TComPortInfo info{};
        // The item shows the port's text but carries its number, which is what findData looks for
        // and the setter stores. A port that cannot be read is skipped.
        if (ports_->getPort(i, &info)) com->addItem(QString::fromUtf8(info.text2), int(info.portNumber));
    }
    for (const SerialKey& key : serialKeys()) {
        // The COM list has no fixed options and was filled above.
        if (key.options == nullptr) continue;
        auto* list = itemAs<QComboBox>(key.id);
        for (std::size_t i = 0; i < key.count; ++i) list->addItem(QString::fromLatin1(key.options[i].text), key.options[i].code);
    }
}

void TDialogSettingAutoHandler::loadValues() {
    TCorvaneConfigAutoHandler& values = handler();
    const int catalog = values.getCatalog();
    // The stored code serves directly as list index, which works because the codes in
    // kConnectionTypes run from 0 to 4 in order. The number is passed along as text for a value
    // outside the list.
    showIndexOrValue(itemAs<QComboBox>(kCatalog), catalog, QString::number(catalog));
    updateEnabling(catalog);
    showText(itemAs<QLineEdit>(kIp), values.getIp());
    showText(itemAs<QLineEdit>(kPort), QString::number(values.getPort()));
    for (const SerialKey& key : serialKeys()) {
        auto* list = itemAs<QComboBox>(key.id);
        const std::int32_t stored = key.get();
        const QString shown = key.id == kCom ? QStringLiteral("COM%1").arg(stored) : QString::number(stored);
        // A stored value missing from the list gives index -1, for example port 7 on a PC without
        // it; "COM7" is then handed over as the text to show. The configuration itself is not
        // changed.
        showIndexOrValue(list, list->findData(stored), shown);
    }
}

void TDialogSettingAutoHandler::enableEthernetGroup(bool on) {
    // The ids are listed one by one because the group's id, 1300, does not directly follow those
    // of its controls, 1295 to 1298.
    for (int id : {kEthernetGroup, kIpLabel, kIp, kPortLabel, kPort}) item(id)->setEnabled(on);
}

void TDialogSettingAutoHandler::enableRs232Group(bool on) {
    // Relies on the ids 1301 to 1311 being without gaps and all belonging to this group; a new id
    // placed in between must have a control.
    for (int id = kRs232Group; id <= kStopBits; ++id) item(id)->setEnabled(on);
}

// Types 1, 2 and 4 enable the Ethernet group and 3 the RS-232 group. Type 0 and an unknown one
// such as 9 leave both disabled.
void TDialogSettingAutoHandler::updateEnabling(int catalog) {
    const bool known = catalog >= 0 && catalog < static_cast<int>(kConnectionTypes.size());
    enableEthernetGroup(known && catalog != 0 && catalog != kRs232Catalog);
    enableRs232Group(catalog == kRs232Catalog);
}

void TDialogSettingAutoHandler::OnCatalogChange() {
    auto* list = itemAs<QComboBox>(kCatalog);
    const int index = list->currentIndex();
    if (index < 0) return;
    // The index is stored as the code, so a new connection type must be added at the position
    // equal to its code.
    handler().setCatalog(static_cast<std::uint16_t>(index));
    list->setPlaceholderText(QString());
    updateEnabling(index);
}

void TDialogSettingAutoHandler::OnIpEdited() {
    const std::string ip = normalisedIp(getText(item(kIp)));
    if (!ip.empty()) handler().setIp(ip);
}

void TDialogSettingAutoHandler::OnIpDone() {
    OnIpEdited();
    // Showing the stored address replaces unfinished text with the last accepted one and also
    // removes leading zeros.
    showText(itemAs<QLineEdit>(kIp), handler().getIp());
}

void TDialogSettingAutoHandler::OnPortEdited() {
    // The separate test for empty text means that clearing the field keeps the stored port,
    // whatever the parser answers for an empty string.
    if (auto port = setup::parseNumberField(getText(item(kPort)), 0, 65535); port && !getText(item(kPort)).empty()) {
        handler().setPort(static_cast<std::uint16_t>(*port));
    }
}

void TDialogSettingAutoHandler::OnPortDone() {
    OnPortEdited();
    // A cleared or rejected entry gives way to the port still stored, so field and configuration
    // agree once the focus has gone.
    showText(itemAs<QLineEdit>(kPort), QString::number(handler().getPort()));
}
