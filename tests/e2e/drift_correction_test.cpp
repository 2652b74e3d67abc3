// vistrue in a real window (Xvfb), driven by clicks and keys as an operator would:
// drift corrections stored and read back, trial and fraction seeks, and the wave
// display of an audio-only movie.
#include "support/xwindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>
#include <unistd.h>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

const double waitSeconds = 15;
const char *stdbufPath = "/usr/bin/stdbuf";

// The recording: sync at 1000, trials from 0, 2000 and 4000 ms, the gaze constant at
// movie pixel (100, 80) but unknown from 4100 to 5899 ms, data to 6000 ms. The movie
// lasts 12 s; a trial start is sought at its own movie time. Key frames every second,
// so those seeks land exactly.
const int gazeX = 100, gazeY = 80;

// The time of every time line, in order. (Players print thousands of them; a regular
// expression over all of them is too slow to keep up.)
std::vector<double> timeLines(const std::string &out) {
    std::vector<double> times;
    const std::string prefix = "Current time: (";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        int hours = 0, minutes = 0, length = 0;
        double seconds = 0;
        if (sscanf(out.c_str() + at + prefix.size(), "%d:%d:%lf)\r%n", &hours, &minutes, &seconds,
                   &length) == 3 &&
            length > 0)
            times.push_back(hours * 3600 + minutes * 60 + seconds);
    }
    return times;
}

// Pauses and returns the time the player stands at (the last time line once it no
// longer changes).
double pauseAndSettle(XProgram &player) {
    EXPECT_TRUE(pressKey(player, "p"));
    double last = -1;
    for (int tries = 0; tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> times = timeLines(currentOutput(player));
        if (!times.empty() && times.back() == last) return last;
        if (!times.empty()) last = times.back();
    }
    ADD_FAILURE() << "the time line did not stand still after pausing";
    return last;
}

// A click once the movie time is at least `clickFrom`, what it prints, and the movie
// time its seek lands at (-1: no seek).
struct ClickStep {
    const char *what;
    double clickFrom;
    int x, button;
    const char *printed;
    double landsAt;
};

