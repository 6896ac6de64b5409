/*
 * Offers one integer switch per quality check item, all stored in a private struct and reached
 * through the base class helpers. The key tables tie the struct's members to ini keys, which
 * spares load and save a line for each item. A switch takes part in saving and in the summary only
 * if it is added to those places as well.
 */
#pragma once
// Section QC_Check_Item: whether the quality check runs inside production, and the items it
// compares. Five items (IsOpenCard, SystemBlock, CDROM_ISO_Function, Check_S_Block,
// Check_P_Block) are only read: save leaves them in the file as they are.
#include <cstdint>
#include <string>

#include "config/corvane_config.h"

// The switches are plain integers, not booleans: the accessors pass a value such as 2 on without
// reducing it to 0 or 1.
class TCorvaneConfigQcCheckItem : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "QC_Check_Item";

    TCorvaneConfigQcCheckItem();

    // Replaces all seventeen switches together, including values set earlier and not saved.
    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    // Covers the twelve saved items, so a change to one of the five that are only read leaves the
    // text as it was.
    std::string summary() const override;

    // One of the items that are only read from the file: its setter changes the value in memory,
    // and save does not carry that value to the file.
    std::int32_t getIsOpenCard() const { return get(m_values.isOpenCard); }
    void setIsOpenCard(std::int32_t value) { assign(m_values.isOpenCard, value); }
    std::int32_t getSystemBlock() const { return get(m_values.systemBlock); }
    void setSystemBlock(std::int32_t value) { assign(m_values.systemBlock, value); }
    std::int32_t getCheckFatInfo() const { return get(m_values.checkFatInfo); }
    void setCheckFatInfo(std::int32_t value) { assign(m_values.checkFatInfo, value); }
    std::int32_t getCheckUsb3Speed() const { return get(m_values.checkUsb3Speed); }
    void setCheckUsb3Speed(std::int32_t value) { assign(m_values.checkUsb3Speed, value); }
    // Also absent from the save table, like isOpenCard and systemBlock above.
    std::int32_t getCdromIsoFunction() const { return get(m_values.cdromIsoFunction); }
    void setCdromIsoFunction(std::int32_t value) { assign(m_values.cdromIsoFunction, value); }
    std::int32_t getEnableQc() const { return get(m_values.enableQc); }
    void setEnableQc(std::int32_t value) { assign(m_values.enableQc, value); }
    std::int32_t getCheckPid() const { return get(m_values.checkPid); }
    void setCheckPid(std::int32_t value) { assign(m_values.checkPid, value); }
    std::int32_t getCheckVid() const { return get(m_values.checkVid); }
    void setCheckVid(std::int32_t value) { assign(m_values.checkVid, value); }
    std::int32_t getCheckVendorName() const { return get(m_values.checkVendorName); }
    void setCheckVendorName(std::int32_t value) { assign(m_values.checkVendorName, value); }
    std::int32_t getCheckProductName() const { return get(m_values.checkProductName); }
    void setCheckProductName(std::int32_t value) { assign(m_values.checkProductName, value); }
    std::int32_t getCheckRevision() const { return get(m_values.checkRevision); }
    void setCheckRevision(std::int32_t value) { assign(m_values.checkRevision, value); }
    // This item and checkPBlock are the last two that are loaded but not saved.
    std::int32_t getCheckSBlock() const { return get(m_values.checkSBlock); }
    void setCheckSBlock(std::int32_t value) { assign(m_values.checkSBlock, value); }
    std::int32_t getCheckPBlock() const { return get(m_values.checkPBlock); }
    void setCheckPBlock(std::int32_t value) { assign(m_values.checkPBlock, value); }
    std::int32_t getCheckMpVersion() const { return get(m_values.checkMpVersion); }
    void setCheckMpVersion(std::int32_t value) { assign(m_values.checkMpVersion, value); }
    std::int32_t getCheckFlashId() const { return get(m_values.checkFlashId); }
    void setCheckFlashId(std::int32_t value) { assign(m_values.checkFlashId, value); }
    std::int32_t getCheckInquiryManufacture() const {
        return get(m_values.checkInquiryManufacture);
    }
    void setCheckInquiryManufacture(std::int32_t value) {
        assign(m_values.checkInquiryManufacture, value);
    }
    std::int32_t getCheckInquiryProduct() const { return get(m_values.checkInquiryProduct); }
    void setCheckInquiryProduct(std::int32_t value) { assign(m_values.checkInquiryProduct, value); }

private:
    // The member order here is free, because the tables and the summary address members by name.
    // Adding a member alone does not load or save it; it needs a row in the tables.
    struct Values {
        std::int32_t isOpenCard = 0;
        std::int32_t systemBlock = 0;
        std::int32_t checkFatInfo = 0;
        std::int32_t checkUsb3Speed = 0;
        std::int32_t cdromIsoFunction = 0;
        std::int32_t enableQc = 0;
        std::int32_t checkPid = 0;
        std::int32_t checkVid = 0;
        std::int32_t checkVendorName = 0;
        std::int32_t checkProductName = 0;
        std::int32_t checkRevision = 0;
        std::int32_t checkSBlock = 0;
        std::int32_t checkPBlock = 0;
        std::int32_t checkMpVersion = 0;
        std::int32_t checkFlashId = 0;
        std::int32_t checkInquiryManufacture = 0;
        std::int32_t checkInquiryProduct = 0;
    };
    using Key = TIntKey<Values>;
    // The bound must match the number of rows in the definition: a larger bound would leave
    // trailing entries with a null key and a null member pointer.
    static const Key kLoadKeys[17];
    // A subset of the load keys, so what save writes can be read back by load.
    static const Key kSaveKeys[12];

    // Guarded by m_lock, which summary takes before reading the switches directly.
    Values m_values;
};
