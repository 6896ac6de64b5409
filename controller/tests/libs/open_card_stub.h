/*
 * Setters drop their arguments, both run methods report success at once, and the getters answer
 * null or 0. A derived class therefore overrides just the calls it wants to observe, and still
 * satisfies the whole TOpenCard interface.
 */
#pragma once
// An open-card object that does nothing: the base of the stand-ins for file Production in the
// tests, which override what they check.
#include "contracts/card_contracts.h"

class TOpenCardStub : public TOpenCard {
public:
    void stop() override {}
    // Success here has no result behind it: getSortingResult and getFileSystemResult still return
    // null afterwards.
    bool runSorting() override { return true; }
    bool runProduction() override { return true; }
    void setFlashListIndex(std::int32_t) override {}
    void setDeviceContext(TDeviceSession*) override {}
    void setPortIndex(std::int32_t) override {}
    void setWindow(const MessageTarget*) override {}
    void setFdmPath(const char*) override {}
    void setFdmPath2(std::string) override {}
    void setCodeBaseIndex(std::int32_t) override {}
    void setSkipFdm(std::int32_t) override {}
    void setDensity(std::int32_t) override {}
    void setDensityOption(std::int32_t) override {}
    void setSortParameter1(std::int32_t) override {}
    void setSortParameter2(std::int32_t) override {}
    void setSortParameter3(std::int32_t) override {}
    void setSortParameter4(std::int32_t) override {}
    void setUseSortResult(std::int32_t) override {}
    void setSortResultRecord(TSortingResult*) override {}
    void setConfig(TConfigManager*) override {}
    TSortingResult* getSortingResult() override { return nullptr; }
    TFileSystemResult* getFileSystemResult() override { return nullptr; }
    std::uint32_t getSortingElapsed() override { return 0; }
    std::uint32_t getProductionElapsed() override { return 0; }

protected:
    // Protected, so outside code cannot delete an object through a TOpenCardStub pointer;
    // destruction has to go through the derived class.
    ~TOpenCardStub() = default;
};
