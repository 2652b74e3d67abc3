// The playback record: creation and teardown, clocks, requests from the main thread and
// the end-of-movie test.
#include "engine/engine.h"

#include <cmath>
#include <new>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/time.h>
}

#include "options/options.h"

// Builds the playback record with its demultiplexing thread, tears both down again, and tells what
// time it is and whether the movie is over. For a clock reading, a get function fetches the stored
// numbers from the record and a compute function without side effects turns them into seconds.
// Seeks and stream changes are requested by raising a counter; while it differs from its
// counterpart, the request is still open. The event types must be registered before createPlayback
// arms the first refresh timer, which posts one of them.
PlaybackState *currentPlayback = nullptr;
std::atomic<PlaybackState *> interruptTarget{nullptr};
std::atomic<int64_t> lastAudioCallbackTime{0};
std::atomic<int> stepFlag{0};

Uint32 allocPictureEventType = 0;
Uint32 refreshEventType = 0;
Uint32 quitEventType = 0;
Uint32 stepPauseEventType = 0;

int registerPlaybackEvents() {
    Uint32 first = SDL_RegisterEvents(3);
    if (first == static_cast<Uint32>(-1)) return -1;
    allocPictureEventType = first;
    refreshEventType = first + 1;
    quitEventType = first + 2;
    Uint32 stepPause = SDL_RegisterEvents(1);
    if (stepPause == static_cast<Uint32>(-1)) return -1;
    stepPauseEventType = stepPause;
    return 0;
}

void postQuitEvent(PlaybackState *state) {
    // Before the types are registered there is no event loop to end.
    if (quitEventType == 0) return;
    // SDL copies the event into its queue, so a local will do. The copy holds only a pointer to
    // the record, which is why cancelRefreshChain flushes quit events before the record is freed.
    SDL_Event event = {};
    event.type = quitEventType;
    event.user.data1 = state;
    SDL_PushEvent(&event);
}

// Also called when some creations in createPlayback failed: each field is then a live object or
// null, and SDL ignores null here. No thread may still hold or wait on one of these.
static void destroySyncObjects(PlaybackState *state) {
    SDL_DestroyMutex(state->frameSlotsMutex);
    SDL_DestroyCond(state->frameSlotsCond);
    SDL_DestroyMutex(state->subtitleSlotsMutex);
    SDL_DestroyCond(state->subtitleSlotsCond);
    SDL_DestroyMutex(state->subtitleDecoderMutex);
    SDL_DestroyMutex(state->audioDecoderMutex);
    SDL_DestroyMutex(state->videoDecoderMutex);
    SDL_DestroyMutex(state->waveSamplesMutex);
    SDL_DestroyMutex(state->externalClock.mutex);
    SDL_DestroyMutex(state->pictureClockMutex);
}

// The record is built with placement new in av_mallocz memory, so the destructor is called by hand
// and the memory goes back through av_free; delete would not match.
static void freePlaybackRecord(PlaybackState *state) {
    state->~PlaybackState();
    av_free(state);
}

