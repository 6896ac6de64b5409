/*
 * Loads, saves and summarises the quality check switches by way of two tables that pair an ini key
 * with a struct member. The load table covers seventeen items and the save table twelve of them,
 * so the two must be kept in step by hand when an item is added.
 */
#include "config/corvane_config_qc_check_item.h"

// Each entry names its own member, so the order of the rows does not affect which value lands
// where.
const TCorvaneConfigQcCheckItem::Key TCorvaneConfigQcCheckItem::kLoadKeys[17] = {
    {"Enable_QC", &Values::enableQc},
    {"IsOpenCard", &Values::isOpenCard},
    {"SystemBlock", &Values::systemBlock},
    {"Check_FAT_Info", &Values::checkFatInfo},
    {"Check_USB3Speed", &Values::checkUsb3Speed},
    {"CDROM_ISO_Function", &Values::cdromIsoFunction},
    {"Check_PID", &Values::checkPid},
    {"Check_VID", &Values::checkVid},
    {"Check_VendorName", &Values::checkVendorName},
    {"Check_ProductName", &Values::checkProductName},
    {"Check_Revision", &Values::checkRevision},
    {"Check_Inquiry_Manufacture", &Values::checkInquiryManufacture},
    {"Check_Inquiry_Product", &Values::checkInquiryProduct},
    {"Check_S_Block", &Values::checkSBlock},
    {"Check_P_Block", &Values::checkPBlock},
    {"Check_MP_Version", &Values::checkMpVersion},
    {"Check_Flash_ID", &Values::checkFlashId},
};

// The twelve items the setup page edits; the summary holds the same, in another order.
const TCorvaneConfigQcCheckItem::Key TCorvaneConfigQcCheckItem::kSaveKeys[12] = {
    {"Enable_QC", &Values::enableQc},
    {"Check_USB3Speed", &Values::checkUsb3Speed},
    {"Check_PID", &Values::checkPid},
    {"Check_VID", &Values::checkVid},
    {"Check_VendorName", &Values::checkVendorName},
    {"Check_ProductName", &Values::checkProductName},
    {"Check_Revision", &Values::checkRevision},
    {"Check_Inquiry_Manufacture", &Values::checkInquiryManufacture},
    {"Check_Inquiry_Product", &Values::checkInquiryProduct},
    {"Check_MP_Version", &Values::checkMpVersion},
    {"Check_Flash_ID", &Values::checkFlashId},
    {"Check_FAT_Info", &Values::checkFatInfo},
};

TCorvaneConfigQcCheckItem::TCorvaneConfigQcCheckItem() = default;

bool TCorvaneConfigQcCheckItem::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    // Starts with every switch at 0 and is published only after the whole table has been read.
    Values v;
    readIntKeys(ini, kSection, kLoadKeys, v);
    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigQcCheckItem::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const auto snap = snapshot(m_values);
    // Writes just the keys of the save table, so the five items outside it get no write here.
    writeIntKeys(out, kSection, kSaveKeys, snap.values);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigQcCheckItem::save");
}

std::string TCorvaneConfigQcCheckItem::summary() const {
    // Keeps a load or a setter from changing the switches between the twelve reads below.
    std::shared_lock lock(m_lock);
    const Values& v = m_values;
    // The values carry no names, so their position identifies them. With only enableQc and
    // checkPid at 1 the text is 1-0-0-1-0-0-0-0-0-0-0-0. Following the save table's order instead
    // would put checkFatInfo last and alter the checksum of existing settings.
    return formatSummary("%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d", v.enableQc, v.checkFatInfo,
                         v.checkUsb3Speed, v.checkPid, v.checkVid, v.checkVendorName,
                         v.checkProductName, v.checkRevision, v.checkInquiryManufacture,
                         v.checkInquiryProduct, v.checkMpVersion, v.checkFlashId);
}
