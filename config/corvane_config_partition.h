#pragma once
// Section PARTITION: the layout the USB 3.0 card engine gives a produced drive (hidden area,
// CD-ROM area, LUN0 and LUN1 with labels, types, pre-copy folders and private shares).
//
// The LUN passwords and hints must reach the device, so they stay in the file as they are;
// they are never logged, and displaySummary masks them. summary() keeps them because the
// configuration checksum is computed over them: it must not be logged or shown.
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/corvane_config.h"

class TCorvaneConfigPartition : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "PARTITION";

    TCorvaneConfigPartition();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;
    std::string displaySummary() const override;

    std::int32_t getHidden() const { return get(m_values.hidden); }
    void setHidden(std::int32_t value) { assign(m_values.hidden, value); }
    std::int32_t getCdromSize() const { return get(m_values.cdromSize); }
    void setCdromSize(std::int32_t value) { assign(m_values.cdromSize, value); }
    bool getCdrom() const { return get(m_values.cdrom); }
    void setCdrom(bool value) { assign(m_values.cdrom, value); }
    bool getCdromOnly() const { return get(m_values.cdromOnly); }
    void setCdromOnly(bool value) { assign(m_values.cdromOnly, value); }
    // Kept in the file and the summary; nothing acts on it.
    void setBootable(bool value) { assign(m_values.bootable, value); }
    std::string getCdromIso() const { return get(m_values.cdromIso); }
    void setCdromIso(const std::string& value) { assign(m_values.cdromIso, value); }
    std::string getLun01Ration() const { return get(m_values.lun01Ration); }
    void setLun01Ration(const std::string& value) { assign(m_values.lun01Ration, value); }

    std::string getLun0Label() const { return get(m_values.lun0Label); }
    void setLun0Label(const std::string& value) { assign(m_values.lun0Label, value); }
    std::uint16_t getLun0Type() const { return get(m_values.lun0Type); }
    void setLun0Type(std::uint16_t value) { assign(m_values.lun0Type, value); }
    std::string getLun0Precopy() const { return get(m_values.lun0Precopy); }
    void setLun0Precopy(const std::string& value) { assign(m_values.lun0Precopy, value); }
    std::string getLun0PrivateRation() const { return get(m_values.lun0PrivateRation); }
    void setLun0PrivateRation(const std::string& value) {
        assign(m_values.lun0PrivateRation, value);
    }
    std::string getLun0Password() const { return get(m_values.lun0Password); }
    void setLun0Password(const std::string& value) { assign(m_values.lun0Password, value); }
    std::string getLun0Hint() const { return get(m_values.lun0Hint); }
    void setLun0Hint(const std::string& value) { assign(m_values.lun0Hint, value); }
    bool getLun0PrecopyEn() const { return get(m_values.lun0PrecopyEn); }
    void setLun0PrecopyEn(bool value) { assign(m_values.lun0PrecopyEn, value); }
    bool getLun0PrecopyImgEn() const { return get(m_values.lun0PrecopyImgEn); }
    void setLun0PrecopyImgEn(bool value) { assign(m_values.lun0PrecopyImgEn, value); }
    bool getLun0PublicExfat() const { return get(m_values.lun0PublicExfat); }
    void setLun0PublicExfat(bool value) { assign(m_values.lun0PublicExfat, value); }
    std::string getLun0PublicFs() const { return get(m_values.lun0PublicFs); }
    void setLun0PublicFs(const std::string& value) { assign(m_values.lun0PublicFs, value); }
    std::int32_t getLun0WriteProtect() const { return get(m_values.lun0WriteProtect); }
    void setLun0WriteProtect(std::int32_t value) { assign(m_values.lun0WriteProtect, value); }

    std::string getLun1Label() const { return get(m_values.lun1Label); }
    void setLun1Label(const std::string& value) { assign(m_values.lun1Label, value); }
    std::uint16_t getLun1Type() const { return get(m_values.lun1Type); }
    void setLun1Type(std::uint16_t value) { assign(m_values.lun1Type, value); }
    std::string getLun1Precopy() const { return get(m_values.lun1Precopy); }
    void setLun1Precopy(const std::string& value) { assign(m_values.lun1Precopy, value); }
    std::string getLun1PrivateRation() const { return get(m_values.lun1PrivateRation); }
    void setLun1PrivateRation(const std::string& value) {
        assign(m_values.lun1PrivateRation, value);
    }
    std::string getLun1Password() const { return get(m_values.lun1Password); }
    void setLun1Password(const std::string& value) { assign(m_values.lun1Password, value); }
    std::string getLun1Hint() const { return get(m_values.lun1Hint); }
    void setLun1Hint(const std::string& value) { assign(m_values.lun1Hint, value); }

    // The stored paths ("C:\iso\a.iso" stays as written) as paths of this machine, for opening
    // them; an empty setting gives an empty path.
    std::filesystem::path resolveCdromIso() const;
    std::filesystem::path resolveLun0Precopy() const;
    std::filesystem::path resolveLun1Precopy() const;

    // Size of the LUN0 pre-copy folder, measured at run start; not a setting: never loaded,
    // saved or summarised, and it never marks the section modified.
    void setPrecopyFolderSize(std::uint32_t bytes) { m_precopyFolderSize.store(bytes); }
    // bytes / 512 + 2.
    std::uint32_t getPrecopySectorCount() const { return m_precopyFolderSize.load() / 512 + 2; }

private:
    struct Values {
        std::int32_t hidden = 0;
        std::int32_t cdromSize = 0;
        bool cdrom = false;
        bool cdromOnly = false;
        bool bootable = false;
        std::string cdromIso;
        std::string lun01Ration;
        std::string lun0Label;
        std::uint16_t lun0Type = 0;
        std::string lun0Precopy;
        std::string lun0PrivateRation;
        std::string lun0Password;
        std::string lun0Hint;
        bool lun0PrecopyEn = false;
        bool lun0PrecopyImgEn = false;
        bool lun0PublicExfat = false;
        std::string lun0PublicFs;
        std::int32_t lun0WriteProtect = 0;
        std::string lun1Label;
        std::uint16_t lun1Type = 0;
        std::string lun1Precopy;
        std::string lun1PrivateRation;
        std::string lun1Password;
        std::string lun1Hint;
    };
    std::string formatWith(bool masked) const;

    Values m_values;
    std::atomic<std::uint32_t> m_precopyFolderSize{0};
};
