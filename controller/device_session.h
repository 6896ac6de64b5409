#pragma once
// Everything the system knows about the device on one production slot: opening it, reading the
// chip id, identifying the controller, counting the flash chips, selecting the flash list that
// matches the flash and checking the controller's code-bank folder.
//
// The production phases and system-block search libraries receive the session by pointer and
// read its identity (controller first), the CE-count override and the selector's matched lists,
// wanted CE count and part-number flag: keep the field order as it is.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/directory_settings.h"
#include "controller/controller_identity.h"
#include "controller/flash_list.h"

// One part found in a controller's flash-list folder.
class TFlashListItem {
public:
    int getEntryIndex() const { return m_entryIndex; }
    void setEntryIndex(int index) { m_entryIndex = index; }
    std::string getFlashId() const { return m_flashId; }
    void setFlashId(const std::string& text) { m_flashId = text; }
    std::string getPartNumber() const { return m_partNumber; }
    void setPartNumber(const std::string& text) { m_partNumber = text; }
    std::string getFilePath() const { return m_filePath; }
    void setFilePath(const std::string& text) { m_filePath = text; }
    int getCeCount() const { return m_ceCount; }
    void setCeCount(int count) { m_ceCount = count; }
    int getChannelCount() const { return m_channelCount; }
    void setChannelCount(int count) { m_channelCount = count; }

private:
    int m_entryIndex = 0;
    std::string m_flashId;
    std::string m_partNumber;
    std::string m_filePath;
    int m_ceCount = 0;
    int m_channelCount = 0;
};

// Searches a controller's flash-list folder and keeps clones of the lists that match.
class TFlashListSelector {
public:
    static constexpr int kErrorListNotFound = 41;
    static constexpr int kErrorIdNotFound = 42;

    TFlashListSelector() = default;
    virtual ~TFlashListSelector() = default;

    // Loads every *.txt of the controller's folder into the template, keeps a clone of each list
    // that matches and an item per entry. False with last error 41 when nothing can be searched
    // or loaded (items and matches kept when the folder holds no list), 42 when nothing matched.
    bool scanFolder(std::int32_t controllerId);
    // The folder searched for a controller id (the folder text ends with a backslash).
    std::string listFolderFor(std::int32_t controllerId) const;

    int getMatchCount() const { return int(m_matches.size()); }
    IFlashList* getMatch(int n) const;
    int getItemCount() const { return int(m_items.size()); }
    const TFlashListItem* getItem(int n) const;
    const TFlashListItem* findItemByPartNumber(const std::string& partNumber) const;
    // The flash ID of the first item with this part number, else the text itself.
    std::string flashIdOfPartNumber(const std::string& partNumber) const;
    // The part number of the first item with this flash ID, else the text itself.
    std::string partNumberOfFlashId(const std::string& flashId) const;

    void setFolder(const std::string& folder) { m_baseFolder = folder; }
    std::string getFolder() const { return m_baseFolder; }
    void setFlashId(const std::string& text) { m_flashId = text; }
    std::string getFlashId() const { return m_flashId; }
    void setTemplate(IFlashList* list) { m_template = list; }
    IFlashList* getTemplate() const { return m_template; }
    void setCeCount(int count) { m_ceCount = count; }
    int getCeCount() const { return m_ceCount; }
    void setChannelValue(int value) { m_channelValue = value; }
    int getChannelValue() const { return m_channelValue; }
    void setMatchByPartNumber(int on) { m_matchByPartNumber = on; }
    int getMatchByPartNumber() const { return m_matchByPartNumber; }
    // Why the last scan found no list: the controller's folder was refused (this process's rights,
    // the station's reach, another user's link), named with whose it is and what to do; empty
    // when it could be read or is simply not there.
    const std::string& getRefusal() const { return m_refusal; }

private:
    IFlashList* m_template = nullptr;  // the identity's list, not owned
    std::string m_flashId;
    std::vector<std::unique_ptr<IFlashList>> m_matches;
    std::vector<std::unique_ptr<TFlashListItem>> m_items;
    std::string m_baseFolder;
    int m_matchByPartNumber = 0;
    int m_ceCount = 0;  // 0 = any
    int m_channelValue = 0;
    std::string m_refusal;
};

// One label and value of the device information.
struct TInfoItem {
    std::string label;
    std::string value;
};

