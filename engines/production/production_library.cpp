// The entry points of libProduction.so: each class's open function creates an object, and its
// close function destroys only an object of that class (another class or null is left alone).
#include <new>

#include "contracts/card_contracts.h"
#include "engines/production/open_card.h"

namespace {

template <class T>
TOpenCard* openCard() {
    try {
        return new (std::nothrow) T;
    } catch (...) {
        return nullptr;
    }
}

template <class T>
void closeCard(TOpenCard* card) {
    delete dynamic_cast<T*>(card);
}

}  // namespace

CORVANE_EXPORT TOpenCard* openCardCv2311() { return openCard<production::TOpenCardCv2311>(); }
CORVANE_EXPORT void closeCardCv2311(TOpenCard* card) { closeCard<production::TOpenCardCv2311>(card); }
CORVANE_EXPORT TOpenCard* openCardCv4416A() { return openCard<production::TOpenCardCv4416A>(); }
CORVANE_EXPORT void closeCardCv4416A(TOpenCard* card) { closeCard<production::TOpenCardCv4416A>(card); }
CORVANE_EXPORT TOpenCard* openCardCv4426A() { return openCard<production::TOpenCardCv4426A>(); }
CORVANE_EXPORT void closeCardCv4426A(TOpenCard* card) { closeCard<production::TOpenCardCv4426A>(card); }
