// The console lines, movie time, the key commands, the event dispatch and the per-event
// gaze placement, against playback records without threads.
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

namespace {

// --- console lines ---

struct TimeLineCase {
    double t;
    const char *expected;
};

TEST(TimeLine, Formats) {
    const TimeLineCase cases[] = {
        {3725.5, "Current time: (1:2:5.500)\r"}, // no leading zero for the minutes
        {-0.25, "Current time: (0:0:-0.250)\r"}, // before the start
        {0.0, "Current time: (0:0:0.000)\r"},
        {61.0625, "Current time: (0:1:1.062)\r"},
        {36000.001, "Current time: (10:0:0.001)\r"},
        {7199.9996, "Current time: (1:59:60.000)\r"}, // seconds rounded, minutes cut
    };
    for (const TimeLineCase &c : cases) EXPECT_EQ(formatTimeLine(c.t, false), c.expected) << c.t;
    EXPECT_EQ(formatTimeLine(12.0, true), "Current time: End of file.             \r");
}

struct EndCase {
    double t;
    int64_t durationUs;
    bool atEnd;
};

TEST(TimeLine, EndOfFileWhenDurationReached) {
    const EndCase cases[] = {
        {60.0, 60000000, true}, // duration <= t x 1,000,000
        {59.9999, 60000000, false},
        {75.0, 60000000, true},
        {-1.0, 0, false},
        {0.0, 0, true},
        {1.0e9, NO_MOVIE_DURATION, false}, // no duration: never the end
    };
    for (const EndCase &c : cases)
        EXPECT_EQ(movieTimeAtEnd(c.t, c.durationUs), c.atEnd) << c.t << " of " << c.durationUs;
}

struct MovieTimeCase {
    double masterClock;
    int64_t startUs;
    double expected;
};

TEST(MovieTime, SubtractsTheExactStart) {
    const MovieTimeCase cases[] = {
        {10.75, 0, 10.75},
        {10.75, 1483000, 9.267}, // an MPEG-TS start of 1.483 s counts
                                 // whole
        {10.75, 999999, 9.750001},
        {0.5, -1500000, 2.0},
        {100.0, 86400000000, -86300.0},
        {0.25, 1483000, -1.233}, // before the start
    };
    for (const MovieTimeCase &c : cases)
        EXPECT_DOUBLE_EQ(computeMovieTime(c.masterClock, c.startUs), c.expected)
            << c.masterClock << " start " << c.startUs;
}

// A picture's time as the decoders give it (ticks times the time base, in floating
// point) minus a start that is no whole second: the first picture is at 0, not a
// rounding step before it (no gaze there), and every picture on its own millisecond.
TEST(MovieTime, APictureOfAFractionalStartIsAtItsOwnMillisecond) {
    const struct {
        AVRational timeBase;
        int64_t firstTicks, ticksPerPicture;
        int64_t startUs;
    } streams[] = {
        {{1, 90000}, 133470, 3750, 1483000}, // MPEG-TS, 24 fps, start 1.483 s
        {{1, 90000}, 124110, 3600, 1379000}, // 25 fps, start 1.379 s
        {{1, 1000}, 112711, 40, 112711000},  // 112.711 s
    };
    for (const auto &s : streams) {
        for (int k = 0; k < 2000; k++) {
            int64_t ticks = s.firstTicks + k * s.ticksPerPicture;
            double pts = ticks * av_q2d(s.timeBase);
            double t = computeMovieTime(pts, s.startUs);
            // The picture's time to the nearest microsecond, after the start, cut to ms.
            int64_t expectedMs = (av_rescale_q(ticks, s.timeBase, {1, 1000000}) - s.startUs) / 1000;
            ASSERT_GE(t, 0) << "picture " << k;
            ASSERT_EQ(static_cast<int64_t>(t * 1000), expectedMs) << "picture " << k;
        }
    }
}

// A start on a whole second gives exactly the values it always gave: the clock minus
// those seconds, to the last bit.
TEST(MovieTime, AWholeSecondStartKeepsEveryBit) {
    for (int64_t startUs : {int64_t{0}, int64_t{1000000}, int64_t{2000000}, int64_t{-3000000},
                            int64_t{86400000000}}) {
        for (int k = 0; k < 5000; k++) {
            double clock = k * av_q2d({1, 90000}) * 1111 + startUs / 1000000;
            double old = clock - static_cast<double>(startUs / 1000000);
            double t = computeMovieTime(clock, startUs);
            ASSERT_EQ(memcmp(&t, &old, sizeof t), 0) << clock << " start " << startUs;
        }
    }
}

struct StatusCase {
    double master, audioMinusVideo;
    int aq, vq, sq;
    const char *expected;
};

TEST(StatusLine, Formats) {
    const StatusCase cases[] = {
        {12.345, 0.0123, 81920, 1000, 0,
         "  12.35 A-V:  0.012 aq=   80KB vq=    0KB sq=    0B    \r"},
        {-0.5, -0.25, 1023, 2048, 77, "  -0.50 A-V: -0.250 aq=    0KB vq=    2KB sq=   77B    \r"},
        {1234.5, 0, 104857600, 0, 123456,
         "1234.50 A-V:  0.000 aq=102400KB vq=    0KB sq=123456B    \r"},
    };
    for (const StatusCase &c : cases)
        EXPECT_EQ(formatStatusLine(c.master, c.audioMinusVideo, c.aq, c.vq, c.sq), c.expected);
}

// --- playback records without threads ---

// Only the fields the commands read. Paused, so the video clock stands at shownPts and
// is the master clock (audio master without audio).
struct FakePlayback {
    std::unique_ptr<PlaybackState> state = std::make_unique<PlaybackState>();
    AVStream videoStream{}, audioStream{}, subtitleStream{};
    explicit FakePlayback(double shownPts = 0) {
        state->paused = 1;
        state->shownPts = shownPts;
        state->shownPtsWallTime = av_gettime();
        state->audioStreamIndex = -1;
        state->videoStreamIndex = -1;
        state->subtitleStreamIndex = -1;
        state->displayWidth = 640;
        state->displayHeight = 480;
        currentPlayback = state.get();
    }
    void openVideo(int width, int height) {
        state->inputOpened = 1;
        state->videoStream = &videoStream;
        state->videoStreamIndex = 0;
        state->videoWidth = width;
        state->videoHeight = height;
        state->decodedGeometry = {width, height, {0, 1}};
    }
    void openAudio(double audioClock) {
        state->inputOpened = 1;
        state->audioStream = &audioStream;
        state->audioStreamIndex = 1;
        state->audioClock = audioClock; // no device bytes per second: the raw clock
    }
    ~FakePlayback() { currentPlayback = nullptr; }
};

// The differences the commands read; tests switch single fields to gazeburn's.
static ProgramProfile vistrueLike() {
    ProgramProfile profile{};
    profile.reportZeroOffsets = true;
    return profile;
}

static int exitCalls = 0;
static void countExit() {
    ++exitCalls;
}

class ControlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        ASSERT_EQ(registerPlaybackEvents(), 0);
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS); }

    void SetUp() override {
        profile = vistrueLike();
        programProfile = &profile;
        exitProgramHook = countExit;
        exitCalls = 0;
        stepFlag = 0;
        currentDrift = {0, 0};
    }
    void TearDown() override {
        programProfile = nullptr;
        exitProgramHook = nullptr;
        clearDriftOffsets(recording);
        if (gazeMarker) SDL_FreeSurface(gazeMarker);
        gazeMarker = nullptr;
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
    }

    void openWindow(int width, int height) {
        mainWindow = SDL_CreateWindow("test", 0, 0, width, height, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
        screenSurface = SDL_GetWindowSurface(mainWindow);
        ASSERT_NE(screenSurface, nullptr);
    }

    ProgramProfile profile{};
};

