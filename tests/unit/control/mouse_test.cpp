// The mouse commands: drift corrections by click, seeks to a fraction, trial navigation.
#include "control/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"
#include "support/run_program.h"

#include "unit/control/control_fixture.h"

namespace {

// --- mouse commands ---

// The trial table as the loader leaves it: starts, the end of the data, then -1.
struct TrialTable {
    std::vector<int32_t> saved = recording.trialStarts;
    int32_t savedCount = recording.trialCount;
    TrialTable(std::vector<int32_t> starts, int32_t endOfData) {
        recording.trialCount = static_cast<int32_t>(starts.size());
        starts.push_back(endOfData);
        starts.push_back(-1);
        recording.trialStarts = starts;
    }
    ~TrialTable() {
        recording.trialStarts = saved;
        recording.trialCount = savedCount;
    }
};

struct FindTrialCase {
    uint32_t T;
    int expected;
};

TEST(FindTrial, SpansFromJustAfterEachStartToTheEndOfData) {
    TrialTable table({1000, 5000, 9000, 9001, 20000}, 30000);
    const FindTrialCase cases[] = {
        {0, -1},          {999, -1},  {1000, -1}, // the first start itself is outside
        {1001, 0},        {4999, 0},  {5000, 1},  // a later start is in its own trial
        {8999, 1},        {9000, 2},  {9001, 3},   {19999, 3},
        {20000, 4},       {29999, 4}, {30000, -1}, {30001, -1}, // at and after the end of the data
        {UINT32_MAX, -1}, // a negative movie time, as unsigned
    };
    for (const FindTrialCase &c : cases) EXPECT_EQ(findTrial(recording, c.T), c.expected) << c.T;
}

TEST(FindTrial, NoTrialsIsAlwaysOutside) {
    TrialTable table({}, 50000);
    for (uint32_t T : {0u, 1u, 49999u, 50000u, 60000u}) EXPECT_EQ(findTrial(recording, T), -1) << T;
}

struct ChooseTrialCase {
    int i, count;
    int x, width; // f = x / width
    int expected;
};

TEST(ChooseTrial, ByThirdsOfTheWindow) {
    const ChooseTrialCase cases[] = {
        {2, 5, 64, 640, 1},                       // left: previous
        {2, 5, 320, 640, 2},                      // middle: start of the current
        {2, 5, 576, 640, 3},                      // right: next
        {0, 5, 64, 640, 0},                       // no trial before the first
        {4, 5, 576, 640, 4},                      // none after the last
        {0, 1, 576, 640, 0},                      // the only trial
        {2, 5, 213, 639, 1},                      // exactly 1/3 counts as the left third
        {2, 5, 214, 639, 2}, {2, 5, 426, 639, 2}, // exactly 2/3 counts as the middle third
        {2, 5, 427, 639, 3}, {2, 5, 0, 640, 1},
    };
    for (const ChooseTrialCase &c : cases) {
        double f = static_cast<double>(c.x) / c.width;
        EXPECT_EQ(chooseTrial(c.i, c.count, f), c.expected)
            << "trial " << c.i << " of " << c.count << " at " << c.x << "/" << c.width;
    }
}

struct TrialTargetCase {
    const char *what;
    int64_t startUs, durationUs;
    int32_t trialStartMs;
    int64_t expected;
};

TEST(TrialSeekTarget, TheMovieTimeOfTheTrialStart) {
    const TrialTargetCase cases[] = {
        {"one to one, not by the lengths", 0, 100000000, 45000, 45000000},
        {"the first trial", 0, 100000000, 0, 0},
        {"plus the start time", 1500000, 100000000, 45000, 46500000},
        {"a start time under a second", 999999, 100000000, 45000, 45999999},
        {"an MPEG-TS start", 1483000, 100000000, 2000, 3483000},
        {"a whole-second start", 2000000, 100000000, 2000, 4000000},
        {"the last millisecond of the movie", 0, 60000000, 59999, 59999000},
        {"at the end", 0, 60000000, 60000, 60000000},
        {"after the end: the end", 0, 60000000, 75000, 60000000},
        {"after the end of a movie with a start time", 2500000, 60000000, 75000, 62500000},
        {"a start time past what the target can hold", INT64_MAX - 10, NO_MOVIE_DURATION, 1,
         INT64_MAX},
        {"no duration: no end", 0, NO_MOVIE_DURATION, 75000, 75000000},
        {"the latest trial start there is", 0, NO_MOVIE_DURATION, 2147483647, 2147483647000},
    };
    for (const TrialTargetCase &c : cases) {
        int64_t target = trialSeekTarget(c.startUs, c.durationUs, c.trialStartMs);
        EXPECT_EQ(target, c.expected) << c.what;
        // Within the movie, the gaze lookup reads the trial's start there.
        if (c.durationUs != NO_MOVIE_DURATION && target < c.startUs + c.durationUs) {
            EXPECT_NEAR(computeMovieTime(target / 1e6, c.startUs) * 1000, c.trialStartMs, 1e-6)
                << c.what;
        }
    }
}

struct FractionLineCase {
    double f;
    int64_t durationUs;
    const char *expected;
};

TEST(FractionSeekLine, PercentShownTimeAndTotal) {
    const FractionLineCase cases[] = {
        {0.5, 5400000000, // 90 minutes
         "Seek to 50% ( 0:45:00) of total duration ( 1:30:00)       \n"},
        {0.0, 5400000000, "Seek to  0% ( 0:00:00) of total duration ( 1:30:00)       \n"},
        {0.999, 59999999, // the total in whole seconds: 59; shown 58.94 cut
         "Seek to 100% ( 0:00:58) of total duration ( 0:00:59)       \n"},
        {0.25, 360000000000, "Seek to 25% (25:00:00) of total duration (100:00:00)       \n"},
    };
    for (const FractionLineCase &c : cases)
        EXPECT_EQ(formatFractionSeekLine(c.f, c.durationUs), c.expected) << c.f;
}

// A recording with its sync at 1000, four trials (0, 30000, 60000 and 90000 ms, data to
// 120000 ms) and no offsets file, so the loader put a zero offset at every trial start.
// The gaze is (300, 200) throughout, except a blink from 40000 to 41999 ms and a gaze
// off a 640-pixel-wide picture from 70000 to 71999 ms.
class MouseTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        directory = makeTempDir();
        writeFile(directory + "/rec.asc", "MSG 1000 SYNCTIME\n"
                                          "1000 300.0 200.0 0\n"
                                          "MSG 31000 SYNCTIME\n"
                                          "41000 -1.0 -1.0 0\n"
                                          "42000 300.0 200.0 0\n"
                                          "MSG 61000 SYNCTIME\n"
                                          "71000 700.0 100.0 0\n"
                                          "72000 300.0 200.0 0\n"
                                          "MSG 91000 SYNCTIME\n"
                                          "121000 300.0 200.0 0\n");
        copyFileName(recording.ascFileName, (directory + "/rec.asc").c_str());
        copyFileName(recording.offsetsFileName, (directory + "/none.driftoffsets").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(recording.trialCount, 4);
        ASSERT_EQ(listed(), "0:0,0 30000:0,0 60000:0,0 90000:0,0");

        openWindow(640, 480);
        const uint8_t outer[4] = {128, 128, 128, 76}, inner[4] = {255, 255, 255, 0};
        createGazeMarker(screenSurface, outer, inner);
        ASSERT_NE(gazeMarker, nullptr);
        markerRect = {17, 19, 10, 10};
    }
    void TearDown() override {
        clearDriftOffsets(recording);
        ControlTest::TearDown();
        removeTree(directory);
    }

