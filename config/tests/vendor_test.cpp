// Section VENDOR and the serial-number counter shared by threads and processes.
#include "config/corvane_config_vendor.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/mgr/mgr_fixture.h"
#include "platform/ini_profile.h"
#include "platform/named_lock.h"
#include "platform/process_start.h"
#include "platform/tests/lock_holding_process.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using mgrtest::readText;
using mgrtest::writeText;
using Status = TSerialNoDraw::Status;

class VendorTest : public mgrtest::MgrTest {
protected:
    std::string cfg(const std::string& text, const std::string& name = "test.cfg") {
        writeText(root() / name, text);
        return (root() / name).string();
    }
    static std::string fileCounter(const std::string& file) {
        return platform::getProfileString("VENDOR", "USB_SN_CURRENT", "<missing>", file);
    }
};

TEST_F(VendorTest, LoadDefaultsAndValues) {
    TCorvaneConfigVendor v;
    EXPECT_TRUE(v.load(cfg("[OTHER]\r\nX=1\r\n")));
    EXPECT_EQ(v.getUsbVid(), TCorvaneConfigVendor::kDefaultUsbVid);
    EXPECT_EQ(v.getUsbPid(), "4401");
    EXPECT_EQ(v.getUsbSnMode(), 0);
    EXPECT_EQ(v.getUsbSnFormat(), "");
    EXPECT_EQ(v.getUsbSnCurrent(), 0);
    EXPECT_FALSE(v.getUsbSnDailyReset());
    EXPECT_EQ(v.getUsbManufacture(), "");
    EXPECT_EQ(v.getInquiryRevision(), "");
    EXPECT_EQ(v.getSerialNoGenerator().getFormat(), "");
    EXPECT_FALSE(v.isModified());

    const std::string file = (mgrtest::fixtureFolder() / "vendor.cfg").string();
    EXPECT_TRUE(v.load(file));
    EXPECT_EQ(v.getUsbVid(), "1a2b");
    EXPECT_EQ(v.getUsbPid(), "5566");
    EXPECT_EQ(v.getUsbSnMode(), 1);
    EXPECT_EQ(v.getUsbSnFormat(), "CV$2Yd$2md-$3pd-$6nd");
    EXPECT_EQ(v.getUsbSnCurrent(), 40);
    EXPECT_TRUE(v.getUsbSnDailyReset());
    EXPECT_EQ(v.getUsbManufacture(), "Corvane Labs");
    EXPECT_EQ(v.getUsbProduct(), "Pocket Drive");
    EXPECT_EQ(v.getInquiryVendor(), "CORVANE");
    EXPECT_EQ(v.getInquiryProduct(), "POCKET DRIVE 3");
    EXPECT_EQ(v.getInquiryRevision(), "1.00");
    // The generator follows the section.
    const TSerialNoGenerator g = v.getSerialNoGenerator();
    EXPECT_EQ(g.getFormat(), "CV$2Yd$2md-$3pd-$6nd");
    EXPECT_EQ(g.getProductionLine(), 7);
    EXPECT_EQ(g.getCounter(), 40);
    EXPECT_TRUE(g.getDailyReset());
    EXPECT_EQ(v.summary(), "1a2b-5566-1-CV$2Yd$2md-$3pd-$6nd-7-1-Corvane Labs-Pocket Drive-CORVANE-POCKET DRIVE 3-1.00");

    // Saved in key order, empty texts as one blank; the copy loads back the same.
    v.setInquiryRevision("");
    EXPECT_TRUE(v.save(cfg("", "copy.cfg")));
    EXPECT_EQ(readText(root() / "copy.cfg"),
              "[VENDOR]\r\nUSB_VID=1a2b\r\nUSB_PID=5566\r\nUSB_SN_MODE=1\r\nUSB_SN_FORMAT=CV$2Yd$2md-$3pd-$6nd\r\n"
              "USB_SN_PRODUCTION_LINE=7\r\nUSB_SN_CURRENT=40\r\nUSB_SN_DAILY_RESET=1\r\n"
              "USB_MANUFACTURE=Corvane Labs\r\nUSB_PRODUCT=Pocket Drive\r\nINQUIRY_VENDOR=CORVANE\r\n"
              "INQUIRY_PRODUCT=POCKET DRIVE 3\r\nINQUIRY_REVISION= \r\n");
    TCorvaneConfigVendor again;
    again.load((root() / "copy.cfg").string());
    EXPECT_EQ(again.summary(), v.summary());
}

