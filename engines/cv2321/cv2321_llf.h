#pragma once
// CCV2321LLF: the engine of one CV2321 open-card run. It identifies the flash behind the
// controller, downloads the controller's code, erases every block, scans bad columns, collects
// the bad-block lists and writes the low-level format, through the handful of vendor commands
// the controller offers for this. One object per run; everything a run finds (lists, tables,
// the configuration image) stays in the object, so runs on several slots share nothing. Files
// of the run's findings are written beside for diagnosis only, under names that carry the slot.
//
// Every vendor command is checked: a command the device does not carry (or answers with a
// CHECK CONDITION) fails the stage it belongs to, with the stage's code.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "contracts/card_contracts.h"
#include "engines/cv2321/bad_columns.h"
#include "engines/cv2321/engine_codes.h"
#include "engines/cv2321/flash_geometry.h"
#include "engines/cv2321/flash_parameter_block.h"
#include "engines/cv2321/format_params.h"
#include "engines/cv2321/llf_config.h"
#include "engines/cv2321/llf_request.h"
#include "engines/cv2321/system_blocks.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/engine_cdb.h"

class TScsiIo;

namespace cv2321 {

constexpr std::uint32_t kTimeoutSeconds = 5;
constexpr std::size_t kFlashConfigSize = 1024;
constexpr std::size_t kBadColumnBlockSize = 2048;

// Page tags of the format's page writes.
enum PageTag : std::uint16_t {
    kTagSentry = 1014,
    kTagCodeBank = 1018,
    kTagOdbt = 1019,
    kTagInfo = 1020,
    kTagTables = 1021,
    kTagConfig = 1022,
};

// The folders of a run, from the program folder and the controller's ID.
struct TEngineFolders {
    std::filesystem::path flashList;  // FlashList\<ID>
    std::filesystem::path codeBank;   // CodeBank\<ID>
    std::filesystem::path odbt;       // Odbt\<ID>
    std::filesystem::path program;    // BadCol\ and FlashConfig\ below it
};
TEngineFolders engineFolders(const std::filesystem::path& programFolder, const std::string& idText);

// The engine base and the command blocks are the USB 3.0 engine's: the CV2321 engine is one of
// its card engines and shares its wire format of the commands both send.
using usb3::Cdb16;

class CCV2321LLF final : public usb3::TSortBase {
public:
    CCV2321LLF();
    CCV2321LLF(const CCV2321LLF&) = delete;
    CCV2321LLF& operator=(const CCV2321LLF&) = delete;

    // ---- TSortBase
    std::uint8_t* getIdRecord(int& index) override;
    TConfigManager* getConfig() override { return config_; }
    void setConfig(TConfigManager* config) override { config_ = config; }

    // ---- Binding
    void setDevice(TScsiIo* io) { io_ = io; }
    void setInfo(mpInfoStruct* info) { info_ = info; }
    void setFolders(const TEngineFolders& folders) { folders_ = folders; }
    // The slot's port: names the run's diagnostic files and ends its log lines.
    void setPort(int port) { port_ = port; }

    // ---- Outcome
    std::uint32_t errorCode() const { return error_; }
    const std::string& errorText() const { return errorText_; }
    _WrapperProgressInfo* progressInfo() { return &progress_; }

    // ---- Vendor commands (16-byte blocks, 5 s)
    bool WriteRegister(std::uint32_t address, std::uint32_t value);
    bool ReadMemory(std::uint32_t address, void* buffer, int length);
    bool ReadRegister(std::uint32_t address, std::uint32_t& value);
    bool ResetFlash();
    bool ReadFlashIdTable(void* buffer, int length);
    bool WritePageBuffer(const void* buffer, int length, int selector);
    bool ReadPageBuffer(void* buffer, int length, int selector);
    bool WriteBlock64(const void* buffer, std::uint32_t address);
    bool DownloadCode(const void* buffer, int length, int selector);
    // The request of the current fields.
    bool SendLlfRequest();

    // ---- Identification and set-up
    bool IdentifyFlash(const char* partName);
    // False when common.bin.exp is missing or a command fails.
    bool DownloadCodeBank();
    bool InitFlashInterface();
    bool SetFlashTiming();
    bool StrobeControl();
    bool SendFlashConfig();
    bool SendBadColumnTable();
    // The 1024 bytes of the configuration load, composed from the images and the bad-column table.
    std::array<std::uint8_t, kFlashConfigSize> flashConfigBlock() const;

    // ---- Stages
    bool EraseAllBlocks();
    bool ScanBadColumns();
    bool BuildODBT();
    bool WriteLowLevelFormat();