    // The offset list as "time:dx,dy" in list order.
    static std::string listed() {
        std::string text;
        for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next) {
            if (!text.empty()) text += " ";
            text += std::to_string(node->time) + ":" + std::to_string(node->dx) + "," +
                    std::to_string(node->dy);
        }
        return text;
    }

    static SDL_Event click(int x, int y, Uint8 button) {
        SDL_Event event{};
        event.type = SDL_MOUSEBUTTONDOWN;
        event.button.button = button;
        event.button.x = x;
        event.button.y = y;
        return event;
    }

    // Dispatches the click and returns what it printed on standard error.
    std::string clickAndCapture(int x, int y, Uint8 button) {
        testing::internal::CaptureStderr();
        dispatchEvent(click(x, y, button), settings);
        return testing::internal::GetCapturedStderr();
    }

    std::string directory;
};

struct DriftClickCase {
    const char *what;
    int movieWidth, movieHeight, windowWidth, windowHeight;
    double t;
    int clickX, clickY;
    const char *list; // after the click
    int markerX, markerY;
    int sarNum = 0, sarDen = 1; // of the movie's pixels; 0: unknown, so square
};

TEST_F(MouseTest, LeftClickStoresClickMinusGazeInMoviePixels) {
    const DriftClickCase cases[] = {
        {"twice the size", 640, 480, 1280, 960, 75.5, 700, 380,
         "0:0,0 30000:0,0 60000:0,0 75500:50,-10 90000:0,0", 700, 380},
        {"same size", 640, 480, 640, 480, 10.25, 320, 240,
         "0:0,0 10250:20,40 30000:0,0 60000:0,0 90000:0,0", 320, 240},
        // 201 x 0.5 and 101 x 0.5 are cut to (100, 50); back: (200, 100).
        {"half the size, cut", 320, 240, 640, 480, 45.0, 201, 101,
         "0:0,0 30000:0,0 45000:-200,-150 60000:0,0 90000:0,0", 200, 100},
        // 639 x 1.125 = 718.875 and 479 x 1.2 = 574.8, cut; back: 638.99.. and 478.99..
        {"PAL 4:3 in 640x480", 720, 576, 640, 480, 100.0, 639, 479,
         "0:0,0 30000:0,0 60000:0,0 90000:0,0 100000:418,374", 638, 478, 16, 15},
        // Shown at (0, 60, 640, 360): (100, 100) is movie pixel (300, 120).
        {"16:9 in 4:3", 1920, 1080, 640, 480, 10.25, 100, 100,
         "0:0,0 10250:0,-80 30000:0,0 60000:0,0 90000:0,0", 100, 100},
        // 64:45 pixels, 16:9 too: the window's centre is the picture's.
        {"anamorphic PAL 16:9 in 4:3", 720, 576, 640, 480, 45.0, 320, 240,
         "0:0,0 30000:0,0 45000:60,88 60000:0,0 90000:0,0", 320, 240, 64, 45},
        // 4:3 in a window resized to 16:9, shown at (160, 0, 960, 720).
        {"4:3 in 16:9", 640, 480, 1280, 720, 75.5, 700, 380,
         "0:0,0 30000:0,0 60000:0,0 75500:60,53 90000:0,0", 700, 379},
        {"at a trial start: after the zero offset", 640, 480, 640, 480, 30.0, 310, 190,
         "0:0,0 30000:0,0 30000:10,-10 60000:0,0 90000:0,0", 310, 190},
    };
    for (const DriftClickCase &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout(); // a fresh list; the store is the same
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        SDL_SetWindowSize(mainWindow, c.windowWidth, c.windowHeight);
        refetchScreenSurface();
        FakePlayback playback(c.t);
        playback.openVideo(c.movieWidth, c.movieHeight);
        playback.state->videoSampleAspectNum = c.sarNum;
        playback.state->videoSampleAspectDen = c.sarDen;
        playback.state->decodedGeometry.sampleAspect = {c.sarNum, c.sarDen};
        playback.state->displayWidth = c.windowWidth;
        playback.state->displayHeight = c.windowHeight;
        rewindDriftOffsets(recording);

        EXPECT_EQ(clickAndCapture(c.clickX, c.clickY, SDL_BUTTON_LEFT), "");
        EXPECT_EQ(listed(), c.list);
        EXPECT_EQ(markerRect.x, c.markerX);
        EXPECT_EQ(markerRect.y, c.markerY);
        const DriftOffset *cursor = driftOffsetCursor(recording);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(currentDrift.dx, cursor->dx); // the new node, now in force
        EXPECT_EQ(currentDrift.dy, cursor->dy);
        EXPECT_EQ(cursor->time, static_cast<uint32_t>(c.t * 1000));

        // The next per-event step keeps the correction at the clicked place.
        placeGazeMarker(playback.state.get(), c.t + 0.0005, hidesMarkerInGazeGaps());
        EXPECT_EQ(markerRect.x, c.markerX);
        EXPECT_EQ(markerRect.y, c.markerY);
    }
}

