#pragma once
// Flash lists: the NAND parts a controller supports. TFlashListUsb2 reads the sectioned text
// format of the USB 2.0 controllers and builds their 512-byte parameter block; TFlashListUsb3
// reads the small INI format of the USB 3.0 controllers.
//
// The production phases and the system-block search libraries call these objects through the
// device session: keep the declaration order of the virtual operations as it is.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The controller parameter block: the data of the low-level-format command.
struct TParameterBlock {
    static constexpr std::size_t kSize = 512;
    static constexpr std::uint8_t kFiller = 0x30;
    std::uint8_t bytes[kSize];
};
static_assert(sizeof(TParameterBlock) == TParameterBlock::kSize);

class IFlashList {
public:
    virtual bool load(const std::string& path) = 0;
    virtual void setText(const std::string& text) = 0;
    virtual void setIdByteCount(int count) = 0;
    virtual std::string getFlashId() const = 0;
    virtual std::string getPartNumber(int entry) const = 0;
    virtual int getEntryCount() const = 0;
    // A new block; null for a list that has none (or no such entry).
    virtual std::unique_ptr<TParameterBlock> buildParameterBlock(int entry) const = 0;
    virtual int getFlashType() const = 0;
    virtual int getEntryCeCount(int entry) const = 0;
    virtual int getPagesPerBlock() const = 0;
    virtual int getBlocksPerChip() const = 0;
    virtual int getSectorsPerPage() const = 0;
    virtual int getSectorSize() const = 0;
    virtual int getCeCount() const = 0;
    virtual int getChannelCount() const = 0;
    virtual int getOption15() const = 0;
    virtual int isUsb2List() const = 0;
    virtual std::unique_ptr<IFlashList> clone() const = 0;
    virtual std::string getFileName() const = 0;
    virtual ~IFlashList() = default;
};

// One part of a sectioned list. Records are shared between a list and its clones.
struct TFlashListEntry {
    std::string partNumber;     // upper case, at most 259 characters
    std::string idText;         // two upper-case hex digits per ID byte
    std::string parameterText;  // two upper-case hex digits per parameter byte (64 when complete)
};

class TFlashListUsb2 : public IFlashList {
public:
    static constexpr int kDefaultIdByteCount = 5;
    static constexpr std::size_t kLineLimit = 260;  // read buffer, terminator included

    // Sections in the order of their getters and of their kinds (2 to 20).
    enum Section {
        kSdCid, kMmcCid, kSdCsd, kMmcCsd, kSdCompParas, kMmcCompParas, kVersion, kMmcExtCsd, kSdExtCsd,
        kMulpageWriteCmdSet, kMulpageReadCmdSet, kMulpageCbCmdSet, kMulblockEraseCmdSet, kSdScr,
        kSdSizeOfProtectedArea, kAdvance, kBin201, kBin202, kBin203, kSectionCount
    };
    static const char* sectionMarker(Section section);
    static int sectionByteCount(Section section);

    TFlashListUsb2() = default;

    bool load(const std::string& path) override;
    void setText(const std::string& text) override;
    void setIdByteCount(int count) override;
    std::string getFlashId() const override;
    std::string getPartNumber(int entry) const override;
    int getEntryCount() const override;
    std::unique_ptr<TParameterBlock> buildParameterBlock(int entry) const override;
    int getFlashType() const override;
    int getEntryCeCount(int entry) const override;
    int getPagesPerBlock() const override;
    int getBlocksPerChip() const override;
    int getSectorsPerPage() const override;
    int getSectorSize() const override;
    int getCeCount() const override;
    int getChannelCount() const override;
    int getOption15() const override;
    int isUsb2List() const override;
    std::unique_ptr<IFlashList> clone() const override;
    std::string getFileName() const override;

    // The hex text of at most `byteCount` tokens of `line`.
    virtual std::string parseHexField(const std::string& line, int byteCount) const;
    // Null when there is no such entry.
    virtual const TFlashListEntry* getEntry(int entry) const;
    virtual std::string getSectionField(Section section) const;

    int getIdByteCount() const { return m_idByteCount; }

private:
    bool addEntry(const std::string& line);
    int sectionByte(Section section, std::size_t index) const;  // -1 when the text is short

    std::string m_path;
    std::vector<std::shared_ptr<const TFlashListEntry>> m_entries;
    int m_idByteCount = kDefaultIdByteCount;
    std::array<std::string, kSectionCount> m_sections;
    int m_ceCount = 0;
    int m_channelCount = 0;
};

class TFlashListUsb3 : public IFlashList {
public:
    bool load(const std::string& path) override;
    void setText(const std::string& text) override;
    void setIdByteCount(int count) override;
    std::string getFlashId() const override;
    std::string getPartNumber(int entry) const override;
    int getEntryCount() const override;
    std::unique_ptr<TParameterBlock> buildParameterBlock(int entry) const override;
    int getFlashType() const override;
    int getEntryCeCount(int entry) const override;
    int getPagesPerBlock() const override;
    int getBlocksPerChip() const override;
    int getSectorsPerPage() const override;
    int getSectorSize() const override;
    int getCeCount() const override;
    int getChannelCount() const override;
    int getOption15() const override;
    int isUsb2List() const override;
    std::unique_ptr<IFlashList> clone() const override;
    std::string getFileName() const override;

    virtual int getExtra1() const { return m_extra[0]; }
    virtual int getExtra2() const { return m_extra[1]; }
    virtual int getExtra3() const { return m_extra[2]; }
    virtual int getExtra4() const { return m_extra[3]; }
    virtual int getExtra5() const { return m_extra[4]; }
    // PART_NUM as read, without the suffix rule.
    virtual std::string getRawPartNumber() const { return m_rawPartNumber; }

private:
    std::string m_path;
    std::string m_flashId;
    std::string m_partNumber;
    int m_pce = 0;
    int m_channel = 0;
    std::string m_rawPartNumber;
    // Geometry, sector size, option 15 and the five extra values: nothing sets them.
    int m_pagesPerBlock = 0;
    int m_blocksPerChip = 0;
    int m_sectorsPerPage = 0;
    int m_sectorSize = 0;
    int m_option15 = 0;
    int m_usb2 = 0;
    std::array<int, 5> m_extra{};
};

// The part number with "x2" or "x4" appended when the path names it and the part number lacks
// it (x2 first).
std::string applyPartNumberSuffix(const std::string& path, const std::string& partNumber);
