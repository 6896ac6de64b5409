/*
 * Builds the fixture files and devices for a test and runs the open-card flow on them in-process.
 * The constructor writes the data files, addDevice registers devices under names that path turns
 * into "sim:" paths, and run calls openCard on one of them and collects its reports. The reports
 * reach run through a thread-local recorder, since the callback has no parameter for it. The
 * destructor removes the names from the registry again.
 */
#include "c21_bench.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engines/cv2321/open_card.h"
#include "platform/scsi_transport.h"

namespace cv2321test {
namespace {
struct Recorder {
    std::vector<int> reports;
    std::vector<int> ceCounts;
};
thread_local Recorder* t_recorder = nullptr;

void record(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info) {
    wrapperProgressCallback(wrapper, value, info);
    if (!t_recorder) return;
    t_recorder->reports.push_back(value);
    // -1 stands for a report without an info record, so both lists keep the same length.
    t_recorder->ceCounts.push_back(info ? info->ceCount : -1);
}
}  // namespace

C21Bench::C21Bench(const std::string& fixture, void (*tune)(sim::GeometryDescription&)) {
    std::string error;
    auto d = sim::namedFixture(fixture, &error);
    if (!d) throw std::runtime_error(error);
    description_ = *d;
    // The change must come before the files are generated, since the files and the default devices
    // both follow this description.
    if (tune) tune(description_);
    if (!sim::generateFixture(description_, dir_.path(), {}, &error)) throw std::runtime_error(error);
}

C21Bench::~C21Bench() {
    for (const std::string& n : names_) platform::sim_registry::remove(n);
}

std::shared_ptr<sim::SimDevice> C21Bench::addDevice() { return addDevice(description_.profile); }

std::shared_ptr<sim::SimDevice> C21Bench::addDevice(const sim::Profile& profile) {
    // Shared by all benches of the process, so their device names do not collide in the registry.
    static std::atomic<int> counter{0};
    auto device = sim::SimDevice::createInMemory(profile);
    std::string name = "c21-bench-" + std::to_string(counter++);
    platform::sim_registry::add(name, device);
    names_.push_back(name);
    devices_.push_back(device);
    return device;
}

C21Bench::Outcome C21Bench::run(std::size_t index, int port) {
    Recorder recorder;
    t_recorder = &recorder;
    TProgressWrapper wrapper;
    mpInfoStruct info;
    info.slotIndex = port;
    std::snprintf(info.partName, sizeof info.partName, "%s", description_.profile.partName.c_str());
    std::string devicePath = path(index);
    Outcome o;
    o.result = cv2321::openCard(devicePath.data(), &wrapper, record, &info, dir_.path());
    t_recorder = nullptr;
    o.reports = recorder.reports;
    o.ceCounts = recorder.ceCounts;
    o.code = info.errorCode;
    return o;
}

std::vector<std::vector<std::uint8_t>> requestsOf(sim::SimDevice& device) {
    return device.withLock([](sim::SimDevice& d) {
        std::vector<std::vector<std::uint8_t>> out;
        const auto& log = d.state().blobs["C21_REQUESTS"];
        // The log is a run of 64-byte requests; 150 bytes would give two, and the incomplete tail
        // is dropped.
        for (std::size_t at = 0; at + 64 <= log.size(); at += 64) out.emplace_back(log.begin() + std::ptrdiff_t(at), log.begin() + std::ptrdiff_t(at + 64));
        return out;
    });
}

}  // namespace cv2321test
