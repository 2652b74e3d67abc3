// The refresh timer chain, picture timing against the master clock, subtitle expiry and
// the picture allocation asked for by the video thread. Main thread, except the timer
// callback.
#include "engine/engine.h"

#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/time.h>
}

// Re-arm interval while paused with no picture waiting.
static constexpr int PAUSED_REFRESH_MS = 40;

// Timer callbacks between their start and their SDL_PushEvent; destroyPlayback waits
// for none to be left before it drops the queued refresh events.
static std::atomic<int> refreshCallbacksRunning{0};

Uint32 refreshTimerCallback(Uint32, void *parameter) {
    refreshCallbacksRunning += 1;
    SDL_Event event = {};
    event.type = refreshEventType;
    event.user.data1 = parameter;
    SDL_PushEvent(&event);
    refreshCallbacksRunning -= 1;
    return 0; // one-shot: the handler arms the next one
}

void scheduleRefresh(PlaybackState *state, int delayMs) {
    state->refreshTimer = SDL_AddTimer(static_cast<Uint32>(delayMs), refreshTimerCallback, state);
}

void cancelRefreshChain(PlaybackState *state) {
    SDL_RemoveTimer(state->refreshTimer.exchange(0));
    // A callback that fired already may be about to post; let it finish, then drop
    // every event that could still carry this record.
    while (refreshCallbacksRunning > 0) SDL_Delay(1);
    SDL_FlushEvent(refreshEventType);
    SDL_FlushEvent(allocPictureEventType);
    SDL_FlushEvent(quitEventType);
    SDL_FlushEvent(stepPauseEventType);
}

RefreshTiming computeRefreshTiming(double slotPts, double lastShownPts, double lastPictureDelay,
                                   bool syncToMaster, double masterClock, double pictureDueTime,
                                   double nowSeconds) {
    RefreshTiming timing;
    double delay = slotPts - lastShownPts;
    // A jump after a seek or a time stamp glitch repeats the previous spacing.
    if (!(delay > 0 && delay < 1.0)) delay = lastPictureDelay;
    if (!std::isfinite(delay)) delay = 0.04;
    timing.lastPictureDelay = delay;

    if (syncToMaster) {
        double diff = slotPts - masterClock; // positive: the picture is ahead
        double threshold = delay > 0.01 ? delay : 0.01;
        if (std::fabs(diff) < 10.0) {
            if (diff <= -threshold)
                delay = 0;
            else if (diff >= threshold)
                delay = 2 * delay;
        }
    }

    timing.pictureDueTime = pictureDueTime + delay;
    double actualDelay = timing.pictureDueTime - nowSeconds;
    if (!(actualDelay >= 0.01)) actualDelay = 0.01;
    // A due time far ahead (a clock glitch) must not stall the chain for hours.
    if (actualDelay > 10.0) actualDelay = 10.0;
    timing.timerDelayMs = static_cast<int>(actualDelay * 1000 + 0.5);
    return timing;
}

void releaseSubtitleSlot(PlaybackState *state) {
    SubtitleSlot &slot = state->subtitleSlots[state->subtitleReadIndex];
    avsubtitle_free(&slot.subtitle);
    slot.subtitle = AVSubtitle{};
    state->subtitleReadIndex = (state->subtitleReadIndex + 1) % SUBTITLE_SLOT_COUNT;
    SDL_LockMutex(state->subtitleSlotsMutex);
    state->subtitleSlotCount -= 1;
    SDL_CondSignal(state->subtitleSlotsCond);
    SDL_UnlockMutex(state->subtitleSlotsMutex);
}

static void expireSubtitles(PlaybackState *state) {
    SDL_LockMutex(state->subtitleSlotsMutex);
    bool switched = state->subtitleSwitches != state->subtitleSwitchesHandled;
    if (switched) {
        // The subtitles of the stream closed before are all dropped at once.
        while (state->subtitleSlotCount > 0) {
            SubtitleSlot &slot = state->subtitleSlots[state->subtitleReadIndex];
            avsubtitle_free(&slot.subtitle);
            slot.subtitle = AVSubtitle{};
            state->subtitleReadIndex = (state->subtitleReadIndex + 1) % SUBTITLE_SLOT_COUNT;
            state->subtitleSlotCount -= 1;
        }
        state->subtitleSwitchesHandled = state->subtitleSwitches;
        SDL_CondSignal(state->subtitleSlotsCond);
    }
    SDL_UnlockMutex(state->subtitleSlotsMutex);
    if (switched) return;

    int count = state->subtitleSlotCount;
    if (count <= 0) return;
    const SubtitleSlot &current = state->subtitleSlots[state->subtitleReadIndex];
    const SubtitleSlot *next =
        count > 1 ? &state->subtitleSlots[(state->subtitleReadIndex + 1) % SUBTITLE_SLOT_COUNT]
                  : nullptr;
    double shown = state->shownPts;
    if (shown > current.pts + current.subtitle.end_display_time / 1000.0 ||
        (next && shown > next->pts + next->subtitle.start_display_time / 1000.0))
        releaseSubtitleSlot(state);
}

void followOpenedStreams(PlaybackState *state) {
    if (!state->inputOpenSeen && state->inputOpened) {
        state->inputOpenSeen = 1;
        setExternalClock(state, state->playbackStartUs / 1000000.0);
        if (state->wavesAtOpen) state->showAudioWaves = 1;
    }
    unsigned opens = state->videoStreamOpens;
    if (opens != state->timedVideoStreamOpens) {
        state->timedVideoStreamOpens = opens;
        int64_t openedUs = state->videoStreamOpenedUs;
        state->lastPictureDelay = 0.04;
        // The first picture has no predecessor: it repeats the 0.04 s instead of waiting
        // as long as its own time stamp when that lies between 0 and 1 s (after -ss).
        state->lastShownPts = NAN;
        state->pictureDueTime = openedUs / 1000000.0;
        setShownPicture(state, state->shownPts, openedUs);
    }
}

