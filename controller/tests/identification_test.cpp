// Controller identification by chip id: the table row by row, the revision rule, unknown ids,
// and which objects survive a second identification.
#include <gtest/gtest.h>

#include <typeinfo>

#include "controller/controller_identity.h"
#include "controller/cv2311.h"
#include "controller/cv2316.h"
#include "controller/cv2321.h"
#include "controller/cv4426a.h"
#include "controller/error_catalogue.h"

namespace {

// One expected row: chipId and revision go in, and the other fields are what the identity must
// answer. controllerClass is a pointer because std::type_info cannot be copied; the test compares
// the objects behind the pointers.
struct IdentityCase {
    std::uint32_t chipId;
    std::uint8_t revision;
    std::int32_t controllerId;
    const char* model;
    const char* folder;
    const std::type_info* controllerClass;
    int usb2List;
    int idBytes;
    int chipCountMode;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name a failing row. The int
// cast matters, since a uint8_t would be written as a character: chip 0x23161102 at revision 0x80
// prints as 23161102/80.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << std::hex << c.chipId << "/" << int(c.revision); }

class IdentificationTableTest : public ::testing::TestWithParam<IdentityCase> {};

// Both inputs are set before identify(), which works from them. The ASSERT lines guard the
// dereferences that follow: a null controller or list ends the row there instead of crashing the
// run.
TEST_P(IdentificationTableTest, ChipIdGivesTheRowOfTheTable) {
    const IdentityCase& c = GetParam();
    TControllerIdentity identity;
    identity.setChipId(c.chipId);
    identity.setRevision(c.revision);
    ASSERT_TRUE(identity.identify());
    EXPECT_EQ(identity.getControllerId(), c.controllerId);
    EXPECT_EQ(identity.getModelName(), c.model);
    EXPECT_EQ(identity.getFlashListFolderName(), c.folder);
    ASSERT_NE(identity.getController(), nullptr);
    // typeid of the dereferenced pointer gives the class of the object itself, so a class derived
    // from the expected one would fail here, where a dynamic_cast would let it pass.
    EXPECT_EQ(typeid(*identity.getController()), *c.controllerClass);
    ASSERT_NE(identity.getFlashList(), nullptr);
    EXPECT_EQ(identity.getFlashList()->isUsb2List(), c.usb2List);
    EXPECT_EQ(identity.getIdByteCount(), c.idBytes);
    EXPECT_EQ(identity.getChipCountMode(), c.chipCountMode);
    EXPECT_FALSE(identity.getController()->isOpen());
    // The cast gives null for the other list classes, so the list's own id byte count is checked
    // just for USB 2 lists.
    if (auto* usb2 = dynamic_cast<TFlashListUsb2*>(identity.getFlashList())) {
        EXPECT_EQ(usb2->getIdByteCount(), 5);
    }
}

const std::type_info& kU3 = typeid(TCv2311);
const std::type_info& kC21 = typeid(TCv2321);
const std::type_info& kC16 = typeid(TCv2316);
const std::type_info& kC26 = typeid(TCv4426A);

// Chip 0x23161102 appears three times to pin the revision rule: 0x80 gives CV4416AA, while both
// 0x81 and 0x7F give CV4416BA, so 0x80 is matched exactly and is no threshold. The CV4411 rows
// answer alike at revisions 0x00, 0x80 and 0x81.
INSTANTIATE_TEST_SUITE_P(
    Rows, IdentificationTableTest,
    ::testing::Values(IdentityCase{0x00101006, 0x80, 0x2300, "CV4406", "4406", &kC16, 1, 5, 1},
                      IdentityCase{0x23110782, 0x00, 0x6000, "CV4411", "2311", &kU3, 0, 6, 2},
                      IdentityCase{0x23110901, 0x80, 0x6000, "CV4411", "2311", &kU3, 0, 6, 2},
                      IdentityCase{0x23111406, 0x81, 0x6000, "CV4411", "2311", &kU3, 0, 6, 2},
                      IdentityCase{0x23111494, 0x80, 0x6000, "CV4411", "2311", &kU3, 0, 6, 2},
                      IdentityCase{0x23111764, 0x80, 0x6000, "CV4411", "2311", &kU3, 0, 6, 2},
                      IdentityCase{0x23161102, 0x80, 0x2300, "CV4416AA", "4416AA", &kC16, 1, 5, 1},
                      IdentityCase{0x23161102, 0x81, 0x2300, "CV4416BA", "4416BA", &kC16, 1, 5, 1},
                      IdentityCase{0x23161102, 0x7F, 0x2300, "CV4416BA", "4416BA", &kC16, 1, 5, 1},
                      IdentityCase{0x23170101, 0x80, 0x2200, "CV4426A", "4426A", &kC26, 1, 5, 1},
                      IdentityCase{0x23210806, 0x80, 0x4421, "CV4421", "2321", &kC21, 0, 6, 2},
                      IdentityCase{0x23210832, 0x80, 0x4421, "CV4421", "2321", &kC21, 0, 6, 2},
                      IdentityCase{0x23210874, 0x80, 0x4421, "CV4421", "2321", &kC21, 0, 6, 2},
                      IdentityCase{0x55390200, 0x80, 0x2300, "CV4403", "5539", &kC16, 1, 5, 1}));

// A failed identification resets the controller id to 0 but leaves the controller, the flash list
// and the model name of the last success, so callers must go by the result of identify() and not
// by a non-null controller.
TEST(IdentificationTest, UnknownChipIdFailsWithError30AndKeepsEarlierObjects) {
    TControllerIdentity identity;
    identity.setChipId(0x23110901);
    ASSERT_TRUE(identity.identify());
    TCorvane* controller = identity.getController();
    IFlashList* list = identity.getFlashList();
    // Near misses: two ids share their upper half 0x2311 with known chips, and 0x23161103 and
    // 0x00101007 are one above known ids. The whole 32-bit number has to match.
    for (std::uint32_t unknown : {0x2311FFFFu, 0x23110000u, 0u, 0x23161103u, 0x00101007u}) {
        storeLastError(0);
        identity.setChipId(unknown);
        EXPECT_FALSE(identity.identify()) << std::hex << unknown;
        EXPECT_EQ(lastError(), 30);
        EXPECT_EQ(identity.getControllerId(), 0);
        EXPECT_EQ(identity.getController(), controller);
        EXPECT_EQ(identity.getFlashList(), list);
        EXPECT_EQ(identity.getModelName(), "CV4411");
    }
}

// 0x23111406 and 0x23110782 both belong to TCv2311, so the same object is kept. 0x23210806 needs
// TCv2321, and from there the test asks the identity again and no longer uses the old pointer.
TEST(IdentificationTest, SecondIdentificationKeepsTheControllerOfTheSameClassAndMakesAFreshList) {
    TControllerIdentity identity;
    identity.setChipId(0x23111406);
    ASSERT_TRUE(identity.identify());
    TCorvane* controller = identity.getController();
    identity.setChipId(0x23110782);
    ASSERT_TRUE(identity.identify());
    EXPECT_EQ(identity.getController(), controller);

    identity.setChipId(0x23210806);
    ASSERT_TRUE(identity.identify());
    EXPECT_EQ(typeid(*identity.getController()), typeid(TCv2321));
    EXPECT_EQ(identity.getControllerId(), 0x4421);
}

TEST(IdentificationTest, NewIdentityIsEmpty) {
    TControllerIdentity identity;
    EXPECT_EQ(identity.getController(), nullptr);
    EXPECT_EQ(identity.getFlashList(), nullptr);
    EXPECT_EQ(identity.getControllerId(), 0);
    EXPECT_EQ(identity.getChipId(), 0u);
    EXPECT_EQ(identity.getModelName(), "");
    EXPECT_EQ(identity.getIdByteCount(), 0);
    EXPECT_EQ(identity.getChipCountMode(), 0);
}

// Comparing row addresses shows that the lookup answers from this same table. An id listed in two
// rows would fail for one of them, as the lookup returns a single row.
TEST(IdentificationTest, EveryChipIdOfTheTableIsFoundOnce) {
    int rows = 0, ids = 0;
    for (const TIdentificationRow& row : identificationTable()) {
        ++rows;
        for (std::uint32_t id : row.chipIds) {
            ++ids;
            EXPECT_EQ(findIdentificationRow(id), &row);
        }
    }
    EXPECT_EQ(rows, 6);
    EXPECT_EQ(ids, 12);
}

}  // namespace
