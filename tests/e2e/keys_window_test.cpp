// vistrue's keys in a real X window: xdotool presses them on a private Xvfb, the test
// reads the time line from the console and the picture and the gaze marker from the
// window's pixels, and the offsets file after the quit paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/xwindow.h"

// Last: its macros (None, Status, True) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

const double waitSeconds = 10;
// The recorded gaze, constant: the middle of the background cell in column 4, row 2
// of the movie's 8 by 6 grid, so the marker lies inside one flat cell at every window
// size the tests use.
const int gazeX = 180, gazeY = 100;
const char *savedOffsets = "Time x y\n1000 0 0\n6000 0 0\n";

void pauseSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every complete time line's value printed at or after byte `from`, in order.
std::vector<double> timeLinesSince(const std::string &out, size_t from) {
    const std::string head = "Current time: (";
    std::vector<double> values;
    for (size_t at = out.find(head, from); at != std::string::npos; at = out.find(head, at + 1)) {
        int hours = 0, minutes = 0;
        double seconds = 0;
        if (sscanf(out.c_str() + at + head.size(), "%d:%d:%lf)", &hours, &minutes, &seconds) == 3)
            values.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
    }
    return values;
}

struct Rect {
    int x, y, w, h;
};

struct Grab {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

class KeysWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
        dir = makeTempDir();
        asc = dir + "/rec.asc";
        offsets = dir + "/rec.driftoffsets";
        // Two trials; no offsets file yet, so each trial starts with a zero offset.
        AscFixture recording;
        recording.syncTime(1000)
            .samples(1000, 5999, 2, gazeX, gazeY)
            .syncTime(6000)
            .samples(6000, 31000, 2, gazeX, gazeY);
        ASSERT_TRUE(writeAscFile(recording, asc));
        ASSERT_TRUE(startXSession(&session, &why)) << why;
    }
    void TearDown() override {
        if (!dir.empty()) removeTree(dir);
    }

    std::string movie(const MovieSpec &spec) {
        std::string error;
        EXPECT_TRUE(writeMovie(spec, &error)) << error;
        return spec.path;
    }

    // Starts vistrue on `input` and waits for its window and first time line: SDL
    // replaces its first window while starting, and keys sent then are lost.
    void start(XProgram &program, const std::string &input, std::vector<std::string> extra = {},
               const std::vector<std::string> &env = {}) {
        std::vector<std::string> args = {"-ascfile", asc, "-offfile", offsets};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        std::string why;
        ASSERT_TRUE(startPlayerInWindow(session, VISTRUE_PATH, args, "Vistrue", waitSeconds,
                                        &program, &why, env))
            << why;
    }

    // Waits until the time line has reached `seconds` of movie time.
    void playUntil(XProgram &program, double seconds) {
        ASSERT_TRUE(waitForMovieTime(program, seconds, waitSeconds))
            << "the time line never reached " << seconds;
    }

    // Presses `key` and waits `settleSeconds` for the program to act on it; returns the
    // time line's value then.
    double pressAndRead(XProgram &program, const std::string &key, double settleSeconds) {
        EXPECT_TRUE(pressKey(program, key)) << key;
        pauseSeconds(settleSeconds);
        return lastTimeLine(currentOutput(program));
    }

    Grab grab(XProgram &program) {
        Grab g;
        EXPECT_TRUE(grabWindow(program, &g.rgb, &g.width, &g.height));
        return g;
    }

    // The frame number shown in the rectangle (x, y, w, h) of the window.
    int shownFrame(XProgram &program, int x, int y, int w, int h) {
        Grab g = grab(program);
        if (g.width < x + w || g.height < y + h) return -2;
        return frameIndexFromPicture(g.at(x, y), g.width * 3, w, h);
    }
    int shownFrame(XProgram &program) { return shownFrame(program, 0, 0, 640, 480); }

    // Waits for the end after a quit and checks it was orderly: status 0, the closing line, the
    // trials' offsets in the file.
    void expectSavedExit(XProgram &program, const std::string &what) {
        RunResult result = finishXProgram(program, waitSeconds);
        EXPECT_FALSE(result.timedOut) << what;
        EXPECT_EQ(result.status, 0) << what << "\n" << result.err;
        std::string closing = "Drift offsets saved in " + offsets;
        EXPECT_TRUE(
            result.out.size() >= closing.size() &&
            result.out.compare(result.out.size() - closing.size(), std::string::npos, closing) == 0)
            << what << ": "
            << result.out.substr(result.out.size() > 120 ? result.out.size() - 120 : 0);
        EXPECT_EQ(readFile(offsets), savedOffsets) << what;
    }

    std::string dir, asc, offsets;
    XSession session; // declared before the programs of the tests: outlives them
};

