// Seeks in a movie with a key frame every 5 s, the way camera and screen recordings
// often are: every seek (keys, middle click, trial navigation, -ss) shows the picture
// on screen at its target, playing and paused, in vistrue's real window (Xvfb) and in
// what gazeburn records. The frame number drawn into each picture tells which one is
// shown.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/movie_reader.h"
#include "support/run_program.h"
#include "support/xwindow.h"

namespace {

const double waitSeconds = 10;
const double fps = 25;
// The movie: 30 s, key frames at 0, 5, ..., 25 s, so 750 pictures, frame k at k / 25 s.
const double movieSeconds = 30;
const int lastFrame = 749;
// The recording: sync at 1000 ms, trials from 0, 8460, 19470 and 23820 ms (none on a
// key frame), gaze constant at movie pixel (180, 100), data to 30000 ms.
const int trialStartsMs[] = {0, 8460, 19470, 23820};
const int gazeX = 180, gazeY = 100;

void pauseSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The picture on screen at time t: the last whose time is at or before it.
int frameAt(double seconds) {
    int frame = static_cast<int>(std::floor(seconds * fps + 1e-6));
    return std::min(std::max(frame, 0), lastFrame);
}

// Every complete time line's value, in order.
std::vector<double> timeLines(const std::string &out) {
    const std::string head = "Current time: (";
    std::vector<double> values;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        int hours = 0, minutes = 0, length = 0;
        double seconds = 0;
        if (sscanf(out.c_str() + at + head.size(), "%d:%d:%lf)\r%n", &hours, &minutes, &seconds,
                   &length) == 3 &&
            length > 0)
            values.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
    }
    return values;
}

// One operator action: a key, or a click at x of the 640-pixel-wide window.
struct Action {
    const char *key; // null: a click
    int x, button;
};

class ExactSeek : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
        dir = makeTempDir();
        asc = dir + "/rec.asc";
        offsets = dir + "/rec.driftoffsets";
        AscFixture recording;
        for (size_t i = 0; i < std::size(trialStartsMs); i++) {
            int from = 1000 + trialStartsMs[i];
            int to = i + 1 < std::size(trialStartsMs) ? 1000 + trialStartsMs[i + 1] - 2 : 31000;
            recording.syncTime(from).samples(from, to, 2, gazeX, gazeY);
        }
        ASSERT_TRUE(writeAscFile(recording, asc));
        MovieSpec spec = sparseKeyFramesMovie(dir + "/movie.mkv", movieSeconds);
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        movie = spec.path;
        ASSERT_TRUE(startXSession(&session, &why)) << why;
    }
    void TearDown() override {
        if (!dir.empty()) removeTree(dir);
    }

    void start(XProgram &player, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-ascfile", asc, "-offfile", offsets};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(movie);
        std::string why;
        ASSERT_TRUE(
            startPlayerInWindow(session, VISTRUE_PATH, args, "Vistrue", waitSeconds, &player, &why))
            << why;
    }

    void playUntil(XProgram &player, double seconds) {
        ASSERT_TRUE(waitForMovieTime(player, seconds, waitSeconds))
            << "the time line never reached " << seconds;
    }

    // The frame number in the window's picture (the whole window, any size); -1 when
    // unreadable (black, or a picture being drawn).
    static int shownFrame(XProgram &player) {
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        if (!grabWindow(player, &rgb, &width, &height) || width <= 0) return -2;
        return frameIndexFromPicture(rgb.data(), width * 3, width, height);
    }

    // Waits until the window shows `frame`; the last frame read.
    static int waitForFrame(XProgram &player, int frame) {
        double deadline = wallSeconds() + waitSeconds * sanitizerSlowdown();
        int shown = shownFrame(player);
        while (shown != frame && wallSeconds() < deadline) {
            pauseSeconds(0.05);
            shown = shownFrame(player);
        }
        return shown;
    }

    static void act(XProgram &player, const Action &action) {
        if (action.key)
            ASSERT_TRUE(pressKey(player, action.key)) << action.key;
        else
            ASSERT_TRUE(clickAt(player, action.x, 240, action.button));
    }

    // Pauses and returns the frame on screen once it stands still.
    int pauseAndSettle(XProgram &player) {
        EXPECT_TRUE(pressKey(player, "p"));
        int last = -3;
        for (int tries = 0; tries < 40; tries++) {
            pauseSeconds(0.15);
            int shown = shownFrame(player);
            if (shown >= 0 && shown == last) return shown;
            last = shown;
        }
        ADD_FAILURE() << "the picture did not stand still after pausing";
        return last;
    }

    std::string dir, asc, offsets, movie;
    XSession session; // outlives the programs of the tests
};