class DriftCorrection : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
        if (access(stdbufPath, X_OK) != 0) GTEST_SKIP() << "stdbuf (coreutils) is missing";
        ASSERT_TRUE(startXSession(&session, &why)) << why;
        dir = makeTempDir();
        asc = dir + "/rec.asc";
        offsets = dir + "/rec.driftoffsets";
        AscFixture recording;
        recording.syncTime(1000).samples(1000, 2998, 2, gazeX, gazeY);
        recording.syncTime(3000).samples(3000, 4998, 2, gazeX, gazeY);
        recording.syncTime(5000).samples(5000, 5098, 2, gazeX, gazeY);
        recording.samples(5100, 6898, 2, -1, -1); // the recorder's "no gaze" position
        recording.samples(6900, 7000, 2, gazeX, gazeY);
        ASSERT_TRUE(writeAscFile(recording, asc));
        MovieSpec spec = videoOnlyMovie(dir + "/movie.avi", 12);
        spec.video[0].gopSize = 25;
        track = spec.video[0];
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        movie = spec.path;
    }
    void TearDown() override {
        if (!dir.empty()) removeTree(dir);
    }

    // Starts vistrue on the movie and waits for its first time line.
    void startPlayer(XProgram *player, std::vector<std::string> extra = {}) {
        // The time line is written without a flush; unbuffered, the test sees each one
        // as it is printed instead of some seconds later.
        std::vector<std::string> args = {"-o0", VISTRUE_PATH, "-ascfile", asc, "-offfile", offsets};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(movie);
        std::string why;
        ASSERT_TRUE(startXProgram(session, stdbufPath, args, player, &why)) << why;
        ASSERT_TRUE(waitForWindow(*player, "Vistrue", waitSeconds)) << currentErrorOutput(*player);
        ASSERT_TRUE(waitForOutput(*player, "Current time: (", waitSeconds))
            << currentOutput(*player) << currentErrorOutput(*player);
    }

    // The newest time line once one at or after `from` seconds is printed at or after
    // byte `offset`; -1 when none comes within `timeoutSeconds`.
    static double waitForTime(XProgram &player, double from, size_t offset, double timeoutSeconds,
                              double until = 1e9) {
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(timeoutSeconds * sanitizerSlowdown());
        while (std::chrono::steady_clock::now() < end) {
            std::string out = currentOutput(player);
            if (offset < out.size())
                for (double t : timeLines(out.substr(offset)))
                    if (t >= from && t <= until) return t;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // After a click at byte `offset` of the output: whether the time line jumps from
    // where playback stood at the click to `target` (within [target - 0.05, target +
    // 0.4]) within two seconds. Playing on by itself would print the times in between
    // first.
    static bool jumpsTo(XProgram &player, size_t offset, double target) {
        std::vector<double> before = timeLines(currentOutput(player).substr(0, offset));
        double clickedAt = before.empty() ? 0 : before.back();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            for (double t : timeLines(currentOutput(player).substr(offset))) {
                if (t >= target - 0.05 && t <= target + 0.4) return true;
                if (std::abs(t - clickedAt) > 0.6) {
                    ADD_FAILURE() << "time line at " << t << " between " << clickedAt << " and "
                                  << target;
                    return false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits for the step's time (a time line of its own: earlier ones may be from before
    // the last seek), clicks at the window's middle row and checks the line and the seek.
    static void clickAndLand(XProgram &player, const ClickStep &step) {
        SCOPED_TRACE(step.what);
        size_t stepStart = currentOutput(player).size();
        ASSERT_GE(waitForTime(player, step.clickFrom, stepStart, waitSeconds), 0);
        size_t outBefore = currentOutput(player).size();
        size_t errBefore = currentErrorOutput(player).size();
        ASSERT_TRUE(clickAt(player, step.x, 240, step.button));
        ASSERT_TRUE(waitForErrorOutput(player, step.printed, waitSeconds, errBefore))
            << currentErrorOutput(player).substr(errBefore);
        if (step.landsAt < 0) return;
        EXPECT_TRUE(jumpsTo(player, outBefore, step.landsAt))
            << "no time line near " << step.landsAt << "\n"
            << currentErrorOutput(player).substr(errBefore);
    }

    // A middle click at the left edge prints a line; once it is there, every input
    // sent before it has been handled.
    static void waitUntilHandled(XProgram &player) {
        size_t before = currentErrorOutput(player).size();
        ASSERT_TRUE(clickAt(player, 0, 10, 2));
        ASSERT_TRUE(waitForErrorOutput(player, "Seek to  0%", waitSeconds, before))
            << currentErrorOutput(player);
    }

    // The offsets file as the three trial offsets plus, sorted in, the given lines.
    static std::string offsetsWith(long stamp, int dx, int dy) {
        std::string text = "Time x y\n";
        bool added = false;
        for (long trial : {1000L, 3000L, 5000L}) {
            if (!added && stamp < trial) {
                text += std::to_string(stamp) + " " + std::to_string(dx) + " " +
                        std::to_string(dy) + "\n";
                added = true;
            }
            text += std::to_string(trial) + " 0 0\n";
        }
        if (!added)
            text +=
                std::to_string(stamp) + " " + std::to_string(dx) + " " + std::to_string(dy) + "\n";
        return text;
    }

    // The stamp of the one line of the offsets file that is not a trial offset.
    static long correctionStamp(const std::string &file, int dx, int dy) {
        std::smatch match;
        std::regex line("\n(\\d+) " + std::to_string(dx) + " " + std::to_string(dy) + "\n");
        if (!std::regex_search(file, match, line)) return -1;
        return std::stol(match[1]);
    }

    XSession session;
    std::string dir, asc, offsets, movie;
    VideoTrack track;
};

// The marker is blended again at every event while paused, so its inner square turns
// white: no picture pixel in the middle rows of the fixture is that light.
bool markerAt(const std::vector<uint8_t> &rgb, int width, int x, int y) {
    int white = 0;
    // The inner square covers x - 3 to x + 1 of the marker centred on (x, y).
    for (int dy = -3; dy <= 1; ++dy)
        for (int dx = -3; dx <= 1; ++dx) {
            const uint8_t *p = &rgb[((size_t)(y + dy) * width + (x + dx)) * 3];
            if (p[0] >= 235 && p[1] >= 235 && p[2] >= 235) white++;
        }
    return white >= 20;
}

TEST_F(DriftCorrection, ClickIsSavedAndShownCorrectedInTheNextRun) {
    // Movie 320x240 in a 640x480 window: the click (300, 200) is movie pixel (150, 100),
    // 50 right of and 20 below the recorded gaze.
    const int clickX = 300, clickY = 200, dx = 150 - gazeX, dy = 100 - gazeY;
    double pausedAt = -1;
    {
        XProgram player;
        ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
        ASSERT_GE(waitForTime(player, 0.6, 0, waitSeconds), 0);
        pausedAt = pauseAndSettle(player);
        ASSERT_GT(pausedAt, 0.5);
        ASSERT_LT(pausedAt, 1.9) << "paused too late for the first trial";
        ASSERT_TRUE(clickAt(player, clickX, clickY, 1));
        ASSERT_TRUE(pressKey(player, "q"));
        RunResult result = finishXProgram(player, waitSeconds);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(result.timedOut);
    }
    std::string saved = readFile(offsets);
    long stamp = correctionStamp(saved, dx, dy);
    ASSERT_GT(stamp, 0) << saved;
    // The time line shows the paused time rounded to the millisecond; the offset's time
    // is it cut to the millisecond.
    EXPECT_NEAR(stamp, 1000 + pausedAt * 1000, 1.0) << saved;
    EXPECT_EQ(saved, offsetsWith(stamp, dx, dy));

    // The second run reads the file back: the marker sits on the corrected point.
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
    EXPECT_NE(currentErrorOutput(player).find(
                  "Loading new offset: " + std::to_string(stamp - 1000) + " 50 20\n"),
              std::string::npos)
        << currentErrorOutput(player);
    ASSERT_GE(waitForTime(player, (stamp - 1000) / 1000.0 + 0.2, 0, waitSeconds), 0);
    double t = pauseAndSettle(player);
    ASSERT_LT(t, 1.95) << "paused past the first trial";
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    ASSERT_TRUE(grabWindow(player, &rgb, &width, &height));
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    EXPECT_TRUE(markerAt(rgb, width, clickX, clickY)) << "no marker at the corrected point";
    EXPECT_FALSE(markerAt(rgb, width, gazeX * 2, gazeY * 2)) << "marker at the recorded gaze";
    // The picture around it is the movie's.
    EXPECT_GE(frameIndexFromPicture(rgb.data(), width * 3, width, height), 0);
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(offsets), saved); // read back and written again unchanged
}

TEST_F(DriftCorrection, RightClicksGoByThirdsAndMiddleClickToTheFraction) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
    const double trial2 = 2.0, trial3 = 4.0; // 2000 and 4000 ms after the sync

    const ClickStep steps[] = {
        {"right third in the first trial", 0.3, 600, 3, "Currently in trial 1, start 0.\n", trial2},
        {"left third in the third trial", 4.5, 100, 3, "Currently in trial 3, start 4000.\n",
         trial2},
        {"middle third in the third trial", 4.5, 320, 3, "Currently in trial 3, start 4000.\n",
         trial3},
        {"after the data: outside every trial", 8.2, 320, 3,
         "Currently in trial 0, start -1.\nERROR: Invalid time - not inside trial.", -1},
        {"middle click at a quarter", 8.3, 160, 2,
         "Seek to 25% ( 0:00:03) of total duration ( 0:00:12)       \n", 3.0},
    };
    for (const ClickStep &step : steps) ASSERT_NO_FATAL_FAILURE(clickAndLand(player, step));
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0);
    // No correction was made: the file holds the trial offsets only.
    EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n3000 0 0\n5000 0 0\n");
}

// A recording that runs on long after its movie ends, as they usually do: the movie
// of 5 s starts at 1.6 s (movie time 0 there), key frames every 0.2 s so that each
// trial start is a key frame; trials at 0, 2000, 4000 and 15000 ms (long after the
// movie's end), data to 20000 ms. Each trial seek lands at the trial's start, where
// the gaze lookup reads it; the last one at the end, that is on the last picture, and
// the time line says the end of the file.
TEST_F(DriftCorrection, TrialSeeksOfAMovieShorterThanItsRecordingLandAtEachStart) {
    AscFixture recording;
    for (int sync : {1000, 3000, 5000, 16000}) recording.syncTime(sync);
    recording.samples(1000, 21000, 4, gazeX, gazeY);
    ASSERT_TRUE(writeAscFile(recording, asc));
    MovieSpec spec = videoOnlyMovie(dir + "/short.mkv", 5);
    spec.format = "matroska";
    spec.startSeconds = 1.6;
    spec.video[0].gopSize = 5;
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    movie = spec.path;

    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
    const ClickStep steps[] = {
        {"right third: the second trial", 0.8, 600, 3, "Currently in trial 1, start 0.\n", 2.0},
        {"middle third: back to its start", 2.3, 320, 3, "Currently in trial 2, start 2000.\n",
         2.0},
        {"right third: the third trial", 2.3, 600, 3, "Currently in trial 2, start 2000.\n", 4.0},
        {"right third: the fourth, after the end", 4.2, 600, 3,
         "Currently in trial 3, start 4000.\n", -1},
    };
    size_t lastStep = 0;
    for (const ClickStep &step : steps) {
        lastStep = currentOutput(player).size();
        ASSERT_NO_FATAL_FAILURE(clickAndLand(player, step));
    }
    EXPECT_TRUE(waitForOutput(player, "Current time: End of file.", waitSeconds, lastStep));
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0);
}