// --- pause and step ---

TEST_F(KeysWindow, PauseHoldsTheTimeStepShowsOneMoreFrameAndPauseAgainResumes) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(audioVideoMovie(dir + "/clip.mkv", 12))));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));

    double paused = pressAndRead(player, "p", 0.3);
    int frame = shownFrame(player);
    pauseSeconds(0.5);
    EXPECT_NEAR(lastTimeLine(currentOutput(player)), paused, 0.001) << "time ran while paused";
    EXPECT_EQ(shownFrame(player), frame) << "the picture changed while paused";
    ASSERT_GE(frame, 20) << "no readable frame number in the window";
    // The frame on screen belongs to the time where playback stopped.
    EXPECT_NEAR(frame / 25.0, paused, 0.25);

    // Each s shows the next picture and stops again.
    for (int press = 1; press <= 3; press++) {
        double stepped = pressAndRead(player, "s", 0.4);
        int next = shownFrame(player);
        EXPECT_TRUE(next == frame + 1 || next == frame + 2)
            << "press " << press << ": frame " << frame << " then " << next;
        pauseSeconds(0.3);
        EXPECT_EQ(shownFrame(player), next) << "press " << press << ": did not stop again";
        EXPECT_NEAR(lastTimeLine(currentOutput(player)), stepped, 0.001);
        frame = next;
    }

    // p leaves step mode and plays on at normal speed.
    double resumed = pressAndRead(player, "p", 0.1);
    double resumedAt = wallSeconds();
    pauseSeconds(1.0);
    double later = lastTimeLine(currentOutput(player));
    EXPECT_NEAR(later - resumed, wallSeconds() - resumedAt, 0.3) << "not playing after p";
    EXPECT_GT(shownFrame(player), frame + 15);

    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after pause and step");
}

// With audio as the master clock, each step plays only a little of the audio, so after
// steps the audio clock lags the picture; the time line and a click must use the picture.
TEST_F(KeysWindow, AfterStepsAClickIsStampedWithThePictureOnScreen) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(audioVideoMovie(dir + "/clip.mkv", 12))));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    pressAndRead(player, "p", 0.3);
    int paused = shownFrame(player);
    for (int press = 0; press < 10; press++) pressAndRead(player, "s", 0.3);
    int frame = shownFrame(player);
    ASSERT_GE(frame, paused + 10) << "ten steps from frame " << paused;
    double shownAt = frame / 25.0; // the fixture's frame k is at k / 25 s
    EXPECT_NEAR(lastTimeLine(currentOutput(player)), shownAt, 0.002);

    // Movie pixel (gazeX + 10, gazeY - 6), doubled into the 640x480 window.
    ASSERT_TRUE(clickAt(player, 2 * (gazeX + 10), 2 * (gazeY - 6), 1));
    pauseSeconds(0.3);
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string saved = readFile(offsets);
    size_t line = saved.find("\n", saved.find("\n1000 0 0\n") + 1);
    long stamp = 0, dx = 0, dy = 0;
    ASSERT_EQ(sscanf(saved.c_str() + line + 1, "%ld %ld %ld", &stamp, &dx, &dy), 3) << saved;
    EXPECT_EQ(dx, 10) << saved;
    EXPECT_EQ(dy, -6) << saved;
    // The sync message is at 1000 ms; the picture's time cut to whole milliseconds.
    EXPECT_NEAR(stamp - 1000, shownAt * 1000, 1.0) << saved;
}

