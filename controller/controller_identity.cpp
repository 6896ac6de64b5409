/*
 * Turns a chip id into what depends on the controller model: names, counts, and the controller and
 * flash-list objects. A constant table drives it: identify() takes the chip id and revision set
 * beforehand, finds the row, copies its values and builds the objects through the factory
 * functions. A controller object of the right class survives a repeated identify(), while the
 * flash list is replaced on every successful one.
 */
#include "controller/controller_identity.h"

#include <typeinfo>

#include "controller/cv2311.h"
#include "controller/cv2316.h"
#include "controller/cv2321.h"
#include "controller/cv4426a.h"
#include "controller/error_catalogue.h"

namespace {

constexpr std::uint32_t kCv4406Ids[] = {0x00101006};
constexpr std::uint32_t kCv4411Ids[] = {0x23110782, 0x23110901, 0x23111406, 0x23111494, 0x23111764};
constexpr std::uint32_t kCv4416Ids[] = {0x23161102};
constexpr std::uint32_t kCv4426AIds[] = {0x23170101};
constexpr std::uint32_t kCv4421Ids[] = {0x23210806, 0x23210832, 0x23210874};
constexpr std::uint32_t kCv4403Ids[] = {0x55390200};

constexpr std::uint8_t kRevisionAA = 0x80;

// The CV4406, CV4416 and CV4403 rows share controller id 0x2300 and the same classes, so code that
// sees only the controller id treats them alike.
const TIdentificationRow kTable[] = {
    {kCv4406Ids, kControllerIdCv4416, "CV4406", "4406", nullptr, nullptr, TControllerClass::Cv2316,
     TFlashListClass::Usb2, 5, 1},
    {kCv4411Ids, kControllerIdCv4411, "CV4411", "2311", nullptr, nullptr, TControllerClass::Cv2311,
     TFlashListClass::Usb3, 6, 2},
    {kCv4416Ids, kControllerIdCv4416, "CV4416AA", "4416AA", "CV4416BA", "4416BA", TControllerClass::Cv2316,
     TFlashListClass::Usb2, 5, 1},
    {kCv4426AIds, kControllerIdCv4426A, "CV4426A", "4426A", nullptr, nullptr, TControllerClass::Cv4426A,
     TFlashListClass::Usb2, 5, 1},
    {kCv4421Ids, kControllerIdCv4421, "CV4421", "2321", nullptr, nullptr, TControllerClass::Cv2321,
     TFlashListClass::Usb3, 6, 2},
    {kCv4403Ids, kControllerIdCv4416, "CV4403", "5539", nullptr, nullptr, TControllerClass::Cv2316,
     TFlashListClass::Usb2, 5, 1},
};

}  // namespace

std::span<const TIdentificationRow> identificationTable() { return kTable; }

const TIdentificationRow* findIdentificationRow(std::uint32_t chipId) {
    for (const TIdentificationRow& row : kTable)
        for (std::uint32_t id : row.chipIds)
            if (id == chipId) return &row;
    return nullptr;
}

std::unique_ptr<TCorvane> makeController(TControllerClass kind) {
    switch (kind) {
    case TControllerClass::Cv2311: return std::make_unique<TCv2311>();
    case TControllerClass::Cv2321: return std::make_unique<TCv2321>();
    case TControllerClass::Cv2316: return std::make_unique<TCv2316>();
    case TControllerClass::Cv4426A: return std::make_unique<TCv4426A>();
    }
    return nullptr;
}

bool isControllerOfClass(const TCorvane& controller, TControllerClass kind) {
    // Compares the exact dynamic type, so an object of a class derived from the wanted one does
    // not match.
    const std::type_info& t = typeid(controller);
    switch (kind) {
    case TControllerClass::Cv2311: return t == typeid(TCv2311);
    case TControllerClass::Cv2321: return t == typeid(TCv2321);
    case TControllerClass::Cv2316: return t == typeid(TCv2316);
    case TControllerClass::Cv4426A: return t == typeid(TCv4426A);
    }
    return false;
}

std::unique_ptr<IFlashList> makeFlashList(TFlashListClass kind) {
    if (kind == TFlashListClass::Usb2) return std::make_unique<TFlashListUsb2>();
    return std::make_unique<TFlashListUsb3>();
}

TControllerIdentity::~TControllerIdentity() {
    if (m_controller) m_controller->close();
}

bool TControllerIdentity::identify() {
    const TIdentificationRow* row = findIdentificationRow(m_chipId);
    if (!row) {
        m_controllerId = 0;
        storeLastError(kErrorInvalidController);
        return false;
    }
    m_controllerId = row->controllerId;
    // For chip id 0x23161102, revision 0x80 gives CV4416AA with folder 4416AA and any other
    // revision gives CV4416BA with 4416BA; rows without a second name ignore the revision.
    bool other = row->modelNameOther && m_revision != kRevisionAA;
    m_modelName = other ? row->modelNameOther : row->modelName;
    m_folderName = other ? row->folderNameOther : row->folderName;
    m_idByteCount = row->idByteCount;
    m_chipCountMode = row->chipCountMode;

    // Keeping a matching controller also keeps the device handle it may have open; a replacement
    // starts unopened, so it has to be opened before use.
    if (!m_controller || !isControllerOfClass(*m_controller, row->controllerClass)) {
        if (m_controller) m_controller->close();
        m_controller = makeController(row->controllerClass);
    }
    // Pointers taken from getFlashList() before this line are dangling afterwards.
    m_flashList = makeFlashList(row->flashListClass);
    m_flashList->setIdByteCount(m_idByteCount);
    return true;
}