TEST_F(VendorTest, ModeOutsideSixteenBitsIsRefused) {
    TCorvaneConfigVendor v;
    v.load(cfg("[VENDOR]\r\nUSB_SN_MODE=70000\r\n"));
    // 70000 would wrap to 4464; the default counting mode is used and the refusal logged.
    EXPECT_EQ(v.getUsbSnMode(), 0);
    EXPECT_NE(logText().find("USB_SN_MODE=70000"), std::string::npos);
}

TEST_F(VendorTest, SettersMarkModifiedAndFeedTheGenerator) {
    TCorvaneConfigVendor v;
    v.load(cfg("[VENDOR]\r\nUSB_SN_CURRENT=40\r\n"));
    const std::string before = v.summary();
    struct Case {
        const char* name;
        std::function<void(TCorvaneConfigVendor&)> set;
    };
    const Case cases[] = {
        {"vid", [](auto& s) { s.setUsbVid("abcd"); }},
        {"pid", [](auto& s) { s.setUsbPid("1"); }},
        {"mode", [](auto& s) { s.setUsbSnMode(2); }},
        {"format", [](auto& s) { s.setUsbSnFormat("$4nd"); }},
        {"line", [](auto& s) { s.setUsbSnProductionLine(9); }},
        {"daily", [](auto& s) { s.setUsbSnDailyReset(true); }},
        {"manufacture", [](auto& s) { s.setUsbManufacture("M"); }},
        {"product", [](auto& s) { s.setUsbProduct("P"); }},
        {"inq vendor", [](auto& s) { s.setInquiryVendor("V"); }},
        {"inq product", [](auto& s) { s.setInquiryProduct("Q"); }},
        {"inq revision", [](auto& s) { s.setInquiryRevision("R"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCorvaneConfigVendor s;
        s.load(cfg("[VENDOR]\r\nUSB_SN_CURRENT=40\r\n"));
        c.set(s);
        EXPECT_TRUE(s.isModified());
        EXPECT_NE(s.summary(), before);
        s.clearModified();
        c.set(s);  // the same value again
        EXPECT_FALSE(s.isModified());
    }
    v.setUsbSnFormat("$4nd");
    v.setUsbSnProductionLine(9);
    v.setUsbSnDailyReset(true);
    EXPECT_EQ(v.getSerialNoGenerator().getFormat(), "$4nd");
    EXPECT_EQ(v.getSerialNoGenerator().getProductionLine(), 9);
    EXPECT_TRUE(v.getSerialNoGenerator().getDailyReset());

    // The generator copied in changes neither the section's values nor its flag.
    v.clearModified();
    TSerialNoGenerator other;
    other.setFormat("X$2nd");
    other.setProductionLine(1);
    v.setSerialNoGenerator(other);
    EXPECT_EQ(v.getUsbSnFormat(), "$4nd");
    EXPECT_EQ(v.getSerialNoGenerator().getFormat(), "X$2nd");
    EXPECT_FALSE(v.isModified());
}

TEST_F(VendorTest, CounterIsWrittenAtOnceWithoutModifiedFlag) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_CURRENT=40\r\nUSB_PID=9\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    const std::string summary = v.summary();
    v.setUsbSnCurrent(41);
    EXPECT_EQ(fileCounter(file), "41");
    EXPECT_EQ(v.getUsbSnCurrent(), 41);
    EXPECT_EQ(v.getSerialNoGenerator().getCounter(), 41);
    EXPECT_FALSE(v.isModified());
    EXPECT_TRUE(v.isUsbSnCurrentPending());
    EXPECT_EQ(v.summary(), summary);

    // The same value writes nothing (a hand edit in between stays).
    platform::writeProfileString("VENDOR", "USB_PID", "7", file);
    const std::string text = readText(file);
    v.setUsbSnCurrent(41);
    EXPECT_EQ(readText(file), text);
}

TEST_F(VendorTest, FlushNeverWritesAnOlderCounter) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_CURRENT=40\r\n");
    {
        // No change: nothing written at close.
        TCorvaneConfigVendor v;
        v.load(file);
        platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "77", file);
        v.flushUsbSnCurrent();
        EXPECT_EQ(fileCounter(file), "77");
    }
    {
        // Changed here, file lost the value (removed key): written again.
        TCorvaneConfigVendor v;
        v.load(file);
        v.setUsbSnCurrent(78);
        writeText(file, "[VENDOR]\r\n");
        v.flushUsbSnCurrent();
        EXPECT_EQ(fileCounter(file), "78");
    }
    {
        // Changed here, then another process moved the counter on: its value stays and is
        // taken over.
        TCorvaneConfigVendor v;
        v.load(file);
        v.setUsbSnCurrent(79);
        platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "95", file);
        v.flushUsbSnCurrent();
        EXPECT_EQ(fileCounter(file), "95");
        EXPECT_EQ(v.getUsbSnCurrent(), 95);
    }
}

