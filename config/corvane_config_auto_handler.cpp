/*
 * Reads and writes the handler link settings, with a second file supplying the defaults. A load
 * looks up each key in both files and publishes the result as one set; a save writes from a
 * snapshot. The summary joins eight values in a fixed order, and the program lookup works once a
 * load has published.
 */
#include "config/corvane_config_auto_handler.h"

namespace {

constexpr const char* kProgramFile = "Velmar.exe";
constexpr const char* kWindowClass = "VELMAR";

}  // namespace

TCorvaneConfigAutoHandler::TCorvaneConfigAutoHandler() = default;

bool TCorvaneConfigAutoHandler::load(std::string fileName) {
    TAccessIni defaults;
    defaults.setFileName(kDefaultsFile);
    const TAccessIni ini = bindForLoad(fileName);
    const char* s = kSection;
    const char* caller = "TCorvaneConfigAutoHandler::load";
    // The default is range-checked as well: if a key is missing and its default is 70000,
    // readUInt16 logs it and gives 0.
    auto word = [&](const char* key) {
        return readUInt16(ini, s, key, defaults.readInt(s, key, 0), caller);
    };
    Values v;
    v.catalog = word("CATALOG");
    v.ip = ini.readString(s, "IP", defaults.readString(s, "IP", ""));
    v.port = word("PORT");
    v.comPort = word("COM_PORT");
    v.baudRate = ini.readInt(s, "BAUD_RATE", defaults.readInt(s, "BAUD_RATE", 0));
    v.parity = word("PARITY");
    v.byteSize = word("BYTE_SIZE");
    v.stopBits = word("STOP_BITS");
    // Set by every load, whatever keys the file held; getHandlerProgram depends on it.
    v.programsLoaded = true;

    publish(m_values, std::move(v));
    return true;
}

bool TCorvaneConfigAutoHandler::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    // The writer keeps a reference to ini, so ini must be a named local that outlives it.
    TIniWriter out(ini);
    const char* s = kSection;
    const auto snap = snapshot(m_values);
    const auto& v = snap.values;
    out.writeInt(s, "CATALOG", v.catalog);
    out.writeString(s, "IP", v.ip);
    out.writeInt(s, "PORT", v.port);
    out.writeInt(s, "COM_PORT", v.comPort);
    out.writeInt(s, "BAUD_RATE", v.baudRate);
    out.writeInt(s, "PARITY", v.parity);
    out.writeInt(s, "BYTE_SIZE", v.byteSize);
    out.writeInt(s, "STOP_BITS", v.stopBits);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigAutoHandler::save");
}

std::string TCorvaneConfigAutoHandler::summary() const {
    // One lock covers all eight values, so they belong to the same state. Calling the getters here
    // would take the lock a second time.
    std::shared_lock lock(m_lock);
    const Values& v = m_values;
    // Order and separators shape the text: catalog 1, an empty ip, port 9100, COM port 3, 9600
    // baud, parity 0, byte size 8 and stop bits 1 give "1--9100-3-9600-0-8-1".
    return formatSummary("%d-%s-%d-%d-%d-%d-%d-%d", v.catalog, v.ip.c_str(), v.port, v.comPort,
                         v.baudRate, v.parity, v.byteSize, v.stopBits);
}

std::optional<THandlerProgram> TCorvaneConfigAutoHandler::getHandlerProgram(int index) const {
    // The index is tested first, so a bad one never takes the lock.
    if (index < 0 || index >= kHandlerProgramCount || !get(m_values.programsLoaded))
        return std::nullopt;
    THandlerProgram program;
    program.setProgramFile(kProgramFile);
    program.setWindowClass(kWindowClass);
    return program;
}
