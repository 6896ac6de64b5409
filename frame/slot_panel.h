#pragma once
// What a slot shows: the number button, the text over the bar, the bar's position, range and
// colour, and whether the drive-name timer runs. Slot threads change it under its lock; the
// slot's widget copies it onto the screen on the GUI thread whenever it hears of a change, so no
// thread but the GUI thread ever touches a widget.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The colours (0x00BBGGRR) and text alignments the slots draw with.
namespace slot_look {
constexpr std::uint32_t kRed = 0x0000FF;    // RGB(255, 0, 0)
constexpr std::uint32_t kAmber = 0x00C0FF;  // RGB(255, 192, 0): the drive is another run's
constexpr int kAlignLeft = 0;
constexpr int kAlignCentre = 1;
constexpr int kInfoFontHeight = 14;  // an identified device's details
}  // namespace slot_look

struct TSlotPanelState {
    std::string buttonText = "01";
    std::string text;
    int pos = 0;
    int rangeLow = 0;
    int rangeHigh = 200;
    std::uint32_t barColor = 0;
    int textAlign = 1;  // 0 start, 1 centred, 2 end
    bool bold = false;
    int fontHeight = 0;
    bool enabled = true;
    bool driveNameTimer = false;  // the widget polls the drive name while this is set
    std::uint64_t revision = 0;   // bumped by every change
};

class TSlotPanel {
public:
    using Listener = std::function<void()>;

    TSlotPanel() = default;
    TSlotPanel(const TSlotPanel&) = delete;
    TSlotPanel& operator=(const TSlotPanel&) = delete;

    // Several changes as one: `edit` runs under the lock (it must not call back into the panel),
    // then the listener hears of it once.
    void update(const std::function<void(TSlotPanelState&)>& edit);

    void setButtonText(const std::string& text);
    void setText(const std::string& text);
    void setPos(int value);
    void setRangeLow(int value);
    void setRangeHigh(int value);
    void setBarColor(std::uint32_t color);
    void setTextAlign(int align);
    void enable(bool enabled);

    TSlotPanelState snapshot() const;
    std::string text() const;
    std::string buttonText() const;
    int pos() const;
    int rangeLow() const;
    int rangeHigh() const;
    std::uint32_t barColor() const;
    bool isEnabled() const;

    // Called after each change, on the thread that made it. After setListener returns, the
    // listener it replaced is not running and is never called again.
    void setListener(Listener listener);

private:
    void notify();

    mutable std::mutex m_mutex;
    TSlotPanelState m_state;
    std::mutex m_listenerMutex;
    Listener m_listener;
};
