// What the engine's tests share: a playback record without threads.
#pragma once

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "fixtures/movie_fixture.h"
#include "options/options.h"
#include "support/run_program.h"

// A record without threads, for the readings and requests that work on its fields.
struct BareRecord {
    PlaybackState *state = new PlaybackState();
    BareRecord() {
        state->audioStreamIndex = -1;
        state->videoStreamIndex = -1;
        state->subtitleStreamIndex = -1;
        state->externalClock.mutex = SDL_CreateMutex();
    }
    ~BareRecord() {
        SDL_DestroyMutex(state->externalClock.mutex);
        delete state;
    }
};
