/*
 * Moves the production settings between an ini section and one value struct, and builds the text
 * used for the checksum. Loading fills a local struct and publishes it in one step; saving writes
 * from a snapshot, so setters running meanwhile do not mix into the output. A key name must be
 * spelled alike in load and save, or a saved value is not found again.
 */
#include "config/corvane_config_production.h"

#include "base/utilities.h"

TCorvaneConfigProduction::TCorvaneConfigProduction() = default;

bool TCorvaneConfigProduction::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    const char* s = kSection;
    // A local copy, so readers keep the old settings until the whole section has been read.
    Values v;
    v.flashDetect = ini.readInt(s, "FLASH_DETECT", 0);
    v.defaultFlash = ini.readString(s, "DEFAULT_FLASH", "");
    v.quantity = ini.readInt(s, "QUANTITY", 0);
    v.optimize = ini.readInt(s, "OPTIMIZE", 0);
    v.mode = ini.readInt(s, "MODE", 0);
    v.speedCheck = ini.readInt(s, "SPEED_CHECK", 0);
    v.burnIn = ini.readInt(s, "BURN_IN", 0);
    v.burnInCatalog = ini.readInt(s, "BURN_IN_CATALOG", 0);
    v.loops = ini.readInt(s, "LOOPS", 0);
    v.autoProduction = ini.readInt(s, "AUTO_PRODUCTION", 0);
    v.delay = ini.readInt(s, "DELAY", 0);
    // The versions are hexadecimal in the file but plain integers in memory, and summary prints
    // them in decimal: a version of hex 10 appears there as 16.
    v.defaultFirmwareVersion = ini.readHex(s, "DEFAULT_FIRMWARE_VERSION", "0");
    v.defaultHardwareVersion = ini.readHex(s, "DEFAULT_HARDWARE_VERSION", "0");
    v.enableReadWriteTest = ini.readInt(s, "ENABLE_ReadWriteTest", 0);
    v.readWriteTestPartition = ini.readInt(s, "ReadWriteTest_Partition", 0);
    v.readWriteTestTestSize = ini.readDouble(s, "ReadWriteTest_TestSize");
    v.readWriteTestLbaPattern = ini.readInt(s, "ReadWriteTest_LbaPattern", 0);
    v.flashId = ini.readString(s, "FLASH_ID", "");

    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigProduction::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const char* s = kSection;
    // The snapshot carries the change count with the values; finishSave gets that count, which
    // belongs to what was written and not to later changes.
    const auto snap = snapshot(m_values);
    const auto& v = snap.values;
    out.writeInt(s, "FLASH_DETECT", v.flashDetect);
    out.writeString(s, "DEFAULT_FLASH", v.defaultFlash);
    out.writeInt(s, "QUANTITY", v.quantity);
    out.writeInt(s, "OPTIMIZE", v.optimize);
    out.writeInt(s, "MODE", v.mode);
    out.writeInt(s, "SPEED_CHECK", v.speedCheck);
    out.writeInt(s, "BURN_IN", v.burnIn);
    out.writeInt(s, "BURN_IN_CATALOG", v.burnInCatalog);
    out.writeInt(s, "LOOPS", v.loops);
    out.writeInt(s, "AUTO_PRODUCTION", v.autoProduction);
    out.writeInt(s, "DELAY", v.delay);
    out.writeHex(s, "DEFAULT_FIRMWARE_VERSION", v.defaultFirmwareVersion);
    out.writeHex(s, "DEFAULT_HARDWARE_VERSION", v.defaultHardwareVersion);
    out.writeInt(s, "ENABLE_ReadWriteTest", v.enableReadWriteTest);
    out.writeInt(s, "ReadWriteTest_Partition", v.readWriteTestPartition);
    out.writeDouble(s, "ReadWriteTest_TestSize", v.readWriteTestTestSize);
    out.writeInt(s, "ReadWriteTest_LbaPattern", v.readWriteTestLbaPattern);
    out.writeString(s, "FLASH_ID", v.flashId);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigProduction::save");
}

std::string TCorvaneConfigProduction::summary() const {
    // Held until the text is built, because the c_str pointer of the default flash name points
    // into m_values.
    std::shared_lock lock(m_lock);
    // The order and the number of the sixteen fields are part of the checksum text, so moving or
    // adding one changes it for unchanged settings. A test size of 1.5 enters as 1.500000, and an
    // empty flash name leaves two dashes side by side.
    const Values& v = m_values;
    // FLASH_ID and ReadWriteTest_LbaPattern stay out: neither changes the checksum, so files
    // written before the pattern key existed keep theirs. The size is formatted like "%f" but
    // always with ".", so the checksum does not depend on the locale.
    return formatSummary("%d-%s-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%s", v.flashDetect,
                         v.defaultFlash.c_str(), v.quantity, v.optimize, v.mode, v.speedCheck,
                         v.burnIn, v.burnInCatalog, v.loops, v.autoProduction, v.delay,
                         v.defaultFirmwareVersion, v.defaultHardwareVersion, v.enableReadWriteTest,
                         v.readWriteTestPartition, formatFixed(v.readWriteTestTestSize, 6).c_str());
}