static SDL_Event keyDown(SDL_Keycode key, bool repeat = false) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

static SDL_Event userEvent(Uint32 type, PlaybackState *state) {
    SDL_Event event{};
    event.type = type;
    event.user.data1 = state;
    return event;
}

// --- pause and step ---

TEST_F(ControlTest, ResumeMovesTheDueTimeAndTheVideoClockGoesOnFromThePicture) {
    FakePlayback playback(10.0);
    PlaybackState *state = playback.state.get();
    state->shownPtsWallTime = av_gettime() - 5000000; // the picture has been up 5 s
    state->pictureDueTime = 100.0;
    stepFlag = 1;

    int64_t before = av_gettime();
    togglePause(state); // resume
    EXPECT_EQ(state->paused, 0);
    EXPECT_NEAR(state->pictureDueTime, 105.0, 0.5);
    EXPECT_EQ(stepFlag, 0);
    // The clock goes on from the picture's time, not 5 s (the pause) ahead of it.
    EXPECT_EQ(state->shownPts, 10.0);
    EXPECT_GE(state->shownPtsWallTime, before);
    EXPECT_NEAR(getVideoClock(state), 10.0, 0.05);

    togglePause(state); // pause: only the flag
    EXPECT_EQ(state->paused, 1);
    EXPECT_EQ(state->shownPts, 10.0);
    EXPECT_NEAR(state->pictureDueTime, 105.0, 0.5);
    EXPECT_EQ(getVideoClock(state), 10.0);
}

