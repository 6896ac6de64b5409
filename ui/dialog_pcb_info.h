#pragma once
// Detail Info of a slot: flash and controller identity, the flash ids of the chips and, when
// there is one, the device information table. The slot fills it, then shows it modally.
#include <QDialog>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct TPcbInfoItem {
    std::string item;
    std::string value;
};

class TDialogPcbInfo : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 668;
    static constexpr int kHeightWithTable = 506;
    static constexpr int kHeightWithoutTable = 350;

    explicit TDialogPcbInfo(QWidget* parent = nullptr);

    void setFlashId(const std::string& text) { flashId_ = text; }
    void setPartNo(const std::string& text) { partNo_ = text; }
    void setControllerId(std::uint32_t id);       // lower-case hexadecimal, no prefix
    void setControllerPartNo(const std::string& text) { controllerPartNo_ = text; }
    void setAccessMode(int mode);                  // 0 byte, 1 word; others keep the text
    void setCeCount(int count);
    void setPath(const std::string& text) { path_ = text; }
    // Eight lines "IDnn: XX-XX-..", one per chip, from 8 ids of `idLength` bytes each; a chip
    // whose bytes are missing from `bytes` gets the bytes that are there.
    void setFlashIdList(std::span<const std::uint8_t> bytes, int idLength);
    void setInfoItems(std::vector<TPcbInfoItem> items) { infoItems_ = std::move(items); }

    const std::string& controllerIdText() const { return controllerId_; }
    const std::string& accessModeText() const { return accessMode_; }
    const std::string& ceCountText() const { return ceCount_; }
    const std::vector<std::string>& flashIdLines() const { return flashIdLines_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string flashId_, partNo_, controllerId_, controllerPartNo_, accessMode_, ceCount_, path_;
    std::vector<std::string> flashIdLines_;
    std::vector<TPcbInfoItem> infoItems_;
};
