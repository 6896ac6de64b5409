/*
 * Gives typed access to the production settings, which live together in one private struct.
 * Getters and setters go through the helpers of the base class, while load, save and summary
 * handle the struct as a whole. A new setting needs a field, a line in load and one in save, and a
 * place in summary only if it should change the checksum.
 */
#pragma once
// Section PRODUCTION: how devices are recognised and started, the read/write test and burn-in
// settings.
#include <cstdint>
#include <string>

#include "config/corvane_config.h"

// A getter reads one field per call, so two getters in a row may straddle a load and return values
// of different files.
class TCorvaneConfigProduction : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "PRODUCTION";

    TCorvaneConfigProduction();

    // Replaces the whole struct; values set but not saved before the call are lost.
    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    // Leaves out two of the settings, so equal summaries do not prove equal sections.
    std::string summary() const override;

    // The accessors below follow one pattern: get reads a field and assign changes it. The two
    // version setters differ and use store.
    std::int32_t getFlashDetect() const { return get(m_values.flashDetect); }
    void setFlashDetect(std::int32_t value) { assign(m_values.flashDetect, value); }
    std::string getDefaultFlash() const { return get(m_values.defaultFlash); }
    void setDefaultFlash(const std::string& value) { assign(m_values.defaultFlash, value); }
    std::int32_t getQuantity() const { return get(m_values.quantity); }
    void setQuantity(std::int32_t value) { assign(m_values.quantity, value); }
    std::int32_t getOptimize() const { return get(m_values.optimize); }
    void setOptimize(std::int32_t value) { assign(m_values.optimize, value); }
    std::int32_t getMode() const { return get(m_values.mode); }
    void setMode(std::int32_t value) { assign(m_values.mode, value); }
    std::int32_t getSpeedCheck() const { return get(m_values.speedCheck); }
    void setSpeedCheck(std::int32_t value) { assign(m_values.speedCheck, value); }
    std::int32_t getBurnIn() const { return get(m_values.burnIn); }
    void setBurnIn(std::int32_t value) { assign(m_values.burnIn, value); }
    std::int32_t getBurnInCatalog() const { return get(m_values.burnInCatalog); }
    void setBurnInCatalog(std::int32_t value) { assign(m_values.burnInCatalog, value); }
    std::int32_t getLoops() const { return get(m_values.loops); }
    void setLoops(std::int32_t value) { assign(m_values.loops, value); }
    std::int32_t getAutoProduction() const { return get(m_values.autoProduction); }
    void setAutoProduction(std::int32_t value) { assign(m_values.autoProduction, value); }
    std::int32_t getDelay() const { return get(m_values.delay); }
    void setDelay(std::int32_t value) { assign(m_values.delay, value); }
    // The two versions change only by loading a file: their setters never mark the section
    // modified.
    std::int32_t getDefaultFirmwareVersion() const { return get(m_values.defaultFirmwareVersion); }
    void setDefaultFirmwareVersion(std::int32_t value) {
        // Uses store where the other setters use assign; swapping it would make a version change
        // count as an edit of the section.
        store(m_values.defaultFirmwareVersion, value);
    }
    std::int32_t getDefaultHardwareVersion() const { return get(m_values.defaultHardwareVersion); }
    void setDefaultHardwareVersion(std::int32_t value) {
        store(m_values.defaultHardwareVersion, value);
    }
    std::int32_t getEnableReadWriteTest() const { return get(m_values.enableReadWriteTest); }
    void setEnableReadWriteTest(std::int32_t value) { assign(m_values.enableReadWriteTest, value); }
    std::int32_t getReadWriteTestPartition() const { return get(m_values.readWriteTestPartition); }
    void setReadWriteTestPartition(std::int32_t value) {
        assign(m_values.readWriteTestPartition, value);
    }
    double getReadWriteTestTestSize() const { return get(m_values.readWriteTestTestSize); }
    void setReadWriteTestTestSize(double value) { assign(m_values.readWriteTestTestSize, value); }
    // Nonzero: the read/write test writes each sector's address into its pattern.
    std::int32_t getReadWriteTestLbaPattern() const { return get(m_values.readWriteTestLbaPattern); }
    // This setting is saved with the section but does not enter the summary.
    void setReadWriteTestLbaPattern(std::int32_t value) { assign(m_values.readWriteTestLbaPattern, value); }
    std::string getFlashId() const { return get(m_values.flashId); }
    void setFlashId(const std::string& value) { assign(m_values.flashId, value); }

private:
    // Kept as one struct so that load can publish it, and save can snapshot it, in a single step.
    // The initial values equal the defaults load passes for missing integer and text keys, so a
    // section not yet loaded looks like one whose keys are absent.
    struct Values {
        std::int32_t flashDetect = 0;
        std::string defaultFlash;
        std::int32_t quantity = 0;
        std::int32_t optimize = 0;
        std::int32_t mode = 0;
        std::int32_t speedCheck = 0;
        std::int32_t burnIn = 0;
        std::int32_t burnInCatalog = 0;
        std::int32_t loops = 0;
        std::int32_t autoProduction = 0;
        std::int32_t delay = 0;
        // Both versions are held as numbers; the hexadecimal form exists only in the file.
        std::int32_t defaultFirmwareVersion = 0;
        std::int32_t defaultHardwareVersion = 0;
        std::int32_t enableReadWriteTest = 0;
        std::int32_t readWriteTestPartition = 0;
        // Enters the summary with six decimals, so a change beyond the sixth decimal may leave the
        // checksum text as it was.
        double readWriteTestTestSize = 0.0;
        std::int32_t readWriteTestLbaPattern = 0;
        std::string flashId;
    };
    // Shared between threads: summary reads it directly under m_lock, and other code reaches it
    // through the base class helpers.
    Values m_values;
};