// Transport streams start at their first picture's time, seldom a whole second. The
// movie time is the time after that exact start: paused on picture f, the time line
// says f × 40 ms, the marker shows the gaze recorded then, and a click is stamped
// then; a trial seek lands on the picture at the trial's start. The gaze moves one
// movie pixel per picture (from half a picture early), so a time off by a fraction
// of a second shows it in the wrong place. A whole-second start gives the same.
TEST_F(DriftCorrection, TransportStreamPicturesHaveTheGazeAndClicksOfTheirOwnTime) {
    auto movingGazeX = [](int ms) { return 40 + (ms + 20) / 40; };
    const int movingGazeY = 120;
    AscFixture recording;
    recording.syncTime(1000);
    for (int ms = 0; ms <= 9000; ms += 2) {
        if (ms == 2000) recording.syncTime(3000);
        recording.sample(1000 + ms, movingGazeX(ms), movingGazeY);
    }
    ASSERT_TRUE(writeAscFile(recording, asc));

    for (double startSeconds : {1.48, 2.0}) {
        SCOPED_TRACE(startSeconds);
        unlink(offsets.c_str());
        MovieSpec spec = transportStreamMovie(dir + "/movie.ts", 8, startSeconds);
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        ASSERT_NEAR(inputStartUs(spec.path), startSeconds * 1e6, 1);
        movie = spec.path;

        XProgram player;
        ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
        // Paused on a picture: the time line, the marker and a click at its own time.
        auto checkPausedPicture = [&](int *frameShown) {
            double t = pauseAndSettle(player);
            std::vector<uint8_t> rgb;
            int width = 0, height = 0;
            ASSERT_TRUE(grabWindow(player, &rgb, &width, &height));
            ASSERT_EQ(width, 640);
            int frame = frameIndexFromPicture(rgb.data(), width * 3, width, height);
            ASSERT_GE(frame, 0);
            EXPECT_NEAR(t, frame * 0.04, 0.0015) << "the time line of picture " << frame;
            int gx = movingGazeX(40 * frame);
            EXPECT_TRUE(markerAt(rgb, width, 2 * gx, 2 * movingGazeY))
                << "no marker at the gaze of picture " << frame;
            *frameShown = frame;
        };
        ASSERT_GE(waitForTime(player, 0.6, 0, waitSeconds), 0);
        int frame = -1;
        ASSERT_NO_FATAL_FAILURE(checkPausedPicture(&frame));
        ASSERT_LT(frame, 45) << "paused too late for the first trial";
        // The click (300, 200) is movie pixel (150, 100).
        const int dx = 150 - movingGazeX(40 * frame), dy = 100 - movingGazeY;
        ASSERT_TRUE(clickAt(player, 300, 200, 1));

        // Playing again, the right third goes to the second trial, at 2 s.
        ASSERT_TRUE(pressKey(player, "p"));
        ASSERT_NO_FATAL_FAILURE(clickAndLand(
            player, {"to the second trial", 0, 600, 3, "Currently in trial 1, start 0.\n", 2.0}));
        int landed = -1;
        ASSERT_NO_FATAL_FAILURE(checkPausedPicture(&landed));
        EXPECT_GE(landed, 50) << "the second trial starts with picture 50";

        ASSERT_TRUE(pressKey(player, "q"));
        RunResult result = finishXProgram(player, waitSeconds);
        EXPECT_EQ(result.status, 0) << result.err;
        std::string saved = readFile(offsets);
        long stamp = correctionStamp(saved, dx, dy);
        EXPECT_NEAR(stamp, 1000 + 40 * frame, 1) << saved;
    }
}

