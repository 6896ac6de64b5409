// The Auto Handler page: AUTO_HANDLER loaded, edited, saved and reloaded; the groups each
// connection type enables; the serial-port list; and the bridge program started from the
// program folder, and its window closed at exit.
#include <QComboBox>
#include <QLineEdit>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/com_port_enumerator.h"
#include "platform/tests/link_owner.h"
#include "platform/window_messages.h"
#include "platform/runtime_folder.h"
#include "setup/bridge_program.h"
#include "setup/dialog_setting_auto_handler.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingAutoHandler;

// Two serial ports: COM1 and COM33.
TEnumerateRs232Info twoPorts() {
    // The page is given this list in place of the machine's real ports, so the tests do not depend
    // on the hardware. The second port's number differs from its position, which shows whether the
    // page stores the number or the index.
    return [](TComPortInfo* records, std::int32_t* count) -> std::uint8_t {
        const std::pair<const char*, std::uint8_t> ports[] = {{"COM1 (ttyS0)", 1}, {"COM33 (ttyUSB0)", 33}};
        *count = 2;
        for (int i = 0; i < 2; ++i) {
            records[i] = {};
            std::strcpy(records[i].text2, ports[i].first);
            records[i].portNumber = ports[i].second;
        }
        return 1;
    };
}

class AutoHandlerPageTest : public SetupTest {
protected:
    TComPortEnumerator ports{twoPorts()};
};

TEST_F(AutoHandlerPageTest, EachConnectionTypeEnablesItsGroup) {
    struct Case {
        int catalog;
        bool ethernet;
        bool rs232;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, false}, {3, false, true}, {4, true, false}, {9, false, false}};
    writeConfig("");
    Page page(nullptr, &ports);
    for (const Case& c : cases) {
        writeConfig("[AUTO_HANDLER]\nCATALOG=" + std::to_string(c.catalog) + "\n");
        // Drops the loaded configuration, so the refresh below loads the file just written instead
        // of keeping the previous case's values.
        TConfigManager::deleteInstance();
        page.refresh();
        auto* list = control<QComboBox>(&page, Page::kCatalog);
        // The list always shows the stored type, "Disable" included.
        EXPECT_EQ(list->currentIndex(), c.catalog < 5 ? c.catalog : -1) << c.catalog;
        for (int id : {Page::kEthernetGroup, Page::kIp, Page::kPort}) EXPECT_EQ(page.item(id)->isEnabled(), c.ethernet) << c.catalog;
        // Walks the ids from the group box to the stop bits as one unbroken range, so an id added
        // between them must belong to the serial group too.
        for (int id = Page::kRs232Group; id <= Page::kStopBits; ++id) EXPECT_EQ(page.item(id)->isEnabled(), c.rs232) << c.catalog;
    }
    // The last case left type 9 and both groups disabled, so the pick alone must enable the serial
    // group and store 3, without a refresh.
    pick(control<QComboBox>(&page, Page::kCatalog), 3);
    EXPECT_TRUE(page.item(Page::kBaud)->isEnabled());
    EXPECT_FALSE(page.item(Page::kIp)->isEnabled());
    EXPECT_EQ(manager().getAutoHandler()->getCatalog(), 3);
}

