// What the operator is told when the chosen handler transport did not open at start-up.
#include <gtest/gtest.h>

#include <string>

#include "handler/host/transport_problem.h"

namespace {

// Runs a table of catalog and answer pairs through handlerTransportProblem, with address, port and
// COM port fixed, and checks what the operator would read. Answer 0 has to give an empty string;
// any other answer has to open with the transport's own words and contain the advice to restart.
TEST(HandlerTransportProblem, SaysWhichTransportDidNotOpenAndWhatToDo) {
    struct Case {
        int catalog;
        int answer;
        std::string said;  // empty: nothing is said
    };
    const Case cases[] = {
        {1, 0, ""},
        {2, 0, ""},
        {1, -5001, "the TCP handler machine at 10.0.0.9:7000 took no connection: no handler is listening there"},
        {2, -5001, "the UDP handler link to 10.0.0.9:7000 did not open: set [AUTO_HANDLER] IP and PORT"},
        {3, -5000, "the handler's serial port COM3 did not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.catalog) + " " + std::to_string(c.answer));
        const std::string text = handlerTransportProblem({c.catalog, "10.0.0.9", 7000, 3}, c.answer, "Pressline");
        if (c.said.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Searching backwards from position 0 can match only at the very start, so the expected
        // text is compared as a prefix.
        EXPECT_EQ(text.rfind(c.said, 0), 0u) << text;
        EXPECT_NE(text.find("then start Pressline again (the link is opened only when it starts"), std::string::npos)
            << text;
    }
}

}  // namespace