struct StepCase {
    const char *what;
    bool startPaused;
    double dueTimeAfter; // from 100.0, the picture up for 5 s
};

TEST_F(ControlTest, StepResumesForOnePacket) {
    const StepCase cases[] = {
        {"paused", true, 105.0},
        {"playing", false, 100.0},
    };
    // Both players alike: a step adds no elapsed time onto the picture's time.
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayback playback(10.0);
        PlaybackState *state = playback.state.get();
        state->paused = c.startPaused ? 1 : 0;
        state->shownPtsWallTime = av_gettime() - 5000000;
        state->pictureDueTime = 100.0;

        stepFrame(state);
        EXPECT_EQ(state->paused, 0);
        EXPECT_EQ(stepFlag, 1);
        EXPECT_EQ(state->shownPts, 10.0);
        EXPECT_NEAR(state->pictureDueTime, c.dueTimeAfter, 0.5);
        // After a step from pause no clock reads ahead of the picture on screen.
        if (c.startPaused) {
            EXPECT_NEAR(getVideoClock(state), 10.0, 0.05);
        }
    }
}

// Paused or stepping, the time line, the marker and the clicks use the picture on
// screen; playing, the master clock (here the audio clock, 2 s away from the picture).
TEST_F(ControlTest, MovieTimeIsThePictureOnScreenWhilePausedOrStepping) {
    struct Case {
        const char *what;
        bool paused, stepping, pictureShown;
        double expected;
    } cases[] = {
        {"playing", false, false, true, 12.0},
        {"paused", true, false, true, 10.0},
        {"stepping", false, true, true, 10.0},
        {"paused between steps", true, true, true, 10.0},
        {"paused before the first picture", true, false, false, 12.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayback playback(10.0);
        playback.openVideo(320, 240);
        playback.openAudio(12.0);
        PlaybackState *state = playback.state.get();
        state->movieStartUs = 1500000; // all of it counts
        state->paused = c.paused ? 1 : 0;
        state->lastShownPts = c.pictureShown ? 9.96 : NAN;
        stepFlag = c.stepping ? 1 : 0;
        EXPECT_DOUBLE_EQ(movieTime(state), c.expected - 1.5);
    }
}

// --- keys ---

struct SeekKeyCase {
    SDL_Keycode key;
    int64_t targetUs; // master clock 20.0 s
    bool backward;
};

TEST_F(ControlTest, SeekKeysSeekFromTheMasterClockAndRewindTheCursor) {
    const SeekKeyCase cases[] = {
        {SDLK_z, 19000000, true},      // 1 s back
        {SDLK_x, 21000000, false},     // 1 s on
        {SDLK_LEFT, 10000000, true},   // 10 s back
        {SDLK_RIGHT, 30000000, false}, // 10 s on
        {SDLK_DOWN, -40000000, true},  // a minute back, before the start
        {SDLK_UP, 80000000, false},    // a minute on
    };
    addLoadedDriftOffset(recording, 0, 0, 0);
    addLoadedDriftOffset(recording, 60000, 1, 2);
    const DriftOffset *head = firstDriftOffset(recording);
    FakePlayback playback(20.0);
    PlaybackState *state = playback.state.get();
    for (const SeekKeyCase &c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.key));
        state->seeksDone = state->seekRequests.load();
        findDriftOffset(recording, 70000); // the cursor on the second node
        ASSERT_NE(driftOffsetCursor(recording), head);
        dispatchEvent(keyDown(c.key));
        EXPECT_TRUE(seekPending(state));
        EXPECT_EQ(state->seekTarget, c.targetUs);
        EXPECT_EQ(state->seekFlags, c.backward ? AVSEEK_FLAG_BACKWARD : 0);
        EXPECT_EQ(driftOffsetCursor(recording), head);
    }

    // A pending seek swallows the next key, but the cursor still goes back to the head.
    findDriftOffset(recording, 70000);
    dispatchEvent(keyDown(SDLK_x));
    EXPECT_EQ(state->seekTarget, 80000000);
    EXPECT_EQ(driftOffsetCursor(recording), head);
}

