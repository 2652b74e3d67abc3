// Loading the eye data and saving the offsets, through the real programs: each
// program's loader messages, the offsets file written at exit, and bad input.
#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/asc_fixture.h"
#include "support/run_program.h"

namespace {

const std::string loadingLines =
    "Loading eye trace data...\nCleared eye trace data (86400000 datapoints)\n";

// The lines of standard error that the loader prints, in order; the player's and the
// output's own messages (about the absent movie, say) are left out.
std::string loaderMessages(const std::string &err) {
    static const char *forms[] = {
        "SYNC: ",       "ERROR: Cannot open ", "Adding ",       "Loading new offset",
        "First offset", "ERROR: Skipped",      "ERROR: Ignored"};
    std::string kept, line;
    std::istringstream lines(err);
    while (std::getline(lines, line)) {
        if (line.find("movie.avi") != std::string::npos) continue;
        for (const char *form : forms)
            if (line.rfind(form, 0) == 0) {
                kept += line + "\n";
                break;
            }
    }
    return kept;
}

class EyeData : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override {
        chmod(dir.c_str(), 0755);
        removeTree(dir);
    }
    // Runs a program on `asc` (written to a file first) with the offsets file `offsets`.
    RunResult run(const char *program, const std::string &asc, const std::string &offsets) {
        writeFile(dir + "/rec.asc", asc);
        std::vector<std::string> args = {"-ascfile", dir + "/rec.asc", "-offfile", offsets};
        if (std::string(program) == GAZEBURN_PATH) {
            args.push_back("-outfile");
            args.push_back(dir + "/out.avi");
        }
        args.push_back(dir + "/movie.avi");
        return runProgram(program, args);
    }
    std::string dir;
};