// Paused, the player waits: it costs next to no CPU and prints the time line about as
// often as a playing 25 fps movie, and a key still acts at once. Prints the figures.
TEST_F(KeysWindow, APausedPlayerWaits) {
    XProgram player;
    // Without a GPU, SDL's default window surface goes through the software GL driver,
    // whose cost per window update is not what this measures: the plain X11 one.
    ASSERT_NO_FATAL_FAILURE(start(player, movie(audioVideoMovie(dir + "/clip.mkv", 12)), {},
                                  {"SDL_FRAMEBUFFER_ACCELERATION=0"}));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    double paused = pressAndRead(player, "p", 0.5);

    size_t from = currentOutput(player).size();
    double cpuBefore = processCpuSeconds(player.pid);
    double wallBefore = wallSeconds();
    pauseSeconds(5);
    double cpu = processCpuSeconds(player.pid) - cpuBefore;
    double wall = wallSeconds() - wallBefore;
    ASSERT_GE(cpuBefore, 0) << "no CPU figures in /proc";
    double linesPerSecond = timeLinesSince(currentOutput(player), from).size() / wall;
    printf("paused %.1f s: CPU %.3f s (%.1f %% of one core), %.0f time lines a second\n", wall, cpu,
           100 * cpu / wall, linesPerSecond);
    RecordProperty("pausedCpuSeconds", std::to_string(cpu));
    EXPECT_LT(cpu, 0.25 * sanitizerSlowdown());
    EXPECT_LT(linesPerSecond, 60);
    EXPECT_GE(linesPerSecond, 5) << "the time line stopped";
    EXPECT_NEAR(lastTimeLine(currentOutput(player)), paused, 0.001);

    // Resumes at once and plays on.
    from = currentOutput(player).size();
    ASSERT_TRUE(pressKey(player, "p"));
    double deadline = wallSeconds() + waitSeconds * sanitizerSlowdown();
    while (!(lastTimeLine(currentOutput(player), from) > paused + 0.2)) {
        ASSERT_LT(wallSeconds(), deadline) << "not playing after p";
        pauseSeconds(0.02);
    }
    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after a long pause");
}

// With the video clock as master, the time line after a resume goes on from where it
// stood, instead of jumping ahead by the length of the pause.
TEST_F(KeysWindow, WithVideoMasterTheTimeGoesOnFromThePausedValue) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(
        start(player, movie(audioVideoMovie(dir + "/clip.mkv", 12)), {"-sync", "video"}));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    pressAndRead(player, "p", 1.5);
    double paused = lastTimeLine(currentOutput(player));
    size_t from = currentOutput(player).size();
    ASSERT_TRUE(pressKey(player, "p"));
    double resumedAt = wallSeconds();
    pauseSeconds(0.6);
    std::vector<double> lines = timeLinesSince(currentOutput(player), from);
    double elapsed = wallSeconds() - resumedAt;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_GE(lines.front(), paused - 0.001);
    EXPECT_LT(lines.front(), paused + 0.15) << "the clock jumped at the resume";
    for (size_t i = 1; i < lines.size(); i++) EXPECT_GE(lines[i], lines[i - 1] - 0.001);
    EXPECT_NEAR(lines.back() - paused, elapsed, 0.25) << "not playing at normal speed";
    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after a pause with video master");
}

// --- seeking ---

TEST_F(KeysWindow, SeekKeysMoveTheTimeLineAndThePicture) {
    MovieSpec spec = audioVideoMovie(dir + "/clip.mkv", 20);
    spec.video[0].gopSize = 5; // key frames every 0.2 s: seeks land close to the target
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(spec)));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));

    struct Case {
        const char *key;
        double increment;
    } cases[] = {{"Right", 10}, {"x", 1}, {"z", -1}, {"Left", -10}};
    for (const Case &c : cases) {
        double before = lastTimeLine(currentOutput(player));
        double pressedAt = wallSeconds();
        double after = pressAndRead(player, c.key, 0.6);
        // What plain playback would have reached meanwhile, plus the jump.
        double expected = before + (wallSeconds() - pressedAt) + c.increment;
        EXPECT_NEAR(after, expected, 0.6) << c.key << " from " << before;
        // The picture follows the clock.
        EXPECT_NEAR(shownFrame(player) / 25.0, after, 0.3) << c.key;
    }

    ASSERT_TRUE(pressKey(player, "Escape"));
    expectSavedExit(player, "Escape after seeking");
}

// --- stream cycling ---

// The corner cells' colours of a picture of `track`'s pattern, shown over the whole
// 640x480 window, match the window's.
bool cornersShowPattern(const Grab &g, const VideoTrack &track) {
    // Centres of the four corner cells of the 8 by 6 grid, in window pixels.
    const int points[4][2] = {{40, 40}, {600, 40}, {40, 440}, {600, 440}};
    for (const auto &p : points) {
        uint8_t want[3];
        expectedPixel(track, 0, p[0] * track.width / 640, p[1] * track.height / 480, want);
        const uint8_t *got = g.at(p[0], p[1]);
        for (int c = 0; c < 3; c++)
            if (std::abs(got[c] - want[c]) > 12) return false;
    }
    return true;
}

