/*
 * Each object builds a complete program folder under a temporary one and then points process-wide
 * state at it: working folder, program folder, drive root, log folders, run settings and an
 * environment variable. The files are written before any of that state changes, and the settings
 * object is created after both. The destructor undoes this while the folder's members still exist.
 * That state belongs to the process, so only one object may live at a time: the destructor of one
 * would pull the folders away from another.
 */
#pragma once
// A program folder as the line's preparation leaves it, for tests that run slots on simulated
// USB 3.0 drives through the real libArvolt.so: the card library, the engine's data files
// generated for the geometry, settings naming the generated flash list, log folders. It takes
// the process's program folder, drive root, working folder and run settings while it lives.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/run_settings.h"
#include "base/system_logger.h"
#include "config/config_manager.h"
#include "contracts/card_contracts.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"
#include "sim/fixture_generator.h"

namespace frame_test {

class LineProgramFolder {
public:
    LineProgramFolder(const sim::GeometryDescription& g, const std::string& prefix)
        : m_temp(prefix), m_previous(std::filesystem::current_path()) {
        namespace fs = std::filesystem;
        const fs::path& root = m_temp.path();
        const fs::path library = fs::path(std::getenv("CORVANE_BIN_DIR")) / card_library::kArvolt;
        // A library missing from that folder does not stop the construction; the program folder is
        // then left without a copy.
        if (fs::exists(library)) fs::copy_file(library, root / card_library::kArvolt);
        std::string error;
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(sim::generateFixture(g, root / "generated", {}, &error)) << error;
        fs::copy(root / "generated", root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Copied second, so that files directly inside Arvolt also lie in the root and replace
        // files of the same name from the first copy.
        fs::copy(root / "generated" / "Arvolt", root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(root / "log" / "production");
        fs::create_directories(root / "drives" / "c" / "Cor-Image");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("CORVANE_RUNTIME_DIR", (root / "run").c_str(), 1);
        // The temporary stream closes at the end of its statement, so the file is complete before
        // anything below can read it.
        std::ofstream(root / "default.ini") << "[CONFIG_FILE]\r\nCurrentFile=test.cfg\r\n";
        std::ofstream(root / "test.cfg") << "[CODE_BASE]\r\nFLASH_LIST_00=" << (root / "FLASH_LIST_00").string()
                                         << "\r\nCODE_BANK_00=" << (root / "CODE_BANK_00").string()
                                         << "\r\n[VENDOR]\r\nUSB_VID=C0FE\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$6nd"
                                            "\r\nUSB_SN_CURRENT=1\r\n[BIN_MP]\r\nREPRODUCTION=0\r\nENABLE_MBR=1\r\n"
                                            "ENABLE_QC_U3=0\r\n[PARTITION]\r\nLUN01_RATION=100\r\n"
                                            "LUN0_PRIVATE_RATION=0\r\nLUN1_PRIVATE_RATION=0\r\nLUN0_LABEL=LINE\r\n";
        platform::setProgramFolder(root);
        platform::setDriveRoot(root / "drives");
        fs::current_path(root);
        TSystemLogger::instance().setFolder((root / "log").string());
        TProductionLogger::instance().setFolder((root / "log" / "production").string());
        // Created here and not in the initializer list, so that both settings files, the program
        // folder and the working folder are already in place.
        config = std::make_unique<TConfigManager>();
        TRunSettings::instance().setMpOption(4);  // "Erase + MP": erase, format, volume, serial number
        TRunSettings::instance().setReadWriteTest(false);
    }
    // The settings object goes while the folders still point at its files. The working folder is
    // restored before m_temp is destroyed, which happens only after this body. Program folder and
    // drive root go back to empty, not to earlier values.
    ~LineProgramFolder() {
        TRunSettings::instance().setMpOption(kNoMpOption);
        config.reset();
        TSystemLogger::instance().setFolder("");
        TProductionLogger::instance().setFolder("");
        std::filesystem::current_path(m_previous);
        platform::setProgramFolder({});
        platform::setDriveRoot({});
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }
    LineProgramFolder(const LineProgramFolder&) = delete;
    LineProgramFolder& operator=(const LineProgramFolder&) = delete;

    const std::filesystem::path& path() const { return m_temp.path(); }
    // The system log, shown with a failure.
    std::string systemLog() const {
        // Only regular files directly in log are read, so the production subfolder is left out.
        // The iteration order is unspecified, so the texts of several files may follow each other
        // in any order.
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(m_temp.path() / "log"))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path());
                text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return text;
    }

    std::unique_ptr<TConfigManager> config;

private:
    platform::test_support::TempFolder m_temp;
    std::filesystem::path m_previous;
};

}  // namespace frame_test