TEST_F(EyeData, LoaderMessagesOfEachProgram) {
    AscFixture threeTrials;
    threeTrials.header("** RECORDED BY test");
    threeTrials.syncTime(1000).sample(1000, 100, 200).sample(1002, 110, 210);
    threeTrials.blink(1003).sample(1005, 120, 220);
    threeTrials.syncTime(61000).sample(61000, 130, 230);
    threeTrials.syncTime(121000).sample(121000, 140, 240).sample(121500, 150, 250);
    const std::string threeTrialsSaved = "Time x y\n1000 0 0\n61000 0 0\n121000 0 0\n";

    // Experiment software's "MSG stamp delay SYNCTIME": each sync (and trial start) is
    // the stamp minus the delay; the samples between the stamp and the event are not
    // stored, and the echo keeps the line as written.
    AscFixture delayed;
    delayed.delayedSyncTime(1000, -7).sample(1002, 1, 1).sample(1007, 100, 200);
    delayed.sample(1010, 110, 210).delayedSyncTime(61000, -14).sample(61000, 130, 230);
    delayed.syncTime(121000).sample(121000, 140, 240);
    const std::string delayedSaved = "Time x y\n1007 0 0\n61014 0 0\n121000 0 0\n";

    AscFixture samplesFirst; // samples before the first SYNCTIME are not stored
    samplesFirst.sample(5000, 1, 1).sample(9000, 1, 1).syncTime(4000).sample(4030, 5, 5);

    struct Case {
        const char *name;
        const char *program;
        std::string asc;
        std::string offsetsBefore; // "" : no offsets file
        std::string out;           // complete standard output
        std::string err;           // complete standard error
        std::string offsetsAfter;
        bool nothingSaved = false; // the list stays empty
    } cases[] = {
        {"vistrue, three trials, no offsets file", VISTRUE_PATH, threeTrials.text, "",
         loadingLines + "Loaded eye trace data (120500 datapoints), sync = 1000.\n",
         "ERROR: Cannot open OFFSETS.\n"
         "Adding new offset: 0 0 0\nAdding first offset.\n"
         "Adding new offset: 60000 0 0\nFirst offset already exists.\n"
         "Adding new offset: 120000 0 0\nFirst offset already exists.\n",
         threeTrialsSaved},
        {"gazeburn, three trials, no offsets file", GAZEBURN_PATH, threeTrials.text, "",
         loadingLines + "Loaded eye trace data (120500 datapoints), sync = 1000.\n",
         "SYNC: MSG\t1000 SYNCTIME\nERROR: Cannot open OFFSETS.\nAdding first offset.\n"
         "SYNC: MSG\t61000 SYNCTIME\nSYNC: MSG\t121000 SYNCTIME\n",
         threeTrialsSaved},
        {"vistrue, three trials, offsets file", VISTRUE_PATH, threeTrials.text,
         "Time x y\n1000 0 0\n31000 12 -7\n61000 0 0\n",
         loadingLines + "Loaded eye trace data (120500 datapoints), sync = 1000.\n",
         "Loading new offset: 0 0 0\nAdding first offset.\nLoading new offset: 30000 12 -7\n"
         "Loading new offset: 60000 0 0\n",
         "Time x y\n1000 0 0\n31000 12 -7\n61000 0 0\n"},
        {"gazeburn, three trials, offsets file", GAZEBURN_PATH, threeTrials.text,
         "Time x y\n1000 0 0\n31000 12 -7\n",
         loadingLines + "Loaded eye trace data (120500 datapoints), sync = 1000.\n",
         "SYNC: MSG\t1000 SYNCTIME\nLoading new offset: 0 0 0\nAdding first offset.\n"
         "Loading new offset: 30000 12 -7\nSYNC: MSG\t61000 SYNCTIME\nSYNC: MSG\t121000 SYNCTIME\n",
         "Time x y\n1000 0 0\n31000 12 -7\n"},
        {"vistrue, delayed SYNCTIME lines", VISTRUE_PATH, delayed.text, "",
         loadingLines + "Loaded eye trace data (119993 datapoints), sync = 1007.\n",
         "ERROR: Cannot open OFFSETS.\n"
         "Adding new offset: 0 0 0\nAdding first offset.\n"
         "Adding new offset: 60007 0 0\nFirst offset already exists.\n"
         "Adding new offset: 119993 0 0\nFirst offset already exists.\n",
         delayedSaved},
        {"gazeburn, delayed SYNCTIME lines", GAZEBURN_PATH, delayed.text, "",
         loadingLines + "Loaded eye trace data (119993 datapoints), sync = 1007.\n",
         "SYNC: MSG\t1000 -7 SYNCTIME\nERROR: Cannot open OFFSETS.\nAdding first offset.\n"
         "SYNC: MSG\t61000 -14 SYNCTIME\nSYNC: MSG\t121000 SYNCTIME\n",
         delayedSaved},
        {"samples before the first SYNCTIME", VISTRUE_PATH, samplesFirst.text, "",
         loadingLines + "Loaded eye trace data (30 datapoints), sync = 4000.\n",
         "ERROR: Cannot open OFFSETS.\nAdding new offset: 0 0 0\nAdding first offset.\n",
         "Time x y\n4000 0 0\n"},
        // Without any SYNCTIME nothing is stored and an existing offsets file stays.
        {"no SYNCTIME", VISTRUE_PATH, AscFixture().sample(10, 1, 1).sample(20, 2, 2).text,
         "Time x y\n7 1 1\n", loadingLines + "Loaded eye trace data (0 datapoints), sync = -1.\n",
         "", "Time x y\n7 1 1\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string offsets = dir + "/rec.driftoffsets";
        unlink(offsets.c_str());
        if (!c.offsetsBefore.empty()) writeFile(offsets, c.offsetsBefore);
        RunResult result = run(c.program, c.asc, offsets);
        // The movie is absent: gazeburn has nothing to render, which is a failure.
        EXPECT_EQ(result.status, std::string(c.program) == GAZEBURN_PATH ? 1 : 0);
        EXPECT_EQ(result.out, c.out + (c.nothingSaved ? "No drift offsets to save.\n"
                                                      : "Drift offsets saved in " + offsets));
        std::string err = c.err;
        size_t at = err.find("OFFSETS");
        if (at != std::string::npos) err.replace(at, 7, offsets);
        EXPECT_EQ(loaderMessages(result.err), err);
        EXPECT_EQ(readFile(offsets), c.offsetsAfter);
    }
}

TEST_F(EyeData, BadInputIsReportedAndNothingIsLost) {
    std::string binary;
    for (int i = 0; i < 200000; i++) binary.push_back((char)((i * 7919 + (i >> 3)) & 0xff));
    std::string longLine = AscFixture()
                               .syncTime(1000)
                               .raw(std::string(100 * 1024, '7') + " 5 5")
                               .sample(1010, 3, 4)
                               .text;
    struct Case {
        const char *name;
        std::string asc;
        std::string loaded; // the "Loaded" line
        std::string saved;  // the offsets file afterwards
    } cases[] = {
        {"binary file", binary, "Loaded eye trace data (0 datapoints), sync = -1.\n", ""},
        {"100 KB line", longLine, "Loaded eye trace data (10 datapoints), sync = 1000.\n",
         "Time x y\n1000 0 0\n"},
        // The recorder's clock is unsigned 32-bit: stamps up to its limit load and are
        // written back unchanged; a stamp beyond it is not a time of that clock.
        {"stamps near the 32-bit limit",
         AscFixture()
             .syncTime(4294967000)
             .sample(4294967000, 1, 1)
             .sample(4294967295, 2, 2)
             .sample(4294967296, 3, 3)
             .syncTime(4294967100)
             .text,
         "Loaded eye trace data (295 datapoints), sync = 4294967000.\n",
         "Time x y\n4294967000 0 0\n4294967100 0 0\n"},
        {"stamps around the signed 32-bit limit",
         AscFixture().syncTime(2147483640).sample(2147483647, 1, 1).sample(2147483650, 2, 2).text,
         "Loaded eye trace data (10 datapoints), sync = 2147483640.\n",
         "Time x y\n2147483640 0 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string offsets = dir + "/rec.driftoffsets";
        unlink(offsets.c_str());
        RunResult result = run(VISTRUE_PATH, c.asc, offsets);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, loadingLines + c.loaded +
                                  (c.saved.empty() ? "No drift offsets to save.\n"
                                                   : "Drift offsets saved in " + offsets));
        EXPECT_EQ(fileExists(offsets) ? readFile(offsets) : "", c.saved);
    }
}

TEST_F(EyeData, MissingAscFileLeavesAnExistingOffsetsFileAlone) {
    std::string offsets = dir + "/keep.driftoffsets";
    writeFile(offsets, "Time x y\n5000 3 4\n");
    RunResult result = runProgram(
        VISTRUE_PATH, {"-ascfile", dir + "/missing.asc", "-offfile", offsets, dir + "/movie.avi"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, loadingLines + "No drift offsets to save.\n");
    std::string err = result.err;
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "ERROR: Cannot open " + dir + "/missing.asc.\n");
    EXPECT_NE(err.find("ERROR: No offsets found.\n"), std::string::npos);
    EXPECT_EQ(readFile(offsets), "Time x y\n5000 3 4\n");
}

TEST_F(EyeData, UnwritableOffsetsGoToStandardOutput) {
    std::string asc = AscFixture().syncTime(1000).sample(1000, 1, 1).syncTime(2000).text;
    writeFile(dir + "/file", "not a directory");
    mkdir((dir + "/locked").c_str(), 0755);
    std::vector<std::string> targets = {dir + "/file/rec.driftoffsets",
                                        dir + "/nodir/rec.driftoffsets"};
    // A read-only directory stops everybody but root.
    chmod((dir + "/locked").c_str(), 0555);
    if (access((dir + "/locked").c_str(), W_OK) != 0)
        targets.push_back(dir + "/locked/rec.driftoffsets");
    for (const std::string &offsets : targets) {
        SCOPED_TRACE(offsets);
        RunResult result = run(VISTRUE_PATH, asc, offsets);
        EXPECT_EQ(result.status, 0);
        // Every offset reaches standard output, ahead of the closing line.
        EXPECT_NE(result.out.find("Time x y\n1000 0 0\n2000 0 0\n"), std::string::npos)
            << result.out;
        // The closing line says where they went, not that they were saved.
        EXPECT_NE(result.out.find("Drift offsets written to standard output: " + offsets +
                                  " could not be written.\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("Drift offsets saved in"), std::string::npos) << result.out;
        EXPECT_NE(result.err.find("ERROR: " + offsets + " cannot be written ("), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(offsets), result.err.rfind("ERROR: Cannot open")) << result.err;
        EXPECT_FALSE(fileExists(offsets));
    }
}

} // namespace