// A 1920x1080 movie in the default 640x480 window is shown at (0, 60, 640, 360), a third
// of its size: the click lands on the picture pixel it names, and the bars beside the
// picture are no part of it.
TEST_F(DriftCorrection, WidePictureClickOnItsTargetSavesTheExactOffset) {
    MovieSpec spec = videoOnlyMovie(dir + "/wide.avi", 3);
    spec.video[0].width = 1920;
    spec.video[0].height = 1080;
    spec.video[0].gopSize = 25;
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    movie = spec.path;
    // The target: movie pixel (990, 420), window (330, 200); the gaze is at (100, 80).
    const int targetX = 990, targetY = 420, clickX = 330, clickY = 200;
    const int dx = targetX - gazeX, dy = targetY - gazeY;

    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
    ASSERT_GE(waitForTime(player, 0.5, 0, waitSeconds), 0);
    double pausedAt = pauseAndSettle(player);
    ASSERT_LT(pausedAt, 1.9) << "paused too late for the first trial";
    ASSERT_TRUE(clickAt(player, 320, 40, 1));  // in the bar above the picture
    ASSERT_TRUE(clickAt(player, 320, 440, 1)); // and below it
    ASSERT_TRUE(clickAt(player, clickX, clickY, 1));
    // Paused, the marker is blended again at each refresh until its inner square shows
    // white; a seek to wait on would show another picture and take the marker away.
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    bool shown = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    while (!shown && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(grabWindow(player, &rgb, &width, &height));
        ASSERT_EQ(width, 640);
        shown = markerAt(rgb, width, clickX, clickY);
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown) << "no marker at the click";
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0) << result.err;

    std::string saved = readFile(offsets);
    long stamp = correctionStamp(saved, dx, dy);
    ASSERT_GT(stamp, 0) << saved;
    EXPECT_EQ(saved, offsetsWith(stamp, dx, dy)) << "only the click on the picture is saved";
}

