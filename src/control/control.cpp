// The event loop, its dispatch and the key commands.
#include "control/control.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/time.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"

Recording recording;
Recording suggestedCorrections;

// Every quit path: the program's orderly end, which does not return.
static void endRun(const ControlSettings &settings) {
    if (settings.exitProgram) settings.exitProgram();
}

void togglePause(PlaybackState *state) {
    state->paused = !state->paused;
    notePauseChange(state);
    if (!state->paused) resumePictureClocks(state);
    stepFlag = 0;
}

void stepFrame(PlaybackState *state) {
    if (state->paused) {
        state->paused = 0;
        notePauseChange(state);
        resumePictureClocks(state);
    }
    stepFlag = 1;
}

// A clock value in microseconds, cut toward zero; pinned where int64 ends.
static int64_t toMicroseconds(double seconds) {
    double us = seconds * 1000000.0;
    if (std::isnan(us)) return 0;
    if (us >= 9.2e18) return INT64_MAX;
    if (us <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(us);
}

void seekByKey(PlaybackState *state, double incrementSeconds) {
    // Relative to the master clock, which already includes the input's start time; while
    // paused relative to the picture on screen, which a seek while paused moves on while
    // the clock stands still.
    int64_t target = toMicroseconds(timeOnScreen(state) + incrementSeconds);
    requestSeek(state, target, incrementSeconds < 0);
    rewindDriftOffsets(recording);
}

void undoDriftCorrection() {
    DriftOffset removed;
    if (!undoClickedDriftOffset(recording, &removed)) {
        fputs("Nothing to undo.\n", stderr);
        return;
    }
    fprintf(stderr, "Undid offset: %ld %d %d\n", (long)driftOffsetStamp(recording, removed.time),
            removed.dx, removed.dy);
    // With the list empty again no lookup will set the drift: none is in force.
    if (!firstDriftOffset(recording)) currentDrift = {0, 0};
}

void acceptSuggestion(PlaybackState *state) {
    if (!firstDriftOffset(suggestedCorrections)) {
        fputs("No suggestions to accept (-suggestions).\n", stderr);
        return;
    }
    double t = movieTime(state);
    // A lookup of its own: the marker's cursor follows playback and is left alone.
    DriftCursor cursor;
    const DriftOffset *suggestion =
        t >= 0 ? driftOffsetInForce(suggestedCorrections, cursor, t * 1000) : nullptr;
    // The head is in force before its own time too; a suggestion is only taken once its
    // time has come.
    if (!suggestion || !(suggestion->time <= t * 1000)) {
        fputs("No suggestion in force yet.\n", stderr);
        return;
    }
    long stamp = (long)driftOffsetStamp(suggestedCorrections, suggestion->time);
    for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next) {
        if (node->time == suggestion->time && node->dx == suggestion->dx &&
            node->dy == suggestion->dy) {
            fprintf(stderr, "The suggestion in force (%ld %d %d) is a correction already.\n", stamp,
                    suggestion->dx, suggestion->dy);
            return;
        }
    }
    if (!addClickedDriftOffset(recording, suggestion->time, suggestion->dx, suggestion->dy)) return;
    fprintf(stderr, "Accepted suggestion: %ld %d %d\n", stamp, suggestion->dx, suggestion->dy);
}

// --- keys ---