PlaybackState *createPlayback(const EngineSettings &settings) {
    void *memory = av_mallocz(sizeof(PlaybackState));
    if (!memory) return nullptr;
    PlaybackState *state = new (memory) PlaybackState();

    state->settings = settings;
    av_strlcpy(state->fileName, settings.fileName ? settings.fileName : "", sizeof state->fileName);
    state->settings.fileName = state->fileName;
    state->displayWidth = settings.displayWidth;
    state->displayHeight = settings.displayHeight;
    // The main thread may look at the indices before the demultiplexing thread has run.
    state->audioStreamIndex = -1;
    // An index of 0 would name a real stream; the tests for >= 0 here and in the refresh need -1
    // to mean that none is open.
    state->videoStreamIndex = -1;
    state->subtitleStreamIndex = -1;
    state->movieDurationUs = NO_MOVIE_DURATION;
    state->startLandingUs = AV_NOPTS_VALUE;
    // Runs from creation until the input opens, as it always has; the refresh then
    // sets it to where playback starts.
    state->externalClock.baseTimeUs = av_gettime();
    state->shownPtsWallTime = av_gettime();

    state->frameSlotsMutex = SDL_CreateMutex();
    state->frameSlotsCond = SDL_CreateCond();
    state->subtitleSlotsMutex = SDL_CreateMutex();
    state->subtitleSlotsCond = SDL_CreateCond();
    state->subtitleDecoderMutex = SDL_CreateMutex();
    state->audioDecoderMutex = SDL_CreateMutex();
    state->videoDecoderMutex = SDL_CreateMutex();
    state->waveSamplesMutex = SDL_CreateMutex();
    state->externalClock.mutex = SDL_CreateMutex();
    state->pictureClockMutex = SDL_CreateMutex();
    if (!state->frameSlotsMutex || !state->frameSlotsCond || !state->subtitleSlotsMutex ||
        !state->subtitleSlotsCond || !state->subtitleDecoderMutex || !state->audioDecoderMutex ||
        !state->videoDecoderMutex || !state->waveSamplesMutex || !state->externalClock.mutex ||
        !state->pictureClockMutex) {
        destroySyncObjects(state);
        freePlaybackRecord(state);
        return nullptr;
    }

    state->syncMode = settings.syncMode;
    // handleRefreshEvent ignores a record other than currentPlayback and then arms no further
    // timer, so the pointer is set before the chain starts.
    currentPlayback = state;
    scheduleRefresh(state, 40);

    state->demuxThread = SDL_CreateThread(demuxThreadMain, "demux", state);
    if (!state->demuxThread) {
        cancelRefreshChain(state);
        destroySyncObjects(state);
        currentPlayback = nullptr;
        freePlaybackRecord(state);
        return nullptr;
    }
    return state;
}

void destroyPlayback(PlaybackState *state) {
    if (!state) return;
    // The demultiplexing thread sees this between two reads, and the interrupt callback
    // makes a blocking read give up; closing the streams wakes every decoder wait.
    state->abortRequest = 1;
    // The slots, the mutexes and the record are used by this thread and by the decoder threads it
    // waits for while closing streams, so nothing is freed before it has ended.
    SDL_WaitThread(state->demuxThread, nullptr);
    state->demuxThread = nullptr;

    cancelRefreshChain(state);
    av_frame_free(&state->frameSlot.picture);
    av_frame_free(&state->shownPicture);
    for (SubtitleSlot &slot : state->subtitleSlots) avsubtitle_free(&slot.subtitle);
    destroySyncObjects(state);
    if (currentPlayback == state) currentPlayback = nullptr;
    freePlaybackRecord(state);
}

// --- clocks ---

double computeAudioClock(double audioClock, int deviceBufferBytes, unsigned decodedAudioPos,
                         int bytesPerSecond) {
    if (bytesPerSecond == 0) return audioClock;
    // The cast keeps the subtraction signed: a position beyond the buffer size gives a negative
    // count instead of wrapping round. With a clock of 10.0 s, a 4096 byte buffer, position 1024
    // and 176400 bytes per second, 3072 bytes are unheard and the reading is about 9.983 s.
    int unheard = deviceBufferBytes - static_cast<int>(decodedAudioPos);
    return audioClock - static_cast<double>(unheard) / bytesPerSecond;
}

double computeVideoClock(double shownPts, int64_t shownPtsWallTime, bool paused, int64_t nowUs) {
    if (paused) return shownPts;
    return shownPts + static_cast<double>(nowUs - shownPtsWallTime) / 1000000.0;
}

double computeExternalClock(double externalClock, int64_t externalClockTime, bool paused,
                            int64_t nowUs) {
    if (paused) return externalClock;
    return externalClock + static_cast<double>(nowUs - externalClockTime) * 0.000001;
}