TEST_F(DriftCorrection, ClickWithoutKnownGazeAddsNothing) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayer(&player, {"-ss", "5"})); // a key frame, gaze unknown
    double t = pauseAndSettle(player);
    ASSERT_GE(t, 4.1);
    ASSERT_LT(t, 5.85);
    ASSERT_TRUE(clickAt(player, 300, 200, 1));
    ASSERT_NO_FATAL_FAILURE(waitUntilHandled(player));
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n3000 0 0\n5000 0 0\n");
}

TEST_F(DriftCorrection, SigtermOrClosedWindowKeepsEveryCorrection) {
    const struct {
        const char *what;
        bool closeTheWindow;
    } cases[] = {{"SIGTERM", false}, {"window closed", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(offsets.c_str());
        XProgram player;
        ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
        ASSERT_GE(waitForTime(player, 0.3, 0, waitSeconds), 0);
        double pausedAt = pauseAndSettle(player);
        ASSERT_LT(pausedAt, 1.9);
        // Two corrections at the same millisecond: both are kept, in click order.
        ASSERT_TRUE(clickAt(player, 220, 170, 1)); // movie (110, 85): (10, 5)
        ASSERT_TRUE(clickAt(player, 180, 150, 1)); // movie (90, 75): (-10, -5)
        ASSERT_NO_FATAL_FAILURE(waitUntilHandled(player));
        if (c.closeTheWindow)
            ASSERT_TRUE(closeWindow(player));
        else
            ASSERT_EQ(kill(player.pid, SIGTERM), 0);
        RunResult result = finishXProgram(player, waitSeconds);
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.timedOut);
        std::string saved = readFile(offsets);
        long stamp = correctionStamp(saved, 10, 5);
        ASSERT_GT(stamp, 0) << saved;
        std::string both = std::to_string(stamp) + " 10 5\n" + std::to_string(stamp) + " -10 -5\n";
        EXPECT_EQ(saved, "Time x y\n1000 0 0\n" + both + "3000 0 0\n5000 0 0\n");
    }
}

