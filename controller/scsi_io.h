#pragma once
// One open handle to a USB mass-storage device: the standard block commands of the USB
// mass-storage command set and the pass-through call that carries every CDB, standard or
// vendor. Base of every controller class.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/call_off.h"
#include "platform/scsi_transport.h"

class TScsiIo {
public:
    // Direction values of the pass-through record.
    static constexpr std::uint8_t kDataOut = 0;
    static constexpr std::uint8_t kDataIn = 1;
    static constexpr std::uint8_t kDataUnspecified = 2;
    static constexpr int kAttempts = 10;
    static constexpr std::uint32_t kDefaultTimeout = 5;  // seconds
    static constexpr std::uint8_t kMaxCdbLength = 16;
    // READ(10) and WRITE(10) count sectors in 16 bits; a longer transfer is sent as commands
    // of kSplitSectors10 sectors each (the last one takes the rest). A part that fails ends
    // it: not carried, false; refused by the device, true with lastCommandGood() false.
    static constexpr std::uint32_t kMaxSectors10 = 0xFFFF;
    static constexpr std::uint32_t kSplitSectors10 = 0x8000;

    // Control codes of the pass-through: the standard one, and the two of the on-the-fly driver
    // (DRV_INSTALL WXPOnTheFly / W2KOnTheFly). Linux has one road, SG_IO, for all three; the
    // choice is still made per attempt and kept for inspection.
    static constexpr std::uint32_t kPassThroughDirect = 0x4D014;
    static constexpr std::uint32_t kDriverCodeInOrNone = 0x22000D;
    static constexpr std::uint32_t kDriverCodeOut = 0x220012;
    static std::uint32_t controlCodeFor(std::uint8_t direction, bool driverMode);

    // Where the driver-mode flags come from; asked on every attempt. Unset: driver mode off.
    using DriverModeQuery = bool (*)();
    static void setDriverModeQuery(DriverModeQuery query);
    // The query the programs install: default.ini [DRV_INSTALL] WXPOnTheFly or W2KOnTheFly of the
    // configuration manager (which it creates and loads on first use).
    static bool driverModeFromConfig();

    // Calls off a thread's commands: within the scope, once `calledOff` answers true, every
    // command the thread sends through any TScsiIo fails at once, unsent (not carried, last error
    // 90), so work on a device nobody wants any more ends at its next command. That holds for the
    // card libraries called on the thread too, each with its own copy of this class: the scope is
    // kept by the platform library (platform::CallOffScope). Scopes nest; the innermost one
    // decides.
    class CancelScope {
    public:
        explicit CancelScope(std::function<bool()> calledOff);
        CancelScope(const CancelScope&) = delete;
        CancelScope& operator=(const CancelScope&) = delete;

    private:
        static bool check(const void* calledOff);
        const std::function<bool()> m_calledOff;
        const platform::CallOffScope m_scope;
    };

    TScsiIo();
    virtual ~TScsiIo();
    TScsiIo(const TScsiIo&) = delete;
    TScsiIo& operator=(const TScsiIo&) = delete;