// Video and audio sync each fall back on the other stream when their own is not open; audio sync
// does so without asking whether video is open. rawAudio is left for video sync with neither
// stream: getMasterClock then returns audioClock without the buffer correction.
MasterClock chooseMasterClock(SyncMode syncMode, bool videoOpen, bool audioOpen) {
    switch (syncMode) {
    case SYNC_VIDEO:
        if (videoOpen) return MasterClock::video;
        if (audioOpen) return MasterClock::audio;
        return MasterClock::rawAudio;
    case SYNC_AUDIO:
        return audioOpen ? MasterClock::audio : MasterClock::video;
    default:
        return MasterClock::external;
    }
}

double getAudioClock(PlaybackState *state) {
    return computeAudioClock(state->audioClock, state->deviceBufferBytes, state->decodedAudioPos,
                             state->audioBytesPerSecond);
}

double getVideoClock(PlaybackState *state) {
    // Time stamp and wall time are read under one lock because setShownPicture writes them as a
    // pair; a new stamp with an old time would make the clock jump ahead.
    SDL_LockMutex(state->pictureClockMutex);
    double shownPts = state->shownPts;
    int64_t shownPtsWallTime = state->shownPtsWallTime;
    SDL_UnlockMutex(state->pictureClockMutex);
    return computeVideoClock(shownPts, shownPtsWallTime, state->paused != 0, av_gettime());
}

void setShownPicture(PlaybackState *state, double pts, int64_t wallTimeUs) {
    SDL_LockMutex(state->pictureClockMutex);
    state->shownPts = pts;
    state->shownPtsWallTime = wallTimeUs;
    SDL_UnlockMutex(state->pictureClockMutex);
}

double getExternalClock(PlaybackState *state) {
    ExternalClock &clock = state->externalClock;
    SDL_LockMutex(clock.mutex);
    double reading =
        computeExternalClock(clock.baseSeconds, clock.baseTimeUs, clock.paused != 0, av_gettime());
    SDL_UnlockMutex(clock.mutex);
    return reading;
}

void setExternalClock(PlaybackState *state, double seconds) {
    ExternalClock &clock = state->externalClock;
    SDL_LockMutex(clock.mutex);
    // While the clock is paused its reading is baseSeconds itself, so a seek during a pause shows
    // the exact target until the resume.
    clock.baseSeconds = seconds;
    clock.baseTimeUs = av_gettime();
    SDL_UnlockMutex(clock.mutex);
}

void pauseExternalClock(PlaybackState *state, bool paused) {
    ExternalClock &clock = state->externalClock;
    SDL_LockMutex(clock.mutex);
    // Nothing happens unless the state changes, so each refresh may call this. The reading is
    // taken with the old paused flag, before it is switched. Base 5.0 set at 100 s and paused at
    // 102 s becomes 7.0; resumed at 130 s it stays 7.0 with base time 130 s, and the 28 s of pause
    // drop out.
    if (paused != (clock.paused != 0)) {
        int64_t now = av_gettime();
        // Pausing freezes the reading where it stands; resuming runs on from there.
        clock.baseSeconds =
            computeExternalClock(clock.baseSeconds, clock.baseTimeUs, clock.paused != 0, now);
        clock.baseTimeUs = now;
        clock.paused = paused ? 1 : 0;
    }
    SDL_UnlockMutex(clock.mutex);
}

double getMasterClock(PlaybackState *state) {
    switch (chooseMasterClock(state->syncMode, state->videoStreamIndex >= 0,
                              state->audioStreamIndex >= 0)) {
    case MasterClock::video:
        return getVideoClock(state);
    case MasterClock::audio:
        return getAudioClock(state);
    case MasterClock::rawAudio:
        return state->audioClock;
    case MasterClock::external:
        break;
    }
    return getExternalClock(state);
}