// An audio-only movie: the window shows the stereo wave of the 440 Hz tone at half
// scale: black, one blue line at row 240, and in each band of 240 rows white bars from
// its centre line (120, 360) of up to 54 pixels.
TEST_F(DriftCorrection, AudioOnlyMovieShowsTheWave) {
    MovieSpec spec = audioOnlyMovie(dir + "/tone.wav", 20);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    XProgram player;
    std::string why;
    ASSERT_TRUE(startXProgram(session, VISTRUE_PATH,
                              {"-ascfile", asc, "-offfile", offsets, spec.path}, &player, &why))
        << why;
    ASSERT_TRUE(waitForWindow(player, "Vistrue", waitSeconds)) << currentErrorOutput(player);

    // Wait for a drawing with the tone in it (the ring fills once audio plays).
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    int tallBars = 0;
    for (int tries = 0; tries < 50 && tallBars == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(grabWindow(player, &rgb, &width, &height));
        ASSERT_EQ(width, 640);
        ASSERT_EQ(height, 480);
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = &rgb[((size_t)(120 - 50) * width + x) * 3];
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) tallBars++;
        }
    }
    ASSERT_GT(tallBars, 0) << "no wave drawn";

    auto pixel = [&](int x, int y) { return &rgb[((size_t)y * width + x) * 3]; };
    auto isWhite = [&](int x, int y) {
        const uint8_t *p = pixel(x, y);
        return p[0] == 255 && p[1] == 255 && p[2] == 255;
    };
    int wrong = 0, above = 0, below = 0;
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            const uint8_t *p = pixel(x, y);
            bool blue = p[0] == 0 && p[1] == 0 && p[2] == 255;
            bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
            if (y == 240 ? !blue : !(black || isWhite(x, y))) wrong++;
        }
        for (int centre : {120, 360}) {
            // One bar per column, joined to the centre line, at most 54 rows long.
            int first = -1, last = -1, count = 0;
            for (int y = centre - 120; y < centre + 120; ++y)
                if (y != 240 && isWhite(x, y)) {
                    if (first < 0) first = y;
                    last = y;
                    count++;
                }
            if (count == 0) continue;
            if (count != last - first + 1 || (last != centre - 1 && first != centre) || count > 54)
                wrong++;
            if (first < centre && count >= 45) above++;
            if (first == centre && count >= 45) below++;
        }
        // The tone is the same on both channels: the same bar in both bands.
        for (int y = 0; y < 240; ++y)
            if (y != 0 && isWhite(x, y) != isWhite(x, y + 240)) {
                wrong++;
                break;
            }
    }
    EXPECT_EQ(wrong, 0);
    // 640 samples are about six periods of the tone: peaks on both sides.
    EXPECT_GT(above, 10);
    EXPECT_GT(below, 10);
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0);
}

