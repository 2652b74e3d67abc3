// The console lines, movie time, the key commands, the event dispatch and the per-event
// gaze placement, against playback records without threads.
#include "control/control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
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

TEST(MovieTime, SubtractsWholeSecondsOfTheStart) {
    const MovieTimeCase cases[] = {
        {10.75, 0, 10.75},
        {10.75, 1483000, 9.75}, // MPEG-TS start of 1.483 s counts as 1 s
        {10.75, 999999, 10.75}, // less than a second counts as 0
        {0.5, -1500000, 1.5},   // cut toward zero: -1
        {100.0, 86400000000, -86300.0},
    };
    for (const MovieTimeCase &c : cases)
        EXPECT_DOUBLE_EQ(computeMovieTime(c.masterClock, c.startUs), c.expected)
            << c.masterClock << " start " << c.startUs;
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
    profile.stepAddsElapsedTwice = true;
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
        driftOffsetsHead = driftOffsetsCursor = nullptr; // test-owned nodes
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

TEST_F(ControlTest, ResumeMovesBothClocksByTheTimeOnScreen) {
    FakePlayback playback(10.0);
    PlaybackState *state = playback.state.get();
    const int64_t shownAt = av_gettime() - 5000000; // the picture has been up 5 s
    state->shownPtsWallTime = shownAt;
    state->pictureDueTime = 100.0;
    stepFlag = 1;

    togglePause(state); // resume
    EXPECT_EQ(state->paused, 0);
    EXPECT_NEAR(state->shownPts, 15.0, 0.5);
    EXPECT_NEAR(state->pictureDueTime, 105.0, 0.5);
    EXPECT_EQ(stepFlag, 0);
    EXPECT_EQ(state->shownPtsWallTime, shownAt); // stays: the next picture sets it

    togglePause(state); // pause: only the flag
    EXPECT_EQ(state->paused, 1);
    EXPECT_NEAR(state->shownPts, 15.0, 0.5);
    EXPECT_NEAR(state->pictureDueTime, 105.0, 0.5);
}

struct StepCase {
    const char *what;
    bool addsTwice;
    bool startPaused;
    double shownPtsAfter; // picture up for 5 s at 10.0
    double dueTimeAfter;  // from 100.0
};

TEST_F(ControlTest, StepResumesForOnePacket) {
    const StepCase cases[] = {
        {"vistrue, paused", true, true, 20.0, 105.0},
        {"gazeburn, paused", false, true, 15.0, 105.0},
        {"vistrue, playing", true, false, 15.0, 100.0},
        {"gazeburn, playing", false, false, 10.0, 100.0},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.what);
        profile.stepAddsElapsedTwice = c.addsTwice;
        FakePlayback playback(10.0);
        PlaybackState *state = playback.state.get();
        state->paused = c.startPaused ? 1 : 0;
        state->shownPtsWallTime = av_gettime() - 5000000;
        state->pictureDueTime = 100.0;

        stepFrame(state);
        EXPECT_EQ(state->paused, 0);
        EXPECT_EQ(stepFlag, 1);
        EXPECT_NEAR(state->shownPts, c.shownPtsAfter, 0.5);
        EXPECT_NEAR(state->pictureDueTime, c.dueTimeAfter, 0.5);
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
    DriftOffset second = {60000, 1, 2, nullptr}, head = {0, 0, 0, &second};
    FakePlayback playback(20.0);
    PlaybackState *state = playback.state.get();
    for (const SeekKeyCase &c : cases) {
        SCOPED_TRACE(SDL_GetKeyName(c.key));
        state->seekRequest = 0;
        driftOffsetsHead = &head;
        driftOffsetsCursor = &second;
        dispatchEvent(keyDown(c.key));
        EXPECT_EQ(state->seekRequest, 1);
        EXPECT_EQ(state->seekTarget, c.targetUs);
        EXPECT_EQ(state->seekFlags, c.backward ? AVSEEK_FLAG_BACKWARD : 0);
        EXPECT_EQ(driftOffsetsCursor, &head);
    }

    // A pending seek swallows the next key, but the cursor still goes back to the head.
    driftOffsetsCursor = &second;
    dispatchEvent(keyDown(SDLK_x));
    EXPECT_EQ(state->seekTarget, 80000000);
    EXPECT_EQ(driftOffsetsCursor, &head);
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
        playback.state->streamCycleRequests = 0;
        dispatchEvent(keyDown(c.key));
        EXPECT_EQ(playback.state->streamCycleRequests, 1u << c.kind) << SDL_GetKeyName(c.key);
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
    FrameSlot &slot = state->frameSlots[0];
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
};

TEST_F(ControlTest, EventStepPrintsTheTimeLineAndEndsGazeburnAtTheEnd) {
    const EventStepCase cases[] = {
        {"vistrue plays on at the end", false, true, 60.0, 60000000,
         "Current time: End of file.             \r", 0},
        {"gazeburn ends at the end", true, true, 60.0, 60000000,
         "Current time: End of file.             \r", 1},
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
        copyFileName(ascFileName, (directory + "/trace.asc").c_str());
        copyFileName(offsetsFileName, (directory + "/trace.driftoffsets").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadEyeTrace();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(driftOffsetsHead, nullptr);

        openWindow(640, 480);
        const uint8_t outer[4] = {128, 128, 128, 76}, inner[4] = {255, 255, 255, 0};
        createGazeMarker(screenSurface, outer, inner);
        ASSERT_NE(gazeMarker, nullptr);
        markerRect = {320, 240, 10, 10};
    }
    void TearDown() override {
        clearDriftOffsets();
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

TEST_F(GazePlacementTest, WithoutOffsetsTheLastCorrectionStays) {
    clearDriftOffsets();
    FakePlayback playback;
    playback.openVideo(320, 240);
    currentDrift = {5, 6};
    placeGazeMarker(playback.state.get(), 1.0);
    EXPECT_EQ(currentDrift.dx, 5);
    EXPECT_EQ(currentDrift.dy, 6);
    EXPECT_EQ(markerRect.x, 210);
    EXPECT_EQ(markerRect.y, 112);
}

} // namespace
