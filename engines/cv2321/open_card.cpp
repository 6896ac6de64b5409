/*
 * Runs the low-level format of one drive from opening the device to the final progress report.
 * openCard guards a Run against exceptions; go reads the controller ID, equips the engine with
 * folders, device and configuration, and lets stages call the engine's steps in order until one
 * fails. Progress goes to the callback, while error codes go to the info structure; both are
 * optional.
 */
#include "engines/cv2321/open_card.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "engines/cv2321/engine_log.h"
#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "engines/cv2321/cv2321_llf.h"

namespace cv2321 {
namespace {

void logLine(const char* text) { engineLog("OpenCardForCV2321", text); }

// The identification command with the line's signature (the caller's configuration, as for the
// other card library); the controller's ID from its first two reply bytes.
bool readControllerId(TScsiIo& io, const TConfigManager* config, std::string& id) {
    std::array<std::uint8_t, 7> signature{};
    if (config)
        signature = config->getIdSignature();
    else
        TConfigManager::parseIdSignature(TConfigManager::kDefaultIdSignature, signature);
    std::uint8_t cdb[10] = {0xCA};
    // The seven signature bytes fill positions 1 to 7, between the opcode and the 0x01 at position
    // 8.
    std::memcpy(&cdb[1], signature.data(), signature.size());
    cdb[8] = 0x01;
    std::uint8_t reply[512] = {};
    // Both the transfer and the command status must be good; otherwise id keeps its old value.
    if (!io.passThrough(TScsiIo::kDataIn, cdb, sizeof cdb, reply, sizeof reply, kTimeoutSeconds) || !io.lastCommandGood())
        return false;
    char text[8];
    // Reply bytes 0x23 and 0x21 give "2321", four upper-case digits plus the terminator.
    std::snprintf(text, sizeof text, "%02X%02X", reply[0], reply[1]);
    id = text;
    return true;
}

class Run {
public:
    Run(TProgressWrapper* wrapper, WrapperProgressCallback callback, mpInfoStruct* info)
        : wrapper_(wrapper), callback_(callback), info_(info) {}

    bool go(const char* path, const std::filesystem::path& program) {
        const int port = info_ ? info_->slotIndex : 0;
        char line[400];
        std::snprintf(line, sizeof line, "Open card stars! -- usb:%02X", port);
        logLine(line);
        // Cleared at the start so that a code from an earlier run is not taken for this one's.
        if (info_) info_->errorCode = 0;
        engine_.setPort(port);
        TScsiIo io;
        io.openByPath(path ? path : "");
        std::snprintf(line, sizeof line, "D path: %.300s -- usb:%02X", path ? path : "", port);
        logLine(line);
        std::string id;
        if (!readControllerId(io, info_ ? info_->config : nullptr, id)) return failed(kErrIdCommand);
        // The folders depend on the controller ID, so this cannot move ahead of the identification
        // command.
        engine_.setFolders(engineFolders(program, id));
        // The engine holds the address of a local here, so it must not use the device after go has
        // returned or thrown; failed asks it only for progress information.
        engine_.setDevice(&io);
        engine_.setConfig(info_ ? info_->config : nullptr);
        engine_.setInfo(info_);
        bool ok = stages(partName());
        // A produced drive's capacity in the record, where the slot shows it from.
        if (ok && info_) info_->capacity = std::uint32_t(engine_.progressInfo()->capacity);
        report(ok ? kProgressDone : kProgressFailed);
        // Steps that return a plain false rely on this line for their code: the engine's own if it
        // is nonzero, else kErrRunAborted.
        if (!ok && info_) info_->setFirstError(engine_.errorCode() ? engine_.errorCode() : kErrRunAborted);
        return ok;
    }

    // Serves the ends that do not reach go's closing report: a failed identification command and
    // an exception.
    bool failed(std::uint32_t code) {
        if (info_) info_->setFirstError(code);
        report(kProgressFailed);
        return false;
    }

private:
    std::string partName() const {
        if (!info_) return {};
        // strnlen bounds the read, so a name that fills the array without a terminator is still
        // taken whole.
        return std::string(info_->partName, strnlen(info_->partName, sizeof info_->partName));
    }

    // The order matters: flash identification precedes the code bank download, and the
    // configuration is sent again ahead of the erase, the column scan, the block lists and the
    // format.
    bool stages(const std::string& part) {
        if (!engine_.IdentifyFlash(part.c_str())) return false;
        report(kProgressIdentified);
        if (!engine_.DownloadCodeBank()) return false;
        if (!engine_.InitFlashInterface() || !engine_.SetFlashTiming()) return stageFailed(kErrCodeDownload, "interface set-up");
        report(kProgressErasing);
        if (!engine_.StrobeControl() || !engine_.SendFlashConfig() || !engine_.InitFlashInterface())
            return stageFailed(kErrErase, "configuration load before the erase");
        if (!engine_.EraseAllBlocks()) return false;
        report(kProgressErased);
        // The column scan runs for layout kind 2 alone, and before the bad block lists, whose
        // set-up may send the column table.
        if (engine_.geometry().layoutKind == 2) {
            if (!engine_.SendFlashConfig() || !engine_.StrobeControl()) return stageFailed(kErrBadColumns, "configuration load");
            if (!engine_.ScanBadColumns()) return false;
        }
        // Without a bad column table the bracketed part is false, so the chain goes straight on to
        // StrobeControl; with one, a failed send ends the stage.
        if (!engine_.SendFlashConfig() || (engine_.geometry().badColumnTable && !engine_.SendBadColumnTable()) ||
            !engine_.StrobeControl())
            return stageFailed(kErrBadBlockLists, "configuration load");
        if (!engine_.BuildODBT()) return false;
        report(kProgressListed);
        if (!engine_.SendFlashConfig() || !engine_.StrobeControl()) return stageFailed(kErrFormatWrite, "configuration load");
        // The format stage ends with its report whether it succeeded or not.
        const bool formatted = engine_.WriteLowLevelFormat();
        report(kProgressFormatted);
        return formatted;
    }

    // For set-up calls whose failure gets the code of the stage they prepare, such as kErrErase
    // for a configuration load before the erase.
    bool stageFailed(std::uint32_t code, const char* what) {
        if (info_) info_->setFirstError(code);
        logLine((std::string(what) + " not carried").c_str());
        return false;
    }

    void report(int value) {
        if (callback_) callback_(wrapper_, value, engine_.progressInfo());
    }

    TProgressWrapper* wrapper_;
    WrapperProgressCallback callback_;
    mpInfoStruct* info_;
    CCV2321LLF engine_;
};

}  // namespace

bool openCard(const char* devicePath, TProgressWrapper* wrapper, WrapperProgressCallback callback, mpInfoStruct* info,
              const std::filesystem::path& programFolder) {
    Run run(wrapper, callback, info);
    try {
        return run.go(devicePath, programFolder);
    } catch (const std::exception& e) {
        logLine((std::string("Open card stopped: ") + e.what()).c_str());
    } catch (...) {
        logLine("Open card stopped on an unknown error");
    }
    // Reached only after an exception, which is logged above and ends here as an ordinary failed
    // run with a code and a report.
    return run.failed(kErrRunAborted);
}

}  // namespace cv2321