TEST_F(ControlTest, SeekBeforeTheStartIsPassedOnNegative) {
    FakePlayback playback(0.4);
    seekByKey(playback.state.get(), -1);
    EXPECT_EQ(playback.state->seekTarget, -600000);
    EXPECT_EQ(playback.state->seekFlags, AVSEEK_FLAG_BACKWARD);
}

TEST_F(ControlTest, StreamKeysPostSwitchRequests) {
    const struct {
        SDL_Keycode key;
        AVMediaType kind;
    } cases[] = {{SDLK_a, AVMEDIA_TYPE_AUDIO},
                 {SDLK_v, AVMEDIA_TYPE_VIDEO},
                 {SDLK_t, AVMEDIA_TYPE_SUBTITLE}};
    FakePlayback playback;
    for (const auto &c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.key));
        unsigned before[AVMEDIA_TYPE_NB];
        for (int kind = 0; kind < AVMEDIA_TYPE_NB; kind++)
            before[kind] = playback.state->streamCycleRequests[kind];
        dispatchEvent(keyDown(c.key));
        for (int kind = 0; kind < AVMEDIA_TYPE_NB; kind++)
            EXPECT_EQ(playback.state->streamCycleRequests[kind], before[kind] + (kind == c.kind))
                << "kind " << kind;
    }
}

TEST_F(ControlTest, PauseWaveAndStepKeysRepeatsIgnored) {
    FakePlayback playback;
    PlaybackState *state = playback.state.get();
    state->paused = 0;
    dispatchEvent(keyDown(SDLK_w));
    EXPECT_EQ(state->showAudioWaves, 1);
    dispatchEvent(keyDown(SDLK_w, true)); // a held key acts once
    EXPECT_EQ(state->showAudioWaves, 1);
    dispatchEvent(keyDown(SDLK_w));
    EXPECT_EQ(state->showAudioWaves, 0);

    dispatchEvent(keyDown(SDLK_p));
    EXPECT_EQ(state->paused, 1);
    dispatchEvent(keyDown(SDLK_SPACE, true));
    EXPECT_EQ(state->paused, 1);
    dispatchEvent(keyDown(SDLK_SPACE));
    EXPECT_EQ(state->paused, 0);

    dispatchEvent(keyDown(SDLK_s));
    EXPECT_EQ(stepFlag, 1);
    dispatchEvent(keyDown(SDLK_p));
    EXPECT_EQ(stepFlag, 0);

    SDL_Event release = keyDown(SDLK_p);
    release.type = SDL_KEYUP; // releases do nothing
    dispatchEvent(release);
    EXPECT_EQ(state->paused, 1);
}

TEST_F(ControlTest, KeysWithoutPlayback) {
    ASSERT_EQ(currentPlayback, nullptr);
    stepFlag = 0;
    dispatchEvent(keyDown(SDLK_s));
    EXPECT_EQ(stepFlag, 1);
    dispatchEvent(keyDown(SDLK_p));
    EXPECT_EQ(stepFlag, 0);
    dispatchEvent(keyDown(SDLK_SPACE));
    EXPECT_EQ(stepFlag, 0);
    for (SDL_Keycode key : {SDLK_a, SDLK_v, SDLK_t, SDLK_w, SDLK_z, SDLK_x, SDLK_LEFT, SDLK_UP})
        dispatchEvent(keyDown(key)); // nothing to act on
    EXPECT_EQ(exitCalls, 0);
    dispatchEvent(keyDown(SDLK_q));
    EXPECT_EQ(exitCalls, 1);
}

TEST_F(ControlTest, EveryQuitPathCallsTheExit) {
    FakePlayback playback;
    SDL_Event quit{};
    quit.type = SDL_QUIT; // window closed, SIGINT, SIGTERM
    const SDL_Event events[] = {keyDown(SDLK_q), keyDown(SDLK_ESCAPE), quit,
                                userEvent(quitEventType, playback.state.get())};
    int expected = 0;
    for (const SDL_Event &event : events) {
        dispatchEvent(event);
        EXPECT_EQ(exitCalls, ++expected) << "event type " << event.type;
    }
    dispatchEvent(keyDown(SDLK_q, true)); // a repeat of q is still a repeat
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_LEFT;
    dispatchEvent(click);
    EXPECT_EQ(exitCalls, expected);
}

TEST_F(ControlTest, FullScreenKeyTogglesTheWindow) {
    openWindow(320, 240);
    dispatchEvent(keyDown(SDLK_f));
    EXPECT_EQ(SDL_GetWindowFlags(mainWindow) & SDL_WINDOW_FULLSCREEN_DESKTOP,
              static_cast<Uint32>(SDL_WINDOW_FULLSCREEN_DESKTOP));
    dispatchEvent(keyDown(SDLK_f));
    EXPECT_EQ(SDL_GetWindowFlags(mainWindow) & SDL_WINDOW_FULLSCREEN, 0u);
}