TEST_F(MouseTest, LeftClickWithoutUsableGazeAddsNothing) {
    const struct {
        const char *what;
        double t;
        bool inputOpen, video;
    } cases[] = {
        {"blink", 40.5, true, true},
        {"gaze off the picture", 70.5, true, true},
        {"a day or more", 86400.0, true, true},
        {"before the start", -0.5, true, true},
        {"input not open", 10.0, false, true},
        {"no video stream", 10.0, true, false},
    };
    const std::string before = listed();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayback playback(c.t);
        playback.openVideo(640, 480);
        if (!c.inputOpen) playback.state->inputOpened = 0;
        if (!c.video) playback.state->videoStream = nullptr;
        currentDrift = {3, 4};
        EXPECT_EQ(clickAndCapture(100, 100, SDL_BUTTON_LEFT), "");
        EXPECT_EQ(listed(), before);
        EXPECT_EQ(markerRect.x, 17); // drawn again, if at all, where it was
        EXPECT_EQ(markerRect.y, 19);
        EXPECT_EQ(currentDrift.dx, 3);
        EXPECT_EQ(currentDrift.dy, 4);
    }
}

// The bars beside the shown picture are no part of it: a click there names no picture
// pixel, so it is treated like a click without gaze.
TEST_F(MouseTest, LeftClickBesideTheShownPictureAddsNothing) {
    const struct {
        const char *what;
        int movieWidth, movieHeight, windowWidth, windowHeight, x, y;
    } cases[] = {
        {"above a 16:9 picture", 1920, 1080, 640, 480, 320, 59},
        {"below it", 1920, 1080, 640, 480, 100, 420},
        {"left of a 4:3 picture", 640, 480, 1280, 720, 159, 300},
        {"right of it", 640, 480, 1280, 720, 1120, 300},
    };
    const std::string before = listed();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SDL_SetWindowSize(mainWindow, c.windowWidth, c.windowHeight);
        refetchScreenSurface();
        FakePlayback playback(10.25);
        playback.openVideo(c.movieWidth, c.movieHeight);
        playback.state->displayWidth = c.windowWidth;
        playback.state->displayHeight = c.windowHeight;
        currentDrift = {3, 4};
        EXPECT_EQ(clickAndCapture(c.x, c.y, SDL_BUTTON_LEFT), "");
        EXPECT_EQ(listed(), before);
        EXPECT_EQ(markerRect.x, 17);
        EXPECT_EQ(markerRect.y, 19);
        EXPECT_EQ(currentDrift.dx, 3);
        EXPECT_EQ(currentDrift.dy, 4);
    }
}

