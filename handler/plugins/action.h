#pragma once
// The base of every handler plug-in's action: the values SetParameter stores, the owner that
// received blocks go to, and the phase-message helpers for actions that run timed work.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "contracts/handler_plugin.h"

class AAction : public IAction {
public:
    // `textCode`: the SetParameter code that stores the text (18; the RS-232 plug-in uses 3).
    explicit AAction(int textCode = kText);
    ~AAction() override = default;
    AAction(const AAction&) = delete;
    AAction& operator=(const AAction&) = delete;

    int Reserved1(int, int, int, int) override { return 0; }
    int Reserved3(int, int, int) override { return 0; }
    // Stores the value of codes 0, 1, 5, 6, 7, 11 and the text code; answers 0 for every code.
    // A null address for a code that reads through it stores nothing.
    int SetParameter(int code, void* data, int length) override;

    MessageTarget getOwner() const;
    std::int32_t getValue1() const { return m_value1; }
    const std::string& getText() const { return m_text; }
    const std::string& getConfigPath() const { return m_configPath; }
    void* getUserPointer() const { return m_userPointer; }
    std::uint16_t getValue6() const { return m_value6; }
    std::uint16_t getValue7() const { return m_value7; }
    std::uint32_t getStartTick() const { return m_startTick; }
    std::uint32_t getLastTick() const { return m_lastTick; }
    std::uint16_t getPhaseId() const { return m_phaseId; }
    std::uint16_t getStatus() const { return m_status; }
    std::uint16_t getProgress() const { return m_progress; }
    void setPhaseId(std::uint16_t id) { m_phaseId = id; }
    void setStatus(std::uint16_t status) { m_status = status; }
    void setProgress(std::uint16_t progress) { m_progress = progress; }

    // Phase messages to the owner: WM_PHASE_PROGRESS (phase id << 16 | status, progress),
    // WM_PHASE_STOPQUERY, WM_PHASE_DONE (elapsed milliseconds).
    void sendStatus(std::uint16_t status);
    void postStatus();
    // True (status 900, posted) when the owner answers the stop query nonzero.
    bool checkStop();
    void postProgress(std::uint16_t progress);
    void sendElapsed();
    void stampStart();
    void stampLast();

protected:
    // Hands `count` bytes to the owner as WM_HANDLER_RECEIVED; `buffer` must hold one byte more,
    // which becomes the terminating zero. Nothing goes out without an owner.
    void deliver(char* buffer, std::size_t count);
    // Tells the owner that `count` bytes taken for sending did not reach the handler machine
    // (WM_HANDLER_UNDELIVERED).
    void reportUndelivered(const char* bytes, std::size_t count);
    // Tells the owner that the link went down (`up` false; `words`: what happened and what is
    // done about it) or is up again (WM_HANDLER_LINK).
    void reportLink(bool up, const std::string& words);
    // The received bytes the owner takes now (WM_HANDLER_ROOM); kNoBound when it does not say.
    static constexpr std::size_t kNoBound = SIZE_MAX;
    std::size_t ownerRoom() const;

private:
    static std::uint32_t tickCount();

    const int m_textCode;
    mutable std::mutex m_ownerLock;  // the owner is read by reader threads
    MessageTarget m_owner{};
    std::int32_t m_value1 = 0;
    std::string m_text;
    std::string m_configPath;
    void* m_userPointer = nullptr;
    std::uint32_t m_startTick = 0;
    std::uint32_t m_lastTick = 0;
    std::uint16_t m_phaseId = 0;
    std::uint16_t m_status = 0;
    std::uint16_t m_progress = 0;
    std::uint16_t m_value6 = 0;
    std::uint16_t m_value7 = 0;
};
