// gazeburn -offline's -ss: a start past the end renders nothing (status 1, no file), and
// a start that is no position or lies before the movie is refused; the players keep
// taking such a -ss as they always did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

class OfflineStart : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        movie = dir + "/rec.mkv";
        ASSERT_TRUE(writeMovie(audioVideoMovie(movie, 2), nullptr));
        AscFixture asc;
        asc.syncTime(1000).samples(1000, 3500, 1, 100, 80);
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
    }
    void TearDown() override { removeTree(dir); }
    RunResult render(const std::string &start, const std::string &output) {
        RunOptions options;
        options.workingDirectory = dir;
        options.timeoutSeconds = 60;
        return runProgram(
            GAZEBURN_PATH,
            {"-offline", "-ss", start, "-ascfile", dir + "/rec.asc", "-outfile", output, movie},
            options);
    }
    std::string dir, movie;
};

TEST_F(OfflineStart, NothingToRenderIsAnErrorAndWritesNoFile) {
    struct Case {
        const char *start;
        const char *message;
    } cases[] = {
        {"5", "past the end of the movie (2.000 s)"},
        // The last picture ends at the movie's end: nothing is on screen there.
        {"2", "past the end"},
        {"0:01:00", "past the end"},
        {"-1", "-ss -1: a position before the movie's start"},
        {"-0.5", "before the movie's start"},
        {"abc", "-ss abc: not a position"},
        {"12x", "not a position"},
        {"", "not a position"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("-ss '") + c.start + "'");
        std::string fresh = dir + "/fresh.mp4";
        RunResult result = render(c.start, fresh);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fileExists(fresh));
        // An earlier output under that name stays as it was.
        std::string earlier = dir + "/earlier.mp4";
        writeFile(earlier, "an earlier render");
        result = render(c.start, earlier);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(readFile(earlier), "an earlier render");
    }
}

// The refusals do not reach a start within the movie: the last picture, on screen at
// 1.99 s, is rendered alone; a start of 0 renders every picture.
TEST_F(OfflineStart, AStartWithinTheMovieRenders) {
    struct Case {
        const char *start;
        size_t frames;
    } cases[] = {{"1.99", 1}, {"0", 50}, {"00:00:01", 25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        std::string output = dir + "/out.mp4";
        RunResult result = render(c.start, output);
        ASSERT_EQ(result.status, 0) << result.err;
        DecodedMovie out;
        std::string error;
        ASSERT_TRUE(readMovie(output, &out, &error)) << error;
        EXPECT_EQ(out.frames.size(), c.frames);
    }
}

// The players take an unparsable -ss as no seek and a far one as a seek, as before: the
// checks belong to -offline only. (The movie does not exist, so each run ends at once.)
TEST_F(OfflineStart, ThePlayersKeepTheirReadingOfMinusSs) {
    for (const char *start : {"abc", "-1", "500"}) {
        SCOPED_TRACE(start);
        RunOptions options;
        options.workingDirectory = dir;
        RunResult vistrue = runProgram(VISTRUE_PATH, {"-ss", start, "nosuch.mkv"}, options);
        EXPECT_EQ(vistrue.status, 0) << vistrue.err;
        RunResult gazeburn =
            runProgram(GAZEBURN_PATH, {"-ss", start, "-outfile", "o.mp4", "nosuch.mkv"}, options);
        // No movie to record from: status 1, as without -ss.
        EXPECT_EQ(gazeburn.status, 1);
        for (const RunResult *result : {&vistrue, &gazeburn}) {
            EXPECT_EQ(result->err.find("not a position"), std::string::npos) << result->err;
            EXPECT_EQ(result->err.find("before the movie's start"), std::string::npos);
        }
    }
}

} // namespace
