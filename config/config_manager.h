#pragma once
// The one place where the program's settings live: "default.ini" in the program folder, the
// current configuration file with one object per section, the fixed port-map file, the
// configuration checksum and the serial-number generator.
//
// File operations (load, openFile, save, writeCurrentFile) are serialised by the manager;
// sections guard their own values, so slot threads and card libraries may read them while a
// file is loaded or saved.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/access_ini.h"
#include "config/corvane_config_auto_handler.h"
#include "config/corvane_config_bin.h"
#include "config/corvane_config_code_base.h"
#include "config/corvane_config_colors.h"
#include "config/corvane_config_led.h"
#include "config/corvane_config_md5.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_others.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_port_mapping.h"
#include "config/corvane_config_production.h"
#include "config/corvane_config_qc_check_item.h"
#include "config/corvane_config_vendor.h"
#include "config/crypto_md5.h"
#include "config/serial_no_generator.h"

// Values of the debug sorting file named by default.ini [DEBUG] SORTING.
struct TDebugSorting {
    bool filePresent = false;
    bool loaded = false;
    std::uint8_t sortDebugStartChipH = 0;
    std::uint8_t sortDebugStartChipL = 0;
    std::uint8_t sortDebugChipH = 0;
    std::uint8_t sortDebugChipL = 0;
};

// Values of the debug sort-result file named by default.ini [DEBUG] SORT_RESULT.
struct TDebugSortResult {
    bool filePresent = false;
    bool iIgnoreSort = false;
    std::uint32_t u32BadBlock = 0;
    std::uint32_t u32TotalBlock = 0;
    std::uint32_t u32SortOption = 0;
    std::uint32_t u32SortedMode = 0;
};

class TConfigManager {
public:
    static constexpr const char* kDefaultIni = "default.ini";
    static constexpr const char* kDefaultConfigFile = "default.cfg";
    static constexpr const char* kPortMapFile = "C:\\corvane_port_map.cfg";
    static constexpr std::size_t kSummarySize = 4096;
    // Only this many characters of the checksum text are hashed.
    static constexpr std::size_t kHashedLength = 1023;

    // A manager of its own (a card library's): reads default.ini and loads the current file.
    TConfigManager();
    ~TConfigManager();
    TConfigManager(const TConfigManager&) = delete;
    TConfigManager& operator=(const TConfigManager&) = delete;

    // The program's manager, created and loaded by the first call.
    static TConfigManager* getInstance();
    // Destroys the program's manager (shut-down); the next getInstance creates a new one, which
    // is how each test starts from its own program folder. No thread may still use the old one.
    static void deleteInstance();

    void loadDefaultIni();
    // Loads every section from the file (PORT_MAPPING from the port-map file) and verifies the
    // checksum.
    void load(const std::string& fileName);
    // Makes the file current and loads it; the name already current loads nothing.
    void openFile(const std::string& fileName);
    // Saves the modified sections (empty name: each to the file it is bound to). CODE_BASE,
    // COLORS and BIN are never saved here. False when a section could not be written (it stays
    // modified and the failure is logged).
    bool save(const std::string& fileName);
    // Save as: records the file in default.ini and writes the whole configuration into it: the
    // current file's content first, then every section, so no setting is lost. False when a
    // part could not be written.
    bool writeCurrentFile(const std::string& fileName);
    bool isModified() const;
    void clearModified();

    std::string getCurrentFile() const;
    // What the current configuration holds of what the line needs, said with its path. `refusal`:
    // it is no configuration at all (none of a configuration's sections: random bytes, another
    // kind of file), which no line runs on. `warning`: a configuration without the folders where
    // every identification finds the flash lists and code banks ([CODE_BASE] FLASH_LIST_00 and
    // CODE_BANK_00, which no default stands in for; the manager's own saves leave CODE_BASE out),
    // on which no drive will be identified. Both empty when it holds them, and for a file missing
    // or unreadable (loaded with its defaults, as the manager loads it).
    struct LineNeeds {
        std::string refusal;
        std::string warning;
    };
    LineNeeds lineNeeds() const;
    // Why the configuration default.ini names was not read at start although it is there (a
    // folder on its way that this user may not search, or a file it may not read), with the file
    // and what to do: the settings loaded are another file's. Empty when it was read or is missing.
    std::string namedFileProblem() const;
    // Why default.ini was not read although something stands at its name (a FIFO, another user's
    // link, a file this user may not read), with the file and what to do; empty when it was read
    // or is missing.
    std::string defaultIniProblem() const;
    std::string getPortMapFile() const { return kPortMapFile; }

    TCorvaneConfigProduction* getProduction() { return m_production.get(); }
    TCorvaneConfigCodeBase* getCodeBase() { return m_codeBase.get(); }
    TCorvaneConfigVendor* getVendor() { return m_vendor.get(); }
    TCorvaneConfigPartition* getPartition() { return m_partition.get(); }
    TCorvaneConfigLed* getLed() { return m_led.get(); }
    TCorvaneConfigOthers* getOthers() { return m_others.get(); }
    TCorvaneConfigColors* getColors() { return m_colors.get(); }
    TCorvaneConfigPortMapping* getPortMapping() { return m_portMapping.get(); }
    TCorvaneConfigBin* getBin() { return m_bin.get(); }
    TCorvaneConfigAutoHandler* getAutoHandler() { return m_autoHandler.get(); }
    TCorvaneConfigMpBin* getMpBin() { return m_mpBin.get(); }
    TCorvaneConfigMd5* getCheckSum() { return m_checkSum.get(); }
    TCorvaneConfigQcCheckItem* getQcCheckItem() { return m_qcCheckItem.get(); }
    TDebugSorting getDebugSorting() const;
    TDebugSortResult getDebugSortResult() const;