static void toggleFullScreen() {
    if (!mainWindow) return;
    // The size change that follows arrives as a window event and is handled there.
    bool full = (SDL_GetWindowFlags(mainWindow) & SDL_WINDOW_FULLSCREEN) != 0;
    SDL_SetWindowFullscreen(mainWindow, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

struct KeyCommand {
    SDL_Keycode key;
    void (*withPlayback)(PlaybackState *state); // null: nothing
    void (*withoutPlayback)();                  // null: nothing
    bool quits = false;                         // ends the run, with or without playback
};

static const KeyCommand keyCommands[] = {
    {SDLK_q, nullptr, nullptr, true},
    {SDLK_ESCAPE, nullptr, nullptr, true},
    {SDLK_f, [](PlaybackState *) { toggleFullScreen(); }, toggleFullScreen},
    {SDLK_p, togglePause, [] { stepFlag = 0; }},
    {SDLK_SPACE, togglePause, [] { stepFlag = 0; }},
    {SDLK_s, stepFrame, [] { stepFlag = 1; }},
    {SDLK_a, [](PlaybackState *s) { requestStreamCycle(s, AVMEDIA_TYPE_AUDIO); }, nullptr},
    {SDLK_v, [](PlaybackState *s) { requestStreamCycle(s, AVMEDIA_TYPE_VIDEO); }, nullptr},
    {SDLK_t, [](PlaybackState *s) { requestStreamCycle(s, AVMEDIA_TYPE_SUBTITLE); }, nullptr},
    {SDLK_w, [](PlaybackState *s) { s->showAudioWaves = !s->showAudioWaves; }, nullptr},
    {SDLK_z, [](PlaybackState *s) { seekByKey(s, -1); }, nullptr},
    {SDLK_x, [](PlaybackState *s) { seekByKey(s, 1); }, nullptr},
    {SDLK_LEFT, [](PlaybackState *s) { seekByKey(s, -10); }, nullptr},
    {SDLK_RIGHT, [](PlaybackState *s) { seekByKey(s, 10); }, nullptr},
    {SDLK_DOWN, [](PlaybackState *s) { seekByKey(s, -60); }, nullptr},
    {SDLK_UP, [](PlaybackState *s) { seekByKey(s, 60); }, nullptr},
    {SDLK_u, [](PlaybackState *) { undoDriftCorrection(); }, undoDriftCorrection},
    {SDLK_c, acceptSuggestion, nullptr},
};

static void handleKey(SDL_Keycode key, const ControlSettings &settings) {
    for (const KeyCommand &command : keyCommands) {
        if (command.key != key) continue;
        if (command.quits) {
            endRun(settings);
            return;
        }
        PlaybackState *state = currentPlayback;
        if (state && command.withPlayback)
            command.withPlayback(state);
        else if (!state && command.withoutPlayback)
            command.withoutPlayback();
        return;
    }
}

// SDL replaces the window surface on a size change; the picture follows at the next
// refresh and the marker at the next per-event step. While paused no refresh brings a
// picture, so the one on screen is drawn again at once.
static void handleSizeChange() {
    SDL_Surface *surface = refetchScreenSurface();
    PlaybackState *state = currentPlayback;
    if (!state || !surface) return;
    state->displayWidth = surface->w;
    state->displayHeight = surface->h;
    bool waves = state->showAudioWaves && state->audioStreamIndex >= 0;
    if ((state->paused || stepFlag) && !waves) redrawShownPicture(state);
}

void dispatchEvent(const SDL_Event &event, const ControlSettings &settings) {
    switch (event.type) {
    case SDL_KEYDOWN:
        // SDL reports held keys as repeats; a held key acts once.
        if (!event.key.repeat) handleKey(event.key.keysym.sym, settings);
        return;
    case SDL_MOUSEBUTTONDOWN:
        handleMouseButton(event.button, settings);
        return;
    case SDL_QUIT:
        endRun(settings);
        return;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) handleSizeChange();
        // The window system's framebuffer shows only the rectangles pushed to it: what
        // a resize or an uncovering lays bare gets the whole surface again.
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED && mainWindow && screenSurface)
            SDL_UpdateWindowSurface(mainWindow);
        return;
    default:
        break;
    }
    PlaybackState *state = static_cast<PlaybackState *>(event.user.data1);
    if (event.type == allocPictureEventType)
        handleAllocPictureEvent(state);
    else if (event.type == refreshEventType)
        handleRefreshEvent(state);
    else if (event.type == quitEventType)
        endRun(settings);
    else if (event.type == stepPauseEventType)
        handleStepPauseEvent(state);
}

