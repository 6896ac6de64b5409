// The open-card and search factories with small stand-in libraries: each library is loaded
// once while any factory holds it, objects are bound by controller id and released by the
// library's own close functions.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include <memory>
#include <vector>

#include "controller/card_factories.h"
#include "controller/device_session.h"
#include "platform/program_folder.h"

namespace {

// The fixture makes this the program folder and the helpers below build their paths from it, so
// both look at the same library files.
const std::string kLibDir = CARD_TEST_DIR;

// Whether the library file is mapped in this process, without loading it.
bool isMapped(const char* file) {
    // RTLD_NOLOAD yields a handle only if the library is already resident. A successful call still
    // adds a reference, which must be closed again or the probe itself would keep the library
    // mapped.
    void* h = ::dlopen((kLibDir + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    ::dlclose(h);
    return true;
}

struct Counts {
    int created = 0;
    int released = 0;
};

// Reads the counters kept inside the library. An unmapped library or a missing function gives 0
// and 0, so equal counts alone do not prove that anything was created.
Counts countsOf(const char* file, const char* function) {
    Counts c;
    void* h = ::dlopen((kLibDir + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return c;
    auto fn = reinterpret_cast<void (*)(int*, int*)>(::dlsym(h, function));
    if (fn) fn(&c.created, &c.released);
    ::dlclose(h);
    return c;
}
Counts cards() { return countsOf("libProduction.so", "testCardCounts"); }
Counts searches() { return countsOf("libTessal.so", "testSearchCounts"); }

class CardFactoriesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setProgramFolder(kLibDir); }
    // Resets the process-wide folder so that one test's setting does not reach the next.
    void TearDown() override { platform::setProgramFolder({}); }
};

TEST_F(CardFactoriesTest, SixteenSlotsLoadEachLibraryOnceAndTheLastOneFreesIt) {
    std::vector<std::unique_ptr<TOpenCardFactory>> cardFactories;
    std::vector<std::unique_ptr<TTessalFactory>> searchFactories;
    for (int i = 0; i < 16; ++i) {
        cardFactories.push_back(std::make_unique<TOpenCardFactory>());
        searchFactories.push_back(std::make_unique<TTessalFactory>());
    }
    EXPECT_TRUE(isMapped("libProduction.so"));
    EXPECT_TRUE(isMapped("libTessal.so"));
    // The count belongs to the shared library object, not to a factory: 16 factories hold 16
    // references to one loaded library.
    EXPECT_EQ(TOpenCardFactory::library().referenceCount(), 16);
    EXPECT_EQ(TTessalFactory::library().referenceCount(), 16);
    for (auto& f : cardFactories) f->select(0x2300);
    for (auto& f : searchFactories) f->select(0x2300);
    // Created minus released is the number of live objects, here one for each factory.
    EXPECT_EQ(cards().created - cards().released, 16);
    EXPECT_EQ(searches().created - searches().released, 16);

    while (cardFactories.size() > 1) cardFactories.pop_back();
    while (searchFactories.size() > 1) searchFactories.pop_back();
    // One remaining factory of each kind must be enough to keep its library mapped.
    EXPECT_TRUE(isMapped("libProduction.so"));
    EXPECT_TRUE(isMapped("libTessal.so"));
    EXPECT_EQ(cards().created - cards().released, 1);
    EXPECT_EQ(searches().created - searches().released, 1);

    cardFactories.clear();
    searchFactories.clear();
    // Checked through the loader as well as the reference count, since a count of zero would not
    // show that the file was really unmapped.
    EXPECT_FALSE(isMapped("libProduction.so"));
    EXPECT_FALSE(isMapped("libTessal.so"));
    EXPECT_EQ(TOpenCardFactory::library().referenceCount(), 0);
}

TEST_F(CardFactoriesTest, ObjectsAreBoundByControllerId) {
    TOpenCardFactory cardFactory;
    TTessalFactory searchFactory;
    struct Case {
        std::int32_t id;
        std::uint32_t cardTag;  // 0: no card
        std::uint8_t kind;
        // Only 0x2300 expects a search object; the other ids must leave the search factory empty.
        bool search;
    } cases[] = {
        {0x2300, 4416, 0, true}, {0x2200, 4426, 1, false}, {0x6000, 2311, 0, false},
        {0x4421, 0, 0, false},   // kind unchanged from the row before
        {0x2200, 4426, 1, false}, {0x1234, 0, 1, false},
    };
    // The same two factories go through all rows, so the order matters: 0x1234 expects kind 1 only
    // because 0x2200 came just before it.
    for (const Case& c : cases) {
        cardFactory.select(c.id);
        searchFactory.select(c.id);
        // The id is remembered even when no card belongs to it.
        EXPECT_EQ(cardFactory.getControllerId(), c.id);
        if (c.cardTag) {
            ASSERT_NE(cardFactory.getCard(), nullptr) << std::hex << c.id;
            EXPECT_EQ(cardFactory.getCard()->getSortingElapsed(), c.cardTag);
        } else {
            EXPECT_EQ(cardFactory.getCard(), nullptr) << std::hex << c.id;
        }
        EXPECT_EQ(cardFactory.getCardKind(), c.kind) << std::hex << c.id;
        EXPECT_EQ(searchFactory.getSearchObject() != nullptr, c.search) << std::hex << c.id;
    }
    // Every object made so far is released except the one bound now (none for 0x1234).
    EXPECT_EQ(cards().created, cards().released);
    EXPECT_EQ(searches().created, searches().released);
}

TEST_F(CardFactoriesTest, SelectingTheSameIdTwiceMakesOneObject) {
    Counts before = cards(), searchBefore = searches();
    {
        TOpenCardFactory cardFactory;
        TTessalFactory searchFactory;
        // Taken again once the factories have loaded the libraries, because the counts read as
        // zero while nothing is mapped.
        before = cards();
        searchBefore = searches();
        cardFactory.select(0x2300);
        searchFactory.select(0x2300);
        TOpenCard* card = cardFactory.getCard();
        ITessal* search = searchFactory.getSearchObject();
        cardFactory.select(0x2300);
        searchFactory.select(0x2300);
        EXPECT_EQ(cardFactory.getCard(), card);
        EXPECT_EQ(searchFactory.getSearchObject(), search);
        // Equal pointers alone could come from a release followed by a new object at the same
        // address; the creation count rules that out.
        EXPECT_EQ(cards().created - before.created, 1);
        EXPECT_EQ(searches().created - searchBefore.created, 1);

        // From a CV4416 device to a CV4426A device: both CV4416 objects are released first.
        cardFactory.select(0x2200);
        searchFactory.select(0x2200);
        EXPECT_EQ(cards().released - before.released, 1);
        EXPECT_EQ(searches().released - searchBefore.released, 1);
        EXPECT_EQ(searchFactory.getSearchObject(), nullptr);
        EXPECT_EQ(cardFactory.getCard()->getSortingElapsed(), 4426u);

        // Bound through an identified session.
        TDeviceSession session;
        session.setChipId(0x23110901);
        // The session must be identified before selectFor; the assertion ends the test here if
        // that fails.
        ASSERT_TRUE(session.getIdentity()->identify());
        cardFactory.selectFor(session);
        searchFactory.selectFor(session);
        EXPECT_EQ(cardFactory.getCard()->getSortingElapsed(), 2311u);
        EXPECT_EQ(searchFactory.getSearchObject(), nullptr);
    }
    // The destructor released the last card.
    EXPECT_FALSE(isMapped("libProduction.so"));
}

TEST_F(CardFactoriesTest, MissingLibraryBindsNothingAndIsTriedAgain) {
    // Points at a folder without the libraries, so loading fails while the factories are built.
    platform::setProgramFolder(kLibDir + "/none");
    {
        TOpenCardFactory cardFactory;
        TTessalFactory searchFactory;
        EXPECT_FALSE(TOpenCardFactory::library().isLoaded());
        for (std::int32_t id : {0x2300, 0x2200, 0x6000, 0x4421}) {
            cardFactory.select(id);
            searchFactory.select(id);
            EXPECT_EQ(cardFactory.getCard(), nullptr);
            EXPECT_EQ(searchFactory.getSearchObject(), nullptr);
        }
        // Selecting 0x2200 sets kind 1 and 0x6000 sets it back to 0, so the kind follows the id
        // even though no card could be made.
        EXPECT_EQ(cardFactory.getCardKind(), 0);  // still set by the row of 0x6000
        // A failed load must not count as a reference.
        EXPECT_EQ(TOpenCardFactory::library().referenceCount(), 0);

        // A factory made once the library is there loads it.
        platform::setProgramFolder(kLibDir);
        // The two earlier factories are still alive here but hold no reference; only this one
        // loads the card library.
        TOpenCardFactory later;
        EXPECT_TRUE(TOpenCardFactory::library().isLoaded());
        later.select(0x6000);
        EXPECT_NE(later.getCard(), nullptr);
    }
    EXPECT_FALSE(isMapped("libProduction.so"));
    // Zero rather than a negative count: destroying the factory whose load failed must not give
    // back a reference it never took.
    EXPECT_EQ(TOpenCardFactory::library().referenceCount(), 0);
}

}  // namespace

namespace {

// ---- records shared with the card libraries ------------------------------------------------

TEST(CardContractsTest, ProgressCallbackCopiesInfoOnlyOutsideCountedStages) {
    TProgressWrapper wrapper;
    wrapper.rangeHigh = 200;
    wrapper.stepsDone = 7;
    // The first two numbers are expected in ceCount and capacity.
    _WrapperProgressInfo info{4, 123456, 99};

    wrapperProgressCallback(&wrapper, 2, &info);
    EXPECT_EQ(wrapper.value, 2);
    EXPECT_EQ(wrapper.ceCount, 4);
    EXPECT_EQ(wrapper.capacity, 123456);

    // With a non-zero stepTotal only value is updated; ceCount stays at 4 although the info now
    // says 8.
    wrapper.stepTotal = 100;  // the sorting counts its own steps
    info = {8, 1, 0};
    wrapperProgressCallback(&wrapper, 50, &info);
    EXPECT_EQ(wrapper.value, 50);
    EXPECT_EQ(wrapper.ceCount, 4);

    // Back outside a counted stage, a null info must still update value and leave the copied
    // numbers alone.
    wrapper.stepTotal = 0;
    wrapperProgressCallback(&wrapper, -5, nullptr);
    EXPECT_EQ(wrapper.value, -5);
    EXPECT_EQ(wrapper.capacity, 123456);
    wrapperProgressCallback(nullptr, 1, &info);  // no wrapper: nothing to write

    // 400 characters are cut to the buffer size less one, leaving room for the terminator.
    wrapper.setStageText(std::string(400, 'S').c_str());
    EXPECT_EQ(wrapper.getStageText().size(), TProgressWrapper::kStageTextSize - 1);
    wrapper.reset();
    EXPECT_EQ(wrapper.value, 0);
    EXPECT_EQ(wrapper.getStageText(), "");
    EXPECT_EQ(wrapper.capacity, 0);
    EXPECT_EQ(wrapper.stepsDone, 7);  // kept by reset
    EXPECT_EQ(wrapper.rangeHigh, 200);
}

TEST(CardContractsTest, FirstErrorOfTheSlotRecordStays) {
    // Zero means no error yet. The second call answers false and leaves 0x6002 in place, and
    // clearing the field by hand lets a new error in.
    mpInfoStruct info;
    EXPECT_TRUE(info.setFirstError(0x6002));
    EXPECT_FALSE(info.setFirstError(0x6003));
    EXPECT_EQ(info.errorCode, 0x6002u);
    info.errorCode = 0;
    EXPECT_TRUE(info.setFirstError(0x6000));
}

TEST(CardContractsTest, BridgeRecordFieldsSitAtTheirOffsets) {
    TBridgeRecord record{};
    record.setCommand(kBridgeAnnounceAddress);
    record.echoRequest = 1;
    const std::uint8_t address[4] = {192, 168, 1, 20};
    std::memcpy(record.ipv4(), address, 4);
    record.setPort(0x1F90);
    record.acknowledge = 1;
    // Checks raw bytes because the layout is the contract: the command is stored low byte first
    // (112, 0), the port high byte first (0x1F, 0x90).
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    EXPECT_EQ(bytes[0], 112);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(bytes[19], 192);
    EXPECT_EQ(bytes[22], 20);
    EXPECT_EQ(bytes[83], 0x1F);
    EXPECT_EQ(bytes[84], 0x90);
    EXPECT_EQ(bytes[515], 1);
    EXPECT_EQ(record.command(), 112);
    EXPECT_EQ(record.port(), 0x1F90);

    TBridgeRecord named{};
    std::memset(named.body, 'a', sizeof named.body);  // no terminator inside the body
    // With no NUL in the body the name must stop at the body's size instead of running into the
    // fields behind it.
    EXPECT_EQ(named.fileName().size(), TBridgeRecord::kBodySize);
    // Copies the terminator too; text(1) must start at byte 35 of the record.
    std::memcpy(named.text(1), "T2", 3);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&named)[35], 'T');
}

}  // namespace
