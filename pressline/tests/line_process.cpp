/*
 * Sets up a test's folder with its simulated line, runs programs in it to their end, and turns
 * each outcome into an assertion result that carries the program's output on failure.
 */
#include "line_process.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace line_test {

TLineFolder::~TLineFolder() {
    // The root is set as soon as the temporary folder exists, so a folder whose making failed
    // halfway is removed too.
    if (folder_.root.empty()) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test && test->result()->Failed()) {
        std::cerr << "the line's folders are kept in " << folder_.root << "\n";
        return;
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_.root, ec);
}

::testing::AssertionResult TLineFolder::prepare(const std::vector<std::string>& arguments) {
    if (const std::string problem = folder_.make(tag_); !problem.empty()) return ::testing::AssertionFailure() << problem;
    // Set before runToEnd, which hands this environment to the script.
    environment_ = {{"CORVANE_RUNTIME_DIR", folder_.runtime.string()}, {"QT_QPA_PLATFORM", "offscreen"}, {"CORVANE_HEADLESS", "1"}};
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    std::vector<std::string> argv = {"/bin/bash", (fs::path(source ? source : ".") / "scripts/prepare-sim-data.sh").string(),
                                     "--bin", folder_.bin.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (auto done = runToEnd(argv, "prepare.log"); !done) return done;
    if (!fs::exists(line() / "line.ini")) return ::testing::AssertionFailure() << readText(log("prepare.log"));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TLineFolder::runToEnd(const std::vector<std::string>& argv, const std::string& name) const {
    Program program(argv, environment_, log(name));
    const auto code = program.wait();
    // A program killed at the time limit or ended by a signal gives no code, which is unequal to 0
    // and reported as "abnormally"; one that could not be executed reports 127.
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << argv.front() << " ended " << (code ? std::to_string(*code) : "abnormally") << ": "
                                         << readText(log(name));
}

}  // namespace line_test
