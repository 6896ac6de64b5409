#include "production_test_support.h"

#include "controller/cv2316.h"
#include "platform/path_resolver.h"
#include "sim/fixture_generator.h"

namespace production_test {
namespace {

int uniqueNumber() {
    static int n = 0;
    return ++n;
}

}  // namespace

C16Line::C16Line(const std::string& fixture) {
    std::string error;
    auto g = sim::usb2Fixture(fixture, &error);
    EXPECT_TRUE(g) << error;
    const std::filesystem::path root = tmp_.path();
    platform::setDriveRoot(root / "drives");
    sim::FixtureOptions options;
    options.driveRoot = root / "drives";
    part_ = std::make_unique<session_test::SimPart>(g->profile, root, "production-" + std::to_string(uniqueNumber()),
                                                    options);
    session_ = session_test::identifiedSession(*part_);
}

C16Line::~C16Line() {
    session_.reset();
    platform::setDriveRoot({});
}

std::vector<std::uint8_t> C16Line::parameters() const {
    std::vector<std::uint8_t> b(512, 0);
    int log2 = 0;
    while ((1 << log2) < profile().sectorsPerPage) ++log2;
    b[2] = std::uint8_t(log2);
    b[122] = std::uint8_t(profile().pagesPerBlock >> 8);
    b[123] = std::uint8_t(profile().pagesPerBlock);
    b[0x1FC] = 0xA5;
    b[0x1FE] = 0x5A;
    b[0x1FF] = std::uint8_t(profile().ceCount());
    return b;
}

void C16Line::format() {
    TCorvane& c = controller();
    const std::string image = sim::fixtureCodeImage("SIM:ERASE", "ERASE.hex", 4096);
    ASSERT_TRUE(c.setCodeMode(1));
    ASSERT_TRUE(c.downloadCode(0, image.data(), std::uint32_t(image.size())));
    ASSERT_TRUE(c.setCodeMode(0));
    const auto block = parameters();
    ASSERT_TRUE(c.loadOption(0, 0, 0, block.data(), 512));
    std::uint8_t ready = 0;
    for (int i = 0; i < 50 && !ready; ++i) ASSERT_TRUE(c.readCapacityMarker(&ready));
    ASSERT_TRUE(c.sendLlfCommand(0, 0, block.data(), 512));
    ready = 0;
    for (int i = 0; i < 50 && !ready; ++i) ASSERT_TRUE(c.readCapacityMarker(&ready));
    std::uint16_t word = 0;
    ASSERT_TRUE(c.commandD0(&word));
    ASSERT_EQ(word, 0x6567);
}

std::vector<C16Line::RegisterCommand> C16Line::registerCommands(std::size_t from) {
    std::vector<RegisterCommand> out;
    const auto log = device().log();
    for (std::size_t i = from; i < log.size(); ++i) {
        const auto& e = log[i];
        if (e.status != platform::TransportStatus::Accepted) continue;
        const std::uint16_t address = std::uint16_t(e.cdb[2] << 8 | e.cdb[3]);
        if (e.opcode() == 0xC0) out.push_back({0xC0, address, e.cdb[4], 0});
        if (e.opcode() == 0xC1) out.push_back({0xC1, address, e.cdb[4], e.cdb[5]});
    }
    return out;
}

MessageTarget RecordingWindow::target() {
    MessageTarget t{};
    t.context = this;
    t.post = [](void* c, unsigned m, std::uintptr_t w, std::intptr_t l) {
        static_cast<RecordingWindow*>(c)->posted.push_back({m, w, l});
        return 1;
    };
    t.send = [](void* c, unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        auto* self = static_cast<RecordingWindow*>(c);
        ++self->queries;
        return self->stopAtQuery != 0 && self->queries >= self->stopAtQuery ? 1 : 0;
    };
    return t;
}

}  // namespace production_test