TEST_F(KeysWindow, VideoKeyShowsTheOtherVideoStreamAndComesBack) {
    MovieSpec spec = twoVideoStreamsMovie(dir + "/two.mkv", 12);
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(spec)));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 0.5));
    const VideoTrack &first = spec.video[0], &second = spec.video[1];

    Grab g = grab(player);
    ASSERT_TRUE(cornersShowPattern(g, first));
    ASSERT_FALSE(cornersShowPattern(g, second)) << "the two patterns look alike";

    for (const VideoTrack *expected : {&second, &first}) {
        ASSERT_TRUE(pressKey(player, "v"));
        double deadline = wallSeconds() + 3 * sanitizerSlowdown();
        while (!cornersShowPattern(grab(player), *expected) && wallSeconds() < deadline)
            pauseSeconds(0.05);
        g = grab(player);
        EXPECT_TRUE(cornersShowPattern(g, *expected)) << "pattern " << expected->pattern;
        // Still playing, and the frame number readable at the stream's own size.
        EXPECT_GE(shownFrame(player), 0) << "pattern " << expected->pattern;
    }
    // Playback goes on. The new stream starts at the demultiplexer's read position,
    // ahead of the audio, so the pictures may wait a moment for the clock.
    double before = lastTimeLine(currentOutput(player));
    double deadline = wallSeconds() + 3 * sanitizerSlowdown();
    while (lastTimeLine(currentOutput(player)) <= before + 0.3 && wallSeconds() < deadline)
        pauseSeconds(0.05);
    EXPECT_GT(lastTimeLine(currentOutput(player)), before + 0.3) << "stopped after v";

    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after v");
}

// Yellow letter pixels (the fixture's ASS style) in the lower half of a grab; the
// pictures' own colours stay at 220 or below.
static int yellowPixelsBelow(const Grab &g) {
    int count = 0;
    for (int y = g.height / 2; y < g.height; y++)
        for (int x = 0; x < g.width; x++) {
            const uint8_t *p = g.at(x, y);
            count += p[0] > 240 && p[1] > 240 && p[2] < 60;
        }
    return count;
}

TEST_F(KeysWindow, TextSubtitlesShowInTheWindowDuringTheirCuesOnly) {
    MovieSpec spec = textSubtitledMovie(dir + "/text.mkv", 12);
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(spec)));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 0.3));
    // SubRip, then the ASS stream; then back to the start, since this small a movie was
    // read ahead before the presses and those packets were not kept.
    ASSERT_TRUE(pressKey(player, "t"));
    pauseSeconds(0.3);
    ASSERT_TRUE(pressKey(player, "t"));
    pauseSeconds(0.3);
    ASSERT_TRUE(pressKey(player, "Left"));
    pauseSeconds(0.3);
    double begin = lastTimeLine(currentOutput(player));
    ASSERT_LT(begin, 1.5) << "the seek back was not carried out";

    // The ASS cues run from k + 0.5 to k + 0.9 s. A grab counts where the time line
    // stood well inside or well outside a cue both before and after it.
    int inside = 0, outside = 0;
    double deadline = wallSeconds() + 8 * sanitizerSlowdown();
    while ((inside < 3 || outside < 3) && wallSeconds() < deadline) {
        double before = lastTimeLine(currentOutput(player));
        Grab g = grab(player);
        double after = lastTimeLine(currentOutput(player));
        double phase = before - std::floor(before);
        bool sameSecond = std::floor(before) == std::floor(after);
        double phaseAfter = after - std::floor(after);
        if (sameSecond && phase >= 0.6 && phaseAfter <= 0.8) {
            inside++;
            EXPECT_GT(yellowPixelsBelow(g), 50) << "at " << before << " to " << after << " s";
        } else if (sameSecond && phase >= 0.05 && phaseAfter <= 0.4) {
            outside++;
            EXPECT_EQ(yellowPixelsBelow(g), 0) << "at " << before << " to " << after << " s";
        }
        pauseSeconds(0.05);
    }
    EXPECT_GE(inside, 3);
    EXPECT_GE(outside, 3);
    ASSERT_TRUE(pressKey(player, "q"));
    finishXProgram(player, waitSeconds);
}

