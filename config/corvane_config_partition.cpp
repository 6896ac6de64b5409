/*
 * Loads and saves the partition layout, formats it as text and turns its stored paths into usable
 * ones. load reads the keys into a local Values and publishes it at the end; save writes from one
 * snapshot and hands that snapshot's change count to finishSave. summary and displaySummary share
 * formatWith and differ only in masking. The stored paths stay as written, and the resolve methods
 * convert them on each call.
 */
#include "config/corvane_config_partition.h"

#include "platform/path_resolver.h"

namespace {

// Returns early for an empty setting, so that "not set" stays an empty path and is not looked up
// by findPath.
std::filesystem::path resolveSetting(const std::string& stored) {
    return stored.empty() ? std::filesystem::path() : platform::findPath(stored);
}

}  // namespace

TCorvaneConfigPartition::TCorvaneConfigPartition() = default;

bool TCorvaneConfigPartition::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    const char* s = kSection;
    const char* caller = "TCorvaneConfigPartition::load";
    Values v;
    v.hidden = ini.readInt(s, "HIDDEN", 0);
    v.cdromSize = ini.readInt(s, "CDROM_SIZE", 0);
    v.cdrom = ini.readBool(s, "CDROM");
    // This key has a space and mixed case, unlike its neighbours; load and save must spell it the
    // same way or the setting is lost.
    v.cdromOnly = ini.readBool(s, "CDROM Only");
    v.bootable = ini.readBool(s, "BOOTABLE");
    v.cdromIso = ini.readString(s, "CDROM_ISO", "");
    v.lun01Ration = ini.readString(s, "LUN01_RATION", "");
    v.lun0Label = ini.readString(s, "LUN0_LABEL", "");
    // Read with readUInt16 because the member is 16 bits wide; LUN1_TYPE is handled the same way.
    v.lun0Type = readUInt16(ini, s, "LUN0_TYPE", 0, caller);
    v.lun0Precopy = ini.readString(s, "LUN0_PRECOPY", "");
    v.lun0PrecopyEn = ini.readBool(s, "LUN0_PRECOPY_EN");
    v.lun0PrecopyImgEn = ini.readBool(s, "LUN0_PRECOPY_IMG_EN");
    v.lun0WriteProtect = ini.readInt(s, "LUN0_WRITE_PROTECT", 0);
    v.lun0PublicExfat = ini.readBool(s, "LUN0_PUBLIC_EXFAT");
    v.lun0PublicFs = ini.readString(s, "LUN0_PUBLIC_FS", "");
    v.lun0PrivateRation = ini.readString(s, "LUN0_PRIVATE_RATION", "");
    v.lun0Password = ini.readString(s, "LUN0_PASSWORD", "");
    v.lun0Hint = ini.readString(s, "LUN0_HINT", "");
    v.lun1Label = ini.readString(s, "LUN1_LABEL", "");
    v.lun1Type = readUInt16(ini, s, "LUN1_TYPE", 0, caller);
    v.lun1Precopy = ini.readString(s, "LUN1_PRECOPY", "");
    v.lun1PrivateRation = ini.readString(s, "LUN1_PRIVATE_RATION", "");
    v.lun1Password = ini.readString(s, "LUN1_PASSWORD", "");
    v.lun1Hint = ini.readString(s, "LUN1_HINT", "");

    // Published after the last key is read, so the new layout replaces the old one as a whole.
    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigPartition::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const char* s = kSection;
    const auto snap = snapshot(m_values);
    // A reference into snap, which therefore has to stay alive until the last write.
    const auto& v = snap.values;
    // The load order, but CDROM_SIZE after "CDROM Only": a new section is laid out like this.
    out.writeInt(s, "HIDDEN", v.hidden);
    out.writeBool(s, "CDROM", v.cdrom);
    out.writeBool(s, "CDROM Only", v.cdromOnly);
    out.writeInt(s, "CDROM_SIZE", v.cdromSize);
    out.writeBool(s, "BOOTABLE", v.bootable);
    out.writeString(s, "CDROM_ISO", v.cdromIso);
    out.writeString(s, "LUN01_RATION", v.lun01Ration);
    out.writeString(s, "LUN0_LABEL", v.lun0Label);
    out.writeInt(s, "LUN0_TYPE", v.lun0Type);
    out.writeString(s, "LUN0_PRECOPY", v.lun0Precopy);
    out.writeBool(s, "LUN0_PRECOPY_EN", v.lun0PrecopyEn);
    out.writeBool(s, "LUN0_PRECOPY_IMG_EN", v.lun0PrecopyImgEn);
    out.writeInt(s, "LUN0_WRITE_PROTECT", v.lun0WriteProtect);
    out.writeBool(s, "LUN0_PUBLIC_EXFAT", v.lun0PublicExfat);
    // Saved like the other keys, although a change to it leaves the checksum text as it was.
    out.writeString(s, "LUN0_PUBLIC_FS", v.lun0PublicFs);
    out.writeString(s, "LUN0_PRIVATE_RATION", v.lun0PrivateRation);
    out.writeString(s, "LUN0_PASSWORD", v.lun0Password);
    out.writeString(s, "LUN0_HINT", v.lun0Hint);
    out.writeString(s, "LUN1_LABEL", v.lun1Label);
    out.writeInt(s, "LUN1_TYPE", v.lun1Type);
    out.writeString(s, "LUN1_PRECOPY", v.lun1Precopy);
    out.writeString(s, "LUN1_PRIVATE_RATION", v.lun1PrivateRation);
    out.writeString(s, "LUN1_PASSWORD", v.lun1Password);
    out.writeString(s, "LUN1_HINT", v.lun1Hint);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigPartition::save");
}

