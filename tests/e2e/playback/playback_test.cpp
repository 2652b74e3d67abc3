// vistrue plays movies headless: at their own pace to the end, through every open
// error, with -ss and -stats, and ends through the orderly exit on SIGTERM.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/run_program.h"

namespace {

// The playback runs wait for this exact text, trailing blanks and carriage return included, before
// they count their delay to the signal.
const std::string endOfFile = "Current time: End of file.             \r";

// Each test gets its own temporary directory with a small recording in it. SetUp writes no offsets
// file, so the first run of a test starts without one, and a second run in the same test finds the
// file the first one saved.
class Playback : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        asc = dir + "/rec.asc";
        offsets = dir + "/rec.driftoffsets";
        AscFixture recording;
        // Two sync times, 1000 and 2500, make two trial starts; expectOffsetsSaved looks for one
        // row for each, so the two must change together.
        recording.syncTime(1000).samples(1000, 3999, 2, 160, 120).syncTime(2500);
        ASSERT_TRUE(writeAscFile(recording, asc));
    }
    void TearDown() override { removeTree(dir); }

    std::string movie(MovieSpec spec) {
        std::string error;
        EXPECT_TRUE(writeMovie(spec, &error)) << error;
        return spec.path;
    }
    // The movie goes last, after the extra options.
    std::vector<std::string> args(std::vector<std::string> extra, const std::string &input) {
        std::vector<std::string> all = {"-ascfile", asc, "-offfile", offsets};
        all.insert(all.end(), extra.begin(), extra.end());
        all.push_back(input);
        return all;
    }
    // The offsets of the recording, saved at exit.
    void expectOffsetsSaved(const RunResult &result) {
        EXPECT_EQ(result.status, 0);
        // 23 is the length of "Drift offsets saved in ". The comparison runs to the end of the
        // output, so nothing may follow the path, not even a newline.
        EXPECT_TRUE(result.out.size() >= 23 &&
                    result.out.compare(result.out.size() - offsets.size() - 23, std::string::npos,
                                       "Drift offsets saved in " + offsets) == 0)
            << result.out.substr(result.out.size() > 200 ? result.out.size() - 200 : 0);
        // No run here corrects the gaze, so both trial starts keep a zero offset.
        EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n2500 0 0\n");
    }
    std::string dir, asc, offsets;
};

// The times of the time lines, in order.
std::vector<double> timeLineSeconds(const std::string &out) {
    std::vector<double> times;
    // The brackets and the three decimals are required, so the end-of-file line is not taken for a
    // time. "Current time: (0:01:02.500)" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5.
    static const std::regex line(R"(Current time: \((\d+):(\d+):(\d+\.\d{3})\)\r)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        times.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 +
                        std::stod((*it)[3]));
    return times;
}

