// The test runner's retry (scripts/ctest-window-retry): a failed test labelled window is
// run once more with a line that names it; a failed test of any other label is final.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

struct FakeTest {
    const char *name;
    bool window;
    int failures; // how many of its first runs fail
};

struct RetryCase {
    const char *what;
    std::vector<FakeTest> tests;
    bool passes;
    std::vector<int> runs; // how often each test ran
    std::vector<std::string> linesSeen, linesNotSeen;
};

// A ctest test file for `tests`: each run of a test appends a line to NAME.runs and
// fails while the file has no more than `failures` lines.
std::string testFileOf(const std::vector<FakeTest> &tests) {
    std::string text;
    for (const FakeTest &t : tests) {
        text += std::string("add_test(") + t.name + " /bin/sh -c \"echo run >> " + t.name +
                ".runs; test $(wc -l < " + t.name + ".runs) -gt " + std::to_string(t.failures) +
                "\")\n";
        if (t.window)
            text += std::string("set_tests_properties(") + t.name +
                    " PROPERTIES LABELS \"e2e;window\")\n";
    }
    return text;
}

int linesOf(const std::string &text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

TEST(CtestWindowRetry, OnlyWindowTestsRunAgainAndEveryRetryIsNamed) {
    const RetryCase cases[] = {
        {"everything passes: nothing runs again",
         {{"Steady.Window", true, 0}, {"Steady.Plain", false, 0}},
         true,
         {1, 1},
         {},
         {"Retry"}},
        {"a window test that fails once passes on its second run, named",
         {{"Flaky.Window", true, 1}, {"Steady.Plain", false, 0}},
         true,
         {2, 1},
         {"Retry: window test Flaky.Window failed and is run once more.",
          "Retry: window test Flaky.Window passed on its second run (flaky)."},
         {}},
        {"a window test that fails twice fails the run",
         {{"Broken.Window", true, 2}},
         false,
         {2},
         {"Retry: window test Broken.Window failed again."},
         {}},
        {"any other test that fails is not run again, nor is a window test beside it",
         {{"Flaky.Window", true, 1}, {"Flaky.Plain", false, 1}},
         false,
         {1, 1},
         {"Not run again: Flaky.Plain is not a window test"},
         {"Retry:"}},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        writeFile(dir + "/CTestTestfile.cmake", testFileOf(c.tests));
        RunOptions options;
        options.workingDirectory = dir;
        RunResult run =
            runProgram(SCRIPTS_DIR "/ctest-window-retry", {"--no-tests=error"}, options);
        EXPECT_EQ(run.status == 0, c.passes) << run.out << run.err;
        for (size_t i = 0; i < c.tests.size(); i++) {
            std::string runsFile = dir + "/" + c.tests[i].name + ".runs";
            EXPECT_EQ(fileExists(runsFile) ? linesOf(readFile(runsFile)) : 0, c.runs[i])
                << c.tests[i].name;
        }
        for (const std::string &line : c.linesSeen)
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
        for (const std::string &line : c.linesNotSeen)
            EXPECT_EQ(run.out.find(line), std::string::npos) << line << "\n" << run.out;
        removeTree(dir);
    }
}

} // namespace