// One format serves both texts, so they cannot drift apart in fields or order. Booleans become 1
// or 0, and an empty string still keeps its dash. Hidden 8, a CD-ROM area of size 700, neither
// CD-ROM only nor bootable, begins "8-1-0-700-0-". Changing the order changes the checksum text of
// unchanged settings.
std::string TCorvaneConfigPartition::formatWith(bool masked) const {
    std::shared_lock lock(m_lock);
    const Values& v = m_values;
    // Returns a std::string by value; the temporaries behind the c_str() calls below live until
    // formatSummary has returned.
    auto secret = [masked](const std::string& text) { return masked ? maskSecret(text) : text; };
    // LUN0_PUBLIC_FS is not part of the checksum text.
    return formatSummary(
        "%d-%d-%d-%d-%d-%s-%s-%s-%d-%s-%d-%d-%d-%d-%s-%s-%s-%s-%d-%s-%s-%s-%s", v.hidden,
        v.cdrom ? 1 : 0, v.cdromOnly ? 1 : 0, v.cdromSize, v.bootable ? 1 : 0, v.cdromIso.c_str(),
        v.lun01Ration.c_str(), v.lun0Label.c_str(), v.lun0Type, v.lun0Precopy.c_str(),
        v.lun0PrecopyEn ? 1 : 0, v.lun0PrecopyImgEn ? 1 : 0, v.lun0WriteProtect,
        v.lun0PublicExfat ? 1 : 0, v.lun0PrivateRation.c_str(), secret(v.lun0Password).c_str(),
        secret(v.lun0Hint).c_str(), v.lun1Label.c_str(), v.lun1Type, v.lun1Precopy.c_str(),
        v.lun1PrivateRation.c_str(), secret(v.lun1Password).c_str(), secret(v.lun1Hint).c_str());
}

std::string TCorvaneConfigPartition::summary() const { return formatWith(false); }

// The passwords and hints of both LUNs pass through maskSecret here; the other fields read the
// same as in summary.
std::string TCorvaneConfigPartition::displaySummary() const { return formatWith(true); }

// Works from the current setting and does not write the result back, so save keeps the path in the
// form the user stored.
std::filesystem::path TCorvaneConfigPartition::resolveCdromIso() const {
    return resolveSetting(getCdromIso());
}

std::filesystem::path TCorvaneConfigPartition::resolveLun0Precopy() const {
    return resolveSetting(getLun0Precopy());
}

// Resolved separately from the LUN0 folder: an empty LUN1 setting gives an empty path and does not
// fall back to LUN0.
std::filesystem::path TCorvaneConfigPartition::resolveLun1Precopy() const {
    return resolveSetting(getLun1Precopy());
}
