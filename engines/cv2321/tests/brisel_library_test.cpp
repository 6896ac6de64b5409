// libBrisel.so as a slot worker reaches it: loaded by file name from the program folder, its
// export bound by name, sixteen devices of a simulated line formatted at once on sixteen threads,
// each checked by the firmware view afterwards.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "c21_bench.h"
#include "contracts/card_contracts.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"
#include "sim/c21_firmware_view.h"

using cv2321test::C21Bench;

namespace {
// Sets the program folder for the length of a test and passes an empty path at the end, even when
// an ASSERT leaves the test early. It must be in place before the library is opened by its bare
// file name.
struct ProgramFolder {
    explicit ProgramFolder(const std::filesystem::path& folder) { platform::setProgramFolder(folder); }
    ~ProgramFolder() { platform::setProgramFolder({}); }
};

// What one run of the export writes to. Each thread has its own, so the slots need no lock.
struct Slot {
    TProgressWrapper wrapper;
    mpInfoStruct info;
    std::vector<int> reports;
    bool result = false;
};
// The callback receives no pointer to its slot, so the slot is found through the thread. This
// works because the export calls back on the thread that called it.
thread_local Slot* t_slot = nullptr;

void callback(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info) {
    wrapperProgressCallback(wrapper, value, info);
    if (t_slot) t_slot->reports.push_back(value);
}
}  // namespace

TEST(BriselLibrary, SixteenSlotsFormatAtOnceThroughTheExport) {
    C21Bench bench("c21-tiny");
    for (int i = 0; i < 16; ++i) bench.addDevice();
    // CORVANE_BIN_DIR must name the folder that holds the built library. The copy puts the library
    // in the program folder, from which it is loaded.
    std::filesystem::copy_file(std::filesystem::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kBrisel,
                               bench.programFolder() / card_library::kBrisel);
    ProgramFolder folder(bench.programFolder());
    std::string error;
    auto library = platform::DynamicLibrary::open(card_library::kBrisel, &error);
    ASSERT_TRUE(library) << error;
    auto open = library->function<OpenCardForCv2321Fn>(card_library::kOpenCardForCv2321);
    ASSERT_NE(open, nullptr);

    // The current folder belongs to the whole process, so one comparison after the threads end
    // covers all sixteen runs.
    const auto before = std::filesystem::current_path();
    std::array<Slot, 16> slots;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            Slot& s = slots[std::size_t(i)];
            t_slot = &s;
            s.info.slotIndex = i;
            std::snprintf(s.info.partName, sizeof s.info.partName, "%s", bench.description().profile.partName.c_str());
            std::string path = bench.path(std::size_t(i));
            s.result = open(path.data(), &s.wrapper, callback, &s.info);
        });
    // The threads must have ended before the slots are read, as the plain fields have no other
    // synchronisation.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::filesystem::current_path(), before) << "the export leaves the current folder as it was";
    for (int i = 0; i < 16; ++i) {
        const Slot& s = slots[std::size_t(i)];
        EXPECT_TRUE(s.result) << "slot " << i << " code 0x" << std::hex << s.info.errorCode;
        EXPECT_EQ(s.reports, (std::vector<int>{10, 50, 100, 150, 180, 200})) << "slot " << i;
        EXPECT_EQ(s.wrapper.value.load(), 200) << "slot " << i;
        EXPECT_EQ(s.wrapper.ceCount.load(), 1) << "slot " << i;
        sim::SimDevice& d = bench.device(std::size_t(i));
        // The restart comes before the audit, so the view is built from what the device still
        // holds afterwards.
        d.powerCycle();
        auto view = d.withLock([](sim::SimDevice& dev) { return sim::c21::auditFormat(dev, 0); });
        EXPECT_TRUE(view.ok()) << "slot " << i << ":\n" << view.report();
    }
}

TEST(BriselLibrary, DeviceThatDoesNotAnswerReportsFailureWithItsCode) {
    C21Bench bench("c21-tiny");
    std::filesystem::copy_file(std::filesystem::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kBrisel,
                               bench.programFolder() / card_library::kBrisel);
    ProgramFolder folder(bench.programFolder());
    auto library = platform::DynamicLibrary::open(card_library::kBrisel);
    ASSERT_TRUE(library);
    auto open = library->function<OpenCardForCv2321Fn>(card_library::kOpenCardForCv2321);
    Slot s;
    t_slot = &s;
    // No device is registered under this name, so the run fails before its first progress position
    // and -5 is the only value recorded.
    char path[] = "sim:no-such-device";
    EXPECT_FALSE(open(path, &s.wrapper, callback, &s.info));
    // The slot is a local, so the thread's pointer to it must not outlive the test.
    t_slot = nullptr;
    EXPECT_EQ(s.reports, std::vector<int>{-5});
    EXPECT_EQ(s.info.errorCode.load(), 0x4401u);
    EXPECT_FALSE(open(path, nullptr, nullptr, nullptr)) << "no record, no callback: still no crash";
}