TEST_F(ControlTest, SizeChangeFetchesTheSurfaceAndSetsTheDisplaySize) {
    openWindow(640, 480);
    FakePlayback playback;
    SDL_SetWindowSize(mainWindow, 800, 600);
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    event.window.data1 = 800;
    event.window.data2 = 600;
    dispatchEvent(event);
    ASSERT_NE(screenSurface, nullptr);
    EXPECT_EQ(screenSurface->w, 800);
    EXPECT_EQ(playback.state->displayWidth, 800);
    EXPECT_EQ(playback.state->displayHeight, 600);
    // Later markers and clicks use the new size.
    int x = 0, y = 0;
    playback.openVideo(400, 300);
    movieToWindow(100, 100, &x, &y);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 200);
}

static int statusLineCalls = 0;
static void countStatusLine(PlaybackState *) {
    ++statusLineCalls;
}

TEST_F(ControlTest, EngineEventsReachTheEngine) {
    FakePlayback playback;
    PlaybackState *state = playback.state.get();
    state->videoWidth = 64;
    state->videoHeight = 48;

    dispatchEvent(userEvent(allocPictureEventType, state));
    FrameSlot &slot = state->frameSlot;
    ASSERT_NE(slot.picture, nullptr);
    EXPECT_EQ(slot.width, 64);
    EXPECT_EQ(slot.allocated, 1);
    av_frame_free(&slot.picture);

    EngineHooks saved = engineHooks;
    engineHooks = {nullptr, nullptr, countStatusLine};
    statusLineCalls = 0;
    dispatchEvent(userEvent(refreshEventType, state)); // no stream open: re-armed, status
    EXPECT_EQ(statusLineCalls, 1);
    engineHooks = saved;
    SDL_RemoveTimer(state->refreshTimer.exchange(0));
    SDL_FlushEvent(refreshEventType);
}

// --- status line ---

