// libDunmore.so loaded by an outside program: the controller objects per controller class on
// simulated devices, the shared release function and the file-version record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "controller/corvane.h"
#include "libs/dunmore/dunmore.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace {

class DunmoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        platform::setProgramFolder(bin);
        std::string error;
        library = platform::DynamicLibrary::open(dunmore::kLibrary, &error);
        ASSERT_TRUE(library) << error;
    }
    void TearDown() override {
        library.reset();
        platform::setProgramFolder({});
    }
    template <class T>
    T fn(const char* name) {
        T f = library->function<T>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // A simulated device of a family under a name of its own while the test runs.
    std::string plug(sim::Family family, const std::string& name) {
        devices.push_back(sim::SimDevice::createInMemory(sim::Profile::forFamily(family)));
        platform::sim_registry::add(name, devices.back()->connect());
        names.push_back(name);
        return "sim:" + name;
    }
    ~DunmoreTest() override {
        for (const std::string& n : names) platform::sim_registry::remove(n);
    }

    std::optional<platform::DynamicLibrary> library;
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
    std::vector<std::string> names;
};

TEST_F(DunmoreTest, NewObjectsAreClosedUntilOpened) {
    for (const char* create : {dunmore::kCreateScsiIoObject, dunmore::kCreateCv2311Object, dunmore::kCreateCv2316Object}) {
        TScsiIo* io = fn<dunmore::CreateScsiIoObjectFn>(create)();
        ASSERT_NE(io, nullptr) << create;
        EXPECT_EQ(io->getHandle(), nullptr) << create;
        EXPECT_TRUE(io->getDevicePath().empty()) << create;
        EXPECT_TRUE(io->getDriveLetter().empty()) << create;
        std::uint32_t last = 0, length = 0;
        EXPECT_FALSE(io->readCapacity(&last, &length)) << create;  // no handle: nothing is sent
        fn<dunmore::ReleaseScsiIoObjectFn>(dunmore::kReleaseScsiIoObject)(io);
    }
}

TEST_F(DunmoreTest, EachControllerObjectSpeaksItsFamily) {
    struct Case {
        const char* create;
        sim::Family family;
        std::size_t idDigits;
    } cases[] = {
        {dunmore::kCreateCv2311Object, sim::Family::U3, 12},
        {dunmore::kCreateCv2316Object, sim::Family::C16, 10},
    };
    for (const Case& c : cases) {
        const std::string path = plug(c.family, std::string("dunmore-") + c.create);
        auto* controller = dynamic_cast<TCorvane*>(fn<dunmore::CreateScsiIoObjectFn>(c.create)());
        ASSERT_NE(controller, nullptr) << c.create;
        ASSERT_TRUE(controller->openByPath(path)) << c.create;
        EXPECT_NE(controller->getHandle(), nullptr);
        std::uint32_t chipId = 0;
        ASSERT_TRUE(controller->readFirmwareVersion(&chipId)) << c.create;
        EXPECT_EQ(chipId, devices.back()->profile().chipId) << c.create;
        std::string id;
        ASSERT_TRUE(controller->readFlashIdText(id)) << c.create;
        EXPECT_EQ(id.size(), c.idDigits) << c.create;
        // Released open: the destructor closes the handle; the device stays usable.
        fn<dunmore::ReleaseScsiIoObjectFn>(dunmore::kReleaseCv2311Object)(controller);
        auto again = platform::openScsiTransport(path);
        EXPECT_NE(again, nullptr);
    }
}

TEST_F(DunmoreTest, ReleaseNamesAreOneFunctionAndIgnoreNull) {
    auto a = fn<dunmore::ReleaseScsiIoObjectFn>(dunmore::kReleaseScsiIoObject);
    auto b = fn<dunmore::ReleaseScsiIoObjectFn>(dunmore::kReleaseCv2311Object);
    auto c = fn<dunmore::ReleaseScsiIoObjectFn>(dunmore::kReleaseCv2316Object);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    for (auto release : {a, b, c}) release(nullptr);
    // A CV2316 object released under the CV2311 name is destroyed as what it is.
    b(fn<dunmore::CreateScsiIoObjectFn>(dunmore::kCreateCv2316Object)());
    fn<dunmore::ReleaseFileVersionObjectFn>(dunmore::kReleaseFileVersionObject)(nullptr);
}

TEST_F(DunmoreTest, FileVersionTextIsAllocatedAndFreedByTheLibrary) {
    auto create = fn<dunmore::CreateFileVersionObjectFn>(dunmore::kCreateFileVersionObject);
    auto set = fn<dunmore::SetFileVersionObjectFn>(dunmore::kSetFileVersionObject);
    auto release = fn<dunmore::ReleaseFileVersionObjectFn>(dunmore::kReleaseFileVersionObject);
    TFileVersionObject* record = create();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->value, 0u);
    EXPECT_EQ(record->buffer, nullptr);
    ASSERT_TRUE(set(record, 0x01020304, "1.0.0.7"));
    EXPECT_EQ(record->value, 0x01020304u);
    EXPECT_STREQ(record->buffer, "1.0.0.7");
    ASSERT_TRUE(set(record, 5, "2.0"));  // the earlier text is freed by the library
    EXPECT_STREQ(record->buffer, "2.0");
    EXPECT_FALSE(set(nullptr, 1, "x"));
    release(record);

    // A text the caller put in itself stays the caller's to free.
    TFileVersionObject* other = create();
    char own[] = "caller";
    other->buffer = own;
    release(other);
    EXPECT_STREQ(own, "caller");
}

}  // namespace
