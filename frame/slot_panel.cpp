/*
 * Keeps a slot's display state under one mutex and tells a listener of changes. Every setter goes
 * through update(), which edits, bumps the revision and then notifies; the getters copy out under
 * the same lock. The listener has a mutex of its own.
 */
#include "frame/slot_panel.h"

void TSlotPanel::update(const std::function<void(TSlotPanelState&)>& edit) {
    {
        std::lock_guard lock(m_mutex);
        edit(m_state);
        // Moves even when the edit left the values as they were.
        ++m_state.revision;
    }
    // Called after the state lock is released, so the listener can read the panel, with snapshot()
    // for instance, without deadlock.
    notify();
}

void TSlotPanel::setButtonText(const std::string& text) {
    update([&](TSlotPanelState& s) { s.buttonText = text; });
}
void TSlotPanel::setText(const std::string& text) {
    update([&](TSlotPanelState& s) { s.text = text; });
}
void TSlotPanel::setPos(int value) {
    update([&](TSlotPanelState& s) { s.pos = value; });
}
void TSlotPanel::setRangeLow(int value) {
    update([&](TSlotPanelState& s) { s.rangeLow = value; });
}
void TSlotPanel::setRangeHigh(int value) {
    update([&](TSlotPanelState& s) { s.rangeHigh = value; });
}
void TSlotPanel::setBarColor(std::uint32_t color) {
    update([&](TSlotPanelState& s) { s.barColor = color; });
}
void TSlotPanel::setTextAlign(int align) {
    update([&](TSlotPanelState& s) { s.textAlign = align; });
}
void TSlotPanel::enable(bool enabled) {
    update([&](TSlotPanelState& s) { s.enabled = enabled; });
}

TSlotPanelState TSlotPanel::snapshot() const {
    // One lock for the whole copy keeps its fields consistent; separate getter calls can straddle
    // a change.
    std::lock_guard lock(m_mutex);
    return m_state;
}
std::string TSlotPanel::text() const {
    std::lock_guard lock(m_mutex);
    return m_state.text;
}
std::string TSlotPanel::buttonText() const {
    std::lock_guard lock(m_mutex);
    return m_state.buttonText;
}
int TSlotPanel::pos() const {
    std::lock_guard lock(m_mutex);
    return m_state.pos;
}
int TSlotPanel::rangeLow() const {
    std::lock_guard lock(m_mutex);
    return m_state.rangeLow;
}
int TSlotPanel::rangeHigh() const {
    std::lock_guard lock(m_mutex);
    return m_state.rangeHigh;
}
std::uint32_t TSlotPanel::barColor() const {
    std::lock_guard lock(m_mutex);
    return m_state.barColor;
}
bool TSlotPanel::isEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_state.enabled;
}

void TSlotPanel::setListener(Listener listener) {
    // Waits here while notify() runs the old listener.
    std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(listener);
}

void TSlotPanel::notify() {
    std::lock_guard lock(m_listenerMutex);
    // Runs under the listener mutex, so a listener must not change the panel or call setListener:
    // either would lock that mutex again on the same thread.
    if (m_listener) m_listener();
}