TEST_F(ControlTest, StatusLineOnlyWithStatsAndAtMostTwiceASecond) {
    FakePlayback playback(10.0);
    playback.openVideo(320, 240);
    playback.openAudio(10.5);
    PlaybackState *state = playback.state.get();
    state->audioQueue.byteSize = 81920;
    state->videoQueue.byteSize = 1000;
    state->subtitleQueue.byteSize = 500; // no subtitle stream: shown as 0
    lastStatusTime = 0;

    showStatus = 0;
    testing::internal::CaptureStdout();
    printStatusLine(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    showStatus = 1;
    testing::internal::CaptureStdout();
    printStatusLine(state);
    printStatusLine(state); // within half a second: nothing
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  10.50 A-V:  0.500 aq=   80KB vq=    0KB sq=    0B    \r");

    lastStatusTime = av_gettime() - 500001;
    state->videoStream = nullptr; // only audio: no A-V difference, no video queue
    testing::internal::CaptureStdout();
    printStatusLine(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  10.50 A-V:  0.000 aq=   80KB vq=    0KB sq=    0B    \r");

    lastStatusTime = av_gettime() - 500001;
    state->videoStream = &playback.videoStream; // only video: no audio queue either
    state->videoQueue.byteSize = 5000;
    state->audioStream = nullptr;
    state->audioStreamIndex = -1;
    testing::internal::CaptureStdout();
    printStatusLine(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  10.00 A-V:  0.000 aq=    0KB vq=    4KB sq=    0B    \r");
    showStatus = 0;
}

// --- the per-event step ---

struct EventStepCase {
    const char *what;
    bool endsAtEndOfFile;
    bool video;
    double clock; // shown pts (video) or audio clock
    int64_t durationUs;
    const char *printed;
    int exits;
    bool playedOut = false; // the input is at its end and the video has given everything
};

TEST_F(ControlTest, EventStepPrintsTheTimeLineAndEndsGazeburnAtTheEnd) {
    const EventStepCase cases[] = {
        {"vistrue plays on at the end", false, true, 60.0, 60000000,
         "Current time: End of file.             \r", 0},
        {"gazeburn ends at the end", true, true, 60.0, 60000000,
         "Current time: End of file.             \r", 1, true},
        // A movie time at the duration while pictures are still to come (a first
        // picture late in the movie, a clock ahead of the decoding): they are recorded.
        {"gazeburn waits for the pictures to come", true, true, 60.0, 60000000,
         "Current time: (0:1:0.000)\r", 0},
        {"gazeburn before the end", true, true, 59.5, 60000000, "Current time: (0:0:59.500)\r", 0},
        {"no duration never ends", true, true, 5000.0, NO_MOVIE_DURATION,
         "Current time: (1:23:20.000)\r", 0},
        {"gazeburn audio-only ends too", true, false, 60.0, 60000000,
         "Current time: End of file.             \r", 1},
        {"vistrue audio-only prints nothing", false, false, 60.0, 60000000, "", 0},
    };
    for (const EventStepCase &c : cases) {
        SCOPED_TRACE(c.what);
        profile.endsAtEndOfFile = c.endsAtEndOfFile;
        exitCalls = 0;
        FakePlayback playback(c.clock);
        if (c.video)
            playback.openVideo(320, 240);
        else
            playback.openAudio(c.clock);
        playback.state->movieDurationUs = c.durationUs;
        if (c.playedOut) {
            playback.state->inputAtEnd = 1;
            playback.state->endMarkersQueued = 1;
            playback.state->videoDrained = 1;
        }

        testing::internal::CaptureStdout();
        runEventStep(playback.state.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(exitCalls, c.exits);
    }

    // Nothing before the input is open.
    FakePlayback notOpen(60.0);
    notOpen.state->videoStream = &notOpen.videoStream;
    notOpen.state->movieDurationUs = 1;
    testing::internal::CaptureStdout();
    runEventStep(notOpen.state.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- gaze placement ---

// A recording with its sync at 1000 and an offsets file with (0, 0) from 0 ms and
// (12, -7) from 60000 ms.
class GazePlacementTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        directory = makeTempDir();
        writeFile(directory + "/trace.asc", "MSG 1000 SYNCTIME\n"
                                            "1000 100.0 50.0 0\n"
                                            "63000 -1.0 -1.0 0\n" // 62000 ms: no gaze
                                            "64000 100.0 50.0 0\n"
                                            "71000 400.0 100.0 0\n" // 70000 ms: off picture
                                            "72000 100.0 50.0 0\n"
                                            "81000 -0.5 20.0 0\n" // 80000 ms: column 0
                                            "MSG 91000 SYNCTIME\n"
                                            "100000 100.0 50.0 0\n");
        writeFile(directory + "/trace.driftoffsets", "Time x y\n1000 0 0\n61000 12 -7\n");
        copyFileName(recording.ascFileName, (directory + "/trace.asc").c_str());
        copyFileName(recording.offsetsFileName, (directory + "/trace.driftoffsets").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(firstDriftOffset(recording), nullptr);

        openWindow(640, 480);
        const uint8_t outer[4] = {128, 128, 128, 76}, inner[4] = {255, 255, 255, 0};
        createGazeMarker(screenSurface, outer, inner);
        ASSERT_NE(gazeMarker, nullptr);
        markerRect = {320, 240, 10, 10};
    }
    void TearDown() override {
        clearDriftOffsets(recording);
        ControlTest::TearDown();
        removeTree(directory);
    }

    // Whether the pixel at the marker centre was drawn over black.
    bool drawnAt(int x, int y) {
        if (x < 0 || y < 0 || x >= screenSurface->w || y >= screenSurface->h) return false;
        const uint8_t *p = static_cast<const uint8_t *>(screenSurface->pixels) +
                           y * screenSurface->pitch + x * screenSurface->format->BytesPerPixel;
        Uint32 value = 0;
        memcpy(&value, p, screenSurface->format->BytesPerPixel);
        Uint8 r, g, b;
        SDL_GetRGB(value, screenSurface->format, &r, &g, &b);
        return r != 0 || g != 0 || b != 0;
    }

    std::string directory;
};

struct PlacementCase {
    double t;
    int markerX, markerY; // window pixels (movie 320x240 in a 640x480 window)
    int dx, dy;
    bool drawn;
};

TEST_F(GazePlacementTest, FollowsTheOffsetInForceAndKeepsThePlaceWithoutGaze) {
    // In order: each row starts from where the previous one left the cursor and marker.
    const PlacementCase cases[] = {
        {59.9999, 200, 100, 0, 0, true},  // (100, 50) uncorrected
        {60.0005, 224, 86, 12, -7, true}, // just after the second offset's time
        {30.0, 200, 100, 0, 0, true},     // a seek back finds the first offset again
        {60.0, 200, 100, 0, 0, true},     // an offset is in force only after its own time
        {61.5, 224, 86, 12, -7, true},
        {62.0, 224, 86, 12, -7, true}, // no gaze: drawn again where it was
        {70.0, 224, 86, 12, -7, true}, // gaze off the picture: the same
        {71.0, 224, 86, 12, -7, true},
        {80.0, 24, 26, 12, -7, true},    // -0.5 is cut to column 0, a known gaze
        {-0.25, 24, 26, 0, 0, false},    // before the sync: nothing drawn
        {86400.0, 24, 26, 12, -7, true}, // beyond the store: no gaze
    };
    FakePlayback playback;
    playback.openVideo(320, 240);
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t);
        SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 0, 0, 0));
        placeGazeMarker(playback.state.get(), c.t);
        EXPECT_EQ(markerRect.x, c.markerX);
        EXPECT_EQ(markerRect.y, c.markerY);
        EXPECT_EQ(currentDrift.dx, c.dx);
        EXPECT_EQ(currentDrift.dy, c.dy);
        EXPECT_EQ(drawnAt(markerRect.x, markerRect.y), c.drawn);
    }
}

// -gazegaps: where the recording has no sample of its own (a blink of dots from 20000 to
// 21000 ms, before the sync, after the data) or no usable gaze (none known, off the
// picture), hide draws nothing and hold draws the marker again where it was.
TEST_F(GazePlacementTest, GazeGapsHideTheMarkerOrHoldIt) {
    std::string asc = "MSG 1000 SYNCTIME\n1000 100.0 50.0 0\n";
    for (int t = 21000; t < 22000; t++) asc += std::to_string(t) + "\t   .\t   .\t    0.0\n";
    asc += "22000 120.0 60.0 0\n40000 -1.0 -1.0 0\n41000 400.0 100.0 0\n"
           "42000 100.0 50.0 0\n50000 100.0 50.0 0\n";
    writeFile(directory + "/trace.asc", asc);
    writeFile(directory + "/trace.driftoffsets", "Time x y\n1000 0 0\n");

    const struct {
        double t;
        bool gaze;        // a usable sample of its own
        int heldX, heldY; // where hold draws the marker
    } cases[] = {
        {10.0, true, 200, 100},  {20.5, false, 200, 100}, {21.5, true, 240, 120},
        {39.5, false, 240, 120}, {40.5, false, 240, 120}, {45.0, true, 200, 100},
        {60.0, false, 0, 0}, // after the data: the store's zeros, as the players always had
        {-0.25, false, 0, 0},
    };
    const GazeGapMode saved = gazeGapMode;
    for (GazeGapMode mode : {GazeGapMode::hold, GazeGapMode::hide}) {
        gazeGapMode = mode;
        bool hide = mode == GazeGapMode::hide;
        SCOPED_TRACE(hide ? "hide" : "hold");
        EXPECT_EQ(hidesMarkerInGazeGaps(), hide);
        // The offsets of the file alone, without the click of the round before.
        clearDriftOffsets(recording);
        unlink((directory + "/trace.driftoffsets.journal").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        markerRect = {320, 240, 10, 10};
        FakePlayback playback;
        playback.openVideo(320, 240);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "t = " << c.t);
            SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 0, 0, 0));
            placeGazeMarker(playback.state.get(), c.t);
            if (hide && !c.gaze) {
                EXPECT_TRUE(gazeMarkerHidden());
                // Nothing at the last place, nor anywhere: the screen stays black.
                EXPECT_FALSE(drawnAt(c.heldX, c.heldY));
                EXPECT_FALSE(drawnAt(200, 100));
                continue;
            }
            EXPECT_FALSE(gazeMarkerHidden());
            EXPECT_EQ(markerRect.x, c.heldX);
            EXPECT_EQ(markerRect.y, c.heldY);
            EXPECT_EQ(drawnAt(c.heldX, c.heldY), c.t >= 0);
        }
        // A click where the marker is hidden has nothing to correct; held, the click
        // corrects the carried gaze as it always has.
        auto count = [] {
            int nodes = 0;
            for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next)
                nodes++;
            return nodes;
        };
        int before = count();
        FakePlayback paused(20.5);
        paused.openVideo(320, 240);
        testing::internal::CaptureStderr();
        correctDriftAtClick(paused.state.get(), 300, 200);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(), hide ? before : before + 1);
    }
    gazeGapMode = saved;
}