// --- the loop ---

static bool videoShown(PlaybackState *state) {
    return state->inputOpened.load() && state->videoStream.load() != nullptr;
}

void runEventStep(PlaybackState *state, const ControlSettings &settings) {
    if (!state) return;
    // A video stream opened since the last refresh has its picture timing from now on.
    followOpenedStreams(state);
    bool endsRun = settings.endsAtEndOfFile;
    if (videoShown(state)) {
        double t = movieTime(state);
        // A render goes on until its last picture is recorded.
        bool atEnd = endsRun ? printRenderTimeLine(state, t) : printTimeLine(state, t);
        if (atEnd && endsRun) endRun(settings);
        placeGazeMarker(state, t, settings.hideMarkerInGazeGaps);
    } else if (endsRun && state->inputOpened.load()) {
        // Without a video stream there is no time line, but a rendering of an
        // audio-only input must still end with the input.
        double t = movieTime(state);
        if (movieTimeAtEnd(t, getMovieDuration(state)) || playbackReachedEnd(state)) {
            fputs(formatTimeLine(t, true).c_str(), stdout);
            endRun(settings);
        }
    }
}

// --- waiting for the next event ---

// SDL's own wait sleeps in the window system's connection (X11, Wayland); with the
// headless video drivers it has nothing to sleep in and polls every millisecond. There
// the loop sleeps on a semaphore that every pushed event posts instead, since the
// events come from SDL_PushEvent (the engine's threads, SDL's timer and audio threads,
// the main thread's own window calls).
static SDL_sem *eventPosted = nullptr;
// Events that no thread pushes (SIGTERM's quit, which SDL raises when the queue is
// pumped) are seen within this time.
constexpr Uint32 HEADLESS_PUMP_MS = 20;

static int SDLCALL noteEventPosted(void *, SDL_Event *event) {
    // Every poll pushes a sentinel that marks the end of its cycle: no reason to wake.
    if (event->type != SDL_POLLSENTINEL) SDL_SemPost(eventPosted);
    return 0;
}

static bool videoDriverPolls() {
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver && (strcmp(driver, "dummy") == 0 || strcmp(driver, "offscreen") == 0);
}

static void setUpEventWait() {
    if (eventPosted || !videoDriverPolls()) return;
    eventPosted = SDL_CreateSemaphore(0);
    if (eventPosted) SDL_AddEventWatch(noteEventPosted, nullptr);
}

// SDL_WaitEvent's contract: 1 with an event, 0 on an error.
static int waitForEvent(SDL_Event *event) {
    if (!eventPosted) return SDL_WaitEvent(event);
    for (;;) {
        if (SDL_PollEvent(event)) return 1;
        int waited = SDL_SemWaitTimeout(eventPosted, HEADLESS_PUMP_MS);
        if (waited < 0) return SDL_WaitEvent(event);
        if (waited != 0) continue; // timed out: pump again
        // The watch runs just before the event enters the queue: a pusher woken past
        // may still be on its way in.
        if (SDL_WaitEventTimeout(event, 2)) return 1;
    }
}

void runEventLoop(const ControlSettings &settings) {
    setUpEventWait();
    PlaybackState *first = currentPlayback;
    // Set, not toggled: the demultiplexing thread may already have switched the flag on
    // for an input without video, and a toggle would then switch it off again.
    if (first && settings.wavesOnAtStart) first->showAudioWaves = 1;

    for (;;) {
        runEventStep(currentPlayback, settings);
        SDL_Event event;
        if (!waitForEvent(&event)) {
            fprintf(stderr, "ERROR: Waiting for an event failed - %s\n", SDL_GetError());
            SDL_Delay(10);
            continue;
        }
        dispatchEvent(event, settings);
    }
}