// The counter's lock is for those who may write the configuration: a file others may only read
// gives them no lock file they can open. Another program that holds the lock and never lets go
// (halted while it held it) holds up no wait past its bound: nothing is written, no number is
// drawn, and the draw says which lock file and which holder.
TEST_F(VendorTest, ACounterLockNeverGivenBackIsWaitedForNoLongerThanItsBound) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=40\r\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    TCorvaneConfigVendor v;
    v.load(file);
    v.setUsbSnCurrent(41);
    const auto lock = TCorvaneConfigVendor::counterLock(file, TCorvaneConfigVendor::kSerialNoLockName);
    EXPECT_EQ(fs::status(lock->filePath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    platform::test_support::LockHoldingProcess holder(lock->filePath());
    ASSERT_TRUE(holder.holds());
    const pid_t holderPid = holder.pid();

    v.setCounterLockBound(std::chrono::milliseconds(200));
    v.setUsbSnCurrent(50);
    EXPECT_EQ(fileCounter(file), "41");
    writeText(file, "[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\n");
    v.flushUsbSnCurrent();
    EXPECT_EQ(fileCounter(file), "<missing>");
    bool offered = false;
    const TSerialNoDraw draw = v.drawSerialNo(0, [&](const std::string&) { return offered = true; });
    EXPECT_EQ(draw.status, Status::LockFailed);
    EXPECT_FALSE(offered);
    EXPECT_NE(draw.error.find(lock->filePath().string()), std::string::npos) << draw.error;
    EXPECT_NE(draw.error.find("process " + std::to_string(holderPid)), std::string::npos) << draw.error;
}

// The operator's counter writes on the window's thread (a settings save, the close's flush, the
// Vendor page's counter) while another program holds the counter's lock and never lets go, the
// draws' bound far longer than the test: one with no counter to write takes no lock, takes over
// the file's newer counter and says nothing; one with a counter to write waits the window's wait
// at most, leaves the file's counter as it stands and says why, naming the holder. The other
// settings are saved all the same.
TEST_F(VendorTest, TheWindowsCounterWritesWaitForTheLockOnlyToWriteAndNeverLong) {
    enum class Call { Save, Close, SetCounter };
    const std::string vendor = "[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\n";
    const std::string newer = vendor + "USB_SN_CURRENT=52\r\n";
    const struct {
        const char* what;
        bool drew;            // this station drew a number first (the file then holds 41)
        std::string fileNow;  // the file as another station left it when the call comes; empty: as it was
        Call call;
        const char* counterAfter;  // in the file
        std::int32_t shown;
        const char* said;  // a part of the note; empty: none
    } cases[] = {
        {"a save, another station's newer counter in the file", false, newer, Call::Save, "52", 52, ""},
        {"a save, this station's counter in the file", true, "", Call::Save, "41", 41, ""},
        {"a close after drawing, another station's newer counter in the file", true, newer, Call::Close, "52", 52, ""},
        {"a close after drawing, this station's counter in the file", true, "", Call::Close, "41", 41, ""},
        {"a save, the file lost the counter", false, vendor, Call::Save, "<missing>", 40,
         "USB_SN_CURRENT 40 was not saved to "},
        {"a close after drawing, the file lost the counter", true, vendor, Call::Close, "<missing>", 41,
         "USB_SN_CURRENT 41 was not written to "},
        {"the Vendor page's counter", false, "", Call::SetCounter, "40", 40, "USB_SN_CURRENT was not set to 90: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = cfg(vendor + "USB_SN_CURRENT=40\r\n");
        TCorvaneConfigVendor v;
        v.load(file);
        if (c.drew) {
            ASSERT_TRUE(v.drawSerialNo(0).accepted());
        }
        if (!c.fileNow.empty()) writeText(file, c.fileNow);
        const auto lock = TCorvaneConfigVendor::counterLock(file, TCorvaneConfigVendor::kSerialNoLockName);
        ASSERT_TRUE(lock->try_lock());  // its file made
        lock->unlock();
        auto holder = std::make_unique<platform::test_support::LockHoldingProcess>(lock->filePath());
        ASSERT_TRUE(holder->holds());
        const pid_t holderPid = holder->pid();
        v.setCounterLockBound(std::chrono::minutes(10));
        v.setUsbPid("1234");
        std::atomic<bool> done{false};
        std::thread call([&] {
            if (c.call == Call::Save) v.save("");
            if (c.call == Call::Close) v.flushUsbSnCurrent();
            if (c.call == Call::SetCounter) v.setUsbSnCurrent(90);
            done = true;
        });
        for (int i = 0; i < 6000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool waited = !done;
        if (waited) holder.reset();  // lets the call end, so the test ends
        call.join();
        ASSERT_FALSE(waited) << "the call waited for the lock past the window's wait";
        EXPECT_EQ(fileCounter(file), c.counterAfter);
        EXPECT_EQ(v.getUsbSnCurrent(), c.shown);
        if (*c.said == '\0') {
            EXPECT_EQ(v.counterNote(), "");
        } else {
            EXPECT_NE(v.counterNote().find(c.said), std::string::npos) << v.counterNote();
            EXPECT_NE(v.counterNote().find("process " + std::to_string(holderPid)), std::string::npos)
                << v.counterNote();
        }
        if (c.call == Call::Save) {
            EXPECT_EQ(platform::getProfileString("VENDOR", "USB_PID", "", file), "1234");
        }
    }
}

TEST_F(VendorTest, SaveKeepsTheNewestCounter) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_CURRENT=40\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    v.setUsbPid("1234");
    // Another process drew numbers since the load.
    platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "52", file);
    v.save("");
    EXPECT_EQ(fileCounter(file), "52");
    EXPECT_EQ(v.getUsbSnCurrent(), 52);
    // Save as: the new file starts from the newest counter and is the counter's file now.
    const std::string copy = (root() / "copy.cfg").string();
    platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "60", file);
    v.save(copy);
    EXPECT_EQ(fileCounter(copy), "60");
    EXPECT_TRUE(v.drawSerialNo(0).accepted());
    EXPECT_EQ(fileCounter(copy), "61");
    EXPECT_EQ(fileCounter(file), "60");
}