TEST_F(GazePlacementTest, WithoutOffsetsTheLastCorrectionStays) {
    clearDriftOffsets(recording);
    FakePlayback playback;
    playback.openVideo(320, 240);
    currentDrift = {5, 6};
    placeGazeMarker(playback.state.get(), 1.0);
    EXPECT_EQ(currentDrift.dx, 5);
    EXPECT_EQ(currentDrift.dy, 6);
    EXPECT_EQ(markerRect.x, 210);
    EXPECT_EQ(markerRect.y, 112);
}

// The offline renderer reads the same list on a thread of its own: its lookups follow its
// own cursor and drift, and the player's stay as the player left them.
TEST_F(GazePlacementTest, TheOfflineLookupLeavesThePlayersCursorAndDrift) {
    FakePlayback playback;
    playback.openVideo(320, 240);
    placeGazeMarker(playback.state.get(), 61.5);
    ASSERT_EQ(currentDrift.dx, 12);
    const DriftOffset *playersCursor = driftOffsetCursor(recording);
    ASSERT_NE(playersCursor, firstDriftOffset(recording));
    struct PictureCase {
        double ptsSeconds; // with the movie starting at 0
        int x, y;          // the corrected gaze, movie pixels
        int dx;            // the offline drift after it
    };
    const PictureCase pictures[] = {
        {30.0, 100, 50, 0}, {61.5, 112, 43, 12}, {64.0, 112, 43, 12}, {10.0, 100, 50, 0}};
    OfflineGaze gaze;
    for (const PictureCase &c : pictures) {
        SCOPED_TRACE(testing::Message() << "picture at " << c.ptsSeconds);
        int x = -1, y = -1;
        ASSERT_TRUE(correctedGazeAtPicture(gaze, c.ptsSeconds, 0, 320, 240, &x, &y));
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(gaze.drift.dx, c.dx);
        EXPECT_EQ(driftOffsetCursor(recording), playersCursor);
        EXPECT_EQ(currentDrift.dx, 12);
        EXPECT_EQ(currentDrift.dy, -7);
    }
}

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
        loadRecording(recording, standardMessageSink());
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
    static std::string clickAndCapture(int x, int y, Uint8 button) {
        testing::internal::CaptureStderr();
        dispatchEvent(click(x, y, button));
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
        loadRecording(recording, standardMessageSink());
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
        placeGazeMarker(playback.state.get(), c.t + 0.0005);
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
    placeGazeMarker(playback.state.get(), 50.0);
    dispatchEvent(click(310, 200, SDL_BUTTON_LEFT)); // (10, 0) at 50000
    dispatchEvent(click(320, 200, SDL_BUTTON_LEFT)); // (20, 0) at the same millisecond
    playback.state->shownPts = 49.997;               // the clock jitters back while paused
    dispatchEvent(click(330, 200, SDL_BUTTON_LEFT));
    EXPECT_EQ(listed(), "0:0,0 30000:0,0 49997:30,0 50000:10,0 50000:20,0 60000:0,0 90000:0,0");

    const struct {
        double t;
        int dx;
    } inForce[] = {{49.9975, 30}, {50.0005, 20}, {59.0, 20}, {60.0005, 0}, {40.0, 0}};
    for (const auto &c : inForce) {
        placeGazeMarker(playback.state.get(), c.t);
        EXPECT_EQ(currentDrift.dx, c.dx) << c.t;
    }
}

