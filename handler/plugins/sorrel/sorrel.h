#pragma once
// The manual handler: for a line without a handler machine. It keeps what SetParameter gives
// it and does nothing else: no transport, no thread, every text to send is dropped.
#include "handler/plugins/action.h"

class TSorrel final : public AAction {
public:
    static constexpr const char* kClassName = "TSorrel";

    // Copies "TSorrel" and its zero into the buffer (260 bytes); answers 7.
    int GetName(char* buffer) override { return handler_plugin::copyClassName(buffer, kClassName); }
    int SetParameter(int code, void* data, int length) override {
        AAction::SetParameter(code, data, length);
        return 0;
    }
    int Enable(int) override { return 0; }
};
