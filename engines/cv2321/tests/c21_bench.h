#pragma once
// A simulated CV2321 line for the engine's tests: the data files of a fixture profile in a
// temporary program folder, and simulated devices of that profile reachable as "sim:<name>".
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "contracts/card_contracts.h"
#include "cv2321_test_support.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"

namespace cv2321test {

class C21Bench {
public:
    // `fixture` names a C21 fixture profile (c21-normal, c21-tiny, c21-8lc, c21-slc, c21-ce03);
    // `tune` may change the description before the files and devices are made.
    explicit C21Bench(const std::string& fixture, void (*tune)(sim::GeometryDescription&) = nullptr);
    ~C21Bench();
    C21Bench(const C21Bench&) = delete;
    C21Bench& operator=(const C21Bench&) = delete;

    const std::filesystem::path& programFolder() const { return dir_.path(); }
    const sim::GeometryDescription& description() const { return description_; }
    // A new device of the profile (in memory), registered until the bench goes.
    std::shared_ptr<sim::SimDevice> addDevice();
    // A device of another profile (the files stay those of the bench's description).
    std::shared_ptr<sim::SimDevice> addDevice(const sim::Profile& profile);
    std::string path(std::size_t index = 0) const { return "sim:" + names_.at(index); }
    sim::SimDevice& device(std::size_t index = 0) { return *devices_.at(index); }

    // One run of the export's flow on device `index` with slot port `port`.
    struct Outcome {
        bool result = false;
        std::vector<int> reports;
        std::vector<int> ceCounts;  // the info record's first value with each report
        std::uint32_t code = 0;
    };
    Outcome run(std::size_t index = 0, int port = 0);

private:
    TempDir dir_;
    sim::GeometryDescription description_;
    std::vector<std::string> names_;
    std::vector<std::shared_ptr<sim::SimDevice>> devices_;
};

// The 64-byte LLF requests the device received, in order.
std::vector<std::vector<std::uint8_t>> requestsOf(sim::SimDevice& device);

}  // namespace cv2321test
