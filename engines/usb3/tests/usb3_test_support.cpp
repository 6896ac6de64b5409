/*
 * Builds the surroundings an engine test runs in: data files in a temporary program folder, and
 * devices that the engine opens through a "sim:" path. The folder and the device registry are
 * process-wide state, so the objects here set them up on construction and most undo that on
 * destruction. Commands sent to a register device change byte and sector maps, which a test can
 * preset before a run and inspect afterwards together with the recorded commands. The remaining
 * helpers work directly on simulated storage, copying out a volume or replacing a defect table.
 */
#include "usb3_test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "engines/usb3/engine_timing.h"
#include "engines/usb3/progress_plan.h"
#include "platform/program_folder.h"
#include "sim/command_table.h"
#include "sim/u3_firmware.h"

namespace usb3test {

namespace {
// The process ID separates test processes running at the same time, and the atomic counter
// separates names within one process, so folders and registry entries don't collide.
std::string uniqueName(const char* prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}
}  // namespace

// Tokens are pushed strictly in file order, since a value's index is its position. The groups add
// up to 147, and an indexed assignment is valid only once its group has been pushed:
// kIndexZoneSize is 54 + 22 = 76, inside the decimal group at 54 to 94.
LlfValues::LlfValues() {
    // A sound entry: one plane, pages-per-block shift 7 (128 pages), 256 blocks per list.
    for (int i = 0; i < 47; ++i) tokens.push_back("00000000");
    tokens[kIndexWord12] = "03000000";  // 8 sectors a page
    tokens[kIndexWord16] = "00070008";  // block-count shift 8, pages-per-block shift 7
    tokens[kIndexWord20] = "00000100";  // 256 blocks
    tokens.push_back("A1");             // text field
    for (int i = 0; i < 6; ++i) tokens.push_back("00000000");
    for (int i = 0; i < 41; ++i) tokens.push_back("0");
    tokens[kIndexDecimal] = "128";       // pages per block
    tokens[kIndexZoneSize] = "64";       // zone size
    for (int i = 0; i < 8; ++i) tokens.push_back("0000");
    for (int i = 0; i < 4; ++i) tokens.push_back("0");
    for (int i = 0; i < 17; ++i) tokens.push_back("00000000");
    for (int i = 0; i < 10; ++i) tokens.push_back(i == 9 ? "08" : "00");  // byte 489: SBLK sectors a page
    tokens.push_back("00000000");
    tokens.push_back("00000000");
    for (int i = 0; i < 6; ++i) tokens.push_back("00");
    for (int i = 0; i < 2; ++i) tokens.push_back("0000");
    for (int i = 0; i < 2; ++i) tokens.push_back("00");
    tokens.push_back("00000000");
}

// The ID and part name share the first line with nothing between them. Each value then gets its
// own line behind a running label, such as "v3 03000000".
std::string LlfValues::text(const std::string& id, const std::string& partName) const {
    std::string out = id + partName + "\n";
    for (std::size_t i = 0; i < tokens.size(); ++i) out += "v" + std::to_string(i) + " " + tokens[i] + "\n";
    return out;
}

// Zero delays keep tests from waiting, and the progress plan is reset so nothing carries over from
// an earlier test. These settings are global, so two of these objects must not overlap: the first
// one destroyed would clear the folder of the other.
ProgramFolder::ProgramFolder() {
    root_ = fs::temp_directory_path() / uniqueName("usb3-program-");
    fs::create_directories(root_);
    platform::setProgramFolder(root_);
    usb3::setEngineTiming({std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                           std::chrono::milliseconds(0)});
    usb3::resetProgressPlan();
}

ProgramFolder::~ProgramFolder() {
    platform::setProgramFolder({});
    usb3::setEngineTiming({});
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void ProgramFolder::write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    // Binary mode keeps line ends as given, and the temporary stream closes at the end of the
    // statement, so the file is complete on return.
    std::ofstream(root_ / relative, std::ios::binary) << text;
}

void ProgramFolder::writeBytes(const fs::path& relative, const Bytes& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream out(root_ / relative, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that can't be opened gives an empty result, the same as an empty file.
Bytes ProgramFolder::read(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ProgramFolder::writeEngineFiles(const sim::Profile& profile, const LlfValues& values) const {
    write("FlashList/2311/LLFFlashConfig.u3", values.text(idDigits(profile), profile.partName));
    for (const char* v : {"V1", "V2"}) {
        Bytes code(20000);
        // The pattern repeats every 256 bytes and starts 7, 20, 33.
        for (std::size_t i = 0; i < code.size(); ++i) code[i] = std::uint8_t(i * 13 + 7);
        // This goes under "normal" while writeCodeBank uses "Normal". On a case-sensitive file
        // system these are two folders, so both can hold a bank1.bin.exp with different content.
        writeBytes(fs::path("CodeBank/2311") / v / "normal/bank1.bin.exp", code);
        writeCodeBank(v);
    }
}

void ProgramFolder::writeCodeBank(const std::string& version) const {
    const fs::path folder = fs::path("CodeBank/2311") / version / "Normal";
    // Each bank is filled with its own number, so a test can tell from any byte which bank it came
    // from.
    for (int n = 0; n < 7; ++n) writeBytes(folder / ("bank" + std::to_string(n) + ".bin.exp"), Bytes(1000, std::uint8_t(n)));
    Bytes ram(5000);
    for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = std::uint8_t(i * 3);
    writeBytes(folder / "RamCode.bin.exp", ram);
    writeBytes(folder / "common.bin.exp", Bytes(3000, 0xC0));
    Bytes sentry(700, 0x5E);
    // This path has no version in it, so a call for the other version rewrites the same file with
    // the same bytes.
    writeBytes("FlashList/2311/SentryBLK_Page0.u3", sentry);
}

bool ProgramFolder::writeGeneratedFiles(const sim::GeometryDescription& description, std::string* error) const {
    if (!sim::generateFixture(description, root_ / "generated", {}, error)) return false;
    std::error_code ec;
    // Overwriting lets generated files replace ones that writeEngineFiles put at the same paths.
    fs::copy(root_ / "generated/Arvolt", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec && error) *error = ec.message();
    return !ec;
}

// A shorter ID is padded with "00" and bytes past the twelfth are dropped, so the result always
// has 24 digits.
std::string idDigits(const sim::Profile& profile) {
    auto id = sim::flashIdBytes(profile);
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < 12; ++i) {
        std::snprintf(two, sizeof two, "%02x", i < id.size() ? id[i] : 0);
        out += two;
    }
    return out;
}

// Blocks and pages match the default LlfValues entry (256 and 128), so change them together.
sim::Profile tinyProfile() {
    sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
    p.ces = {0};
    p.planes = 1;
    p.blocksPerDie = 256;
    p.pagesPerBlock = 128;
    return p;
}

Drive::Drive(const sim::Profile& profile) : name(uniqueName("usb3drive")), device(sim::SimDevice::createInMemory(profile)) {
    platform::sim_registry::add(name, device);
}
Drive::~Drive() { platform::sim_registry::remove(name); }

std::vector<sim::LogEntry> Drive::commands(std::uint8_t opcode) const {
    std::vector<sim::LogEntry> out;
    for (const auto& e : device->log())
        if (e.opcode() == opcode) out.push_back(e);
    return out;
}

RegisterDevice::RegisterDevice() : name(uniqueName("usb3regs")) {}
RegisterDevice::~RegisterDevice() = default;

// Registration happens here because a constructor has no shared_ptr to itself to hand over. The
// destructor doesn't unregister, so the caller removes the name, as RegisterEngineTest does in
// TearDown.
std::shared_ptr<RegisterDevice> makeRegisterDevice() {
    auto device = std::make_shared<RegisterDevice>();
    platform::sim_registry::add(device->name, device);
    return device;
}

platform::ScsiResult RegisterDevice::execute(const platform::ScsiCommand& c) {
    // The command is recorded before it is answered, and data is kept only for the Out direction.
    Record r{Bytes(c.cdb, c.cdb + c.cdbLength), {}};
    if (c.direction == platform::DataDirection::Out && c.data) r.dataOut.assign(c.data, c.data + c.dataLength);
    records.push_back(r);
    const std::uint32_t address = c.cdbLength >= 6 ? std::uint32_t(c.cdb[2]) << 24 | std::uint32_t(c.cdb[3]) << 16 |
                                                         std::uint32_t(c.cdb[4]) << 8 | c.cdb[5]
                                                   : 0;
    if (c.cdb[0] == 0xCA && c.data && c.dataLength >= 2) {
        c.data[0] = 0x23;  // controller "2311"
        c.data[1] = 0x11;
    } else if (c.cdb[0] == 0xC0 && c.data) {
        for (std::size_t i = 0; i < c.dataLength; ++i) {
            // Looking up with find leaves the map unchanged, and addresses never written read as
            // 0.
            auto it = bytes.find(address + std::uint32_t(i));
            c.data[i] = it == bytes.end() ? 0 : it->second;
        }
    } else if ((c.cdb[0] == 0xC3 || c.cdb[0] == 0xC4) && c.data) {
        const std::uint8_t option = c.cdb[6];
        // Only option 0 takes the select register into the key, so the same sector address can
        // hold different data for each select value. Other options ignore the register.
        const std::uint32_t select = option == 0 ? peek32(0xFC435C) : 0;
        const std::size_t count = std::size_t(c.cdb[7]) << 8 | c.cdb[8];
        // The loop stops at the end of the caller's buffer even if the CDB asks for more: a count
        // of 8 with 2048 bytes handles 4 sectors.
        for (std::size_t i = 0; i < count && (i + 1) * 512 <= c.dataLength; ++i) {
            const auto key = std::make_tuple(option, select, address + std::uint32_t(i));
            if (c.cdb[0] == 0xC3) {
                // Every sector of one write gets the tag that the register holds at that moment,
                // so the tag must be set before the C3 command.
                sectors[key] = Sector{Bytes(c.data + i * 512, c.data + (i + 1) * 512), peek32(0xFC4160)};
                continue;
            }
            auto it = sectors.find(key);
            if (it == sectors.end()) std::fill(c.data + i * 512, c.data + (i + 1) * 512, 0xFF);
            else std::copy(it->second.data.begin(), it->second.data.end(), c.data + i * 512);
            // There is one tag register for the whole transfer, so a read of several sectors
            // reports the tag of the first.
            if (i == 0) poke32(0xFC4160, it == sectors.end() ? 0xFFFFFFFFu : it->second.tag);
        }
    } else if (c.cdb[0] == 0xC1 && c.cdbLength >= 10) {
        // The CDB carries the value high byte first, while poke32 stores it low byte first:
        // 0x12345678 becomes 78 56 34 12 from the address upwards. The byte form keeps only the
        // last CDB byte.
        const std::uint32_t value = std::uint32_t(c.cdb[6]) << 24 | std::uint32_t(c.cdb[7]) << 16 |
                                    std::uint32_t(c.cdb[8]) << 8 | c.cdb[9];
        if (c.cdb[1] == 0x01) bytes[address] = std::uint8_t(value);
        else poke32(address, value);
    }
    // The hook runs after the answer is in place, so what it changes shows from the next command
    // on. It gets the local record, which stays valid even if the hook clears the list.
    if (afterCommand) afterCommand(*this, r);
    platform::ScsiResult result;
    result.status = platform::TransportStatus::Accepted;
    return result;
}

void RegisterDevice::poke(std::uint32_t address, const Bytes& data) {
    for (std::size_t i = 0; i < data.size(); ++i) bytes[address + std::uint32_t(i)] = data[i];
}

void RegisterDevice::poke32(std::uint32_t address, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[address + std::uint32_t(i)] = std::uint8_t(value >> (8 * i));
}

// Indexing the map creates missing bytes as 0, which is why this method can't be const.
std::uint32_t RegisterDevice::peek32(std::uint32_t address) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[address + std::uint32_t(i)];
    return v;
}

Scripted::Scripted() : name(uniqueName("usb3script")) { platform::sim_registry::add(name, device); }
Scripted::~Scripted() { platform::sim_registry::remove(name); }

Slot::Slot() : config(std::make_unique<TConfigManager>()) {
    info.config = config.get();
    info.serialNumber = serial;
    info.slotIndex = 3;
}

// Text beyond 63 characters is cut to leave room for the terminator, and percent signs are copied
// literally.
void Slot::setSerial(const std::string& text) { std::snprintf(serial, sizeof serial, "%s", text.c_str()); }

fs::path firstVolumeImage(sim::SimDevice& d, const fs::path& to) {
    std::uint8_t mbr[512] = {};
    EXPECT_TRUE(d.store().read(0, 1, mbr));
    // The first partition entry starts at byte 446, with its start sector at offset 8 and its
    // sector count at offset 12.
    const std::uint32_t first = sim::le32(mbr + 446 + 8), count = sim::le32(mbr + 446 + 12);
    std::string error;
    // 64u << 11 is 131072 sectors, or 64 MiB; the resize below then extends the file to the full
    // partition size.
    EXPECT_TRUE(count > 0 && d.store().exportImage(to, first, std::min<std::uint32_t>(count, 64u << 11), &error))
        << error;
    if (count > 0) fs::resize_file(to, std::uint64_t(count) * 512);
    return to;
}

int replaceDefectTable(sim::NandModel& nand, int ce, int plane, const std::vector<std::uint16_t>& entries) {
    // Searches the plane's last ten blocks from the top down, 255 to 246 for 256 blocks, and takes
    // the first whose page 0 carries the defect tag in the low 15 bits of its spare data.
    for (int block = nand.blocksPerPlane() - 1; block >= nand.blocksPerPlane() - 10; --block) {
        const sim::NandAddress head{ce, plane, block, 0};
        std::vector<std::uint8_t> sector(512), spare(nand.spareBytesPerPage());
        if (!nand.isProgrammed(head) || !nand.read(head, 0, 1, sector.data(), spare.data()) ||
            (sim::le32(spare.data()) & 0x7FFF) != sim::u3::kTagDefect)
            continue;
        // The page holds a big-endian count and then the entries, so {5, 3} becomes 00 02 00 05 00
        // 03. Its 2048 bytes have room for at most 1023 entries.
        std::vector<std::uint8_t> page(4 * 512, 0);
        sim::putBe16(page.data(), std::uint16_t(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) sim::putBe16(&page[2 + 2 * i], entries[i]);
        // Programmed flash must be erased before it is written again. Reusing the spare data read
        // earlier keeps the tag that marks the block as a defect table.
        nand.erase({ce, plane, block});
        return nand.program(head, 0, 4, page.data(), spare.data()).stored ? block : -1;
    }
    return -1;
}

Bytes cdb16(std::initializer_list<std::uint8_t> head) {
    Bytes c(head);
    // Pads a short head with zeros and cuts one longer than 16 bytes.
    c.resize(16, 0);
    return c;
}

}  // namespace usb3test