class TDeviceSession {
public:
    static constexpr int kOdbtChipEnables = 16;
    static constexpr std::uint16_t kNoOdbtCount = 0xFFFF;
    static constexpr std::size_t kPresenceMapSize = 260;
    // Last error of an open refused because the controller (a known one) is not produced on a
    // slot; an unknown chip id gives 30 (invalid controller ID).
    static constexpr int kErrorNotProduced = 38;

    // Results of identify.
    enum : int {
        kIdentified = 0,
        kNotIdentified = 1,
        kNoFlashList = 2,       // directory.ini present, no list matched
        kNoDirectoryIni = 3,    // a list matched, directory.ini missing
        kNeither = 4,
    };

    TDeviceSession();
    virtual ~TDeviceSession();
    TDeviceSession(const TDeviceSession&) = delete;
    TDeviceSession& operator=(const TDeviceSession&) = delete;

    // 0 when the device was opened and its controller identified, else 1.
    int open(const std::string& devicePath);
    // 0, 1, 2, 3 or 4 (the enum above).
    int identify();
    // Appends the label and value pairs of the slot's detail view; always true.
    bool getDeviceInfo(std::vector<TInfoItem>& items, bool details);
    // Chips on channel 0 (even groups of the ID table) and whether any sits on channel 1.
    bool detectChipCount(int* secondChannel, int* count, std::uint8_t* presenceMap /*260 bytes or null*/);
    int getCeCount();
    int getSecondChannel();

    void setFlashDetectMode(int mode);
    int getFlashDetectMode() const { return m_flashDetectMode; }
    void setFlashId(const std::string& text) { m_flashId = text; }
    std::string getFlashId() const { return m_flashId; }
    void setCeCount(int count) { m_ceCountOverride = count; }
    int getCeCountOverride() const { return m_ceCountOverride; }
    void setChannelValue(int value) { m_channelValue = value; }
    void setChipId(std::uint32_t chipId) { m_identity->setChipId(chipId); }
    void setRevision(std::uint8_t revision) { m_identity->setRevision(revision); }
    void setFlashListFolder(const std::string& folder) { m_flashListFolder = folder; }
    void setCodeBankFolder(const std::string& folder) { m_codeBankFolder = folder; }
    void setFlashIdReinit(int count) { m_rereadCount = count; }
    void setBusy(bool busy) { m_busy = busy ? 1 : 0; }
    void setResultCode(std::int32_t code) { m_resultCode = code; }

    bool isBusy() const { return m_busy != 0; }
    std::int32_t getResultCode() const { return m_resultCode; }
    int getLastResult() const { return m_lastResult; }
    // Why the last open failed to reach the device (it could not be opened, or did not take its
    // first command): the transport's text; empty when the device answered.
    const std::string& getOpenFailure() const { return m_openFailure; }
    // That failure is this process's rights: it may not open the device, or send it vendor
    // commands. The station is at fault, not the device.
    bool openAccessDenied() const { return m_openAccessDenied; }
    TControllerIdentity* getIdentity() const { return m_identity.get(); }
    TFlashListSelector* getFlashListSelector() const { return m_selector.get(); }
    TDirectoryLookup* getCodeBankLookup() const { return m_lookup.get(); }
    TCorvane* getController() const { return m_identity->getController(); }
    std::uint32_t getChipId() const { return m_identity->getChipId(); }
    std::string getModelName() const { return m_identity->getModelName(); }
    std::string getFlashListFolder() const { return m_flashListFolder; }
    std::string getCodeBankFolder() const { return m_codeBankFolder; }
    // The ODBT counts per chip enable of channel 0 or 1 (16 values; 0xFFFF = none).
    std::uint16_t* odbtCounts(int channel) { return channel == 0 ? m_odbt0.data() : m_odbt1.data(); }

private:
    int m_flashDetectMode = 0;
    std::string m_flashId;
    std::string m_flashListFolder;
    std::string m_codeBankFolder;
    int m_ceCountOverride = -1;
    int m_channelValue = 0;
    std::atomic<std::int32_t> m_busy{0};
    int m_rereadCount = 0;
    std::atomic<std::int32_t> m_resultCode{0};
    std::unique_ptr<TControllerIdentity> m_identity;
    std::unique_ptr<TFlashListSelector> m_selector;
    std::unique_ptr<TDirectoryLookup> m_lookup;
    int m_lastResult = 0;
    std::array<std::uint16_t, kOdbtChipEnables> m_odbt0;
    std::array<std::uint16_t, kOdbtChipEnables> m_odbt1;
    std::string m_openFailure;
    bool m_openAccessDenied = false;
};
