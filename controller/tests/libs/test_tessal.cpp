// A stand-in for file Tessal: one search class that counts its creations and releases.
#include <atomic>
#include <new>

#include "contracts/card_contracts.h"

namespace {

// Atomic, so objects may be created and released on different threads without losing a count.
std::atomic<int> g_created{0};
std::atomic<int> g_released{0};

class TTessalCv4416 : public ITessal {
public:
    TTessalCv4416() { ++g_created; }
    ~TTessalCv4416() override { ++g_released; }
    void setSlotContext(TDeviceSession*) override {}
    void setConfig(TConfigManager*) override {}
    bool hasInfoBlock() override { return false; }
    bool search() override { return false; }
    bool searchAndCheck() override { return false; }
    bool getInfoBlock(void*, std::uint32_t) override { return false; }
    bool getFoundPage(void*, std::uint32_t) override { return false; }
    bool getResult(TTessalResult*) override { return false; }
    // The one query that succeeds. Its 4416 marks the class that answered, and sectors must not be
    // null.
    bool getCapacity(std::uint64_t* sectors) override {
        *sectors = 4416;
        return true;
    }
};

}  // namespace

// Returns null when memory runs out, instead of throwing to the caller.
CORVANE_EXPORT ITessal* tessalCv4416() { return new (std::nothrow) TTessalCv4416; }
CORVANE_EXPORT void closeSearchCv4416(ITessal* search) {
    // The cast gives null for a null pointer or an object of another class, so neither is deleted
    // or counted.
    if (auto* object = dynamic_cast<TTessalCv4416*>(search)) delete object;
}
CORVANE_EXPORT void testSearchCounts(int* created, int* released) {
    *created = g_created;
    *released = g_released;
}