// A settings save while another program holds the counter's lock past its bound (a station
// stopped while it held it): the other keys are saved and the file's counter, newer than this
// program's, stays as it stands; so does that of another file saved to whose lock is held. Once
// the lock is free the save writes the newest counter again.
TEST_F(VendorTest, ASaveWithoutTheCounterLockLeavesTheFilesCounterAsItStands) {
    const std::string file = cfg("[VENDOR]\r\nUSB_PID=4401\r\nUSB_SN_CURRENT=40\r\n");
    const std::string other = cfg("[VENDOR]\r\nUSB_PID=4401\r\nUSB_SN_CURRENT=70\r\n", "other.cfg");
    TCorvaneConfigVendor v;
    v.load(file);
    v.setCounterLockBound(std::chrono::milliseconds(200));
    // Another station drew 40 to 51 since the load.
    platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "52", file);
    struct Case {
        std::string file;  // saved to
        const char* pid;
        const char* counter;
    };
    const Case cases[] = {{file, "1234", "52"}, {other, "5678", "70"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto lock = TCorvaneConfigVendor::counterLock(c.file, TCorvaneConfigVendor::kSerialNoLockName);
        ASSERT_TRUE(lock->try_lock());  // its file made
        lock->unlock();
        platform::test_support::LockHoldingProcess holder(lock->filePath());
        ASSERT_TRUE(holder.holds());
        v.setUsbPid(c.pid);
        EXPECT_TRUE(v.save(c.file == file ? "" : c.file));
        EXPECT_EQ(fileCounter(c.file), c.counter);
        EXPECT_EQ(platform::getProfileString("VENDOR", "USB_PID", "", c.file), c.pid);
        EXPECT_FALSE(v.isModified());
    }
    platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "71", other);
    v.setUsbPid("9999");
    EXPECT_TRUE(v.save(""));
    EXPECT_EQ(fileCounter(other), "71");
    EXPECT_EQ(v.getUsbSnCurrent(), 71);
}

