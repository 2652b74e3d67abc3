// The command line of both players, run for real: help text, parser rules, default
// file names and their notices.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/run_program.h"

namespace {

struct Program {
    const char *name;
    const char *path;
};
const Program vistrue{"vistrue", VISTRUE_PATH};
const Program gazeburn{"gazeburn", GAZEBURN_PATH};

std::string golden(const Program &program) {
    return readFile(std::string(GOLDEN_DIR) + "/" + program.name + "_help.txt");
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    RunResult run(const Program &program, std::vector<std::string> args) {
        RunOptions options;
        options.workingDirectory = dir;
        options.timeoutSeconds = 30;
        return runProgram(program.path, args, options);
    }
    std::string dir;
};

TEST_F(CommandLine, HelpIsPrintedByteForByteWithStatusOne) {
    struct Case {
        const Program *program;
        std::vector<std::string> args;
    } cases[] = {
        {&vistrue, {"-h"}},
        {&gazeburn, {"-h"}},
        {&vistrue, {}},
        {&gazeburn, {}},
        // gazeburn needs its output before anything is read.
        {&gazeburn, {"clip.avi"}},
        // -h ends parsing: the unknown option after it is never looked at.
        {&vistrue, {"-h", "-bogus"}},
        // A bad -sync value prints the help, with no error line.
        {&vistrue, {"-sync", "Video", "clip.avi"}},
        {&gazeburn, {"-sync", "AUDIO", "-outfile", "o.avi", "clip.avi"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program->name) + " with " + std::to_string(c.args.size()) +
                     " arguments" + (c.args.empty() ? "" : ", first " + c.args[0]));
        RunResult result = run(*c.program, c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, golden(*c.program));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(CommandLine, ParserCases) {
    struct Case {
        const Program *program;
        std::vector<std::string> args;
        int status;
        std::string errContains; // must appear in standard error
        std::string outContains; // must appear in standard output
    } cases[] = {
        {&vistrue, {"-bogus"}, 1, "unrecognized option '-bogus'\n", ""},
        {&vistrue, {"--x", "clip.avi"}, 1, "unrecognized option '--x'\n", ""},
        {&vistrue, {"-outfile", "o.avi", "clip.avi"}, 1, "unrecognized option '-outfile'\n", ""},
        {&vistrue, {"clip.avi", "-ascfile"}, 1, "missing argument for option '-ascfile'\n", ""},
        {&gazeburn, {"-outfile"}, 1, "missing argument for option '-outfile'\n", ""},
        // The value is taken even when it starts with a dash.
        {&vistrue,
         {"-ascfile", "-x", "-offfile", "o.txt", "clip.avi"},
         0,
         "ERROR: Cannot open -x.\n",
         ""},
        // A later occurrence wins.
        {&vistrue,
         {"-ascfile", "first.asc", "-ascfile", "second.asc", "-offfile", "o.txt", "clip.avi"},
         0,
         "ERROR: Cannot open second.asc.\n",
         ""},
        // The last plain argument is the movie.
        {&vistrue, {"first.avi", "second.avi"}, 0, "trying second.asc.\n", ""},
        // A lone dash is the standard input, "pipe:", whose default names are p.*.
        {&vistrue,
         {"-"},
         0,
         "trying p.asc.\nERROR: Drift offset filename not supplied using -offfile, trying "
         "p.driftoffsets.\n",
         "No drift offsets to save.\n"},
        {&vistrue,
         {"-f", "nosuchformat", "clip.avi"},
         1,
         "Unknown input format: nosuchformat\n",
         ""},
        {&vistrue,
         {"-img", "nosuchimage", "clip.avi"},
         1,
         "Unknown image format: 'nosuchimage'\n",
         ""},
        // Known names are accepted: -img looks among the image demuxers.
        {&vistrue,
         {"-f", "avi", "-img", "png", "-sync", "ext", "clip.avi"},
         0,
         "",
         "No drift offsets to save.\n"},
        // Numeric options never fail.
        {&vistrue,
         {"-x", "wide", "-y", "-5", "-threads", "", "-lowres", "1", "clip.avi"},
         0,
         "",
         "No drift offsets to save.\n"},
        // gazeburn records the window, so it refuses to run without one.
        {&gazeburn, {"-nodisp", "-outfile", "o.avi", "clip.avi"}, 1, "-nodisp", ""},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += " " + a;
        SCOPED_TRACE(std::string(c.program->name) + joined);
        RunResult result = run(*c.program, c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
        EXPECT_NE(result.out.find(c.outContains), std::string::npos) << result.out;
        if (c.status == 1) {
            EXPECT_EQ(result.out, "");
        }
        if (c.errContains.find("unrecognized") != std::string::npos ||
            c.errContains.find("missing") != std::string::npos) {
            EXPECT_EQ(result.err.rfind(c.program->path, 0), 0u)
                << "the message starts with the invocation name";
        }
    }
}

TEST_F(CommandLine, DefaultNamesAndTheirNotices) {
    struct Case {
        std::vector<std::string> args;
        std::string expectedErrPrefix; // the notices, in order, before the loader's lines
        std::string offsetsName;
    } cases[] = {
        {{"clip.avi"},
         "ERROR: ASC filename not supplied using -ascfile, trying clip.asc.\n"
         "ERROR: Drift offset filename not supplied using -offfile, trying clip.driftoffsets.\n",
         "clip.driftoffsets"},
        // The last four characters are replaced, whatever they are.
        {{"clip.mpeg"},
         "ERROR: ASC filename not supplied using -ascfile, trying clip..asc.\n"
         "ERROR: Drift offset filename not supplied using -offfile, trying clip..driftoffsets.\n",
         "clip..driftoffsets"},
        // Names too short to have four characters replaced get the extension appended.
        {{"ab"},
         "ERROR: ASC filename not supplied using -ascfile, trying ab.asc.\n"
         "ERROR: Drift offset filename not supplied using -offfile, trying ab.driftoffsets.\n",
         "ab.driftoffsets"},
        // A named recording keeps its offsets beside it, whatever the movie.
        {{"-ascfile", "rec.asc", "clip.avi"},
         "ERROR: Drift offset filename not supplied using -offfile, trying rec.driftoffsets.\n",
         "rec.driftoffsets"},
        {{"-offfile", "my.off", "clip.avi"},
         "ERROR: ASC filename not supplied using -ascfile, trying clip.asc.\n",
         "my.off"},
        {{"-ascfile", "rec.asc", "-offfile", "my.off", "clip.avi"}, "", "my.off"},
    };
    // Every recording the cases name exists, with one trial: each run has an offset to
    // save, in the file its names lead to.
    for (const char *asc : {"clip.asc", "clip..asc", "ab.asc", "rec.asc"})
        writeFile(dir + "/" + asc, "MSG\t1000 SYNCTIME\n1000\t  10.0\t  10.0\t1000.0\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back() + " with " + std::to_string(c.args.size() - 1) + " options");
        RunResult result = run(vistrue, c.args);
        EXPECT_EQ(result.status, 0);
        ASSERT_GE(result.err.size(), c.expectedErrPrefix.size());
        EXPECT_EQ(result.err.substr(0, c.expectedErrPrefix.size()), c.expectedErrPrefix);
        EXPECT_EQ(result.err.find("not supplied", c.expectedErrPrefix.size()), std::string::npos);
        EXPECT_NE(result.out.find("Drift offsets saved in " + c.offsetsName), std::string::npos);
        EXPECT_EQ(readFile(dir + "/" + c.offsetsName), "Time x y\n1000 0 0\n");
        unlink((dir + "/" + c.offsetsName).c_str());
    }
}

TEST_F(CommandLine, OverlongNamesAreCutNotOverrun) {
    std::string longName(70000, 'a');
    RunResult result = run(vistrue, {"-offfile", "o.txt", longName + ".avi"});
    EXPECT_EQ(result.status, 0);
    // The ASC default is cut to the 65,534 characters a name buffer holds.
    std::string expected = "trying " + std::string(65534, 'a') + ".\n";
    EXPECT_NE(result.err.find(expected), std::string::npos);
}

} // namespace
