/*
 * Builds a simulated device on disk and in memory, and writes to its flash the data a search is
 * meant to find. The constructor lays out a temporary folder with the flash list, the search code,
 * its directory.ini and the configuration, and identifies the session last, because the session
 * reads those lists. Blocks and pages are then written through the session's controller, while the
 * host capacity is set in the simulator itself. A search made here holds plain pointers, so the
 * device and the clock must outlive it.
 */
#include "tessal_test_support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "controller/corvane.h"
#include "platform/path_resolver.h"

namespace tessal_test {
namespace {

// Binary mode keeps the line ends as they are, which the edit of the [BIN2_01] line relies on. A
// file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int uniqueNumber() {
    static int n = 0;
    return ++n;
}

}  // namespace

std::vector<std::uint8_t> searchImage() {
    std::vector<std::uint8_t> image(1000);
    const std::string tag = "SIM:SEARCH";
    // The ten letters of the tag and six zeros fill the first 16 bytes; from there the pattern
    // runs, byte 16 being 16 * 13 + 5 = 213. A length of 1000 makes the last HEX record a short
    // one of 8 bytes.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = i < 16 ? 0 : std::uint8_t(i * 13 + 5);
    std::copy(tag.begin(), tag.end(), image.begin());
    return image;
}

std::string intelHex(const std::vector<std::uint8_t>& image) {
    std::string out;
    char b[16];
    for (std::size_t at = 0; at < image.size(); at += 16) {
        const std::size_t n = std::min<std::size_t>(16, image.size() - at);
        // The checksum covers length, both address bytes and data; the record type is 0 and adds
        // nothing. Adding `at` whole is enough, as only the low 8 bits are kept: the last record,
        // 8 bytes at 0x03E0, starts from 8 + 3 + 0xE0 = 0xEB. The negated sum written at the end
        // brings the record to 0 modulo 256.
        std::uint8_t sum = std::uint8_t(n + (at >> 8) + at);
        std::snprintf(b, sizeof b, ":%02X%04X00", unsigned(n), unsigned(at));
        out += b;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02X", image[at + i]);
            out += b;
            sum = std::uint8_t(sum + image[at + i]);
        }
        std::snprintf(b, sizeof b, "%02X\r\n", std::uint8_t(-sum));
        out += b;
    }
    return out + ":00000001FF\r\n";
}

C16Device::C16Device(const C16Options& options) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::C16);
    p.groups = options.groups;
    p.blocksPerDie = options.blocksPerDie;
    p.raw.setUInt("TIMING", "SEARCH_READY_POLLS", options.searchReadyPolls);
    const std::filesystem::path root = tmp_.path();
    // The drive root belongs to the whole process and has to be set before the part and the
    // session look for their lists. The tests therefore keep one device alive at a time.
    platform::setDriveRoot(root / "drives");
    sim::FixtureOptions fixture;
    fixture.driveRoot = root / "drives";
    part_ = std::make_unique<session_test::SimPart>(p, root, "tessal-" + std::to_string(uniqueNumber()), fixture);

    // The list the session reads: BIN2_01 cut to the wanted number of tokens.
    const std::filesystem::path list = root / "drives" / "c" / (p.partName + ".txt");
    if (options.bin201Bytes != 32) {
        std::string text = readFile(list);
        std::size_t at = text.find("[BIN2_01]\n");
        // 10 is the length of the section line with its line end, so `line` is the start of the
        // tokens. The replacement stops before the next line end, and 31 tokens leave out the
        // final "01".
        std::size_t line = at + 10, end = text.find('\n', line);
        std::string tokens;
        for (int i = 0; i < options.bin201Bytes; ++i) tokens += (i ? "," : "") + std::string(i == 31 ? "01" : "00");
        text.replace(line, end - line, tokens);
        session_test::writeFile(list, text);
    }
    // The search code and the directory.ini entries that name it, under both section names.
    const std::string folder = part_->folderName();
    session_test::writeFile(root / "CODE_BANK_00" / folder / "SEARCH.hex", intelHex(searchImage()));
    std::string ini;
    for (const std::string& section : {p.partName, session_test::flashIdText(p)})
        ini += "[" + section + "]\r\nCODE_SWAP=" + folder + "\\SEARCH.hex\r\n";
    session_test::writeFile(root / "CODE_BANK_00" / folder / "directory.ini", ini);

    session_test::writeFile(root / "tessal.cfg", "[CODE_BASE]\r\nFLASH_LIST_00=" + part_->flashListRoot() +
                                                     "\r\nCODE_BANK_00=" + part_->codeBankRoot() + "\r\n");
    config_ = std::make_unique<TConfigManager>();
    config_->load((root / "tessal.cfg").string());

    session_ = session_test::identifiedSession(*part_);
}

