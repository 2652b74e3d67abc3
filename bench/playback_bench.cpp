// playback_bench: how fast and how closely the engine plays a movie. Run by hand:
//
//   build/tests/makemovie large /tmp/big.mp4 10 1920 1080 30
//   SDL_AUDIODRIVER=dummy build/bench/playback_bench /tmp/big.mp4 [throughput|realtime]
//
// throughput: the slot is emptied as soon as the video thread fills it, without the
//   refresh timing, so the pictures per second are what decoding plus the conversion
//   into the slot can deliver (the goal: well above the movie's own rate).
// realtime: the normal refresh chain against the master clock; reports how far the
//   shown pictures were from the master clock and the wait between them, and the CPU
//   time used per second of movie.
#include "engine/engine.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "options/options.h"

static std::vector<double> syncErrors;
static std::vector<int64_t> shownAtUs;

static void recordShownPicture(PlaybackState *state) {
    syncErrors.push_back(state->frameSlots[state->frameReadIndex].pts - getMasterClock(state));
    shownAtUs.push_back(av_gettime());
}

static double cpuSeconds() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static double secondsSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Serves the engine's events until the movie has ended (or 10 minutes passed).
static void runEvents(PlaybackState *state, bool drainSlot, int *pictures) {
    auto begin = std::chrono::steady_clock::now();
    while (!playbackReachedEnd(state) && secondsSince(begin) < 600) {
        if (drainSlot && state->frameSlotCount > 0) {
            // What the refresh does after showing, without waiting for the due time.
            SDL_LockMutex(state->frameSlotsMutex);
            state->frameSlotCount -= 1;
            SDL_CondSignal(state->frameSlotsCond);
            SDL_UnlockMutex(state->frameSlotsMutex);
            *pictures += 1;
        }
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, drainSlot ? 0 : 5)) continue;
        if (event.type == allocPictureEventType)
            handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
        else if (event.type == refreshEventType && !drainSlot)
            handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
        else if (event.type == quitEventType)
            break;
    }
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MOVIE [throughput|realtime]\n", argv[0]);
        return 1;
    }
    bool throughput = argc < 3 || strcmp(argv[2], "throughput") == 0;
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0 ||
        registerPlaybackEvents() < 0) {
        fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return 1;
    }
    if (throughput) audioDisable = 1; // the audio device would pace nothing here
    engineHooks = {recordShownPicture, nullptr, nullptr};

    double cpuBefore = cpuSeconds();
    auto begin = std::chrono::steady_clock::now();
    PlaybackState *state = createPlayback(argv[1], nullptr, 0, 0);
    if (!state) return 1;
    int drained = 0;
    runEvents(state, throughput, &drained);
    double wall = secondsSince(begin);
    double cpu = cpuSeconds() - cpuBefore;
    double movieSeconds =
        getMovieDuration(state) == NO_MOVIE_DURATION ? 0 : getMovieDuration(state) / 1e6;
    int width = state->videoWidth, height = state->videoHeight;
    destroyPlayback(state);

    printf("%s: %dx%d, %.2f s of movie\n", argv[1], width, height, movieSeconds);
    if (throughput) {
        printf("throughput: %d pictures in %.2f s = %.1f pictures/s, CPU %.2f s\n", drained, wall,
               drained / wall, cpu);
    } else {
        double worst = 0, sum = 0;
        for (double e : syncErrors) {
            worst = std::max(worst, std::fabs(e));
            sum += std::fabs(e);
        }
        std::vector<double> gapsMs;
        for (size_t i = 1; i < shownAtUs.size(); i++)
            gapsMs.push_back((shownAtUs[i] - shownAtUs[i - 1]) / 1000.0);
        std::sort(gapsMs.begin(), gapsMs.end());
        double medianGap = gapsMs.empty() ? 0 : gapsMs[gapsMs.size() / 2];
        double worstGap = gapsMs.empty() ? 0 : gapsMs.back();
        printf("realtime: %zu pictures in %.2f s; |pts - master| mean %.1f ms, worst %.1f ms; "
               "gap median %.1f ms, worst %.1f ms; CPU %.2f s per movie second\n",
               syncErrors.size(), wall, syncErrors.empty() ? 0 : sum / syncErrors.size() * 1000,
               worst * 1000, medianGap, worstGap, movieSeconds > 0 ? cpu / movieSeconds : 0);
    }
    SDL_Quit();
    return 0;
}
