/*
 * Runs the station command in a bounded child and lays out what root keeps beside a group member.
 * Answer and messages come back through two scratch files, since strings filled in the child are
 * lost with it. SetUp makes the entries that outside() looks at, so a test can compare readings
 * from before and after its step.
 */
#include "station_test_support.h"

#include <fstream>
#include <sstream>

#include "platform/tests/swapped_entry.h"
#include "station/station_command.h"

namespace station_test {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

Ran runCommand(const fs::path& scratch, const std::vector<std::string>& arguments, const std::string& input,
               std::optional<platform::test_support::OtherUser> as) {
    const fs::path out = scratch / ".command-out", err = scratch / ".command-err";
    // A child that ends early writes neither file, so an earlier run's answers must not stay to be
    // read as its own.
    fs::remove(out);
    fs::remove(err);
    Ran ran;
    ran.code = platform::test_support::runBounded(
        [&] {
            if (as) {
                const gid_t groups[] = {as->gid};
                ::umask(as->umask);
                // Groups and gid change while the process is still root; after setuid it could
                // change neither. On failure the command is not run.
                if (::setgroups(1, groups) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) return 125;
            }
            std::istringstream in(input);
            std::ostringstream said, wrong;
            const int code = station::runStationCommand(arguments, in, said, wrong);
            // Written by whoever ran it, in a folder every test user may write.
            writeText(out, said.str());
            writeText(err, wrong.str());
            return code;
        },
        std::chrono::seconds(60));
    ran.out = readText(out);
    ran.err = readText(err);
    return ran;
}

void BesideAMember::SetUp() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of a line's group";
    // The member passes through it, and writes the command's answers there.
    ASSERT_EQ(::chmod(temp_.path().c_str(), 0777), 0);
    ASSERT_TRUE(fs::create_directory(rootOnly_));
    ASSERT_EQ(::chmod(rootOnly_.c_str(), 0700), 0);
    writeText(secret_, "root's alone\n");
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    writeText(program_, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
}

std::vector<platform::test_support::FileFace> BesideAMember::outside() const {
    using platform::test_support::faceOf;
    // SetUp makes no "made": it is listed so that an entry of that name appearing in root's folder
    // shows in the comparison.
    return {faceOf(rootOnly_), faceOf(secret_), faceOf(rootOnly_ / "made"), faceOf(program_)};
}

bool BesideAMember::asMember(const std::function<bool()>& step) const {
    // The step's answer leaves the child as an exit code, true as 0.
    return platform::test_support::runAs(m_member, [&] { return step() ? 0 : 1; }) == 0;
}

}  // namespace station_test