TEST_F(VendorTest, DrawTable) {
    struct Case {
        const char* name;
        const char* vendor;  // section text after [VENDOR]
        bool taken;
        Status status;
        const char* serialNo;
        const char* counterAfter;
        bool macPresent = true;
        bool readOnly = false;  // the configuration file may not be written
    };
    const Case cases[] = {
        {"count up", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=5\r\n", true, Status::Accepted, "SN0005", "6"},
        {"count down", "USB_SN_MODE=1\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=2\r\n", true, Status::Accepted, "SN0002", "1"},
        {"count down at 0 stops", "USB_SN_MODE=1\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=0\r\n", true,
         Status::CounterExhausted, "", "0"},
        {"count down below 0 stops", "USB_SN_MODE=1\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=-3\r\n", true,
         Status::CounterExhausted, "", "-3"},
        {"count up at the top stops", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=$9nd\r\nUSB_SN_CURRENT=2147483647\r\n", true,
         Status::CounterExhausted, "", "2147483647"},
        {"fixed", "USB_SN_MODE=2\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=9\r\n", true, Status::Accepted, "SN0009", "9"},
        {"refused by the device: a gap", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=5\r\n", false,
         Status::Refused, "SN0005", "6"},
        {"fixed, refused: nothing to skip", "USB_SN_MODE=2\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=9\r\n", false,
         Status::Refused, "SN0009", "9"},
        {"the widest counter that fits its field", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=9999\r\n", true,
         Status::Accepted, "SN9999", "10000"},
        {"count up past the field width stops", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=10000\r\n", true,
         Status::CounterExhausted, "", "10000"},
        {"every counter field must hold it", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=$6nd-$2nx\r\nUSB_SN_CURRENT=256\r\n", true,
         Status::CounterExhausted, "", "256"},
        {"hexadecimal field full", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=$2nx\r\nUSB_SN_CURRENT=255\r\n", true,
         Status::Accepted, "FF", "256"},
        {"count down from a counter wider than its field", "USB_SN_MODE=1\r\nUSB_SN_FORMAT=$2nd\r\nUSB_SN_CURRENT=150\r\n", true,
         Status::CounterExhausted, "", "150"},
        {"a field of width 0 shows no counter", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=A$0nd\r\nUSB_SN_CURRENT=150\r\n", true,
         Status::Accepted, "A", "151"},
        {"fixed keeps a counter wider than its field", "USB_SN_MODE=2\r\nUSB_SN_FORMAT=$2nd\r\nUSB_SN_CURRENT=123\r\n", true,
         Status::Accepted, "23", "123"},
        {"counter that cannot be written: number not offered", "USB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=5\r\n", true,
         Status::CounterNotSaved, "", "5", true, true},
        {"bad format", "USB_SN_FORMAT=SN$4n\r\nUSB_SN_CURRENT=5\r\n", true, Status::BadFormat, "", "5"},
        {"printf text in format", "USB_SN_FORMAT=%s%n$2nd\r\nUSB_SN_CURRENT=5\r\n", true, Status::Accepted, "%S%N05", "6"},
        {"counter is no number", "USB_SN_FORMAT=$4nd\r\nUSB_SN_CURRENT=12abc\r\n", true, Status::BadCounter, "", "12abc"},
        {"no network adapter", "USB_SN_FORMAT=$1id$4nd\r\nUSB_SN_CURRENT=5\r\n", true, Status::MacUnreadable, "", "5", false},
        {"slot port", "USB_SN_FORMAT=$2ud-$2nd\r\nUSB_SN_CURRENT=5\r\n", true, Status::Accepted, "03-05", "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setNetworkCard(c.macPresent);
        const std::string file = cfg(std::string("[VENDOR]\r\n") + c.vendor, c.readOnly ? "read-only.cfg" : "test.cfg");
        if (c.readOnly) fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        TCorvaneConfigVendor v;
        v.load(file);
        std::string offered;
        const TSerialNoDraw draw = v.drawSerialNo(3, [&](const std::string& serialNo) {
            offered = serialNo;
            return c.taken;
        });
        EXPECT_EQ(draw.status, c.status) << draw.error;
        EXPECT_EQ(draw.serialNo, c.serialNo);
        EXPECT_EQ(fileCounter(file), c.counterAfter);
        EXPECT_EQ(draw.accepted(), c.status == Status::Accepted);
        if (c.status == Status::Accepted || c.status == Status::Refused) {
            EXPECT_EQ(offered, c.serialNo);
            EXPECT_TRUE(draw.error.empty());
        } else {
            EXPECT_EQ(offered, "") << "offered to the device after an error";
            EXPECT_FALSE(draw.error.empty());
        }
        EXPECT_EQ(draw.errorCode, c.status == Status::MacUnreadable ? 0x7000 : 0);
        EXPECT_EQ(draw.counterSaved, c.status != Status::CounterNotSaved);
    }
    setNetworkCard(true);
    // The refused number is a gap the log names.
    EXPECT_NE(logText().find("Serial number SN0005 (USB_SN_CURRENT 5) not written -- usb:03; it stays unused"),
              std::string::npos);
}

// The line's program folder lets every user read the configuration and the folder, and so lock
// them: an outsider's locks on both hold up none of the 16 slots' draws, which write the counter
// under its lock (nor are they another user's to wait for).
TEST_F(VendorTest, AnOutsidersLocksOnTheConfigurationFailNoDraw) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an outsider";
    static constexpr unsigned kGroup = 60150, kMember = 60151, kOutsider = 60153;
    platform::test_support::TempFolder open;  // in /tmp, which every user may pass
    ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
    const fs::path bin = open.path() / "bin";
    fs::create_directory(bin);
    ASSERT_EQ(::chown(bin.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(bin.c_str(), 02775), 0);
    const fs::path file = bin / "simline.cfg";
    writeText(file, "[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=0\r\n");
    ASSERT_EQ(::chown(file.c_str(), kMember, kGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    const std::string paths[] = {file.string(), bin.string()};
    platform::test_support::HoldingProcess outsider({kOutsider, kOutsider}, [&paths] {
        for (const std::string& path : paths) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
        }
        return true;
    });
    ASSERT_TRUE(outsider.holds());

    constexpr int kSlots = 16, kDraws = 2;
    const int answer = platform::test_support::runBounded(
        [&] {
            TCorvaneConfigVendor v;
            v.load(file.string());
            std::atomic<int> failed{0};
            {
                std::vector<std::jthread> slots;
                for (int slot = 0; slot < kSlots; ++slot)
                    slots.emplace_back([&, slot] {
                        for (int draw = 0; draw < kDraws; ++draw)
                            if (!v.drawSerialNo(slot).accepted()) ++failed;
                    });
            }
            return failed.load();
        },
        std::chrono::seconds(60));
    EXPECT_EQ(answer, 0) << "draws failed (-1: they hung)";
    EXPECT_EQ(fileCounter(file.string()), std::to_string(kSlots * kDraws));
}

// A writer of the configuration halted while it holds the file's write lock fails a draw once the
// write lock's bound has passed, well within the counter lock's, and the log names its holder.
TEST_F(VendorTest, AWriteLockHeldPastItsBoundFailsTheDrawNamingItsHolder) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=5\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    ASSERT_TRUE(v.drawSerialNo(0).accepted());
    const fs::path lockFile = root() / ".test.cfg.WriteMutex.lock";
    platform::test_support::LockHoldingProcess holder(lockFile);
    ASSERT_TRUE(holder.holds());
    platform::setProfileWriteLockBound(std::chrono::milliseconds(200));
    bool offered = false;
    const TSerialNoDraw draw = v.drawSerialNo(0, [&](const std::string&) { return offered = true; });
    platform::setProfileWriteLockBound(platform::kProfileWriteLockBound);
    EXPECT_EQ(draw.status, Status::CounterNotSaved) << draw.error;
    EXPECT_FALSE(offered);
    EXPECT_EQ(fileCounter(file), "6");
    const std::string log = logText();
    EXPECT_NE(log.find("USB_SN_CURRENT 7 could not be written to " + file), std::string::npos) << log;
    EXPECT_NE(log.find("process " + std::to_string(holder.pid())), std::string::npos) << log;
}

TEST_F(VendorTest, NumberIsTakenInTheFileBeforeTheDeviceSeesIt) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=1\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=7\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    std::string counterSeenByTheDevice;
    EXPECT_TRUE(v.drawSerialNo(0, [&](const std::string&) {
                     counterSeenByTheDevice = fileCounter(file);
                     return true;
                 }).accepted());
    EXPECT_EQ(counterSeenByTheDevice, "6");
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "SN0006");
}

