// What control's tests share: playback records without threads, the players' profile,
// and the events the commands are given.
#pragma once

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
inline ProgramProfile vistrueLike() {
    ProgramProfile profile{};
    profile.reportZeroOffsets = true;
    return profile;
}

inline int exitCalls = 0;
inline void countExit() {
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
        settings = ControlSettings{};
        settings.exitProgram = countExit;
        exitCalls = 0;
        stepFlag = 0;
        currentDrift = {0, 0};
    }
    void TearDown() override {
        programProfile = nullptr;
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
    ControlSettings settings; // what the commands go by: vistrue's, with the counted exit
};

inline SDL_Event keyDown(SDL_Keycode key, bool repeat = false) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

inline SDL_Event userEvent(Uint32 type, PlaybackState *state) {
    SDL_Event event{};
    event.type = type;
    event.user.data1 = state;
    return event;
}