TEST_F(MouseTest, RepeatedClicksStayInTimeOrderAndTheLaterWins) {
    FakePlayback playback(50.0);
    playback.openVideo(640, 480);
    placeGazeMarker(playback.state.get(), 50.0, hidesMarkerInGazeGaps());
    dispatchEvent(click(310, 200, SDL_BUTTON_LEFT), settings); // (10, 0) at 50000
    dispatchEvent(click(320, 200, SDL_BUTTON_LEFT), settings); // (20, 0) at the same millisecond
    playback.state->shownPts = 49.997; // the clock jitters back while paused
    dispatchEvent(click(330, 200, SDL_BUTTON_LEFT), settings);
    EXPECT_EQ(listed(), "0:0,0 30000:0,0 49997:30,0 50000:10,0 50000:20,0 60000:0,0 90000:0,0");

    const struct {
        double t;
        int dx;
    } inForce[] = {{49.9975, 30}, {50.0005, 20}, {59.0, 20}, {60.0005, 0}, {40.0, 0}};
    for (const auto &c : inForce) {
        placeGazeMarker(playback.state.get(), c.t, hidesMarkerInGazeGaps());
        EXPECT_EQ(currentDrift.dx, c.dx) << c.t;
    }
}

TEST_F(MouseTest, ClicksIntoAnEmptyListOrBeforeItsHeadKeepTheHead) {
    clearDriftOffsets(recording);
    FakePlayback playback(20.0);
    playback.openVideo(640, 480);
    dispatchEvent(click(330, 210, SDL_BUTTON_LEFT), settings);
    EXPECT_EQ(listed(), "20000:30,10"); // the first node is the head
    ASSERT_EQ(firstDriftOffset(recording), driftOffsetCursor(recording));

    // Earlier than every node: it goes in front, so the later node still takes over.
    playback.state->shownPts = 5.0;
    dispatchEvent(click(290, 190, SDL_BUTTON_LEFT), settings);
    EXPECT_EQ(listed(), "5000:-10,-10 20000:30,10");
    placeGazeMarker(playback.state.get(), 25.0, hidesMarkerInGazeGaps());
    EXPECT_EQ(currentDrift.dx, 30);
}