TEST_F(KeysWindow, AudioKeySwitchesToTheOtherAudioStreamAndPlaysOn) {
    // Which tone plays cannot be heard through the dummy audio device. What shows is
    // that the switch leaves an audio stream open and fed (the status line's audio
    // queue), that opening it raised no error, and that playback goes on.
    MovieSpec spec = twoAudioStreamsMovie(dir + "/two.mov", 12);
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(spec), {"-stats"}));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 1.0));
    for (int press = 1; press <= 3; press++) {
        double before = lastTimeLine(currentOutput(player));
        size_t from = currentOutput(player).size();
        ASSERT_TRUE(pressKey(player, "a"));
        pauseSeconds(1.2);
        std::string out = currentOutput(player).substr(from);
        // The last status line since the press.
        size_t at = out.rfind(" aq=");
        ASSERT_NE(at, std::string::npos) << "press " << press << ": no status line";
        int audioKb = atoi(out.c_str() + at + 4);
        EXPECT_GT(audioKb, 0) << "press " << press << ": no audio queued after the switch";
        EXPECT_GT(lastTimeLine(out), before + 0.5) << "press " << press << ": not playing";
    }
    EXPECT_EQ(currentErrorOutput(player).find("SDL_OpenAudio"), std::string::npos)
        << currentErrorOutput(player);

    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after a");
}

// --- full screen and resize ---

// Xvfb has no window manager, and full screen is the window manager's part: SDL asks
// it through a _NET_WM_STATE message to the root window. This stands in for that part
// only, as window managers do it: the window covers the screen, and gets its old place
// and size back when full screen ends.
struct FullScreenStandIn {
    Display *display = nullptr;
    std::atomic<bool> stopRequested{false};
    std::thread thread;
};

void fullScreenStandInMain(FullScreenStandIn *standIn) {
    Display *display = standIn->display;
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    std::map<Window, XWindowAttributes> windowed;
    while (!standIn->stopRequested) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            const XClientMessageEvent &message = event.xclient;
            if (event.type != ClientMessage || message.message_type != state ||
                static_cast<Atom>(message.data.l[1]) != fullScreen)
                continue;
            Window window = message.window;
            bool isFull = windowed.count(window) != 0;
            long action = message.data.l[0]; // 0 remove, 1 add, 2 toggle
            bool wantFull = action == 1 || (action == 2 && !isFull);
            if (wantFull && !isFull) {
                XGetWindowAttributes(display, window, &windowed[window]);
                int screen = DefaultScreen(display);
                XMoveResizeWindow(display, window, 0, 0, DisplayWidth(display, screen),
                                  DisplayHeight(display, screen));
                XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char *>(&fullScreen), 1);
            } else if (!wantFull && isFull) {
                XWindowAttributes old = windowed[window];
                windowed.erase(window);
                XMoveResizeWindow(display, window, old.x, old.y, old.width, old.height);
                XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
            }
            XFlush(display);
        }
        pauseSeconds(0.005);
    }
}

bool startFullScreenStandIn(FullScreenStandIn *standIn, const std::string &displayName) {
    standIn->display = XOpenDisplay(displayName.c_str());
    if (!standIn->display) return false;
    // Messages sent to the root for its window manager reach whoever listens there.
    XSelectInput(standIn->display, DefaultRootWindow(standIn->display), SubstructureNotifyMask);
    XSync(standIn->display, False);
    standIn->thread = std::thread(fullScreenStandInMain, standIn);
    return true;
}

void stopFullScreenStandIn(FullScreenStandIn *standIn) {
    standIn->stopRequested = true;
    if (standIn->thread.joinable()) standIn->thread.join();
    if (standIn->display) XCloseDisplay(standIn->display);
    standIn->display = nullptr;
}

TEST_F(KeysWindow, FullScreenTakesTheScreenAndRedrawsThePictureInItsNewRectangle) {
    // 16:9 in a 4:3 window: the picture's rectangle differs between the two sizes.
    MovieSpec spec = audioVideoMovie(dir + "/wide.mkv", 12);
    spec.video[0].width = 320;
    spec.video[0].height = 180;
    FullScreenStandIn standIn;
    ASSERT_TRUE(startFullScreenStandIn(&standIn, session.displayName));
    struct StopStandIn {
        FullScreenStandIn *standIn;
        ~StopStandIn() { stopFullScreenStandIn(standIn); }
    } stopStandIn{&standIn};
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(spec)));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 0.5));

    struct Case {
        int windowWidth, windowHeight;
        Rect picture; // where the 16:9 picture goes
    } cases[] = {{1024, 768, {0, 96, 1024, 576}}, {640, 480, {0, 60, 640, 360}}};
    for (const Case &c : cases) {
        ASSERT_TRUE(pressKey(player, "f"));
        Grab g;
        double deadline = wallSeconds() + 3 * sanitizerSlowdown();
        do {
            pauseSeconds(0.1);
            g = grab(player);
        } while ((g.width != c.windowWidth || g.height != c.windowHeight) &&
                 wallSeconds() < deadline);
        ASSERT_EQ(g.width, c.windowWidth);
        ASSERT_EQ(g.height, c.windowHeight);
        pauseSeconds(0.3);
        const Rect &r = c.picture;
        int frame = shownFrame(player, r.x, r.y, r.w, r.h);
        double t = lastTimeLine(currentOutput(player));
        // A current picture, redrawn in the new rectangle; scaling into the large window
        // may make it trail the time line under a sanitizer's slowdown.
        EXPECT_NEAR(frame / 25.0, t, 0.8) << c.windowWidth << "x" << c.windowHeight;
    }

    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after full screen");
}

