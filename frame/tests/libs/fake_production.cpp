// A stand-in for file Production: the CV2311 open-card object with the result records a test
// sets (sorting values 0..5, file-system capacity, elapsed times), so the slot's phase-done
// handling can be checked against them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "contracts/card_contracts.h"
#include "controller/tests/libs/open_card_stub.h"

// Gives the caller an open-card object whose getters answer with results a test sets through
// fakeProductionResults. The results are shared by all objects under one mutex, so an object
// created earlier sees a later set too, and they stay until the next call replaces them.
struct TSortingResult {
    std::int32_t values[8];
};
struct TFileSystemResult {
    std::uint32_t sectors;
    std::uint32_t reserved[7];
};

namespace {

std::mutex g_mutex;
TSortingResult g_sorting{};
TFileSystemResult g_fileSystem{};
std::uint32_t g_sortingMs = 0;
std::uint32_t g_productionMs = 0;

class TOpenCardCv2311 : public TOpenCardStub {
public:
    virtual ~TOpenCardCv2311() = default;
    TSortingResult* getSortingResult() override {
        std::lock_guard lock(g_mutex);
        // Copied into the object under the lock, so the caller can read through the pointer after
        // the mutex is released; the next call on this object overwrites the copy.
        m_sorting = g_sorting;
        return &m_sorting;
    }
    TFileSystemResult* getFileSystemResult() override {
        std::lock_guard lock(g_mutex);
        m_fileSystem = g_fileSystem;
        return &m_fileSystem;
    }
    std::uint32_t getSortingElapsed() override {
        std::lock_guard lock(g_mutex);
        return g_sortingMs;
    }
    std::uint32_t getProductionElapsed() override {
        std::lock_guard lock(g_mutex);
        return g_productionMs;
    }

private:
    TSortingResult m_sorting{};
    TFileSystemResult m_fileSystem{};
};

}  // namespace

CORVANE_EXPORT TOpenCard* openCardCv2311() { return new (std::nothrow) TOpenCardCv2311; }
CORVANE_EXPORT void closeCardCv2311(TOpenCard* card) {
    // The cast gives null for a null pointer or an object of another class, and nothing is deleted
    // then.
    if (auto* object = dynamic_cast<TOpenCardCv2311*>(card)) delete object;
}

CORVANE_EXPORT void fakeProductionResults(const std::int32_t* sorting /*6*/, std::uint32_t fileSystemSectors,
                                          std::uint32_t sortingMs, std::uint32_t productionMs) {
    std::lock_guard lock(g_mutex);
    // The caller's array must hold at least six values; values[6] and values[7] stay zero.
    for (int i = 0; i < 6; ++i) g_sorting.values[i] = sorting[i];
    g_fileSystem.sectors = fileSystemSectors;
    g_sortingMs = sortingMs;
    g_productionMs = productionMs;
}
