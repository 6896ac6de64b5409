// The entry points of libTessal.so: the production programs' TTessalFactory creates the search
// object of a CV4416 device here and gives it back here.
#include <new>

#include "contracts/card_contracts.h"
#include "libs/tessal/tessal_cv4416.h"

CORVANE_EXPORT ITessal* tessalCv4416() {
    try {
        return new (std::nothrow) TTessalCv4416();
    } catch (...) {
        return nullptr;
    }
}

// Only an object this library made is destroyed; anything else is left alone.
CORVANE_EXPORT void closeSearchCv4416(ITessal* search) {
    if (auto* own = dynamic_cast<TTessalCv4416*>(search)) delete own;
}