// Paused: each seek shows the picture at its target at once and stays paused there; the
// time line shows that picture's time, the next key seek goes from it, and a click is
// stamped with it.
TEST_F(ExactSeek, PausedSeeksShowThePictureAtTheirTargetAndStayPaused) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    int shown = pauseAndSettle(player);
    ASSERT_GE(shown, 20);

    const struct {
        const char *what;
        Action action;
        double target; // seconds; NAN: the key's increment from the picture on screen
        double increment;
    } steps[] = {
        {"x: one second on", {"x", 0, 0}, NAN, 1},
        {"Right: ten seconds on, between key frames", {"Right", 0, 0}, NAN, 10},
        {"z: one second back", {"z", 0, 0}, NAN, -1},
        {"Left: ten seconds back", {"Left", 0, 0}, NAN, -10},
        {"middle click at 7/8: past the last key frame", {nullptr, 560, 2}, 26.25, 0},
        {"right click, middle third: this trial's start", {nullptr, 320, 3}, 23.82, 0},
        {"right click, left third: the previous trial", {nullptr, 100, 3}, 19.47, 0},
        {"right click, left third: again the previous", {nullptr, 100, 3}, 8.46, 0},
        {"right click, right third: the next trial", {nullptr, 600, 3}, 19.47, 0},
        {"Up: past the end", {"Up", 0, 0}, NAN, 60},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        double target = std::isnan(step.target) ? shown / fps + step.increment : step.target;
        int expected = frameAt(target);
        ASSERT_NO_FATAL_FAILURE(act(player, step.action));
        ASSERT_EQ(waitForFrame(player, expected), expected) << "target " << target;
        pauseSeconds(0.4);
        EXPECT_EQ(shownFrame(player), expected) << "not paused after the seek";
        EXPECT_NEAR(lastTimeLine(currentOutput(player)), expected / fps, 0.0015);
        shown = expected;
    }

    // Back at the second trial's start (19.47 s shows picture 486, at 19.44 s): a click
    // is stamped with that picture's time, 20440 on the recording's clock. A step from
    // there shows the next picture, and a click then is stamped with its time.
    ASSERT_NO_FATAL_FAILURE(act(player, {nullptr, 320, 3}));
    ASSERT_NO_FATAL_FAILURE(act(player, {nullptr, 100, 3}));
    ASSERT_EQ(waitForFrame(player, 486), 486);
    // Movie pixel (gazeX + 10, gazeY - 6), doubled into the 640x480 window.
    ASSERT_TRUE(clickAt(player, 2 * (gazeX + 10), 2 * (gazeY - 6), 1));
    ASSERT_TRUE(pressKey(player, "s"));
    pauseSeconds(0.5);
    int stepped = shownFrame(player);
    EXPECT_TRUE(stepped == 487 || stepped == 488) << stepped;
    pauseSeconds(0.3);
    EXPECT_EQ(shownFrame(player), stepped) << "did not stop again after the step";
    ASSERT_TRUE(clickAt(player, 2 * (gazeX + 10), 2 * (gazeY - 6), 1));
    pauseSeconds(0.3);
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(offsets), "Time x y\n1000 0 0\n9460 0 0\n20440 10 -6\n20470 0 0\n" +
                                     std::to_string(1000 + stepped * 40) + " 10 -6\n24820 0 0\n");
}