// A number sent to a drive that never answered may be held by it: the log says so (not that it
// stays unused), and the number is never given again.
TEST_F(VendorTest, NumberSentWithoutAnAnswerIsLoggedAsUnknownAndNotGivenAgain) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$4nd\r\nUSB_SN_CURRENT=5\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    const TSerialNoDraw draw = v.drawSerialNo(2, [](const std::string&) { return TSerialNoTake::Unknown; });
    EXPECT_EQ(draw.status, TSerialNoDraw::Status::Unconfirmed);
    EXPECT_FALSE(draw.accepted());
    EXPECT_EQ(draw.serialNo, "SN0005");
    EXPECT_EQ(fileCounter(file), "6");
    const std::string log = logText();
    EXPECT_NE(log.find("Serial number SN0005 (USB_SN_CURRENT 5) sent without an answer -- usb:02; whether the drive holds "
                       "it is unknown; it is not given again"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("SN0005 (USB_SN_CURRENT 5) not written"), std::string::npos) << log;
    EXPECT_EQ(v.drawSerialNo(2).serialNo, "SN0006");
}

TEST_F(VendorTest, DrawContinuesFromTheFileAndTheDailyReset) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_FORMAT=$2dd$4nd\r\nUSB_SN_CURRENT=5\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    // Another process drew up to 100: this one continues from there.
    platform::writeProfileString("VENDOR", "USB_SN_CURRENT", "100", file);
    std::tm today = mgrtest::clockAt(2024, 7, 4);
    TSerialNoGenerator g = v.getSerialNoGenerator();
    g.setClock([&today] { return today; });
    v.setSerialNoGenerator(g);
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "040100");
    EXPECT_EQ(fileCounter(file), "101");
    EXPECT_EQ(v.getUsbSnCurrent(), 101);

    // A refused number is never offered again: the device may hold it.
    EXPECT_EQ(v.drawSerialNo(0, [](const std::string&) { return false; }).serialNo, "040101");
    EXPECT_EQ(fileCounter(file), "102");
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "040102");

    // The daily reset starts the new day at 0, and the count goes on from there.
    v.setUsbSnDailyReset(true);
    today = mgrtest::clockAt(2024, 7, 5);
    EXPECT_EQ(v.drawSerialNo(0, [](const std::string&) { return false; }).serialNo, "050000");
    EXPECT_EQ(fileCounter(file), "1");
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "050001");
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "050002");
    EXPECT_EQ(fileCounter(file), "3");

    // A format without "u" leaves the slot port as it was.
    v.setUsbSnFormat("$1ud");
    EXPECT_EQ(v.drawSerialNo(6).serialNo, "6");
    v.setUsbSnFormat("u$2nd");
    EXPECT_EQ(v.drawSerialNo(9).serialNo, "U04");
    EXPECT_EQ(v.getSerialNoGenerator().getUsbPort(), 6);
}