    std::int32_t getDisableFlashSelect() const { return m_disableFlashSelect.load(); }
    std::int32_t getEnableBarCode() const { return m_enableBarCode.load(); }
    std::int32_t getUsbSlotRotate() const { return m_usbSlotRotate.load(); }
    std::int32_t getUsbSlotx8() const { return m_usbSlotx8.load(); }
    std::int32_t getEnableQcInMp() const { return m_enableQcInMp.load(); }
    std::int32_t getWXPOnTheFly() const { return m_wxpOnTheFly.load(); }
    std::int32_t getW2KOnTheFly() const { return m_w2kOnTheFly.load(); }
    std::int32_t getWarnOnChange() const { return m_warnOnChange.load(); }
    std::int32_t getPcInfoMode() const { return m_pcInfoMode.load(); }
    std::int32_t getEnableSwitch() const { return m_enableSwitch.load(); }
    std::int32_t getSwitchSSorHS() const { return m_switchSSorHS.load(); }
    // The seven signature bytes of the signed identification command of the USB 3.0 controllers
    // (default.ini [CONTROLLER] ID_SIGNATURE: seven characters, or 14 hexadecimal digits).
    static constexpr const char* kDefaultIdSignature = "CVSIG01";
    std::array<std::uint8_t, 7> getIdSignature() const;
    // The setting's text as the signature bytes; false (bytes unchanged) when it is neither form.
    static bool parseIdSignature(const std::string& text, std::array<std::uint8_t, 7>& bytes);
    // The seven upper-case letters the CV4416A system block carries (default.ini [CONTROLLER]
    // MAKER_SIGNATURE; the simulated controllers read the same setting). Another length, or
    // other characters, keep the default.
    static constexpr const char* kDefaultMakerSignature = "CORVANE";
    std::string getMakerSignature() const;

    // The checksum text: the summaries of AUTO_HANDLER, BIN_MP, LED, OTHERS, PARTITION,
    // PRODUCTION, VENDOR and QC_Check_Item joined by "-", at most kSummarySize - 1 characters.
    std::string buildSummary();
    // Hashes the checksum text and compares with CHECK_SUM VALUE; true on a match.
    bool verifyChecksum();
    // True when equal; otherwise CHECK_SUM takes the computed digest (and is modified).
    bool checkDigest(const std::string& stored, const std::string& computed);

private:
    struct Deferred {};
    explicit TConfigManager(Deferred);

    void loadLocked(const std::string& fileName);
    bool verifyChecksumLocked();
    // Where a stored file name lands (the placement of the INI accessor).
    static std::string placedPath(const std::string& fileName);
    static bool canOpen(const std::string& fileName);
    // Why a file that cannot be opened is kept from this user; empty when it is missing.
    static std::string unreadableWhy(const std::string& fileName);
    void loadDebugSorting(const std::string& fileName);
    void loadDebugSortResult(const std::string& fileName);

    mutable std::mutex m_fileMutex;  // serialises the file operations
    TAccessIni m_defaultIni;
    std::string m_currentFile;  // guarded by m_fileMutex and m_currentMutex (for readers)
    std::string m_namedFileProblem;  // guarded by m_currentMutex
    std::string m_defaultIniProblem;  // guarded by m_currentMutex
    mutable std::mutex m_currentMutex;

    std::atomic<std::int32_t> m_disableFlashSelect{0};
    std::atomic<std::int32_t> m_enableBarCode{0};
    std::atomic<std::int32_t> m_usbSlotRotate{0};
    std::atomic<std::int32_t> m_usbSlotx8{0};
    std::atomic<std::int32_t> m_enableQcInMp{0};
    std::atomic<std::int32_t> m_wxpOnTheFly{0};
    std::atomic<std::int32_t> m_w2kOnTheFly{0};
    std::atomic<std::int32_t> m_warnOnChange{0};
    std::atomic<std::int32_t> m_pcInfoMode{0};
    std::atomic<std::int32_t> m_enableSwitch{0};
    std::atomic<std::int32_t> m_switchSSorHS{1};

    mutable std::mutex m_signatureMutex;
    std::array<std::uint8_t, 7> m_idSignature{'C', 'V', 'S', 'I', 'G', '0', '1'};
    std::string m_makerSignature = kDefaultMakerSignature;

    mutable std::mutex m_debugMutex;
    TDebugSorting m_debugSorting;
    TDebugSortResult m_debugSortResult;

    std::unique_ptr<TCorvaneConfigProduction> m_production;
    std::unique_ptr<TCorvaneConfigCodeBase> m_codeBase;
    std::unique_ptr<TCorvaneConfigVendor> m_vendor;
    std::unique_ptr<TCorvaneConfigPartition> m_partition;
    std::unique_ptr<TCorvaneConfigLed> m_led;
    std::unique_ptr<TCorvaneConfigOthers> m_others;
    std::unique_ptr<TCorvaneConfigColors> m_colors;
    std::unique_ptr<TCorvaneConfigPortMapping> m_portMapping;
    std::unique_ptr<TCorvaneConfigBin> m_bin;
    std::unique_ptr<TCorvaneConfigAutoHandler> m_autoHandler;
    std::unique_ptr<TCorvaneConfigMpBin> m_mpBin;
    std::unique_ptr<TCorvaneConfigMd5> m_checkSum;
    std::unique_ptr<TCryptoMd5> m_cryptoMd5;
    std::unique_ptr<TCorvaneConfigQcCheckItem> m_qcCheckItem;
    TSerialNoGenerator m_serialNoGenerator;
};