TEST_F(MouseTest, ClicksIntoAnEmptyListOrBeforeItsHeadKeepTheHead) {
    clearDriftOffsets(recording);
    FakePlayback playback(20.0);
    playback.openVideo(640, 480);
    dispatchEvent(click(330, 210, SDL_BUTTON_LEFT));
    EXPECT_EQ(listed(), "20000:30,10"); // the first node is the head
    ASSERT_EQ(firstDriftOffset(recording), driftOffsetCursor(recording));

    // Earlier than every node: it goes in front, so the later node still takes over.
    playback.state->shownPts = 5.0;
    dispatchEvent(click(290, 190, SDL_BUTTON_LEFT));
    EXPECT_EQ(listed(), "5000:-10,-10 20000:30,10");
    placeGazeMarker(playback.state.get(), 25.0);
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
    dispatchEvent(up);
    EXPECT_FALSE(seekPending(playback.state.get()));
    EXPECT_EQ(listed(), before);

    currentPlayback = nullptr;
    for (Uint8 button : {Uint8{SDL_BUTTON_LEFT}, Uint8{SDL_BUTTON_MIDDLE}, Uint8{SDL_BUTTON_RIGHT}})
        EXPECT_EQ(clickAndCapture(100, 100, button), "") << int{button};
    EXPECT_EQ(listed(), before);
}

} // namespace