// --- the journal and undo ---

// From a pause: plays on until the time line reaches `from`, pauses again and returns the
// time it stands at.
double playOnAndPause(XProgram &player, double from) {
    size_t offset = currentOutput(player).size();
    EXPECT_TRUE(pressKey(player, "p"));
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<double> times = timeLines(currentOutput(player).substr(offset));
        if (!times.empty() && times.back() >= from) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pauseAndSettle(player);
}

// Whether the window shows the marker at (x, y) of the window, and not at the other
// given places.
void expectMarkerOnlyAt(XProgram &player, int x, int y, std::vector<std::pair<int, int>> notAt) {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    ASSERT_TRUE(grabWindow(player, &rgb, &width, &height));
    ASSERT_EQ(width, 640);
    EXPECT_TRUE(markerAt(rgb, width, x, y)) << "no marker at " << x << ", " << y;
    for (auto [ox, oy] : notAt)
        EXPECT_FALSE(markerAt(rgb, width, ox, oy)) << "marker at " << ox << ", " << oy;
}

// Waits until the file holds `lines` lines; false on time-out.
bool waitForLines(const std::string &path, size_t lines) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        std::string text = fileExists(path) ? readFile(path) : "";
        if ((size_t)std::count(text.begin(), text.end(), '\n') >= lines) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Two corrections, one in each of the first two trials: movie (110, 85) is (10, 5) from
// the recorded gaze, window (220, 170); movie (90, 75) is (-10, -5), window (180, 150).
// A SIGKILL then ends the run with nothing saved but the journal.
TEST_F(DriftCorrection, ClicksSurviveASigkillThroughTheJournal) {
    const struct {
        const char *what;
        bool cutOff; // a partial entry after them, as a kill in the middle of a write leaves
    } cases[] = {{"whole journal", false}, {"last line cut off", true}};
    const std::string journal = offsets + ".journal";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(offsets.c_str());
        std::remove(journal.c_str());
        double first = -1, second = -1;
        {
            XProgram player;
            ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
            ASSERT_GE(waitForTime(player, 0.3, 0, waitSeconds), 0);
            first = pauseAndSettle(player);
            ASSERT_LT(first, 1.2) << "paused too late in the first trial";
            ASSERT_TRUE(clickAt(player, 220, 170, 1));
            // Each entry is on the disk before the program goes on.
            ASSERT_TRUE(waitForLines(journal, 1));
            second = playOnAndPause(player, 2.3);
            ASSERT_LT(second, 3.2) << "paused too late in the second trial";
            ASSERT_TRUE(clickAt(player, 180, 150, 1));
            ASSERT_TRUE(waitForLines(journal, 2));
            ASSERT_EQ(kill(player.pid, SIGKILL), 0);
            RunResult result = finishXProgram(player, waitSeconds);
            EXPECT_EQ(result.status, 128 + SIGKILL);
        }
        EXPECT_FALSE(fileExists(offsets)) << "nothing was saved";
        std::string entries = readFile(journal);
        std::smatch match;
        ASSERT_TRUE(
            std::regex_match(entries, match, std::regex("add (\\d+) 10 5\nadd (\\d+) -10 -5\n")))
            << entries;
        long stampA = std::stol(match[1]), stampB = std::stol(match[2]);
        EXPECT_NEAR(stampA, 1000 + first * 1000, 1.0);
        EXPECT_NEAR(stampB, 1000 + second * 1000, 1.0);
        // Simulated: a kill cannot be timed to land inside a write of a few bytes.
        if (c.cutOff) writeFile(journal, entries + "add 35");

        XProgram player;
        ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
        std::string err = currentErrorOutput(player);
        EXPECT_NE(err.find("Recovered 2 corrections from an interrupted run (" + journal + ").\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("ERROR: Skipped line 3 of the journal " + journal + ": cut off.\n") !=
                      std::string::npos,
                  c.cutOff)
            << err;
        // Each correction is shown in its trial, after its time.
        ASSERT_GE(waitForTime(player, first + 0.1, 0, waitSeconds), 0);
        double t = pauseAndSettle(player);
        ASSERT_LT(t, 1.95) << "paused past the first trial";
        ASSERT_NO_FATAL_FAILURE(expectMarkerOnlyAt(player, 220, 170, {{200, 160}, {180, 150}}));
        t = playOnAndPause(player, second + 0.1);
        ASSERT_LT(t, 3.95) << "paused past the second trial";
        ASSERT_NO_FATAL_FAILURE(expectMarkerOnlyAt(player, 180, 150, {{200, 160}, {220, 170}}));
        ASSERT_TRUE(pressKey(player, "q"));
        RunResult result = finishXProgram(player, waitSeconds);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n" + std::to_string(stampA) +
                                         " 10 5\n3000 0 0\n" + std::to_string(stampB) +
                                         " -10 -5\n5000 0 0\n");
        EXPECT_FALSE(fileExists(journal)) << "removed by the clean save";
    }
}

