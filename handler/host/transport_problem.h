#pragma once
// What the operator is told when the chosen handler transport did not open at start-up: the
// link is opened only then, so the text says what to put right and that the program must be
// started again.
#include <cstdint>
#include <string>

struct THandlerTransportSettings {
    int catalog = 0;  // AUTO_HANDLER CATALOG: 1 TCP, 2 UDP, 3 RS-232
    std::string ip;
    std::uint16_t port = 0;
    std::uint16_t comPort = 0;
};

// Empty when `answer` (what the transport's Enable answered) is 0.
std::string handlerTransportProblem(const THandlerTransportSettings& settings, int answer, const std::string& program);