TEST_F(AutoHandlerPageTest, EditsSurviveSaveAndReload) {
    writeConfig("[AUTO_HANDLER]\nCATALOG=1\nIP=10.0.0.5\nPORT=5000\nCOM_PORT=1\nBAUD_RATE=9600\nPARITY=0\nBYTE_SIZE=8\n"
                "STOP_BITS=0\n");
    Page page(nullptr, &ports);
    EXPECT_EQ(control<QComboBox>(&page, Page::kCom)->currentText(), "COM1 (ttyS0)");
    EXPECT_EQ(control<QComboBox>(&page, Page::kBaud)->currentText(), "9600");

    struct Typed {
        int id;
        const char* text;
        const char* shown;  // after leaving the field
    } typed[] = {
        {Page::kIp, "192.168.010.7", "192.168.10.7"},
        {Page::kIp, "300.1.1.1", "192.168.10.7"},
        {Page::kIp, "1.2.3", "192.168.10.7"},
        {Page::kPort, "70000", "5000"},  // never the low 16 bits of a number too large
        {Page::kPort, "5025", "5025"},
    };
    for (const Typed& t : typed) {
        auto* edit = control<QLineEdit>(&page, t.id);
        edit->setText(t.text);
        // setText() does not emit textEdited, so the signal of a user's typing is sent by hand.
        emit edit->textEdited(t.text);
        leave(edit);
        EXPECT_EQ(edit->text().toStdString(), t.shown) << t.text;
    }
    pick(control<QComboBox>(&page, Page::kCatalog), 3);
    // Entry 1 is COM33, so 33 is what the file must hold afterwards, not 1; in the same way baud
    // entry 12 is stored as 115200 and byte-size entry 0 as 7.
    pick(control<QComboBox>(&page, Page::kCom), 1);
    pick(control<QComboBox>(&page, Page::kBaud), 12);
    pick(control<QComboBox>(&page, Page::kParity), 2);
    pick(control<QComboBox>(&page, Page::kByteSize), 0);
    pick(control<QComboBox>(&page, Page::kStopBits), 2);

    saveAndReload();
    const std::pair<const char*, const char*> expected[] = {
        {"CATALOG", "3"}, {"IP", "192.168.10.7"}, {"PORT", "5025"},   {"COM_PORT", "33"},
        {"BAUD_RATE", "115200"}, {"PARITY", "2"}, {"BYTE_SIZE", "7"}, {"STOP_BITS", "2"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(stored("AUTO_HANDLER", key), value) << key;
    page.refresh();
    EXPECT_EQ(control<QComboBox>(&page, Page::kCom)->currentText(), "COM33 (ttyUSB0)");
    EXPECT_EQ(control<QComboBox>(&page, Page::kStopBits)->currentText(), "2 stop bits");
    EXPECT_FALSE(manager().getAutoHandler()->isModified());
}

TEST_F(AutoHandlerPageTest, WithoutTheSerialListOnlyTheSerialSettingsAreMissing) {
    writeConfig("[AUTO_HANDLER]\nCATALOG=3\nCOM_PORT=7\nBAUD_RATE=19201\n");
    // Without an enumeration function the five serial lists stay empty, and the stored port and
    // rate can only show as placeholders.
    TComPortEnumerator none{TEnumerateRs232Info{}};
    Page page(nullptr, &none);
    for (int id : {Page::kCom, Page::kBaud, Page::kParity, Page::kByteSize, Page::kStopBits}) {
        EXPECT_EQ(control<QComboBox>(&page, id)->count(), 0) << id;
    }
    EXPECT_EQ(control<QComboBox>(&page, Page::kCom)->placeholderText(), "COM7");
    EXPECT_EQ(control<QComboBox>(&page, Page::kBaud)->placeholderText(), "19201");
    // Changing the type must not write the empty serial lists back: port 7 and rate 19201 stay as
    // stored.
    pick(control<QComboBox>(&page, Page::kCatalog), 1);
    EXPECT_EQ(manager().getAutoHandler()->getCatalog(), 1);
    EXPECT_EQ(manager().getAutoHandler()->getComPort(), 7);
    EXPECT_EQ(manager().getAutoHandler()->getBaudRate(), 19201);
}

// Waits at most 10 s for the process to end; answers whether it did.
bool ended(pid_t pid) {
    // A pidfd becomes readable when its process ends, so poll() can wait with a time limit and
    // without reaping it.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone and reaped
    pollfd p{fd, POLLIN, 0};
    // poll() answers 0 after the 10 s and -1 on an error; both count as not ended.
    const bool done = ::poll(&p, 1, 10000) == 1;
    ::close(fd);
    // Reaps the process if it is a child that has ended; WNOHANG keeps the call from blocking when
    // the wait ran out.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    return done;
}

TEST_F(AutoHandlerPageTest, BridgeProgramIsStartedFromTheProgramFolderAndFoundByItsWindowClass) {
    writeConfig("[AUTO_HANDLER]\nCATALOG=4\n");
    manager();
    EXPECT_FALSE(startBridgeProgram(4));  // not in the program folder
    EXPECT_FALSE(startBridgeProgram(5));
    EXPECT_FALSE(startBridgeProgram(-1));
    EXPECT_EQ(findBridgeWindow(5), "");

    // The bridge program: "Velmar.exe" found as "velmar", run by absolute path.
    writeText(programDir() / "velmar", "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(programDir() / "velmar", fs::perms::owner_all);
    ASSERT_TRUE(startBridgeProgram(4));
    // The script replaces its shell with sleep through exec, so this pid is the sleep itself and
    // the SIGTERM below ends it directly.
    const pid_t pid = bridgeProgramPid();
    ASSERT_GT(pid, 0);

    // Its local link, once it has one.
    EXPECT_EQ(findBridgeWindow(4), "");
    const fs::path link = platform::runtimeFolder() / "VELMAR.link";
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, link.c_str(), sizeof address.sun_path - 1);
    // bind() alone creates the socket file; the lookup must find the link though nothing listens
    // on it.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(findBridgeWindow(4), link.string());
    EXPECT_EQ(findBridgeWindow(0), link.string());
    ::close(server);
    // Closing the socket leaves its file behind, so it is removed by hand and a later lookup does
    // not find it.
    fs::remove(link);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(ended(pid));
}

TEST_F(AutoHandlerPageTest, AtExitTheBridgeWindowIsClosedWhoeverStartedItAndWhateverTheCatalog) {
    writeConfig("[AUTO_HANDLER]\nCATALOG=4\n");
    manager();
    // A bridge window this process did not start.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> messages;
    platform::test_support::LinkOwner bridge(
        [&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
            // The handler can run on another thread than the test, so the list is touched only
            // under the lock.
            std::lock_guard lock(mutex);
            messages.push_back(m.message);
            changed.notify_all();
            return 0;
        });
    ASSERT_TRUE(bridge.onOwner([](platform::LocalLink& l) { return l.listen("VELMAR"); }));
    // True once at least count messages have come, including those that came before the wait;
    // false after 20 s.
    const auto received = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return messages.size() >= count; });
    };

    // A message sent here would show up as an extra entry in the final comparison.
    closeBridgeProgram(7);  // no entry for the catalog: nothing is sent
    closeBridgeProgram(1);  // the catalog changed away from the bridge: its window still closes
    ASSERT_TRUE(received(1));
    closeBridgeProgram(4);
    ASSERT_TRUE(received(2));
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages, std::vector<std::uint32_t>({WM_CLOSE, WM_CLOSE}));
}

}  // namespace
