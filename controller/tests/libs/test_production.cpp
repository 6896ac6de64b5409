// A stand-in for file Production: three open-card classes whose objects say which class they
// are (getSortingElapsed answers 2311, 4416 or 4426) and count their creations and releases.
#include <atomic>
#include <new>

#include "contracts/card_contracts.h"
#include "open_card_stub.h"

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_released{0};

class TTestCard : public TOpenCardStub {
public:
    explicit TTestCard(std::uint32_t tag) : m_tag(tag) { ++g_created; }
    std::uint32_t getSortingElapsed() override { return m_tag; }

protected:
    ~TTestCard() { ++g_released; }

private:
    std::uint32_t m_tag;
};

class TOpenCardCv2311 : public TTestCard {
public:
    TOpenCardCv2311() : TTestCard(2311) {}
    virtual ~TOpenCardCv2311() = default;
};
// No virtual destructor: the close function deletes it by its own type.
class TOpenCardCv4416A final : public TTestCard {
public:
    TOpenCardCv4416A() : TTestCard(4416) {}
    ~TOpenCardCv4416A() = default;
};
class TOpenCardCv4426A : public TTestCard {
public:
    TOpenCardCv4426A() : TTestCard(4426) {}
    virtual ~TOpenCardCv4426A() = default;
};

template <class T>
void closeIf(TOpenCard* card) {
    if (auto* object = dynamic_cast<T*>(card)) delete object;
}

}  // namespace

CORVANE_EXPORT TOpenCard* openCardCv2311() { return new (std::nothrow) TOpenCardCv2311; }
CORVANE_EXPORT void closeCardCv2311(TOpenCard* card) { closeIf<TOpenCardCv2311>(card); }
CORVANE_EXPORT TOpenCard* openCardCv4416A() { return new (std::nothrow) TOpenCardCv4416A; }
CORVANE_EXPORT void closeCardCv4416A(TOpenCard* card) { closeIf<TOpenCardCv4416A>(card); }
CORVANE_EXPORT TOpenCard* openCardCv4426A() { return new (std::nothrow) TOpenCardCv4426A; }
CORVANE_EXPORT void closeCardCv4426A(TOpenCard* card) { closeIf<TOpenCardCv4426A>(card); }

CORVANE_EXPORT void testCardCounts(int* created, int* released) {
    *created = g_created;
    *released = g_released;
}
