/*
 * Creates and destroys the card and search objects that match a slot's controller id, with the
 * code for both taken from two shared libraries loaded at run time. Each factory takes one
 * reference on its library in the constructor and gives it back in the destructor, so the code
 * stays loaded as long as its object may exist. select() swaps the object: the old one is closed
 * under the old id, then the new one is created under the new id. A mutex guards the library's
 * count and handle, but not the factories' own fields.
 */
#include "controller/card_factories.h"

#include "controller/controller_identity.h"
#include "controller/device_session.h"

bool TSharedCardLibrary::acquire() {
    std::lock_guard lock(m_mutex);
    // Only the first holder opens the library; a failed open leaves the count at 0, so the next
    // acquire tries again.
    if (!m_library || m_count == 0) {
        m_library.reset();
        m_library = platform::DynamicLibrary::open(m_fileName);
    }
    if (!m_library) return false;
    ++m_count;
    return true;
}

void TSharedCardLibrary::release() {
    std::lock_guard lock(m_mutex);
    if (m_count > 0 && --m_count == 0) m_library.reset();
}

bool TSharedCardLibrary::isLoaded() const {
    std::lock_guard lock(m_mutex);
    return m_library.has_value();
}

// The lock covers the lookup only; the address stays usable just while some holder keeps its
// reference.
void* TSharedCardLibrary::symbol(const char* name) const {
    std::lock_guard lock(m_mutex);
    return m_library ? m_library->symbol(name) : nullptr;
}

int TSharedCardLibrary::referenceCount() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

// ---- TOpenCardFactory --------------------------------------------------------------------------

namespace {

struct CardBinding {
    std::int32_t controllerId;
    const char* create;
    const char* release;
    std::uint8_t cardKind;
};
constexpr CardBinding kCardBindings[] = {
    {kControllerIdCv4426A, card_library::kOpenCardCv4426A, card_library::kCloseCardCv4426A, 1},
    {kControllerIdCv4416, card_library::kOpenCardCv4416A, card_library::kCloseCardCv4416A, 0},
    {kControllerIdCv4411, card_library::kOpenCardCv2311, card_library::kCloseCardCv2311, 0},
};

// Null for an id without a row, such as 0x4421, which therefore gets no card.
const CardBinding* cardBinding(std::int32_t id) {
    for (const CardBinding& b : kCardBindings)
        if (b.controllerId == id) return &b;
    return nullptr;
}

}  // namespace

TSharedCardLibrary& TOpenCardFactory::library() {
    static TSharedCardLibrary lib(card_library::kProduction);
    return lib;
}

TOpenCardFactory::TOpenCardFactory() : m_holdsLibrary(library().acquire()) {}

TOpenCardFactory::~TOpenCardFactory() {
    if (!m_holdsLibrary) return;
    // The close function lives in the library, so the card has to go before the reference does.
    releaseCard();
    library().release();
}

void TOpenCardFactory::releaseCard() {
    if (!m_card) return;
    // m_controllerId must still be the id the card was created under, as it picks the close
    // function.
    const CardBinding* b = cardBinding(m_controllerId);
    auto close = b ? reinterpret_cast<OpenCardReleaseFn>(library().symbol(b->release)) : nullptr;
    // Without its close function the object cannot be destroyed safely; it is left to the library.
    if (close) close(m_card);
    m_card = nullptr;
}

void TOpenCardFactory::select(std::int32_t controllerId) {
    if (controllerId == m_controllerId) return;
    releaseCard();
    m_controllerId = controllerId;
    const CardBinding* b = cardBinding(controllerId);
    if (!b) return;
    // The kind comes from the table alone, so it is set even when the library could not be loaded.
    m_cardKind = b->cardKind;
    if (!m_holdsLibrary) return;
    auto create = reinterpret_cast<OpenCardCreateFn>(library().symbol(b->create));
    if (create) m_card = create();
}

void TOpenCardFactory::selectFor(const TDeviceSession& session) {
    select(session.getIdentity()->getControllerId());
}

TOpenCard* TOpenCardFactory::getCard() const { return m_holdsLibrary ? m_card : nullptr; }

// ---- TTessalFactory ----------------------------------------------------------------------------

TSharedCardLibrary& TTessalFactory::library() {
    static TSharedCardLibrary lib(card_library::kTessal);
    return lib;
}

TTessalFactory::TTessalFactory() : m_holdsLibrary(library().acquire()) {}

TTessalFactory::~TTessalFactory() {
    if (!m_holdsLibrary) return;
    releaseSearch();
    library().release();
}

void TTessalFactory::releaseSearch() {
    if (!m_search) return;
    if (m_controllerId == kControllerIdCv4416) {
        auto close = reinterpret_cast<TessalReleaseFn>(library().symbol(card_library::kCloseSearchCv4416));
        if (close) close(m_search);
    }
    m_search = nullptr;
}

void TTessalFactory::select(std::int32_t controllerId) {
    if (controllerId == m_controllerId) return;
    releaseSearch();
    m_controllerId = controllerId;
    if (controllerId != kControllerIdCv4416 || !m_holdsLibrary) return;
    auto create = reinterpret_cast<TessalCreateFn>(library().symbol(card_library::kTessalCv4416));
    if (create) m_search = create();
}

void TTessalFactory::selectFor(const TDeviceSession& session) {
    select(session.getIdentity()->getControllerId());
}