TEST_F(DriftCorrection, UndoTakesBackTheLatestClickButNeverALoadedOffset) {
    // A correction saved by an earlier run, in force from 100 ms of the first trial.
    const std::string loaded = "Time x y\n1000 0 0\n1100 7 7\n3000 0 0\n5000 0 0\n";
    writeFile(offsets, loaded);
    long stamp = -1;
    {
        XProgram player;
        ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
        ASSERT_GE(waitForTime(player, 0.3, 0, waitSeconds), 0);
        double t = pauseAndSettle(player);
        ASSERT_LT(t, 1.2) << "paused too late in the first trial";
        ASSERT_TRUE(clickAt(player, 220, 170, 1)); // (10, 5)
        ASSERT_TRUE(clickAt(player, 180, 150, 1)); // (-10, -5), the same millisecond
        size_t before = currentErrorOutput(player).size();
        ASSERT_TRUE(pressKey(player, "u"));
        ASSERT_TRUE(waitForErrorOutput(player, "Undid offset: ", waitSeconds, before))
            << currentErrorOutput(player);
        std::string line = currentErrorOutput(player).substr(before);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, std::regex("^Undid offset: (\\d+) -10 -5\n")))
            << line;
        stamp = std::stol(match[1]);
        EXPECT_NEAR(stamp, 1000 + t * 1000, 1.0);
        // The marker goes back to the correction now in force, the first click's, as
        // the next picture shows.
        t = playOnAndPause(player, t + 0.1);
        ASSERT_LT(t, 1.95) << "paused past the first trial";
        ASSERT_NO_FATAL_FAILURE(expectMarkerOnlyAt(player, 220, 170, {{180, 150}, {214, 174}}));
        ASSERT_TRUE(pressKey(player, "q"));
        RunResult result = finishXProgram(player, waitSeconds);
        EXPECT_EQ(result.status, 0);
    }
    const std::string saved =
        "Time x y\n1000 0 0\n1100 7 7\n" + std::to_string(stamp) + " 10 5\n3000 0 0\n5000 0 0\n";
    EXPECT_EQ(readFile(offsets), saved) << "the first click only";

    // Next run: every offset is a loaded one now, and u leaves them all.
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayer(&player));
    for (int press = 0; press < 2; ++press) {
        size_t before = currentErrorOutput(player).size();
        ASSERT_TRUE(pressKey(player, "u"));
        ASSERT_TRUE(waitForErrorOutput(player, "Nothing to undo.\n", waitSeconds, before))
            << currentErrorOutput(player);
        EXPECT_EQ(currentErrorOutput(player).find("Undid"), std::string::npos);
    }
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(offsets), saved);
    EXPECT_FALSE(fileExists(offsets + ".journal"));
}

} // namespace