int channelDistance(const uint8_t *a, const uint8_t *b) {
    int most = 0;
    for (int c = 0; c < 3; c++) most = std::max(most, std::abs(a[c] - b[c]));
    return most;
}

// Whether the 10x10 marker centred on (cx, cy) is there: its middle differs from the
// cell around it, and a ring just outside it does not.
bool markerAt(const Grab &g, int cx, int cy) {
    const uint8_t *cell = g.at(cx - 12, cy);
    for (int dy = -3; dy <= 3; dy += 3)
        for (int dx = -3; dx <= 3; dx += 3)
            if (channelDistance(g.at(cx + dx, cy + dy), cell) < 8) return false;
    for (int d = -7; d <= 7; d += 7)
        if (channelDistance(g.at(cx + d, cy - 8), cell) > 6 ||
            channelDistance(g.at(cx + d, cy + 8), cell) > 6)
            return false;
    return true;
}

TEST_F(KeysWindow, ResizeMovesTheMarkerToTheNewScale) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(start(player, movie(audioVideoMovie(dir + "/clip.mkv", 12))));
    ASSERT_NO_FATAL_FAILURE(playUntil(player, 0.5));
    // Paused, the picture stands still and the marker is drawn again at every event.
    ASSERT_TRUE(pressKey(player, "p"));
    pauseSeconds(0.3);

    struct Size {
        int width, height;
        Rect picture; // where the 4:3 picture is shown
    } sizes[] = {{640, 480, {0, 0, 640, 480}},
                 {800, 600, {0, 0, 800, 600}},
                 {400, 300, {0, 0, 400, 300}},
                 {960, 540, {120, 0, 720, 540}}};
    Size previous = sizes[0];
    for (const Size &size : sizes) {
        if (size.width != previous.width) {
            ASSERT_TRUE(resizeWindow(player, size.width, size.height));
        }
        // The recorded gaze, scaled from the 320x240 movie to the picture's rectangle,
        // cut toward 0.
        auto mapped = [](const Rect &r, int *x, int *y) {
            *x = r.x + gazeX * r.w / 320;
            *y = r.y + gazeY * r.h / 240;
        };
        int cx, cy, oldX, oldY;
        mapped(size.picture, &cx, &cy);
        mapped(previous.picture, &oldX, &oldY);
        Grab g;
        double deadline = wallSeconds() + 3 * sanitizerSlowdown();
        do {
            pauseSeconds(0.1);
            g = grab(player);
        } while ((g.width != size.width || !markerAt(g, cx, cy)) && wallSeconds() < deadline);
        ASSERT_EQ(g.width, size.width);
        ASSERT_EQ(g.height, size.height);
        EXPECT_TRUE(markerAt(g, cx, cy)) << size.width << "x" << size.height;
        if (size.width != previous.width) {
            EXPECT_FALSE(markerAt(g, oldX, oldY))
                << size.width << "x" << size.height << ": still at the old scale";
        }
        previous = size;
    }

    ASSERT_TRUE(pressKey(player, "q"));
    expectSavedExit(player, "q after resizes");
}

// --- quitting ---

TEST_F(KeysWindow, QuitKeysAndClosingTheWindowSaveTheOffsets) {
    std::string input = movie(audioVideoMovie(dir + "/clip.mkv", 12));
    const char *ways[] = {"q", "Escape", "close"};
    for (const char *way : ways) {
        std::remove(offsets.c_str());
        XProgram player;
        ASSERT_NO_FATAL_FAILURE(start(player, input));
        ASSERT_NO_FATAL_FAILURE(playUntil(player, 0.3));
        if (std::string(way) == "close")
            ASSERT_TRUE(closeWindow(player));
        else
            ASSERT_TRUE(pressKey(player, way));
        expectSavedExit(player, way);
    }
}

} // namespace