    // ---- State of the run (for the flow and tests)
    const TFlashGeometry& geometry() const { return geometry_; }
    const std::array<std::uint8_t, 512>& flashIdTable() const { return idTable_; }
    const std::string& flashIdTextOf() const { return idText_; }
    const std::string& partNumber() const { return partNumber_; }
    ConfigKind configKind() const { return configKind_; }
    const TConfigImage& normalImage() const { return normal_; }
    const TConfigImage& eightLcImage() const { return eightLc_; }
    const std::string& codeBankFolder() const { return codeBankSub_; }
    TLlfRequest& request() { return request_; }
    const std::vector<std::vector<std::uint16_t>>& badBlockLists() const { return lists_; }
    const std::array<std::uint8_t, kBadColumnTableSize>& badColumnTable() const { return badColumns_; }
    const TConfigBlock& configBlock() const { return configBlock_; }
    const std::vector<std::int32_t>& systemBlocks() const { return systemBlocks_; }
    const TBlockTables& blockTables() const { return tables_; }
    const std::vector<std::uint16_t>& sentryBlocks() const { return sentries_; }
    const std::array<std::uint8_t, kInfoBufferSize>& infoBuffer() const { return infoBuffer_; }

private:
    // Carries one command; false unless the device carried it and answered GOOD in full.
    bool carry(const Cdb16& block, std::uint8_t direction, void* data, std::uint32_t length);
    // Records the run's first error and logs it; always false.
    bool fail(std::uint32_t code, const std::string& why);
    void log(const std::string& text) const;
    std::string slotSuffix() const;

    // Requests of their own, from a cleared field set: the stage's fields stay as they are.
    bool sendOwnRequest(const TLlfRequest& request);
    bool selectChipEnable(int position);
    bool releaseChipEnable();
    bool searchLlfConfig(const char* partName);

    // Bad-column scan and lists
    bool scanChipEnablePlane(int position, std::uint32_t plane, std::uint32_t length, const std::vector<std::uint32_t>& layout);
    void writeDiagnostic(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) const;

    // Low-level format
    struct PageWrite {
        std::uint32_t block = 0, page = 0, sectorOffset = 0, sectorCount = 0;
        std::uint16_t tag = 0;
        std::uint32_t x = 0, y = 0;
        bool seed = false;           // the page seed of the safe-page entry at `seedCursor`
        std::size_t seedCursor = 0;
        bool slcByTable = false;     // SLC bytes of the table, code, info and sentry blocks
    };
    bool chooseSystemBlocks();
    bool buildTables();
    bool writePage(const PageWrite& w, const std::vector<std::uint8_t>& data);
    bool nextSafePage(std::size_t& cursor, std::uint32_t& page);
    bool writeOdbtToFlash();
    bool writeConfigArea();
    bool writeCodeFilePages(const char* fileName, std::uint32_t& page, std::size_t& cursor);
    bool writeTableBlock(std::int32_t block);
    bool writeCodeBanks(std::int32_t block);
    bool writeInfoBlock(std::int32_t block);
    bool writeSentryBlocks();
    // A page of 2^(S+P) sectors on every chip-enable position and group-A index: `chunk(i, j)`
    // gives the bytes of position i and index j.
    template <class Chunk>
    bool writeAcrossPositions(std::int32_t block, std::uint32_t page, std::uint16_t tag, std::uint32_t x, std::uint32_t y,
                              Chunk chunk);
    void setSlcBytes(bool slcByTable);

    TScsiIo* io_ = nullptr;
    TConfigManager* config_ = nullptr;
    mpInfoStruct* info_ = nullptr;
    TEngineFolders folders_;
    int port_ = 0;
    std::array<std::uint8_t, 16 * 16> idRecords_{};

    std::uint32_t error_ = 0;
    std::string errorText_;
    _WrapperProgressInfo progress_{0, 0, 0};

    // Identification
    std::array<std::uint8_t, 512> idTable_{};
    std::string idText_;
    std::string partNumber_;
    ConfigKind configKind_ = ConfigKind::Normal;
    TConfigImage normal_{kNormalImageSize};
    TConfigImage eightLc_{kEightLcImageSize};
    TFlashGeometry geometry_;
    std::string codeBankSub_;

    TLlfRequest request_;

    // Findings of the stages
    std::array<std::uint8_t, kBadColumnTableSize> badColumns_{};
    std::vector<std::vector<std::uint16_t>> lists_;
    TConfigBlock configBlock_;
    std::vector<std::int32_t> systemBlocks_;
    TBlockTables tables_;
    std::vector<std::uint16_t> sentries_;
    TParameterBlock parameterBlock_{};
    std::array<std::uint8_t, kInfoBufferSize> infoBuffer_{};
};

}  // namespace cv2321