// Playing: the first picture after each seek is the one at its target, and playback
// goes on from there. Before, forward seeks showed the next key frame first, and one
// past the last key frame failed.
TEST_F(ExactSeek, PlayingSeeksStartAtThePictureAtTheirTarget) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    const struct {
        const char *what;
        Action action;
        double target; // NAN: the key's increment from the clock at the press
        double increment;
    } steps[] = {
        {"Right", {"Right", 0, 0}, NAN, 10},
        {"x", {"x", 0, 0}, NAN, 1},
        {"z", {"z", 0, 0}, NAN, -1},
        {"Left", {"Left", 0, 0}, NAN, -10},
        {"middle click", {nullptr, 560, 2}, 26.25, 0},
        {"right click: this trial's start", {nullptr, 320, 3}, 23.82, 0},
        {"right click: the previous trial", {nullptr, 100, 3}, 19.47, 0},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        double clock = lastTimeLine(currentOutput(player));
        int before = shownFrame(player);
        double pressedAt = wallSeconds();
        ASSERT_NO_FATAL_FAILURE(act(player, step.action));
        double target = std::isnan(step.target) ? clock + step.increment : step.target;
        // The first picture that is not where plain playback would be.
        int first = -1;
        double deadline = pressedAt + waitSeconds * sanitizerSlowdown();
        while (first < 0 && wallSeconds() < deadline) {
            int shown = shownFrame(player);
            double played = (wallSeconds() - pressedAt) * fps;
            if (shown >= 0 && std::fabs(shown - (before + played)) > 15) first = shown;
            pauseSeconds(0.01);
        }
        ASSERT_GE(first, 0) << "no jump";
        // The clock read at the press lags the audio by a little; the grabs take a few
        // pictures' time.
        EXPECT_GE(first, frameAt(target) - 3) << "target " << target;
        EXPECT_LE(first, frameAt(target) + 12) << "target " << target;
        pauseSeconds(0.8);
        EXPECT_GT(lastTimeLine(currentOutput(player)), target + 0.3) << "not playing on";
    }
    EXPECT_EQ(currentErrorOutput(player).find("error while seeking"), std::string::npos);
    ASSERT_TRUE(pressKey(player, "q"));
    EXPECT_EQ(finishXProgram(player, waitSeconds).status, 0);
}

// -ss: playback starts at the picture at the position, not at the key frame before it.
TEST_F(ExactSeek, StartPositionStartsAtItsPicture) {
    const struct {
        const char *position;
        double seconds;
    } cases[] = {{"13.82", 13.82}, {"27.5", 27.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.position);
        XProgram player;
        ASSERT_NO_FATAL_FAILURE(start(player, {"-ss", c.position}));
        // The first picture (the window is black before it, which reads as frame 0).
        int shown = 0;
        double deadline = wallSeconds() + waitSeconds * sanitizerSlowdown();
        while (shown <= 0 && wallSeconds() < deadline) shown = shownFrame(player);
        EXPECT_GE(shown, frameAt(c.seconds));
        // The first time line of the movie's clock (those before the sound starts read
        // about 0) is the position's, not the key frame's before it.
        double first = NAN;
        while (std::isnan(first) && wallSeconds() < deadline) {
            for (double t : timeLines(currentOutput(player)))
                if (std::isnan(first) && t > 0.5) first = t;
            pauseSeconds(0.02);
        }
        // (The audio clock counts the sound still in the device buffer as not heard.)
        EXPECT_GE(first, c.seconds - 0.1);
        EXPECT_LT(first, c.seconds + 0.3);
        EXPECT_LE(shown, frameAt(c.seconds) + 12);
        ASSERT_TRUE(pressKey(player, "q"));
        EXPECT_EQ(finishXProgram(player, waitSeconds).status, 0);
    }
}

// A resize while paused draws the picture on screen again at the new size, also the
// one a paused seek went to.
TEST_F(ExactSeek, ResizeWhilePausedRedrawsThePicture) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    int paused = pauseAndSettle(player);
    ASSERT_GE(paused, 20);
    const struct {
        const char *what;
        const char *seekKey; // null: none before the resize
        int width, height;
    } cases[] = {{"the paused picture", nullptr, 800, 600},
                 {"after a paused seek", "Right", 480, 360}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.seekKey) {
            ASSERT_TRUE(pressKey(player, c.seekKey));
            paused = frameAt(paused / fps + 10);
            ASSERT_EQ(waitForFrame(player, paused), paused);
        }
        ASSERT_TRUE(resizeWindow(player, c.width, c.height));
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        int shown = -1;
        double deadline = wallSeconds() + 3 * sanitizerSlowdown();
        while (wallSeconds() < deadline) {
            ASSERT_TRUE(grabWindow(player, &rgb, &width, &height));
            shown =
                width == c.width ? frameIndexFromPicture(rgb.data(), width * 3, width, height) : -2;
            if (shown == paused) break;
            pauseSeconds(0.05);
        }
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(shown, paused) << "not the paused picture at the new size";
    }
    ASSERT_TRUE(pressKey(player, "q"));
    EXPECT_EQ(finishXProgram(player, waitSeconds).status, 0);
}