void notePauseChange(PlaybackState *state) {
    pauseExternalClock(state, state->paused != 0);
}

void resumePictureClocks(PlaybackState *state) {
    int64_t now = av_gettime();
    // Must come before setShownPicture overwrites the wall time. With a picture shown at 100.00 s,
    // the next due at 100.04 s and a resume at 130.00 s, the due time moves to 130.04 s, so the
    // spacing is kept.
    state->pictureDueTime = state->pictureDueTime + (now - state->shownPtsWallTime) / 1000000.0;
    // Moving the picture's time on instead would make the video clock read ahead of the
    // pictures by the length of the pause, and the end of the movie come too early.
    setShownPicture(state, state->shownPts, now);
}

// --- movie facts ---

int64_t getMovieStartTime(PlaybackState *state) {
    return state ? state->movieStartUs.load() : 0;
}

int64_t getMovieDuration(PlaybackState *state) {
    return state ? state->movieDurationUs.load() : NO_MOVIE_DURATION;
}

bool playbackReachedEnd(PlaybackState *state) {
    if (!state || !state->inputOpened || !state->inputAtEnd || !state->endMarkersQueued)
        return false;
    bool videoOpen = state->videoStreamIndex >= 0;
    bool audioOpen = state->audioStreamIndex >= 0;
    if (!videoOpen && !audioOpen) return false;
    if (videoOpen && !videoPlayedOut(state)) return false;
    if (audioOpen) {
        int64_t finished = state->audioFinishedTime;
        if (state->audioQueue.packetCount > 0 || finished == 0) return false;
        // What the callback handed over last still sits in the device (and in SDL's own
        // conversion buffer): allow two device buffers for it to be heard.
        int bytesPerSecond = state->audioBytesPerSecond;
        // Multiplying by 2.0 first keeps the division in floating point. For 4096 bytes at 176400
        // bytes per second the wait is about 46 ms, where whole numbers would give 0.
        int64_t playOutUs =
            bytesPerSecond > 0
                ? static_cast<int64_t>(2.0 * state->deviceBufferBytes / bytesPerSecond * 1e6)
                : 0;
        if (av_gettime() - finished < playOutUs) return false;
    }
    return true;
}

bool videoPlayedOut(PlaybackState *state) {
    if (!state || state->videoStreamIndex < 0) return true;
    if (state->videoQueue.packetCount > 0 || state->frameSlotCount > 0) return false;
    // After a read error no end packet drains the decoder: what it holds stays there.
    if (state->inputFailed) return true;
    // An empty queue may just mean a slow reader, so the reader's end, the queued markers and the
    // drained decoder are all required.
    return state->inputAtEnd && state->endMarkersQueued && state->videoDrained;
}

// --- requests ---

bool seekPending(PlaybackState *state) {
    return state->seekRequests != state->seeksDone;
}

void requestSeek(PlaybackState *state, int64_t targetUs, bool backward) {
    // A request made while one is pending is dropped, which also keeps target and flags unchanged
    // while the reader may be using them.
    if (seekPending(state)) return;
    state->seekTarget = targetUs;
    state->seekFlags = backward ? AVSEEK_FLAG_BACKWARD : 0;
    state->seekRequests += 1; // after the target: the reader sees both
    // The external clock belongs to this thread: it jumps with the request, a moment
    // before the demultiplexing thread seeks.
    setExternalClock(state, targetUs / 1000000.0);
}

void requestStreamCycle(PlaybackState *state, AVMediaType kind) {
    // kind becomes an array index below, and AVMEDIA_TYPE_UNKNOWN is -1.
    if (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_SUBTITLE)
        return;
    state->streamCycleRequests[kind] += 1;
}

bool streamCyclePending(PlaybackState *state) {
    for (int kind = 0; kind < AVMEDIA_TYPE_NB; kind++)
        if (state->streamCycleRequests[kind] != state->streamCyclesTaken[kind]) return true;
    return false;
}
