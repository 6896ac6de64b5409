#pragma once
// The factories that create the open-card object of file Production and the system-block search
// object of file Tessal for a slot's identified controller. Each library is loaded once per
// process while any factory holds it, and every object is released by the library's own close
// function.
#include <cstdint>
#include <mutex>
#include <optional>

#include "contracts/card_contracts.h"
#include "platform/library_loader.h"

class TDeviceSession;

// One card library shared by all factories of a kind: loaded by the first factory, freed when
// the last factory that holds it goes.
class TSharedCardLibrary {
public:
    explicit TSharedCardLibrary(const char* fileName) : m_fileName(fileName) {}
    // Loads the library unless it is loaded; true (and a reference taken) when it is loaded.
    bool acquire();
    // Drops a reference taken by acquire; the last one frees the library.
    void release();
    bool isLoaded() const;
    void* symbol(const char* name) const;
    int referenceCount() const;

private:
    const char* m_fileName;
    mutable std::mutex m_mutex;
    std::optional<platform::DynamicLibrary> m_library;
    int m_count = 0;
};

class TOpenCardFactory {
public:
    TOpenCardFactory();
    virtual ~TOpenCardFactory();
    TOpenCardFactory(const TOpenCardFactory&) = delete;
    TOpenCardFactory& operator=(const TOpenCardFactory&) = delete;

    // Binds the card of a controller id (nothing happens for the id already bound).
    void select(std::int32_t controllerId);
    void selectFor(const TDeviceSession& session);
    // The card while the library is loaded, else null.
    TOpenCard* getCard() const;
    std::uint8_t getCardKind() const { return m_cardKind; }
    std::int32_t getControllerId() const { return m_controllerId; }

    static TSharedCardLibrary& library();

private:
    void releaseCard();

    std::uint8_t m_cardKind = 0;
    TOpenCard* m_card = nullptr;
    std::int32_t m_controllerId = 0;
    bool m_holdsLibrary = false;
};

class TTessalFactory {
public:
    TTessalFactory();
    virtual ~TTessalFactory();
    TTessalFactory(const TTessalFactory&) = delete;
    TTessalFactory& operator=(const TTessalFactory&) = delete;

    void select(std::int32_t controllerId);
    void selectFor(const TDeviceSession& session);
    ITessal* getSearchObject() const { return m_search; }
    std::int32_t getControllerId() const { return m_controllerId; }

    static TSharedCardLibrary& library();

private:
    void releaseSearch();

    ITessal* m_search = nullptr;
    std::int32_t m_controllerId = 0;
    bool m_holdsLibrary = false;
};