    // A drive is named by its disk's kernel name ("sdc") or a simulated device's name; any
    // other text ("../sda") is refused (last error 20, "invalid drive name").
    virtual bool openByDriveLetter(const std::string& drive);
    virtual bool openByPath(const std::string& path);
    virtual bool findDriveLetter(std::string& drive);
    virtual platform::ScsiTransport* getHandle();
    virtual bool close();
    virtual bool formatUnit();
    // Text outputs get the bytes up to the first NUL of their field: vendor 8, product 16,
    // revision 3 characters. Any output may be null.
    virtual bool inquiry(std::uint8_t* iso, std::uint8_t* ecma, std::string* vendor, std::string* product,
                         std::string* revision);
    virtual bool modeSelect();
    virtual bool modeSense();
    virtual bool preventAllowMediumRemoval(bool prevent);
    virtual bool read10(std::uint32_t lba, void* buffer, std::uint32_t byteLength);
    virtual bool read12(std::uint32_t lba, void* buffer, std::uint32_t byteLength);
    virtual bool readCapacity(std::uint32_t* lastLba, std::uint32_t* blockLength);
    virtual bool readFormatCapacities();
    virtual bool requestSense(std::uint8_t* senseKey, std::uint32_t* information, std::uint8_t* asc,
                              std::uint8_t* ascq);
    virtual bool rezeroUnit();
    virtual bool seek10(std::uint32_t lba);
    virtual bool sendDiagnostic();
    virtual bool startStopUnit(std::uint8_t control);
    virtual bool testUnitReady();
    virtual bool verify10(std::uint32_t lba, std::uint16_t blockCount);
    virtual bool write10(std::uint32_t lba, const void* buffer, std::uint32_t byteLength);
    virtual bool write12(std::uint32_t lba, const void* buffer, std::uint32_t byteLength);
    virtual bool writeAndVerify10(std::uint32_t lba, const void* buffer, std::uint16_t byteLength);

    // True when the transport carried the command, whatever the SCSI status; up to 10 attempts.
    // Data-out buffers are only read.
    bool passThrough(std::uint8_t direction, const std::uint8_t* cdb, std::uint8_t cdbLength, void* buffer,
                     std::uint32_t bufferLength, std::uint32_t timeoutSeconds);
    bool sendCommand(const std::uint8_t* cdb, std::uint8_t cdbLength, std::uint32_t timeoutSeconds = kDefaultTimeout);
    bool sendCommandOut(const std::uint8_t* cdb, std::uint8_t cdbLength, const void* buffer,
                        std::uint32_t bufferLength, std::uint32_t timeoutSeconds = kDefaultTimeout);
    bool sendCommandIn(const std::uint8_t* cdb, std::uint8_t cdbLength, void* buffer, std::uint32_t bufferLength,
                       std::uint32_t timeoutSeconds = kDefaultTimeout);

    bool isOpen() const { return m_handle != nullptr; }
    const std::string& getDriveLetter() const { return m_driveLetter; }
    const std::string& getDevicePath() const { return m_devicePath; }

    // Diagnostics of the last pass-through: the control code chosen for its last attempt, the
    // transport's answer and its text (a permission failure names what to grant).
    std::uint32_t lastControlCode() const { return m_lastControlCode; }
    platform::TransportStatus lastTransportStatus() const { return m_lastStatus; }
    const std::string& lastTransportError() const { return m_lastError; }
    // A carried command still fails at the device: its SCSI status (GOOD 0, CHECK CONDITION 2)
    // and the bytes of its data phase that were not transferred. passThrough answers true for
    // both; a caller that needs the device's own verdict asks lastCommandGood().
    std::uint8_t lastScsiStatus() const { return m_lastScsiStatus; }
    std::size_t lastResidual() const { return m_lastResidual; }
    bool lastCommandGood() const {
        return m_lastStatus == platform::TransportStatus::Accepted && m_lastScsiStatus == platform::kScsiGood &&
               m_lastResidual == 0;
    }
    // Sense of the last CHECK CONDITION on this handle, kept until requestSense reads it (the
    // kernel's auto-sense has already taken it from a real device).
    const std::vector<std::uint8_t>& keptSense() const { return m_keptSense; }

private:
    bool openTransport(const std::string& path);
    bool transfer10(std::uint8_t opcode, std::uint8_t direction, std::uint32_t lba, void* buffer,
                    std::uint32_t byteLength);

    std::string m_driveLetter;
    std::string m_devicePath;
    std::unique_ptr<platform::ScsiTransport> m_handle;

    std::uint32_t m_lastControlCode = 0;
    platform::TransportStatus m_lastStatus = platform::TransportStatus::NotOpen;
    std::string m_lastError;
    std::uint8_t m_lastScsiStatus = platform::kScsiGood;
    std::size_t m_lastResidual = 0;
    std::vector<std::uint8_t> m_keptSense;
};
