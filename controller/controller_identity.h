#pragma once
// Controller identification: the chip id of a device (first four bytes of the CA reply,
// big-endian) gives the controller family, its names, the flash-list folder and the classes of
// its controller and flash-list objects.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "controller/corvane.h"
#include "controller/flash_list.h"

enum class TControllerClass { Cv2311, Cv2321, Cv2316, Cv4426A };
enum class TFlashListClass { Usb2, Usb3 };

// One row of the identification table.
struct TIdentificationRow {
    std::span<const std::uint32_t> chipIds;
    std::int32_t controllerId;
    const char* modelName;        // revision 0x80 name for 0x23161102
    const char* folderName;
    const char* modelNameOther;   // other revisions of 0x23161102, else null
    const char* folderNameOther;
    TControllerClass controllerClass;
    TFlashListClass flashListClass;
    std::int32_t idByteCount;
    std::int32_t chipCountMode;
};

// The row of a chip id (exact match), or null.
const TIdentificationRow* findIdentificationRow(std::uint32_t chipId);
std::span<const TIdentificationRow> identificationTable();

// Controller ids.
constexpr std::int32_t kControllerIdCv4411 = 0x6000;
constexpr std::int32_t kControllerIdCv4421 = 0x4421;
constexpr std::int32_t kControllerIdCv4416 = 0x2300;
constexpr std::int32_t kControllerIdCv4426A = 0x2200;

// What the system knows about the controller of one device. The card libraries reach the
// controller object through the session: it must stay the first member.
class TControllerIdentity {
public:
    static constexpr int kErrorInvalidController = 30;

    TControllerIdentity() = default;
    // Closes the controller's device handle, then deletes the controller and the flash list.
    virtual ~TControllerIdentity();
    TControllerIdentity(const TControllerIdentity&) = delete;
    TControllerIdentity& operator=(const TControllerIdentity&) = delete;

    // Looks the chip id up. Unknown: controller id 0, last error 30, false, the rest unchanged.
    // Known: names and counts of the row, the controller object kept when it is of the row's
    // class (else a new, unopened one), a new flash list given the ID byte count.
    bool identify();

    TCorvane* getController() const { return m_controller.get(); }
    IFlashList* getFlashList() const { return m_flashList.get(); }
    std::int32_t getControllerId() const { return m_controllerId; }
    std::int32_t getIdByteCount() const { return m_idByteCount; }
    std::int32_t getChipCountMode() const { return m_chipCountMode; }
    std::uint32_t getChipId() const { return m_chipId; }
    std::uint8_t getRevision() const { return m_revision; }
    std::string getModelName() const { return m_modelName; }
    std::string getFlashListFolderName() const { return m_folderName; }

    void setChipId(std::uint32_t chipId) { m_chipId = chipId; }
    void setRevision(std::uint8_t revision) { m_revision = revision; }

private:
    std::unique_ptr<TCorvane> m_controller;  // first member: read by the card libraries
    std::unique_ptr<IFlashList> m_flashList;
    std::uint8_t m_revision = 0;
    std::uint32_t m_chipId = 0;
    std::string m_modelName;
    std::string m_folderName;
    std::int32_t m_idByteCount = 0;
    std::int32_t m_chipCountMode = 0;
    std::int32_t m_controllerId = 0;
};

// New objects of a row's classes.
std::unique_ptr<TCorvane> makeController(TControllerClass kind);
bool isControllerOfClass(const TCorvane& controller, TControllerClass kind);
std::unique_ptr<IFlashList> makeFlashList(TFlashListClass kind);