// A YUV 4:2:0 picture with a buffer of its own; null without memory or size.
static AVFrame *allocSlotPicture(int width, int height) {
    AVFrame *picture = av_frame_alloc();
    if (picture && width > 0 && height > 0) {
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = width;
        picture->height = height;
        if (av_frame_get_buffer(picture, 0) < 0) av_frame_free(&picture);
    } else {
        av_frame_free(&picture);
    }
    return picture;
}

void handleRefreshEvent(PlaybackState *state) {
    if (!state || state != currentPlayback) return;
    followOpenedStreams(state);
    const EngineHooks &hooks = state->settings.hooks;
    // Keeps the external clock still while paused, also if a key forgot to say so.
    notePauseChange(state);
    bool audioOpen = state->audioStreamIndex >= 0;

    if (state->videoStreamIndex < 0) {
        if (audioOpen) {
            scheduleRefresh(state, 40);
            if (state->showAudioWaves && hooks.showWaves) hooks.showWaves(state);
        } else {
            scheduleRefresh(state, 100);
        }
    } else if (state->frameSlotCount == 0) {
        // Paused, no picture comes until a key resumes: look as often as a 25 fps movie
        // shows pictures, not every millisecond (each refresh also prints the time line).
        scheduleRefresh(state, state->paused ? PAUSED_REFRESH_MS : 1);
    } else {
        FrameSlot &slot = state->frameSlot;
        setShownPicture(state, slot.pts, av_gettime());
        // The picture display lays this picture out by these; the marker's mapping follows.
        if (slot.picture && slot.picture->width > 0 && slot.picture->height > 0)
            state->shownGeometry = {slot.picture->width, slot.picture->height, slot.sampleAspect};
        if (slot.seekLanding) {
            // The picture a seek went to: the timing starts afresh from it, as at the
            // first picture, so the time the seek took to decode is not caught up in a
            // burst of pictures.
            state->lastShownPts = NAN;
            state->pictureDueTime = av_gettime() / 1000000.0;
        }

        bool syncToMaster =
            (state->syncMode == SYNC_AUDIO && audioOpen) || state->syncMode == SYNC_EXTERNAL;
        double masterClock = syncToMaster ? getMasterClock(state) : 0;
        RefreshTiming timing = computeRefreshTiming(
            slot.pts, state->lastShownPts, state->lastPictureDelay, syncToMaster, masterClock,
            state->pictureDueTime, av_gettime() / 1000000.0);
        state->lastPictureDelay = timing.lastPictureDelay;
        state->lastShownPts = slot.pts;
        state->pictureDueTime = timing.pictureDueTime;
        // The next timer is armed before the picture is drawn.
        scheduleRefresh(state, timing.timerDelayMs);

        if (state->subtitleStreamIndex >= 0) expireSubtitles(state);

        if (audioOpen && state->showAudioWaves) {
            if (hooks.showWaves) hooks.showWaves(state);
        } else if (hooks.showPicture) {
            hooks.showPicture(state);
        }

        // The picture stays with the main thread, to be drawn again when the window
        // changes while paused; the slot gets the one shown before, to fill or replace.
        // The first time the slot gets a buffer of its own right away, as the video
        // thread would ask for one.
        if (!state->shownPicture) state->shownPicture = allocSlotPicture(slot.width, slot.height);
        std::swap(slot.picture, state->shownPicture);
        state->shownSampleAspect = slot.sampleAspect;

        SDL_LockMutex(state->frameSlotsMutex);
        state->frameSlotCount -= 1;
        SDL_CondSignal(state->frameSlotsCond);
        SDL_UnlockMutex(state->frameSlotsMutex);
    }

    if (hooks.printStatusLine) hooks.printStatusLine(state);
}

PictureGeometry mappedPictureGeometry(PlaybackState *state) {
    if (state->shownGeometry.width > 0) return state->shownGeometry;
    SDL_LockMutex(state->frameSlotsMutex);
    PictureGeometry decoded = state->decodedGeometry;
    SDL_UnlockMutex(state->frameSlotsMutex);
    return decoded;
}

void handleAllocPictureEvent(PlaybackState *state) {
    if (!state || state != currentPlayback) return;
    FrameSlot &slot = state->frameSlot;
    // Only a waiting video thread clears `allocated`; a request left over from a video
    // thread that has ended since must not free a picture in use.
    SDL_LockMutex(state->frameSlotsMutex);
    bool requested = !slot.allocated;
    SDL_UnlockMutex(state->frameSlotsMutex);
    if (!requested) return;

    av_frame_free(&slot.picture);
    int width = state->videoWidth;
    int height = state->videoHeight;
    AVFrame *picture = allocSlotPicture(width, height);
    // Without a picture the video thread drops this one and asks again with the next.
    slot.picture = picture;
    slot.width = width;
    slot.height = height;

    SDL_LockMutex(state->frameSlotsMutex);
    slot.allocated = 1;
    SDL_CondSignal(state->frameSlotsCond);
    SDL_UnlockMutex(state->frameSlotsMutex);
}

void handleStepPauseEvent(PlaybackState *state) {
    if (!state || state != currentPlayback) return;
    // p or space has ended step mode meanwhile, or the pause is there already.
    if (!stepFlag || state->paused) return;
    state->paused = 1;
    notePauseChange(state);
}