TEST_F(MouseTest, MiddleClickPrintsAndSeeksToTheFraction) {
    const struct {
        int x;
        int64_t startUs;
        const char *line;
        int64_t target;
    } cases[] = {
        {320, 0, "Seek to 50% ( 0:02:00) of total duration ( 0:04:00)       \n", 120000000},
        {64, 0, "Seek to 10% ( 0:00:24) of total duration ( 0:04:00)       \n", 24000000},
        {0, 2500000, "Seek to  0% ( 0:00:00) of total duration ( 0:04:00)       \n", 2500000},
        {639, 0, "Seek to 100% ( 0:03:59) of total duration ( 0:04:00)       \n", 239625000},
    };
    FakePlayback playback(200.0);
    playback.openVideo(640, 480);
    playback.state->movieDurationUs = 240000000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        playback.state->seeksDone = playback.state->seekRequests.load();
        playback.state->movieStartUs = c.startUs;
        findDriftOffset(recording, 70000); // the cursor somewhere later in the list
        EXPECT_EQ(clickAndCapture(c.x, 400, SDL_BUTTON_MIDDLE), c.line);
        EXPECT_TRUE(seekPending(playback.state.get()));
        EXPECT_EQ(playback.state->seekTarget, c.target);
        EXPECT_EQ(playback.state->seekFlags, 0);
        EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
    }

    // A pending seek swallows the next one, but the line is still printed.
    EXPECT_EQ(clickAndCapture(320, 0, SDL_BUTTON_MIDDLE),
              "Seek to 50% ( 0:02:00) of total duration ( 0:04:00)       \n");
    EXPECT_EQ(playback.state->seekTarget, 239625000);

    // Without a duration there is nothing to take a fraction of.
    playback.state->seeksDone = playback.state->seekRequests.load();
    playback.state->movieDurationUs = NO_MOVIE_DURATION;
    EXPECT_EQ(clickAndCapture(320, 0, SDL_BUTTON_MIDDLE), "");
    EXPECT_FALSE(seekPending(playback.state.get()));
}

