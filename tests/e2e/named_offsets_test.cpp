// A named offsets file (-offfile) that is not there: an error for the programs that only
// read the offsets (gazeexport, gazeburn -offline), so that a mistyped name never gives
// uncorrected gaze with status 0; the players still start a new file under that name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/run_program.h"

namespace {

class NamedOffsets : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        AscFixture asc;
        asc.syncTime(1000).samples(1000, 2500, 1, 100, 80);
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
        writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 5 5\n");
    }
    void TearDown() override { removeTree(dir); }
    RunResult run(const char *program, const std::vector<std::string> &args) {
        RunOptions options;
        options.workingDirectory = dir;
        options.timeoutSeconds = 60;
        return runProgram(program, args, options);
    }
    void makeMovie() { ASSERT_TRUE(writeMovie(audioVideoMovie(dir + "/rec.mkv", 1), nullptr)); }
    std::string dir;
};

TEST_F(NamedOffsets, ThoseThatOnlyReadRefuseAMissingNamedFile) {
    makeMovie();
    writeFile(dir + "/table.tsv", "an earlier table");
    writeFile(dir + "/out.mp4", "an earlier render");
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *output; // must stay as it was
    } cases[] = {
        {GAZEEXPORT_PATH,
         {"-offfile", "rec.driftofsets", "-o", "table.tsv", "rec.asc"},
         "table.tsv"},
        // To standard output: not a row is printed.
        {GAZEEXPORT_PATH, {"-offfile", "rec.driftofsets", "rec.asc"}, "table.tsv"},
        {GAZEBURN_PATH,
         {"-offline", "-ascfile", "rec.asc", "-offfile", "rec.driftofsets", "-outfile", "out.mp4",
          "rec.mkv"},
         "out.mp4"},
        {GAZEBURN_PATH,
         {"-offline", "-ascfile", "rec.asc", "-offfile", "no/such/folder/rec.driftoffsets",
          "-outfile", "new.mp4", "rec.mkv"},
         "out.mp4"},
    };
    for (const Case &c : cases) {
        bool render = std::string(c.program) == GAZEBURN_PATH;
        SCOPED_TRACE(std::string(render ? "gazeburn " : "gazeexport ") + c.output);
        RunResult result = run(c.program, c.args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("no offsets file "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("(named with -offfile)"), std::string::npos);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(readFile(dir + "/" + c.output),
                  render ? "an earlier render" : "an earlier table");
        EXPECT_FALSE(fileExists(dir + "/new.mp4"));
    }
    EXPECT_EQ(readFile(dir + "/rec.driftoffsets"), "Time x y\n1000 5 5\n");
}

// A first run that was killed leaves its clicks in the journal alone: the refusal says
// where they are and how to save them.
TEST_F(NamedOffsets, TheRefusalNamesAJournalLeftBehind) {
    writeFile(dir + "/p02.driftoffsets.journal", "add 1500 3 4\n");
    RunResult result = run(GAZEEXPORT_PATH, {"-offfile", "p02.driftoffsets", "rec.asc"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("p02.driftoffsets.journal holds the corrections of an interrupted "
                              "run"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(dir + "/p02.driftoffsets.journal"), "add 1500 3 4\n");
}

// Named files that are there, and default names that are not, work as before.
TEST_F(NamedOffsets, PresentFilesAndDefaultNamesAreAsBefore) {
    makeMovie();
    RunResult named = run(GAZEEXPORT_PATH, {"-offfile", "rec.driftoffsets", "rec.asc"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("\t5\t5\t"), std::string::npos) << named.out.substr(0, 300);

    removeTree(dir + "/rec.driftoffsets");
    RunResult byDefault = run(GAZEEXPORT_PATH, {"rec.asc"});
    EXPECT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_NE(byDefault.err.find("every offset is 0"), std::string::npos) << byDefault.err;

    RunResult render =
        run(GAZEBURN_PATH, {"-offline", "-ascfile", "rec.asc", "-outfile", "out.mp4", "rec.mkv"});
    EXPECT_EQ(render.status, 0) << render.err;
    EXPECT_TRUE(fileExists(dir + "/out.mp4"));
}

// The players start a new offsets file under a new name: that is how one begins.
TEST_F(NamedOffsets, ThePlayersTakeANewNameAsANewFile) {
    for (bool gazeburn : {false, true}) {
        SCOPED_TRACE(gazeburn ? "gazeburn" : "vistrue");
        std::vector<std::string> args = {"-ascfile", "rec.asc", "-offfile", "new.driftoffsets"};
        if (gazeburn) args.insert(args.end(), {"-outfile", "o.mp4"});
        args.push_back("nosuch.mkv");
        RunResult result = run(gazeburn ? GAZEBURN_PATH : VISTRUE_PATH, args);
        // gazeburn without a movie to record: status 1, as it always was.
        EXPECT_EQ(result.status, gazeburn ? 1 : 0) << result.err;
        EXPECT_EQ(result.err.find("(named with -offfile)"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("Drift offsets saved in new.driftoffsets"), std::string::npos)
            << result.out;
        EXPECT_EQ(readFile(dir + "/new.driftoffsets"), "Time x y\n1000 0 0\n");
        removeTree(dir + "/new.driftoffsets");
    }
}

} // namespace