C16Device::~C16Device() {
    // The session goes first, while the drive root still points to its files. Left to the members'
    // own destruction it would end after the root had been cleared.
    session_.reset();
    platform::setDriveRoot({});
}

std::unique_ptr<TTessalCv4416> C16Device::makeSearch(FakeClock& clock) {
    auto search = std::make_unique<TTessalCv4416>();
    search->setConfig(config_.get());
    search->setSlotContext(session_.get());
    search->setClock(&clock);
    return search;
}

void C16Device::plantSystemBlock(int block, const SortRecord& record) {
    TCorvane* c = session_->getController();
    const std::uint32_t s = std::uint32_t(sectorsPerPage()), p = std::uint32_t(pagesPerBlock());
    const std::uint8_t extras[4] = {0x00, 0x00, 0x03, 0xFA};
    // These four registers supply the extra bytes of the next page written. They go back to 0xFF
    // before page 1, so that the first page alone carries the mark.
    for (int i = 0; i < 4; ++i) c->writeRegister(0x39E8 + i, 0, extras[i]);
    std::uint8_t gate[512] = {};
    c->readRegister(0x3F04, 0, gate, sizeof gate);
    // Bit 0 is cleared just for the two page writes; the value read before is put back at the end.
    c->writeRegister(0x3F04, 0, gate[0] & 0xFE);
    std::vector<std::uint8_t> page0(s * 512, 0x11);
    // Flash addresses count sectors: with 8 sectors a page and 128 pages a block, block 255 starts
    // at 8 * 128 * 255 = 261,120.
    c->writeFlashPage(s * p * std::uint32_t(block), 0, page0.data(), std::uint32_t(page0.size()));
    std::vector<std::uint8_t> rec(512, 0);
    rec[26] = std::uint8_t(record.blocksPerCe >> 8);
    rec[27] = std::uint8_t(record.blocksPerCe);
    rec[74] = record.sortMode;
    rec[94] = record.sortOption;
    for (std::size_t i = 0; i < record.badPerCe.size() && i < 8; ++i) {
        rec[256 + 2 * i] = std::uint8_t(record.badPerCe[i] >> 8);
        rec[257 + 2 * i] = std::uint8_t(record.badPerCe[i]);
    }
    // Copies exactly three characters without a terminator, so a signature must have at least
    // three.
    std::copy(record.signature, record.signature + 3, rec.begin() + 496);
    for (int i = 0; i < 4; ++i) c->writeRegister(0x39E8 + i, 0, 0xFF);
    c->writeFlashPage(s * 1 + s * p * std::uint32_t(block), 0, rec.data(), 512);
    c->writeRegister(0x3F04, 0, gate[0]);
}

void C16Device::writeInfoBlock(std::uint8_t kind, std::uint16_t count, std::uint8_t p1, std::uint8_t p2,
                               bool signature) {
    std::vector<std::uint8_t> block(512, 0);
    if (signature) {
        block[0] = 0x05;
        block[1] = 0xFA;
    }
    block[338] = kind;
    // Low byte first here, while the counts of the sort record are stored high byte first.
    block[339] = std::uint8_t(count);
    block[340] = std::uint8_t(count >> 8);
    block[341] = p1;
    block[342] = p2;
    session_->getController()->writeInfoBlock(1, block.data());
}

void C16Device::format(std::uint64_t sectors) {
    device().withLock([&](sim::SimDevice& d) { d.setStoreFormatted(sectors != 0, sectors); });
}

// Attempts the transport did not accept are left out.
std::size_t C16Device::commandsWithOpcode(std::uint8_t opcode) {
    std::size_t n = 0;
    for (const sim::LogEntry& e : part_->device().log())
        if (e.opcode() == opcode && e.status == platform::TransportStatus::Accepted) ++n;
    return n;
}

}  // namespace tessal_test
