#pragma once
// One start of slots by a handler and its one answer. The batch keeps its own command and mask,
// counts the runs it really launched, and says exactly once when the last of them has ended
// (at once when none was launched); the report is then built on the owner's thread.
//
// The two encodings of a slot's outcome that the answers use are here too.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/handler_page.h"

constexpr int kHandlerMaxSlots = 16;

// The 16 slot-mask bytes of a start argument: byte n is character n, zero past its end.
std::array<std::uint8_t, kHandlerMaxSlots> slotMaskOf(const std::string& argument);

class THandlerBatch {
public:
    THandlerBatch(TAutoHandlerCommand command, std::string argument,
                  std::array<std::uint8_t, kHandlerMaxSlots> mask);

    const TAutoHandlerCommand& command() const { return m_command; }
    const std::string& argument() const { return m_argument; }
    // '3' for a slot the mask asked for without a device (and every slot past the page's
    // count), 0 for the others.
    const std::array<char, kHandlerMaxSlots>& marks() const { return m_marks; }

    // On the owner's thread, in this order. begin() marks the slots beyond the page and shows the
    // batch on the page; nextSlot() walks the mask in slot order, marks a selected slot found
    // without a device and answers the next one with a device (-1 once the walk is over);
    // startSlot() marks that slot as the handler's and starts it unless it is busy; finish(),
    // after the walk, answers true when the batch is complete then (nothing was launched, or
    // every launched run has ended meanwhile).
    void begin(IHandlerPage& page);
    int nextSlot(IHandlerPage& page);
    void startSlot(IHandlerPage& page, int slot);
    bool finish();
    // From any thread: a run of `slot` ended. True for the one end that completes the batch.
    bool runEnded(int slot);
    bool isLaunched(int slot) const { return m_launched[static_cast<std::size_t>(slot)].load(); }
    // On the owner's thread, once the report went out: clears the handler marks of its slots.
    void clearHandlerMarks(IHandlerPage& page) const;

private:
    bool release();
    bool selects(IHandlerPage& page, int slot) const;

    const TAutoHandlerCommand m_command;
    const std::string m_argument;
    const std::array<std::uint8_t, kHandlerMaxSlots> m_mask;
    std::array<char, kHandlerMaxSlots> m_marks{};
    std::array<bool, kHandlerMaxSlots> m_marked{};  // owner's thread only
    int m_count = 0;                                 // the page's slots, taken by begin()
    int m_cursor = 0;                                // owner's thread only
    std::array<std::atomic<bool>, kHandlerMaxSlots> m_launched{};
    // Runs not yet ended, plus one held until finish(), once every start was made.
    std::atomic<int> m_open{1};
};

// A slot's status character: '4' failed, '0' no device, '2' finished, '1' any other state.
char slotStatusChar(int state);
// A slot's result code: 4 when the code reported before was 51; otherwise the run's error code
// when failed, 4 for an unknown device or controller, 1 for no device, 0 when finished, 49 for
// any other state.
std::uint16_t slotResultCode(int state, std::uint32_t errorCode, std::uint16_t previous);
