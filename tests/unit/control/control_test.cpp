// Pause and step, the key commands, the event dispatch and the per-event step, against
// playback records without threads.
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
        dispatchEvent(keyDown(c.key), settings);
        EXPECT_TRUE(seekPending(state));
        EXPECT_EQ(state->seekTarget, c.targetUs);
        EXPECT_EQ(state->seekFlags, c.backward ? AVSEEK_FLAG_BACKWARD : 0);
        EXPECT_EQ(driftOffsetCursor(recording), head);
    }

    // A pending seek swallows the next key, but the cursor still goes back to the head.
    findDriftOffset(recording, 70000);
    dispatchEvent(keyDown(SDLK_x), settings);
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
        dispatchEvent(keyDown(c.key), settings);
        for (int kind = 0; kind < AVMEDIA_TYPE_NB; kind++)
            EXPECT_EQ(playback.state->streamCycleRequests[kind], before[kind] + (kind == c.kind))
                << "kind " << kind;
    }
}

TEST_F(ControlTest, PauseWaveAndStepKeysRepeatsIgnored) {
    FakePlayback playback;
    PlaybackState *state = playback.state.get();
    state->paused = 0;
    dispatchEvent(keyDown(SDLK_w), settings);
    EXPECT_EQ(state->showAudioWaves, 1);
    dispatchEvent(keyDown(SDLK_w, true), settings); // a held key acts once
    EXPECT_EQ(state->showAudioWaves, 1);
    dispatchEvent(keyDown(SDLK_w), settings);
    EXPECT_EQ(state->showAudioWaves, 0);

    dispatchEvent(keyDown(SDLK_p), settings);
    EXPECT_EQ(state->paused, 1);
    dispatchEvent(keyDown(SDLK_SPACE, true), settings);
    EXPECT_EQ(state->paused, 1);
    dispatchEvent(keyDown(SDLK_SPACE), settings);
    EXPECT_EQ(state->paused, 0);

    dispatchEvent(keyDown(SDLK_s), settings);
    EXPECT_EQ(stepFlag, 1);
    dispatchEvent(keyDown(SDLK_p), settings);
    EXPECT_EQ(stepFlag, 0);

    SDL_Event release = keyDown(SDLK_p);
    release.type = SDL_KEYUP; // releases do nothing
    dispatchEvent(release, settings);
    EXPECT_EQ(state->paused, 1);
}

TEST_F(ControlTest, KeysWithoutPlayback) {
    ASSERT_EQ(currentPlayback, nullptr);
    stepFlag = 0;
    dispatchEvent(keyDown(SDLK_s), settings);
    EXPECT_EQ(stepFlag, 1);
    dispatchEvent(keyDown(SDLK_p), settings);
    EXPECT_EQ(stepFlag, 0);
    dispatchEvent(keyDown(SDLK_SPACE), settings);
    EXPECT_EQ(stepFlag, 0);
    for (SDL_Keycode key : {SDLK_a, SDLK_v, SDLK_t, SDLK_w, SDLK_z, SDLK_x, SDLK_LEFT, SDLK_UP})
        dispatchEvent(keyDown(key), settings); // nothing to act on
    EXPECT_EQ(exitCalls, 0);
    dispatchEvent(keyDown(SDLK_q), settings);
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
        dispatchEvent(event, settings);
        EXPECT_EQ(exitCalls, ++expected) << "event type " << event.type;
    }
    dispatchEvent(keyDown(SDLK_q, true), settings); // a repeat of q is still a repeat
    SDL_Event click{};
    click.type = SDL_MOUSEBUTTONDOWN;
    click.button.button = SDL_BUTTON_LEFT;
    dispatchEvent(click, settings);
    EXPECT_EQ(exitCalls, expected);
}

TEST_F(ControlTest, FullScreenKeyTogglesTheWindow) {
    openWindow(320, 240);
    dispatchEvent(keyDown(SDLK_f), settings);
    EXPECT_EQ(SDL_GetWindowFlags(mainWindow) & SDL_WINDOW_FULLSCREEN_DESKTOP,
              static_cast<Uint32>(SDL_WINDOW_FULLSCREEN_DESKTOP));
    dispatchEvent(keyDown(SDLK_f), settings);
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
    dispatchEvent(event, settings);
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

    dispatchEvent(userEvent(allocPictureEventType, state), settings);
    FrameSlot &slot = state->frameSlot;
    ASSERT_NE(slot.picture, nullptr);
    EXPECT_EQ(slot.width, 64);
    EXPECT_EQ(slot.allocated, 1);
    av_frame_free(&slot.picture);

    state->settings.hooks = {nullptr, nullptr, countStatusLine};
    statusLineCalls = 0;
    dispatchEvent(userEvent(refreshEventType, state), settings); // no stream open: re-armed, status
    EXPECT_EQ(statusLineCalls, 1);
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

    state->settings.showStatus = 0;
    testing::internal::CaptureStdout();
    printStatusLine(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    state->settings.showStatus = 1;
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
    state->settings.showStatus = 0;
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
        settings.endsAtEndOfFile = c.endsAtEndOfFile;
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
        runEventStep(playback.state.get(), settings);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(exitCalls, c.exits);
    }

    // Nothing before the input is open.
    FakePlayback notOpen(60.0);
    notOpen.state->videoStream = &notOpen.videoStream;
    notOpen.state->movieDurationUs = 1;
    testing::internal::CaptureStdout();
    runEventStep(notOpen.state.get(), settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
