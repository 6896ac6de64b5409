// The plug-in contract as every plug-in library fulfils it: the exports, the values the base
// action stores, the phase messages, and the manual plug-in that does nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handler/host/plugin_module.h"
#include "handler/plugins/ostrel/rs232.h"
#include "handler/plugins/quillon/socket_tcp.h"
#include "handler/plugins/sorrel/sorrel.h"
#include "platform/program_folder.h"

namespace {

// The libraries are opened by bare name, so the program folder has to point to where they were
// built. The setting lies outside the fixture and would outlast it, hence the reset in TearDown().
class ProgramFolder : public ::testing::Test {
protected:
    void SetUp() override { platform::setProgramFolder(std::getenv("CORVANE_BIN_DIR")); }
    void TearDown() override { platform::setProgramFolder({}); }
};

// Looks at each library from two sides: loaded through TPluginModule, then opened directly, to
// call the exported functions with buffers and null pointers of the test's own.
TEST_F(ProgramFolder, EveryPluginLibraryExportsTheContract) {
    struct Case {
        const char* library;
        const char* className;
        const char* description;  // of the version record; Ostrel has none
        int getNameLength;        // only the manual action names itself
    };
    const Case cases[] = {
        {"libQuillon.so", "TSocketTcp", "TCP Handler", 0},
        {"libRavelin.so", "TSocketUdp", "UDP Handler", 0},
        {"libOstrel.so", "TRs232", "", 0},
        {"libSorrel.so", "TSorrel", "Manual Handler", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        TPluginModule module;
        // A failed load ends the whole test, not just this turn; the trace names the library it
        // stopped at.
        ASSERT_TRUE(module.load(c.library)) << module.getLoadError();
        EXPECT_EQ(module.getPluginType(), 4);
        EXPECT_EQ(module.getClassName(), c.className);
        EXPECT_EQ(module.getFileDescription(), c.description);
        // An empty description stands for a library without a record, so there is no version to
        // compare.
        if (*c.description) {
            EXPECT_EQ(module.getFileVersion(), "1.0.0.1");
        }

        auto library = platform::DynamicLibrary::open(c.library);
        ASSERT_TRUE(library);
        auto className = library->function<ClassNameFn>("ClassName");
        char buffer[260];
        // A zeroed buffer would hide a missing terminator; with the fill, the string comparison
        // fails on one. The answer leaves the zero out: "TSocketTcp" gives 10.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(className(buffer), static_cast<int>(std::strlen(c.className)));
        EXPECT_STREQ(buffer, c.className);
        // Null pointers have to be answered with a code of their own, not followed.
        EXPECT_EQ(library->function<ReleaseInstanceFn>("ReleaseInstance")(nullptr), kReleaseInstanceNull);
        EXPECT_EQ(library->function<CreateInstanceFn>("CreateInstance")(nullptr), kCreateInstanceFailed);

        // Filled afresh, since the name from the export is still there and would pass for one
        // written by GetName(). It also tells a GetName() that writes nothing from one that writes
        // an empty string.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(module.getInstance()->GetName(buffer), c.getNameLength);
        if (c.getNameLength == 0) {
            EXPECT_EQ(buffer[0], 'x');  // nothing written
        } else {
            EXPECT_STREQ(buffer, c.className);
        }
        // Never enabled: disabling changes nothing; a text is refused by a transport only.
        EXPECT_EQ(module.getInstance()->Enable(0), 0);
        char text[] = "[HI]";
        // The name length doubles as the mark of the manual action: 7 expects 0, and 0 expects the
        // refusal of a transport that is not open.
        EXPECT_EQ(module.getInstance()->SetParameter(IAction::kSendText, text, 4),
                  c.getNameLength ? 0 : kPluginSendFailed);
        EXPECT_EQ(module.getInstance()->Reserved1(1, 2, 3, 4), 0);
        EXPECT_EQ(module.getInstance()->Reserved3(1, 2, 3), 0);
    }
}

TEST(PluginAction, BaseStoresTheValueOfEachCode) {
    TSorrel sorrel;
    TRs232 serial;
    // Values at the edges of their types: a lost sign would spoil -7, and 0xFFFF read as a signed
    // 16-bit number would come back as -1.
    std::int32_t value1 = -7;
    std::uint16_t value6 = 6, value7 = 0xFFFF;
    // The test compares the context as an address, so no object has to exist there; both message
    // functions stay null.
    MessageTarget owner{reinterpret_cast<void*>(0x1234), nullptr, nullptr};
    char path[] = "default.ini";
    char text[] = "free text";
    int marker = 0;
    // The casts give the list one element type, as the two addresses have different ones.
    for (AAction* action : {static_cast<AAction*>(&sorrel), static_cast<AAction*>(&serial)}) {
        EXPECT_EQ(action->SetParameter(IAction::kOwnerWindow, &owner, 0), 0);
        EXPECT_EQ(action->SetParameter(IAction::kValue1, &value1, 4), 0);
        EXPECT_EQ(action->SetParameter(IAction::kUserPointer, &marker, 0), 0);
        EXPECT_EQ(action->SetParameter(IAction::kValue6, &value6, 2), 0);
        EXPECT_EQ(action->SetParameter(IAction::kValue7, &value7, 2), 0);
        // A code the base action does not know is still answered with 0.
        EXPECT_EQ(action->SetParameter(99, text, 9), 0);
        // Codes that read through their address store nothing for a null one.
        EXPECT_EQ(action->SetParameter(IAction::kValue1, nullptr, 4), 0);
        EXPECT_EQ(action->getOwner().context, owner.context);
        EXPECT_EQ(action->getValue1(), -7);
        EXPECT_EQ(action->getUserPointer(), &marker);
        EXPECT_EQ(action->getValue6(), 6);
        EXPECT_EQ(action->getValue7(), 0xFFFF);
    }
    // The text code: 18, except for the RS-232 action (3), which also keeps no path from code 11.
    sorrel.SetParameter(IAction::kText, text, 9);
    // Sent after the right text, so an action that wrongly took this code would answer
    // "default.ini" below.
    sorrel.SetParameter(IAction::kTextOstrel, path, 11);
    sorrel.SetParameter(IAction::kConfigFile, path, 11);
    EXPECT_EQ(sorrel.getText(), "free text");
    EXPECT_EQ(sorrel.getConfigPath(), "default.ini");
    serial.SetParameter(IAction::kText, text, 9);
    // Read before code 3 is sent, while an accepted code 18 would still show.
    EXPECT_EQ(serial.getText(), "");
    serial.SetParameter(IAction::kTextOstrel, text, 9);
    serial.SetParameter(IAction::kConfigFile, path, 11);
    EXPECT_EQ(serial.getText(), "free text");
    EXPECT_EQ(serial.getConfigPath(), "");
    // The manual action takes every enable and sends nothing.
    EXPECT_EQ(sorrel.Enable(1), 0);
    EXPECT_EQ(sorrel.SetParameter(IAction::kSendText, text, 9), 0);
}

// Records the phase messages an action sends or posts, and answers the stop query.
struct PhaseOwner {
    struct Message {
        bool sent;
        unsigned message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
    };
    std::vector<Message> messages;
    std::intptr_t stopAnswer = 0;
    // Holds the address of this object, so a copied or moved PhaseOwner would go on recording into
    // the first one.
    MessageTarget target{this, &PhaseOwner::post, &PhaseOwner::send};

    static int post(void* c, unsigned m, std::uintptr_t w, std::intptr_t l) {
        static_cast<PhaseOwner*>(c)->messages.push_back({false, m, w, l});
        return 1;
    }
    static std::intptr_t send(void* c, unsigned m, std::uintptr_t w, std::intptr_t l) {
        auto* self = static_cast<PhaseOwner*>(c);
        self->messages.push_back({true, m, w, l});
        // The stop query gets the answer the test has set; other messages get 1.
        return m == WM_PHASE_STOPQUERY ? self->stopAnswer : 1;
    }
};

// Makes each call once, the stop query twice with different answers, then checks the recorded
// messages in order.
TEST(PluginAction, PhaseMessagesCarryPhaseStatusAndProgress) {
    PhaseOwner owner;
    TSorrel action;
    action.SetParameter(IAction::kOwnerWindow, &owner.target, 0);
    action.setPhaseId(30);
    action.stampStart();
    action.postProgress(7);
    action.sendStatus(2);
    EXPECT_FALSE(action.checkStop());
    // The same query now gets 1, which checkStop() has to turn into true and status 900.
    owner.stopAnswer = 1;
    EXPECT_TRUE(action.checkStop());
    EXPECT_EQ(action.getStatus(), 900);
    action.sendElapsed();
    // Progress, status, two stop queries, the progress message with status 900 and the closing one
    // make six. The assertion also guards the indexing below.
    ASSERT_EQ(owner.messages.size(), 6u);
    // The phase id fills the high word and the status the low one: phase 30 is 0x1E0000, with
    // status 2 it is 0x1E0002, and with 900 it is 0x1E0384.
    const std::uintptr_t phase = std::uintptr_t(30) << 16;
    EXPECT_EQ(owner.messages[0].message, WM_PHASE_PROGRESS);
    EXPECT_FALSE(owner.messages[0].sent);
    EXPECT_EQ(owner.messages[0].wParam, phase);
    EXPECT_EQ(owner.messages[0].lParam, 7);
    EXPECT_TRUE(owner.messages[1].sent);
    EXPECT_EQ(owner.messages[1].wParam, phase | 2);
    EXPECT_EQ(owner.messages[2].message, WM_PHASE_STOPQUERY);
    EXPECT_EQ(owner.messages[3].message, WM_PHASE_STOPQUERY);
    EXPECT_EQ(owner.messages[4].message, WM_PHASE_PROGRESS);
    EXPECT_EQ(owner.messages[4].wParam, phase | 900);
    EXPECT_EQ(owner.messages[5].message, WM_PHASE_DONE);
    // Compared with the action's own ticks, so the check does not depend on how long the test
    // took.
    EXPECT_EQ(owner.messages[5].wParam, action.getLastTick() - action.getStartTick());
}

}  // namespace
