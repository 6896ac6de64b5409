#pragma once
// Fixtures of the flash-list, identification and session tests: temp folders whose path cannot
// trigger the part-number suffix rule, and simulated devices with the host files the fixture
// generator writes for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/system_logger.h"
#include "controller/corvane.h"
#include "controller/device_session.h"
#include "platform/scsi_transport.h"
#include "platform/tests/temp_folder.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"

namespace session_test {

// A temp folder whose path holds neither "x2" nor "x4".
class SafeTempFolder {
public:
    SafeTempFolder() {
        while (true) {
            folder_ = std::make_unique<platform::test_support::TempFolder>("corvane-session");
            const std::string p = folder_->path().string();
            if (p.find("x2") == std::string::npos && p.find("x4") == std::string::npos) break;
        }
    }
    const std::filesystem::path& path() const { return folder_->path(); }

private:
    std::unique_ptr<platform::test_support::TempFolder> folder_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The system log of the process written into a temp folder while the object lives.
class CapturedLog {
public:
    CapturedLog() {
        TSystemLogger::instance().setFolder(folder_.path().string());
        TSystemLogger::instance().setClock([] {
            std::tm t{};
            t.tm_year = 124;
            t.tm_mon = 6;
            t.tm_mday = 5;
            return t;
        });
    }
    ~CapturedLog() {
        TSystemLogger::instance().setFolder("");
        TSystemLogger::instance().setClock({});
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::string text() const {
        std::ifstream in(folder_.path() / "2024-07-05.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    SafeTempFolder folder_;
};

// A generated part and its simulated device, registered as "sim:<name>" while the object lives.
class SimPart {
public:
    SimPart(const sim::Profile& profile, const std::filesystem::path& folder, const std::string& name,
            const sim::FixtureOptions& options = {})
        : name_(name), folder_(folder) {
        description_.profile = profile;
        std::string error;
        auto written = sim::generateFixture(description_, folder_, options, &error);
        EXPECT_TRUE(written) << error;
        device_ = sim::SimDevice::createInMemory(profile);
        platform::sim_registry::add(name_, device_->connect());
    }
    ~SimPart() { platform::sim_registry::remove(name_); }
    SimPart(const SimPart&) = delete;
    SimPart& operator=(const SimPart&) = delete;

    std::string path() const { return "sim:" + name_; }
    sim::SimDevice& device() { return *device_; }
    const sim::Profile& profile() const { return description_.profile; }
    std::string flashListRoot() const { return (folder_ / "FLASH_LIST_00").string(); }
    std::string codeBankRoot() const { return (folder_ / "CODE_BANK_00").string(); }
    std::string folderName() const { return sim::fixtureFolderName(description_.profile); }

private:
    std::string name_;
    std::filesystem::path folder_;
    sim::GeometryDescription description_;
    std::shared_ptr<sim::SimDevice> device_;
};

// The part's flash ID as the session's text: the first five bytes, two upper-case digits each.
inline std::string flashIdText(const sim::Profile& profile) {
    std::vector<std::uint8_t> id(profile.flashId);
    id.resize(5, 0);
    std::string out;
    char b[3];
    for (std::uint8_t v : id) {
        std::snprintf(b, sizeof b, "%02X", v);
        out += b;
    }
    return out;
}

// A session given the part's values and identified, its controller opened on the device: the
// slots' open never identifies the USB 2.0 production controllers, the libraries get such a
// session.
inline std::unique_ptr<TDeviceSession> identifiedSession(const SimPart& part) {
    const sim::Profile& p = part.profile();
    auto session = std::make_unique<TDeviceSession>();
    session->setFlashListFolder(part.flashListRoot());
    session->setCodeBankFolder(part.codeBankRoot());
    session->setFlashDetectMode(2);
    session->setChipId(p.chipId);
    session->setRevision(p.revision);
    session->setFlashId(flashIdText(p));
    session->setCeCount(p.ceCount());
    session->identify();
    if (TCorvane* c = session->getController()) c->openByPath(part.path());
    return session;
}

}  // namespace session_test