TEST_F(VendorTest, DailyResetNeverEndsACountDown) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=1\r\nUSB_SN_DAILY_RESET=1\r\n"
                                 "USB_SN_FORMAT=$2dd$4nd\r\nUSB_SN_CURRENT=500\r\n");
    TCorvaneConfigVendor v;
    v.load(file);
    std::tm today = mgrtest::clockAt(2024, 7, 4);
    TSerialNoGenerator g = v.getSerialNoGenerator();
    g.setClock([&today] { return today; });
    v.setSerialNoGenerator(g);
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "040500");
    // A new day: the operator's counter goes on counting down instead of dropping to 0.
    today = mgrtest::clockAt(2024, 7, 5);
    const TSerialNoDraw draw = v.drawSerialNo(0);
    EXPECT_TRUE(draw.accepted()) << draw.error;
    EXPECT_EQ(draw.serialNo, "050499");
    EXPECT_EQ(fileCounter(file), "498");
    EXPECT_TRUE(v.getSerialNoGenerator().getDailyReset());
    EXPECT_NE(logText().find("Daily reset of USB_SN_CURRENT skipped: counting down keeps 499"), std::string::npos);
    // Counting up, the same setting restarts the day at 0.
    v.setUsbSnMode(TCorvaneConfigVendor::kCountUp);
    today = mgrtest::clockAt(2024, 7, 6);
    EXPECT_EQ(v.drawSerialNo(0).serialNo, "060000");
}

// A drawing process dies at random moments, many times over: no number reaches two devices,
// and no temp copy of the configuration file stays behind.
TEST_F(VendorTest, DrawingProcessKilledAtRandomNeverGivesANumberTwice) {
    const std::string name = "crash.cfg";
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=1\r\n", name);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // it holds secrets
    const fs::path devices = root() / "devices.txt";
    const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "config_vendor_crash_helper";
    const auto tempFiles = [&] {
        std::vector<fs::path> temps;
        for (const auto& entry : fs::directory_iterator(root())) {
            if (entry.path().filename().string().rfind("." + name + ".tmp", 0) == 0) temps.push_back(entry.path());
        }
        return temps;
    };
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int kRuns = 40;
    for (int run = 0; run < kRuns; ++run) {
        // Dies at a random moment of one of its next draws.
        const std::string dieAfter = std::to_string(random() % 1000);
        const platform::ProcessResult result = platform::startProcess(
            helper, {file, devices.string(), dieAfter}, platform::ProcessOptions::waitAtMost(std::chrono::seconds(20)));
        ASSERT_TRUE(result.finished) << result.error;
        ASSERT_EQ(result.exitCode, 128 + SIGALRM) << "run " << run;
        // At most the copy of the write that was cut short, and never readable by more than
        // the file itself (private until the instant before it replaces the file).
        const auto temps = tempFiles();
        EXPECT_LE(temps.size(), 1u) << "temp copies pile up";
        const fs::perms fileMode = fs::status(file).permissions() & fs::perms::all;
        for (const fs::path& temp : temps) {
            const fs::perms mode = fs::status(temp).permissions() & fs::perms::all;
            EXPECT_EQ(mode & ~fileMode, fs::perms::none) << "temp copy more open than the file";
        }
    }
    // The next write removes what the last crash left.
    TCorvaneConfigVendor v;
    v.load(file);
    const TSerialNoDraw last = v.drawSerialNo(0);
    ASSERT_TRUE(last.accepted()) << last.error;
    EXPECT_TRUE(tempFiles().empty());

    std::ifstream in(devices);
    std::vector<std::string> written;
    for (std::string line; std::getline(in, line);) written.push_back(line);
    std::set<std::string> distinct(written.begin(), written.end());
    EXPECT_GE(written.size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(distinct.size(), written.size()) << "a serial number reached two devices";
    EXPECT_EQ(distinct.count(last.serialNo), 0u);
}

// What a helper process wrote: its serial numbers and the count of exhausted draws.
struct HelperOutput {
    std::vector<std::string> numbers;
    int exhausted = -1;
};

HelperOutput readOutput(const fs::path& file) {
    HelperOutput out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("exhausted ", 0) == 0) {
            out.exhausted = std::stoi(line.substr(10));
        } else {
            out.numbers.push_back(line);
        }
    }
    return out;
}

