/*
 * Builds the simulated drive that the production phase tests run on, and the window and clock
 * those phases report to. A C16Line puts its log, drives and configuration under one temporary
 * folder, then identifies a session on the part. Its constructor points the process-wide log
 * folder and drive root there and its destructor clears them, so two lines should not be alive at
 * once. PhaseRig connects a phase to a line, and the recorded messages are read back once the
 * phase has run. The ASSERT checks in the helpers only leave the helper, so a caller has to ask
 * gtest whether one failed.
 */
#include "production_test_support.h"

#include <unistd.h>

#include <fstream>

#include "base/system_logger.h"
#include "config/corvane_config_code_base.h"
#include "controller/cv2316.h"
#include "engines/production/erasing_phase.h"
#include "engines/production/llf_phase.h"
#include "platform/path_resolver.h"
#include "sim/c16_firmware.h"
#include "sim/fixture_generator.h"

namespace production_test {
namespace {

// Counts from 1 within the process. Together with the process id it keeps part names apart, both
// between lines of one run and between test programs running side by side.
int uniqueNumber() {
    static int n = 0;
    return ++n;
}

}  // namespace

C16Line::C16Line(const std::string& fixture, const std::function<void(sim::Profile&)>& tweak) {
    std::string error;
    auto g = sim::namedFixture(fixture, &error);
    EXPECT_TRUE(g) << error;
    // The tweak has to come before SimPart is built, because the part is made from this profile.
    if (tweak) tweak(g->profile);
    const std::filesystem::path root = tmp_.path();
    std::filesystem::create_directories(root / "log");
    TSystemLogger::instance().setFolder((root / "log").string());
    platform::setDriveRoot(root / "drives");
    sim::FixtureOptions options;
    options.driveRoot = root / "drives";
    part_ = std::make_unique<session_test::SimPart>(g->profile, root, "production-" + std::to_string(::getpid()) + "-" + std::to_string(uniqueNumber()),
                                                    options);
    session_ = session_test::identifiedSession(*part_);
}

C16Line::~C16Line() {
    // The session goes while the part it was identified on still exists. part_ and then tmp_ are
    // destroyed after this body, in reverse order of declaration, so the folder outlasts both.
    session_.reset();
    config_.reset();
    TSystemLogger::instance().setFolder("");
    platform::setDriveRoot({});
}

TConfigManager& C16Line::config() {
    // Built on the first call and kept, so settings a test changes through the returned reference
    // are still there when a phase reads them.
    if (!config_) {
        config_ = std::make_unique<TConfigManager>();
        const std::filesystem::path file = tmp_.path() / "code_base.cfg";
        std::ofstream out(file, std::ios::binary);
        out << "[CODE_BASE]\r\n";
        for (int n = 0; n < 3; ++n)
            out << "FLASH_LIST_0" << n << "=" << part_->flashListRoot() << "\r\nCODE_BANK_0" << n << "="
                << part_->codeBankRoot() << "\r\n";
        // Closing flushes the buffered text; without it load could read an empty or cut-off file.
        out.close();
        config_->getCodeBase()->load(file.string());
    }
    return *config_;
}

void C16Line::bootUserFirmware() {
    const sim::c16::Layout l = sim::c16::layout(device());
    ASSERT_TRUE(l.present) << "no format to boot from";
    std::string image = sim::fixtureCodeImage("SIM:FDM", "FDM.bin", 4096);
    // The cleared range includes bytes 352 and 353, so the checksum below is computed with its own
    // field at zero. Clearing after the checksum, or stamping before it, would give a different
    // value.
    std::fill(image.begin() + 304, image.begin() + 512, '\0');
    const std::uint16_t crc = sim::c16::crc16Xmodem(reinterpret_cast<const std::uint8_t*>(image.data()), 2048);
    // Low byte first: a checksum of 0x1234 is stored as 0x34, 0x12.
    image[352] = char(crc & 0xFF);
    image[353] = char(crc >> 8);
    TCorvane& c = controller();
    for (std::uint32_t block : {l.fdm1, l.fdm2}) {
        // The block's first address, counted in 512-byte sectors. With 8 sectors per super page
        // and 256 pages per block, block 3 starts at 6144.
        const std::uint32_t at = block * l.superPage * l.pagesPerBlock;
        for (std::uint32_t s = 0; s < image.size() / 512; ++s)
            ASSERT_TRUE(c.writeFlashPage(at + s, 1, image.data() + s * 512, 512));
    }
    device().powerCycle();
}

int C16Line::logLines(const std::string& text) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(logFolder())) {
        std::ifstream in(e.path());
        // Adds one per matching line, however often the text occurs in it.
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    }
    return n;
}

