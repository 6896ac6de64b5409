#pragma once
// The corvane-station command run in a child of the test (bounded: a step that waits on a FIFO
// never ends), as this user or as another, its answer, messages and exit code kept.
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <functional>

#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"
#include "platform/tests/temp_folder.h"

namespace station_test {

struct Ran {
    int code = -1;  // -1: it did not end within the bound
    std::string out, err;
};

// Runs the command with `input` on its stdin, as `as` when given; its answer and messages pass
// through files of `scratch`.
Ran runCommand(const std::filesystem::path& scratch, const std::vector<std::string>& arguments,
               const std::string& input = "", std::optional<platform::test_support::OtherUser> as = std::nullopt);

std::string readText(const std::filesystem::path& file);
void writeText(const std::filesystem::path& file, const std::string& text);

// A test run as root beside a member of a line's group: a folder of root's no member may enter,
// with a file of root's in it, and a program of root's, which nothing the test does may change.
class BesideAMember : public ::testing::Test {
protected:
    explicit BesideAMember(platform::test_support::OtherUser member) : m_member(member) {}
    void SetUp() override;
    std::vector<platform::test_support::FileFace> outside() const;
    // Runs `step` as the member; its answer.
    bool asMember(const std::function<bool()>& step) const;

    const platform::test_support::OtherUser m_member;
    platform::test_support::TempFolder temp_{"station-test"};
    const std::filesystem::path rootOnly_ = temp_.path() / "root-only", secret_ = rootOnly_ / "secret",
                                program_ = temp_.path() / "program";
};

}  // namespace station_test