// 16 threads here and 16 in a second process draw from one file at the same time, the second
// process under a runtime folder of its own: the counter's lock is the file's, not the user's.
class VendorStressTest : public VendorTest {
protected:
    static constexpr int kThreads = 16;
    static constexpr int kDraws = 20;

    // Runs the draws in both processes; answers every number given and the exhausted count.
    HelperOutput drawEverywhere(const std::string& file) {
        const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "config_vendor_draw_helper";
        const fs::path output = root() / "helper.out";
        const fs::path runtime = root() / "other-run";
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        platform::ProcessResult child = platform::startProcess(
            helper, {file, std::to_string(kThreads), std::to_string(kDraws), output.string(), runtime.string()},
            platform::ProcessOptions::noWait());
        EXPECT_TRUE(child.started) << child.error;

        TCorvaneConfigVendor v;
        v.load(file);
        HelperOutput all;
        all.exhausted = 0;
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kDraws; ++i) {
                    const TSerialNoDraw draw = v.drawSerialNo(t);
                    std::lock_guard lock(mutex);
                    if (draw.accepted()) {
                        all.numbers.push_back(draw.serialNo);
                    } else {
                        EXPECT_EQ(draw.status, Status::CounterExhausted) << draw.error;
                        ++all.exhausted;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();

        // Wait for the helper (bounded), by its pid.
        int status = 0;
        EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const HelperOutput other = readOutput(output);
        all.numbers.insert(all.numbers.end(), other.numbers.begin(), other.numbers.end());
        all.exhausted += other.exhausted;
        return all;
    }
};

TEST_F(VendorStressTest, CountingUpGivesEveryNumberOnce) {
    const std::string file = cfg("[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd\r\nUSB_SN_CURRENT=1000\r\n");
    const HelperOutput all = drawEverywhere(file);
    const int total = 2 * kThreads * kDraws;
    EXPECT_EQ(all.exhausted, 0);
    ASSERT_EQ(static_cast<int>(all.numbers.size()), total);
    const std::set<std::string> distinct(all.numbers.begin(), all.numbers.end());
    EXPECT_EQ(static_cast<int>(distinct.size()), total) << "a serial number was given twice";
    // Exactly the numbers 1000 .. 1000 + total - 1, and the counter moved by the number drawn.
    char first[16], last[16];
    std::snprintf(first, sizeof first, "SN%06d", 1000);
    std::snprintf(last, sizeof last, "SN%06d", 1000 + total - 1);
    EXPECT_EQ(*distinct.begin(), first);
    EXPECT_EQ(*distinct.rbegin(), last);
    EXPECT_EQ(fileCounter(file), std::to_string(1000 + total));
}

TEST_F(VendorStressTest, CountingDownStopsAtZero) {
    const int start = 300;  // fewer than the 640 draws asked for
    const std::string file =
        cfg("[VENDOR]\r\nUSB_SN_MODE=1\r\nUSB_SN_FORMAT=$6nd\r\nUSB_SN_CURRENT=" + std::to_string(start) + "\r\n");
    const HelperOutput all = drawEverywhere(file);
    const std::set<std::string> distinct(all.numbers.begin(), all.numbers.end());
    EXPECT_EQ(static_cast<int>(all.numbers.size()), start);
    EXPECT_EQ(static_cast<int>(distinct.size()), start);
    EXPECT_EQ(all.exhausted, 2 * kThreads * kDraws - start);
    EXPECT_EQ(*distinct.begin(), "000001");
    EXPECT_EQ(fileCounter(file), "0");
}

}  // namespace