// gazeburn records every picture it shows: with -ss the first is the one at the
// position, also past the last key frame and past the end.
TEST(ExactSeekRecorded, GazeburnStartsItsRecordingAtThePictureAtTheStartPosition) {
    std::string dir = makeTempDir();
    MovieSpec spec = sparseKeyFramesMovie(dir + "/movie.mkv", 15);
    ASSERT_TRUE(writeMovie(spec, nullptr));
    const struct {
        const char *position;
        int firstFrame;
    } cases[] = {{"13.82", 345}, {"20", 374}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.position);
        std::string output = dir + "/out" + c.position + ".avi";
        RunOptions options;
        options.timeoutSeconds = 30;
        RunResult run = runProgram(
            GAZEBURN_PATH, {"-an", "-ss", c.position, "-outfile", output, spec.path}, options);
        ASSERT_FALSE(run.timedOut) << run.err;
        ASSERT_EQ(run.status, 0) << run.err;
        DecodedMovie recorded;
        std::string error;
        ASSERT_TRUE(readMovie(output, &recorded, &error)) << error;
        ASSERT_FALSE(recorded.frames.empty());
        EXPECT_EQ(frameIndexFromPicture(recorded.frames[0].data(), recorded.width * 3,
                                        recorded.width, recorded.height),
                  c.firstFrame);
        EXPECT_EQ(static_cast<int>(recorded.frames.size()), 375 - c.firstFrame);
    }
    removeTree(dir);
}

// gazeburn seeks as vistrue does: paused, the seek's picture is shown and recorded, and
// playback goes on from it; nothing between the pause and the target is recorded.
TEST_F(ExactSeek, GazeburnRecordsThePictureAPausedSeekShows) {
    MovieSpec spec = sparseKeyFramesMovie(dir + "/short.mkv", 15);
    spec.audio.clear(); // with sound gazeburn records blank frames until w
    ASSERT_TRUE(writeMovie(spec, nullptr));
    std::string output = dir + "/out.avi";
    XProgram burner;
    std::string why;
    ASSERT_TRUE(startXProgram(
        session, "/usr/bin/stdbuf",
        {"-o0", GAZEBURN_PATH, "-ascfile", asc, "-offfile", offsets, "-outfile", output, spec.path},
        &burner, &why))
        << why;
    ASSERT_TRUE(waitForWindow(burner, "Gazeburn", waitSeconds)) << currentErrorOutput(burner);
    ASSERT_NO_FATAL_FAILURE(playUntil(burner, 1.0));
    int paused = pauseAndSettle(burner);
    ASSERT_GE(paused, 20);
    ASSERT_TRUE(pressKey(burner, "Right")); // 10 s on: past the last key frame, at 10 s
    ASSERT_EQ(waitForFrame(burner, paused + 250), paused + 250);
    pauseSeconds(0.3);
    ASSERT_TRUE(pressKey(burner, "p"));
    RunResult result = finishXProgram(burner, 30);
    EXPECT_FALSE(result.timedOut);
    ASSERT_EQ(result.status, 0) << result.err.substr(0, 2000);

    DecodedMovie recorded;
    std::string error;
    ASSERT_TRUE(readMovie(output, &recorded, &error)) << error;
    std::vector<int> shown;
    for (const std::vector<uint8_t> &frame : recorded.frames)
        shown.push_back(frameIndexFromPicture(frame.data(), recorded.width * 3, recorded.width,
                                              recorded.height));
    // Each picture once, in order: up to the pause, then from the target to the end.
    std::vector<int> expected;
    for (int frame = 0; frame <= paused; frame++) expected.push_back(frame);
    for (int frame = paused + 250; frame < 375; frame++) expected.push_back(frame);
    EXPECT_EQ(shown, expected);
}

} // namespace