std::vector<std::uint8_t> C16Line::parameters() const {
    std::vector<std::uint8_t> b(512, 0);
    // The smallest shift that covers the page: 8 sectors give 3, and 6 would also give 3.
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
    // Cleared again, or the marker left from the first wait would skip the second one entirely.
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
        // Refused commands are left out, so a test that makes reads fail counts just those that
        // got through.
        if (e.status != platform::TransportStatus::Accepted) continue;
        const std::uint16_t address = std::uint16_t(e.cdb[2] << 8 | e.cdb[3]);
        if (e.opcode() == 0xC0) out.push_back({0xC0, address, e.cdb[4], 0});
        if (e.opcode() == 0xC1) out.push_back({0xC1, address, e.cdb[4], e.cdb[5]});
    }
    return out;
}

void PhaseRig::bind(production::TProduction& phase, C16Line& line) {
    // The target carries the address of this rig's window, and the clock is passed by pointer, so
    // the rig must stay in place while the phase runs.
    const MessageTarget target = window.target();
    phase.setWindow(&target);
    phase.setDeviceSession(&line.session());
    phase.setConfig(&line.config());
    phase.setClock(&clock);
}

std::vector<std::pair<unsigned, long>> PhaseRig::progress() const {
    std::vector<std::pair<unsigned, long>> out;
    // The status is the low 16 bits of wParam: 0x107D1 gives 2001.
    for (const Message& m : window.posted)
        if (m.number == production::kWmPhaseProgress) out.emplace_back(unsigned(m.wParam & 0xFFFF), long(m.lParam));
    return out;
}

bool PhaseRig::posted(unsigned message) const {
    for (const Message& m : window.posted)
        if (m.number == message) return true;
    return false;
}

bool eraseFormatAndBoot(C16Line& line) {
    PhaseRig rig;
    production::TProductionErasing erasing;
    production::TProductionLlfing llf;
    rig.bind(erasing, line);
    rig.bind(llf, line);
    if (erasing.run() != 0) return false;
    production::LlfParameterBlock block;
    block.parameters = erasing.result().parameters;
    llf.setParameters(block);
    const int formatted = llf.run();
    // Closed before the result is looked at, so a failed format releases the volume too.
    erasing.closeVolume();
    if (formatted != 0) return false;
    line.bootUserFirmware();
    // bootUserFirmware returns nothing, so its failed assertions show up only here. A fatal
    // failure from earlier in the same test also gives false.
    return !::testing::Test::HasFatalFailure();
}

void addFault(sim::SimDevice& device, std::uint8_t opcode, std::uint64_t nth, std::uint64_t count,
              sim::FaultAction action) {
    sim::FaultRule rule;
    rule.opcode = opcode;
    rule.nth = nth;
    rule.count = count;
    rule.action = action;
    device.addFault(rule);
}

MessageTarget RecordingWindow::target() {
    MessageTarget t{};
    t.context = this;
    t.post = [](void* c, unsigned m, std::uintptr_t w, std::intptr_t l) {
        auto* self = static_cast<RecordingWindow*>(c);
        if (self->onPost) self->onPost({m, w, l});
        self->posted.push_back({m, w, l});
        return 1;
    };
    t.send = [](void* c, unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        auto* self = static_cast<RecordingWindow*>(c);
        // Each sent message counts as a query, whatever its number. Counting comes before the hook
        // and the answer, so with stopAtQuery at 16 the first 15 queries get 0 and the 16th gets
        // 1.
        ++self->queries;
        if (self->onQuery) self->onQuery(self->queries);
        return self->stopAtQuery != 0 && self->queries >= self->stopAtQuery ? 1 : 0;
    };
    return t;
}

}  // namespace production_test
