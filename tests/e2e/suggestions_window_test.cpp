// Reviewing suggested corrections in a real X window: the hollow marker where the
// suggestion in force puts the gaze, key c accepting it into the offsets file and u
// taking it back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/xwindow.h"

namespace {

const double waitSeconds = 10;
// The recorded gaze, constant, in the 320x240 movie; the window is 640x480.
const int gazeX = 180, gazeY = 100;
// From movie time 2 s (stamp 3000, the sync at 1000) the suggestion moves it by 40, 30.
const char *suggestions = "Time x y\n1000 0 0\n3000 40 30\n6000 0 0\n";

void pauseSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct Grab {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

bool isSuggestionColour(const uint8_t *p) {
    return p[0] > 230 && p[1] > 230 && p[2] < 40;
}

// The hollow square centred on (cx, cy): its four edges drawn, its middle not.
bool hollowMarkerAt(const Grab &g, int cx, int cy) {
    int half = 9; // of the 18-pixel square
    if (cx - half < 0 || cy - half < 0 || cx + half >= g.width || cy + half >= g.height)
        return false;
    return isSuggestionColour(g.at(cx - half, cy)) && isSuggestionColour(g.at(cx + half - 1, cy)) &&
           isSuggestionColour(g.at(cx, cy - half)) && isSuggestionColour(g.at(cx, cy + half - 1)) &&
           !isSuggestionColour(g.at(cx, cy)) && !isSuggestionColour(g.at(cx - 4, cy + 4));
}

class SuggestionsWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
        dir = makeTempDir();
        asc = dir + "/rec.asc";
        offsets = dir + "/rec.driftoffsets";
        suggested = dir + "/rec.suggested.driftoffsets";
        AscFixture recording;
        recording.syncTime(1000)
            .samples(1000, 5999, 2, gazeX, gazeY)
            .syncTime(6000)
            .samples(6000, 31000, 2, gazeX, gazeY);
        ASSERT_TRUE(writeAscFile(recording, asc));
        writeFile(suggested, suggestions);
        std::string error;
        MovieSpec spec = audioVideoMovie(dir + "/clip.mkv", 12);
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        movie = spec.path;
        ASSERT_TRUE(startXSession(&session, &why)) << why;
    }
    void TearDown() override {
        if (!dir.empty()) removeTree(dir);
    }

    // A player with the suggestions (vistrue unless `gazeburn`), played to `seconds` and
    // paused there. gazeburn records the pictures (-an: no audio display) into a movie.
    void startPaused(XProgram &player, double seconds, bool gazeburn = false) {
        std::vector<std::string> args = {"-ascfile",     asc,      "-offfile", offsets,
                                         "-suggestions", suggested};
        if (gazeburn) args.insert(args.end(), {"-an", "-outfile", dir + "/out.mp4"});
        args.push_back(movie);
        std::string why;
        ASSERT_TRUE(startPlayerInWindow(session, gazeburn ? GAZEBURN_PATH : VISTRUE_PATH, args,
                                        gazeburn ? "Gazeburn" : "Vistrue", waitSeconds, &player,
                                        &why))
            << why;
        ASSERT_TRUE(waitForMovieTime(player, seconds, waitSeconds));
        ASSERT_TRUE(pressKey(player, "p"));
        pauseSeconds(0.3);
    }

    // Waits until the hollow marker is drawn at (cx, cy) of the window.
    bool waitForHollowMarker(XProgram &player, int cx, int cy) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(3 * sanitizerSlowdown());
        do {
            Grab g;
            if (grabWindow(player, &g.rgb, &g.width, &g.height) && hollowMarkerAt(g, cx, cy))
                return true;
            pauseSeconds(0.1);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    std::string dir, asc, offsets, suggested, movie;
    XSession session; // declared before the programs of the tests: outlives them
};

TEST_F(SuggestionsWindow, TheHollowMarkerShowsTheSuggestionAndCAcceptsIt) {
    for (bool gazeburn : {false, true}) {
        SCOPED_TRACE(gazeburn ? "gazeburn" : "vistrue");
        std::remove(offsets.c_str());
        XProgram player;
        ASSERT_NO_FATAL_FAILURE(startPaused(player, 2.5, gazeburn));
        // Window pixels of the movie's, at twice the size.
        EXPECT_TRUE(waitForHollowMarker(player, 2 * (gazeX + 40), 2 * (gazeY + 30)));
        {
            Grab g;
            ASSERT_TRUE(grabWindow(player, &g.rgb, &g.width, &g.height));
            EXPECT_FALSE(hollowMarkerAt(g, 2 * gazeX, 2 * gazeY)) << "at the recorded gaze";
        }
        size_t before = currentErrorOutput(player).size();
        ASSERT_TRUE(pressKey(player, "c"));
        EXPECT_TRUE(
            waitForErrorOutput(player, "Accepted suggestion: 3000 40 30\n", waitSeconds, before));
        ASSERT_TRUE(pressKey(player, "q"));
        RunResult result = finishXProgram(player, waitSeconds);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n3000 40 30\n6000 0 0\n");
        // The suggestions are only read.
        EXPECT_EQ(readFile(suggested), suggestions);
    }
}

TEST_F(SuggestionsWindow, UAfterCTakesTheAcceptedSuggestionBack) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPaused(player, 2.5));
    size_t before = currentErrorOutput(player).size();
    ASSERT_TRUE(pressKey(player, "c"));
    ASSERT_TRUE(
        waitForErrorOutput(player, "Accepted suggestion: 3000 40 30\n", waitSeconds, before));
    ASSERT_TRUE(pressKey(player, "u"));
    EXPECT_TRUE(waitForErrorOutput(player, "Undid offset: 3000 40 30\n", waitSeconds, before));
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n6000 0 0\n");
}

TEST_F(SuggestionsWindow, BeforeTheSuggestionTheHollowMarkerIsOnTheGaze) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPaused(player, 0.5));
    EXPECT_TRUE(waitForHollowMarker(player, 2 * gazeX, 2 * gazeY));
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0) << result.err;
}

} // namespace