TEST_F(MouseTest, RightClickGoesByThirdsToTrialStarts) {
    // A movie of 85 s for 120 s of data: a trial start is sought at its own movie time;
    // the last trial starts after the movie's end and is sought at the end.
    const struct {
        const char *what;
        double t;
        int x, width;
        int64_t startUs;
        const char *printed;
        int64_t target;        // -1: no seek
        bool backward = false; // to the end: the last key frame before it
    } cases[] = {
        {"left third: previous", 45.0, 64, 640, 0, "Currently in trial 2, start 30000.\n", 0},
        {"middle: this one", 45.0, 320, 640, 0, "Currently in trial 2, start 30000.\n", 30000000},
        {"right: next", 45.0, 576, 640, 0, "Currently in trial 2, start 30000.\n", 60000000},
        {"first trial, left", 10.0, 64, 640, 0, "Currently in trial 1, start 0.\n", 0},
        {"right: the next starts after the end", 80.0, 576, 640, 0,
         "Currently in trial 3, start 60000.\n", 85000000, true},
        {"last trial, right", 100.0, 576, 640, 0, "Currently in trial 4, start 90000.\n", 85000000,
         true},
        {"exactly one third", 70.0, 213, 639, 0, "Currently in trial 3, start 60000.\n", 30000000},
        {"exactly two thirds", 70.0, 426, 639, 0, "Currently in trial 3, start 60000.\n", 60000000},
        // The movie time counts from the exact start time; the target adds it back.
        {"with a start time", 46.5, 576, 640, 1500000, "Currently in trial 2, start 30000.\n",
         61500000},
        {"with a start time, past the end", 71.5, 576, 640, 1500000,
         "Currently in trial 3, start 60000.\n", 86500000, true},
        {"at a later trial's start", 60.0, 320, 640, 0, "Currently in trial 3, start 60000.\n",
         60000000},
        {"at the first trial's start", 0.0, 320, 640, 0,
         "Currently in trial 0, start -1.\nERROR: Invalid time - not inside trial.", -1},
        {"after the data", 130.0, 320, 640, 0,
         "Currently in trial 0, start -1.\nERROR: Invalid time - not inside trial.", -1},
        {"before the start", -2.0, 576, 640, 0,
         "Currently in trial 0, start -1.\nERROR: Invalid time - not inside trial.", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayback playback(c.t);
        playback.openVideo(640, 480);
        playback.state->movieDurationUs = 85000000;
        playback.state->movieStartUs = c.startUs;
        playback.state->displayWidth = c.width;
        findDriftOffset(recording, 95000);
        const DriftOffset *cursorBefore = driftOffsetCursor(recording);

        EXPECT_EQ(clickAndCapture(c.x, 10, SDL_BUTTON_RIGHT), c.printed);
        if (c.target < 0) {
            EXPECT_FALSE(seekPending(playback.state.get()));
            EXPECT_EQ(driftOffsetCursor(recording), cursorBefore);
        } else {
            EXPECT_TRUE(seekPending(playback.state.get()));
            EXPECT_EQ(playback.state->seekTarget, c.target);
            EXPECT_EQ(playback.state->seekFlags, c.backward ? AVSEEK_FLAG_BACKWARD : 0);
            EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
        }
    }
}

TEST_F(MouseTest, OtherButtonsAndNoPlaybackDoNothing) {
    FakePlayback playback(45.0);
    playback.openVideo(640, 480);
    playback.state->movieDurationUs = 240000000;
    const std::string before = listed();
    for (Uint8 button : {Uint8{4}, Uint8{5}, Uint8{SDL_BUTTON_X1}, Uint8{SDL_BUTTON_X2}})
        EXPECT_EQ(clickAndCapture(100, 100, button), "") << int{button};
    SDL_Event up = click(100, 100, SDL_BUTTON_RIGHT);
    up.type = SDL_MOUSEBUTTONUP; // only the press counts
    dispatchEvent(up, settings);
    EXPECT_FALSE(seekPending(playback.state.get()));
    EXPECT_EQ(listed(), before);

    currentPlayback = nullptr;
    for (Uint8 button : {Uint8{SDL_BUTTON_LEFT}, Uint8{SDL_BUTTON_MIDDLE}, Uint8{SDL_BUTTON_RIGHT}})
        EXPECT_EQ(clickAndCapture(100, 100, button), "") << int{button};
    EXPECT_EQ(listed(), before);
}

} // namespace