TEST_F(Playback, PlaysAtItsOwnPaceToTheEndAndKeepsRunningUntilSigterm) {
    std::string input = movie(audioVideoMovie(dir + "/clip.mkv", 3));
    RunOptions options;
    options.signalAfterOutput = endOfFile;
    options.signalDelaySeconds = 1.5; // it must still be running then
    options.timeoutSeconds = 30;
    RunResult result = runProgram(VISTRUE_PATH, args({}, input), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_GE(result.outputSeenSeconds, 2.5) << "a 3-second movie took less than 2.5 s";
    EXPECT_LE(result.outputSeenSeconds, 8.0);
    // The signal comes 1.5 s after the end-of-file text; 0.1 s is left for measuring. A player
    // that quit at the end of the movie would fall short of this.
    EXPECT_GE(result.seconds, result.outputSeenSeconds + 1.4) << "ended by itself at the end";
    std::vector<double> times = timeLineSeconds(result.out);
    // This must be fatal, because front() and back() below need a time to read.
    ASSERT_GT(times.size(), 50u);
    EXPECT_LT(times.front(), 0.5);
    EXPECT_GT(times.back(), 2.5);
    // A time may step back by up to 50 ms from the one before it, but no further.
    for (size_t i = 1; i < times.size(); i++) ASSERT_GE(times[i], times[i - 1] - 0.05);
    expectOffsetsSaved(result);
}

TEST_F(Playback, OpenFailuresReportAndSaveTheOffsets) {
    writeFile(dir + "/notes.txt", "This is a text file, not a movie.\n");
    std::string garbage = dir + "/garbage.avi", cutHeader = dir + "/cut.mkv";
    ASSERT_TRUE(writeCorruptMovie(garbage, nullptr, CorruptKind::unknownFormat));
    ASSERT_TRUE(writeCorruptMovie(cutHeader, nullptr, CorruptKind::cutHeader));
    // This movie is sound; its case fails only because -an and -vn together leave no stream to
    // play.
    std::string video = movie(videoOnlyMovie(dir + "/video.avi", 1));
    struct Case {
        std::vector<std::string> options;
        std::string input;
        std::string message;
    } cases[] = {
        {{},
         dir + "/missing.avi",
         dir + "/missing.avi: I/O error occured\n"
               "Usually that means that input file is truncated and/or corrupted.\n"},
        {{}, dir + "/notes.txt", dir + "/notes.txt: Unknown format\n"},
        {{}, garbage, garbage + ": Unknown format\n"},
        {{}, cutHeader, cutHeader + ": I/O error occured\n"},
        {{"-an", "-vn"}, video, video + ": could not open codecs\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        RunOptions options;
        // No signal is set here, so the player has to end by itself before the timeout.
        options.timeoutSeconds = 20;
        RunResult result = runProgram(VISTRUE_PATH, args(c.options, c.input), options);
        ASSERT_FALSE(result.timedOut) << "the open failure must end the run";
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Status 0 is expected even though the movie did not open.
        expectOffsetsSaved(result);
    }
}

TEST_F(Playback, StartPositionAndUnseekableInput) {
    std::string input = movie(audioVideoMovie(dir + "/clip.mkv", 3));
    RunOptions options;
    // Both runs below use this limit, which stops them while the 3-second movie still has time
    // left or has only just ended.
    options.signalAfterSeconds = 1.0;
    RunResult result = runProgram(VISTRUE_PATH, args({"-ss", "2"}, input), options);
    std::vector<double> times = timeLineSeconds(result.out);
    ASSERT_FALSE(times.empty());
    EXPECT_NEAR(times.front(), 2.0, 0.25);
    expectOffsetsSaved(result);

    // A raw stream without time stamps cannot be sought: playback starts at the start.
    std::string raw = movie(noTimestampsMovie(dir + "/raw.h264", 3));
    // The failed seek is only reported: the run must still print times from near 0, not 1.5, and
    // end with status 0.
    result = runProgram(VISTRUE_PATH, args({"-ss", "1.5"}, raw), options);
    EXPECT_NE(result.err.find(raw + ": could not seek to position 1.500\n"), std::string::npos)
        << result.err;
    times = timeLineSeconds(result.out);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.front(), 0.5);
    expectOffsetsSaved(result);
}

TEST_F(Playback, StatsPrintStreamInformationAndTheStatusLine) {
    std::string input = movie(audioVideoMovie(dir + "/clip.mkv", 3));
    RunOptions options;
    // Lines at about 0, 0.5, 1.0 and 1.5 s make four, so the bounds of 3 and 5 leave one either
    // way for timing.
    options.signalAfterSeconds = 1.6;
    RunResult result = runProgram(VISTRUE_PATH, args({"-stats"}, input), options);
    EXPECT_NE(result.err.find("Input #0, matroska,webm, from '" + input + "':"), std::string::npos)
        << result.err;
    // The widths are fixed: both times fill seven characters, as in "   1.04" and " -0.012", and
    // the queue sizes are padded to five. The stream information is looked for in err, this line
    // in out.
    static const std::regex status(
        R"([ \d-]{3}\d\.\d\d A-V:[ \d-]{2}\d\.\d{3} aq=[ \d]{5}KB vq=[ \d]{5}KB sq=[ \d]{5}B    \r)");
    auto lines = std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), status),
                               std::sregex_iterator());
    // At most two a second, and one at the first refresh.
    EXPECT_GE(lines, 3);
    EXPECT_LE(lines, 5);
    // The status line is ended before the closing line.
    EXPECT_NE(result.out.find("\r\nDrift offsets saved in " + offsets), std::string::npos);
    expectOffsetsSaved(result);
}

TEST(RealMovies, PlayHeadlessToTheirEnd) {
    struct Case {
        const char *file;
        bool hasVideo;
        double seconds; // length, for the one without video
    } cases[] = {
        {"sar_2x1.mp4", true, 0},      {"mp4__avc-ac3.mp4", true, 0},
        {"avi__avc-aac.avi", true, 0}, {"multiple-aac-tracks.mp4", false, 5},
        {"hevc.ts", true, 0},          {"edts.mp4", true, 0},
    };
    std::string data = std::string(SHARED_DATA_DIR) + "/movies/";
    // Only the first movie decides whether to skip, and it does so before the temporary directory
    // is made.
    if (!fileExists(data + cases[0].file)) GTEST_SKIP() << "no movies in " << data;
    std::string dir = makeTempDir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string offsets = dir + "/" + c.file + ".driftoffsets";
        RunOptions options;
        options.timeoutSeconds = 40;
        // A movie with video is stopped 0.3 s after its end-of-file text. The one without is
        // stopped by the clock, at 5 + 0.5 = 5.5 s, and its time lines are not checked.
        if (c.hasVideo) {
            options.signalAfterOutput = endOfFile;
            options.signalDelaySeconds = 0.3;
        } else {
            options.signalAfterSeconds = c.seconds + 0.5;
        }
        // Nothing writes none.asc, so there are no trial starts and the closing line must say that
        // there is nothing to save.
        RunResult result = runProgram(
            VISTRUE_PATH, {"-ascfile", dir + "/none.asc", "-offfile", offsets, data + c.file},
            options);
        // The checks in this loop are not fatal, so one bad movie does not keep the others from
        // running or the directory from being removed.
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.err;
        if (c.hasVideo) {
            EXPECT_GE(result.outputSeenSeconds, 0.5);
            EXPECT_FALSE(timeLineSeconds(result.out).empty());
        }
        EXPECT_NE(result.out.find("No drift offsets to save.\n"), std::string::npos);
    }
    removeTree(dir);
}

} // namespace
