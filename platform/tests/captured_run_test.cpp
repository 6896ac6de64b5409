// A tool run to its end with its output captured: the streams kept apart or merged in order,
// the exit status, and a program that cannot start named as such.
#include <gtest/gtest.h>

#include "platform/captured_run.h"

namespace {

using platform::CaptureOptions;
using platform::runCaptured;

CaptureOptions env(bool merge = false) {
    CaptureOptions o;
    o.environment = {"PATH=/usr/bin:/bin", "GREETING=hello"};
    o.mergeErrors = merge;
    return o;
}

TEST(CapturedRun, KeepsStreamsApartOrMergesThemInOrder) {
    const std::string script = "echo out1; echo err1 >&2; echo \"$GREETING\"; exit 3";
    const auto apart = runCaptured("/bin/sh", {"-c", script}, env());
    ASSERT_TRUE(apart.started);
    EXPECT_EQ(apart.exitCode, 3);
    EXPECT_FALSE(apart.ok());
    EXPECT_EQ(apart.output, "out1\nhello\n");
    EXPECT_EQ(apart.errors, "err1\n");

    const auto merged = runCaptured("/bin/sh", {"-c", script}, env(true));
    EXPECT_EQ(merged.output, "out1\nerr1\nhello\n");
    EXPECT_TRUE(merged.errors.empty());
}

TEST(CapturedRun, OutputLargerThanAPipeOnBothStreams) {
    // Each stream gets more than a pipe holds; reading one only would stall the tool.
    const auto r = runCaptured("/bin/sh", {"-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"}, env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.output.size(), 200000u);
    EXPECT_EQ(r.errors.size(), 200000u);
}

TEST(CapturedRun, RefusesWhatCannotStart) {
    struct Case {
        const char* program;
    } cases[] = {{"sh"}, {"/nonexistent/tool"}};
    for (const auto& c : cases) {
        const auto r = runCaptured(c.program, {}, env());
        EXPECT_FALSE(r.started) << c.program;
        EXPECT_FALSE(r.errors.empty()) << c.program;
    }
}

}  // namespace
