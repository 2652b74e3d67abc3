// The playback engine: the playback record, packet queues, the demultiplexing, video
// and audio threads, stream switching, clocks and the refresh timing.
//
// Threads: the main thread creates and destroys the record and runs the refresh and
// picture-allocation handlers from its event loop; the demultiplexing thread owns the
// input and every open/close of a stream; the video thread fills the picture slot; the
// subtitle thread, while a subtitle stream is open, fills the subtitle slots; SDL's
// audio thread runs the audio callback; SDL's timer thread only posts RefreshEvents.
//
// What the main thread may read (display, control, render): the fields marked "main
// thread may read" below, the picture slot while `frameSlotCount` is 1, the subtitle
// slot at `subtitleReadIndex` while `subtitleSlotCount` > 0, the wave ring under
// `waveSamplesMutex`, and the clock readings. It must not dereference `formatContext`,
// the streams or the decoder contexts: the demultiplexing thread may free them at any
// time (a stream switch, a failed open). Their values that the main thread needs are
// published as plain copies (`movieStartUs`, `movieDurationUs`, `videoWidth`, ...).
#pragma once

#include <SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "options/options.h"

struct SwrContext;
struct SwsContext;

constexpr int PLAYBACK_FILE_NAME_SIZE = 1024; // `fileName`, cut to 1,023 characters
constexpr int DECODED_AUDIO_SIZE = 288000;    // bytes of `decodedAudio`
constexpr int WAVE_SAMPLE_COUNT = 131072;     // samples of the wave ring
constexpr int SUBTITLE_SLOT_COUNT = 4;

// "No duration" value of `movieDurationUs` (the libraries' own missing-time marker).
constexpr int64_t NO_MOVIE_DURATION = AV_NOPTS_VALUE;

// A scaling context kept between pictures and made anew only when the request changes.
// sws_getCachedContext cannot do this for every format: it compares the request with
// the formats the context keeps, which swscale rewrites for some (XRGB as ARGB, YUVJ as
// YUV), and then builds a new context for every picture. All zero is the empty state.
struct CachedScaler {
    SwsContext *context;
    int sourceWidth, sourceHeight, sourceFormat;
    int targetWidth, targetHeight, targetFormat;
    int flags;
};

// The context for this request, reused when it matches the last one; null when it
// cannot be made. Used by one thread at a time.
SwsContext *getCachedScaler(CachedScaler *scaler, int sourceWidth, int sourceHeight,
                            int sourceFormat, int targetWidth, int targetHeight, int targetFormat,
                            int flags);
// Frees the context; the record is empty afterwards.
void freeCachedScaler(CachedScaler *scaler);

// How a picture is turned for showing, from its stream's display matrix: stored pixel
// (x, y) lands at (xByX x + xByY y, yByX x + yByY y), moved into the turned picture.
// Each factor is -1, 0 or 1: the four quarter turns, each also mirrored. {1, 0, 0, 1}
// is the picture as stored.
struct PictureTurn {
    int xByX, xByY;
    int yByX, yByY;
};

bool isIdentityTurn(const PictureTurn &turn);
// A quarter turn: the turned picture is height × width.
bool turnSwapsSides(const PictureTurn &turn);
// The turn of a display matrix (the nine values of AV_PKT_DATA_DISPLAYMATRIX). A matrix
// that is no turn or mirror of the pixel grid (a free angle, a slant), or none, gives
// the identity.
PictureTurn pictureTurnOfMatrix(const int32_t matrix[9]);
// The turn of the stream's display matrix side data; the identity without one.
PictureTurn streamPictureTurn(const AVStream *stream);
void turnedSize(const PictureTurn &turn, int width, int height, int *turnedWidth,
                int *turnedHeight);
// A quarter turn swaps the pixel's sides: 2:1 becomes 1:2. Unknown ratios stay.
AVRational turnedSampleAspect(const PictureTurn &turn, AVRational sampleAspect);
// Whether turnPicture takes pictures of this format: planes of whole elements whose
// chroma is sampled alike across and down (4:2:0, 4:4:4, NV12, packed RGB, ...).
bool canTurnPixelFormat(int format);
// Writes `source` turned into `target`, which has the source's format and the turned
// size and its own planes. 0, or -1 for a format or size it does not take.
int turnPicture(const AVFrame *source, AVFrame *target, const PictureTurn &turn);
// The turn of the first video stream of `fileName`, from the container's header alone;
// the identity when it has none, cannot be opened, or is no plain file (a pipe cannot
// be read twice). Prints nothing: it quiets the library's log meanwhile, so call it
// before other threads run (start-up).
PictureTurn probeMovieTurn(const char *fileName, const AVInputFormat *format);

// One queued packet; the node owns the packet reference.
struct PacketNode {
    AVPacket *packet;
    PacketNode *next;
};

// Thread-safe FIFO of demuxed packets: one producer (the demultiplexing thread), one
// consumer (a decoder). Everything is guarded by `mutex`; `byteSize`, `packetCount`
// and `abortRequest` are atomic as well, so the queue limits, the status line and the
// end-of-movie test may poll them without the lock.
struct PacketFifo {
    PacketNode *firstPacket;
    PacketNode *lastPacket;
    std::atomic<int> packetCount;
    std::atomic<int> byteSize; // sum of the payload sizes
    std::atomic<int> abortRequest;
    // Counts the flushes (under the mutex): a consumer that took a packet before the
    // latest flush (fifoGetCounted) knows the packet comes from before a seek.
    std::atomic<unsigned> flushes;
    SDL_mutex *mutex; // null until fifoInit
    SDL_cond *cond;   // signalled on every append and on abort
};

// The one-picture queue entry. `picture` is an AV_PIX_FMT_YUV420P frame of `width` ×
// `height`. The frame is (re)allocated, with a buffer of its own, and freed on the main
// thread only (handleAllocPictureEvent, destroyPlayback), when the video thread asks for
// it (a new picture size, or a conversion while the slot holds no buffer of its own).
// A decoder that gives YUV 4:2:0 hands its pictures over as references: the buffer is
// then shared with the decoder, which may still read it, so whoever writes into the
// picture makes it writable first (av_frame_make_writable). While `frameSlotCount` is 1
// the video thread leaves the slot alone and the main thread may read all of it.
// The picture, its size and its aspect are turned as the display matrix says (videoTurn).
struct FrameSlot {
    double pts; // seconds
    AVFrame *picture;
    int width;
    int height;
    AVRational sampleAspect; // of the picture in the slot; {0, 1} when unknown
    int allocated;           // guarded by frameSlotsMutex
    int seekLanding;         // 1: the first picture of a seek, the one at its target
};

// A picture's size and sample aspect ratio, which together place it in the window.
struct PictureGeometry {
    int width; // 0: no picture
    int height;
    AVRational sampleAspect; // {0, 1} when unknown
};

// Picture times of a stream stored with decode times only. AVI stores no presentation
// times: its packets carry decode times, and the decoder gives each picture the decode
// time of the packet it came out with, which lies as many packets after the picture's
// own as the decoder holds pictures back to reorder them. The pictures come out in
// order of time, and the decode times are those times in the order stored, so each
// picture takes the earliest decode time not yet taken (takePictureTime).
struct DecodeTimeQueue {
    std::deque<int64_t> sent; // decode times of the packets sent, not yet taken
};

// One decoded subtitle waiting to be shown; the palette holds YUVA once published.
struct SubtitleSlot {
    double pts; // seconds; 0 when the packet had none
    AVSubtitle subtitle;
};

// One event line of a text subtitle stream, as the media libraries' text decoders give
// it ("ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text"); ReadOrder is
// replaced by the event's place in the list, so it stays unique across seeks.
struct TextSubtitleEvent {
    int64_t startMs; // stream time, like the pictures' pts
    int64_t durationMs;
    std::string line;
};

// The external clock (-sync ext). Its value, the time it held at and whether it stands
// still are read together, so they sit behind one lock: the main thread sets and
// pauses it (setExternalClock, pauseExternalClock), any thread reads it
// (getExternalClock).
struct ExternalClock {
    SDL_mutex *mutex; // made with the record
    double baseSeconds;
    int64_t baseTimeUs; // av_gettime at which baseSeconds held
    int paused;         // 1: stands at baseSeconds
};

// How the decoders are set up: the command line's -debug, -vismv, -bug, -lowres, -fast,
// the three skips, -idct, -er, -ec and -threads. The defaults are those of a command line
// without them.
struct DecoderSettings {
    int debug = 0;          // the decoder's debug flags; non-zero also logs at debug level
    int motionVectors = 0;  // -vismv: draw the exported motion vectors into the pictures
    int workaroundBugs = 1; // the decoder's workaround_bugs flags
    int lowResolution = 0;  // decode at 1/2^n of the size, as far as the decoder can
    int fast = 0;           // the decoder's fast (non-conforming) tricks
    int skipLoopFilter = 0; // AVDiscard values
    int skipFrame = 0;
    int skipIdct = 0;
    int idctAlgorithm = 0;
    int errorResilience = 1; // 0 to 3: careful, compliant, aggressive
    int errorConcealment = 3;
    int threadCount = 1;
};

// What the refresh shows and prints, given by start-up. A null hook is skipped.
struct EngineHooks {
    void (*showPicture)(PlaybackState *) = nullptr;
    void (*showWaves)(PlaybackState *) = nullptr; // gazeburn: the blank frame
    void (*printStatusLine)(PlaybackState *) = nullptr;
    // Called by the picture display (not the engine) after each picture it was asked
    // to show: gazeburn's marker and capture.
    void (*afterPicture)(PlaybackState *) = nullptr;
};

// What a playback plays and how: built by the program's start-up from its command line
// and copied into the record by createPlayback; the engine reads no other setting.
struct EngineSettings {
    const char *fileName = nullptr;             // copied (cut to the record's buffer)
    const AVInputFormat *inputFormat = nullptr; // -f, else -img's demuxer; null: probed
    int displayWidth = 0;                       // the window's size, 0 without a window
    int displayHeight = 0;
    int noAudio = 0;                     // -an
    int noVideo = 0;                     // -vn
    int noDisplay = 0;                   // -nodisp: no wave display for sound alone
    int64_t startTimeUs = NO_START_TIME; // -ss
    SyncMode syncMode = SYNC_AUDIO;      // -sync
    int showStatus = 0;                  // -stats: the input's streams and tags
    int generatePts = 0;                 // -genpts
    int noRotate = 0;                    // -norotate: pictures as stored
    DecoderSettings decoder;
    EngineHooks hooks;
};

// Everything the engine's threads share. Created by createPlayback, freed by
// destroyPlayback; fields are grouped by the one thread that writes them once other
// threads run (a stream's fields are also set by openStream before its consumer
// starts).
struct PlaybackState {
    // --- written at creation only ---
    SDL_Thread *demuxThread;
    // The settings it was created with; settings.fileName points at fileName.
    EngineSettings settings;
    SyncMode syncMode; // settings.syncMode, where the clocks read it
    char fileName[PLAYBACK_FILE_NAME_SIZE];
    SDL_mutex *frameSlotsMutex;
    SDL_cond *frameSlotsCond;
    SDL_mutex *subtitleSlotsMutex;
    SDL_cond *subtitleSlotsCond;
    SDL_mutex *subtitleDecoderMutex;
    SDL_mutex *audioDecoderMutex;
    SDL_mutex *videoDecoderMutex;
    SDL_mutex *waveSamplesMutex;  // guards `waveSamples` between the callback and the display
    SDL_mutex *pictureClockMutex; // guards shownPts and shownPtsWallTime

    // --- written by the main thread (keys, resize, exit, the refresh) ---
    std::atomic<int> abortRequest; // 1: the demultiplexing thread finishes
    // 1 while paused. In step mode the video thread asks for the pause again with a
    // StepPauseEvent after each packet.
    std::atomic<int> paused;
    // 1: the wave display instead of the picture (w key); the refresh switches it on
    // for an input without video.
    std::atomic<int> showAudioWaves;
    int displayWidth; // window area for the picture; main thread only
    int displayHeight;
    ExternalClock externalClock;
    // Stream switches asked for by the a/v/t keys, counted per AVMediaType; the
    // demultiplexing thread carries them out between two reads (streamCyclesTaken).
    std::atomic<unsigned> streamCycleRequests[AVMEDIA_TYPE_NB];
    std::atomic<SDL_TimerID> refreshTimer; // the one outstanding refresh timer
    // The seek request (requestSeek): target and flags are written before the count
    // moves on, and stay as they are while the seek is pending (seeksDone behind).
    std::atomic<int64_t> seekTarget; // microseconds
    std::atomic<int> seekFlags;      // AVSEEK_FLAG_BACKWARD or 0
    std::atomic<unsigned> seekRequests;

    // --- written by the demultiplexing thread (main thread may read the atomics) ---
    AVFormatContext *formatContext;       // demultiplexing thread only
    std::atomic<int> inputOpened;         // 1 once the input and its streams are open
    std::atomic<int64_t> movieStartUs;    // the input's start time; 0 when it has none
    std::atomic<int64_t> movieDurationUs; // NO_MOVIE_DURATION when unknown
    std::atomic<int> inputAtEnd;          // the reader is at the end of the input
    std::atomic<int> endMarkersQueued;    // the drain packets of the end were queued
    std::atomic<int64_t> playbackStartUs; // where playback starts; set before inputOpened
    std::atomic<int> wavesAtOpen;         // 1: no video chosen; set before inputOpened
    std::atomic<unsigned> seeksDone;      // seek requests carried out (or failed)
    std::atomic<unsigned> streamCyclesTaken[AVMEDIA_TYPE_NB]; // streamCycleRequests taken
    std::atomic<unsigned> streamCyclesDone; // counts the switch requests carried out
    // Counts the video streams opened, and when the latest was: the refresh starts its
    // picture timing afresh from there.
    std::atomic<unsigned> videoStreamOpens;
    std::atomic<int64_t> videoStreamOpenedUs;
    std::atomic<int> inputFailed; // a read error: nothing more comes from the input
    // The target of the latest seek carried out, written before its queues are flushed:
    // a consumer that meets packets after a new flush drops what comes before it.
    std::atomic<int64_t> seekLandingUs;
    // The -ss position the streams opened at start begin at (AV_NOPTS_VALUE: none, also
    // for every stream opened later); demultiplexing thread only.
    int64_t startLandingUs;

    // --- audio stream: opened/closed by the demultiplexing thread ---
    std::atomic<int> audioStreamIndex; // -1 for none
    std::atomic<AVStream *> audioStream;
    AVCodecContext *audioDecoder;
    SDL_AudioDeviceID audioDevice; // 0 while closed
    SwrContext *audioResampler;    // decoder format -> interleaved S16, <= 2 channels
    std::atomic<int> deviceBufferBytes;
    std::atomic<int> audioChannels;       // channels of the device (1 or 2); main may read
    std::atomic<int> audioSampleRate;     // main thread may read
    std::atomic<int> audioBytesPerSecond; // 2 × channels × rate; 0 while closed
    double syncDiffWeight;                // exp(log(0.01) / 20)
    double syncDiffThreshold;             // seconds, 2048 / sample rate
    PacketFifo audioQueue;

    // --- written by the audio callback (SDL's audio thread) ---
    std::atomic<double> audioClock; // media time at the end of the last decoded samples
    double syncDiffSum;
    int syncDiffCount;
    uint8_t decodedAudio[DECODED_AUDIO_SIZE]; // interleaved S16
    unsigned decodedAudioSize;
    std::atomic<unsigned> decodedAudioPos;
    AVPacket *audioPacket; // the packet being decoded
    AVFrame *audioFrame;
    int audioPacketSize; // > 0 while the sent packet may still give frames
    int audioDrained;    // 1 once the decoder gave the last samples of the input
    // Seek landing: the samples before `audioSkipTargetUs` are dropped while skipping is
    // set; `audioFlushesSeen` is the audioQueue flush the callback works after.
    int audioSkipping;
    int64_t audioSkipTargetUs;
    unsigned audioFlushesSeen;
    // While skipping, the media time of the samples decoded; audioClock stands at the
    // target meanwhile, so that no reading shows the samples dropped.
    double audioSkipClock;
    int16_t waveSamples[WAVE_SAMPLE_COUNT]; // under waveSamplesMutex
    std::atomic<int> waveSampleIndex;       // next write position in the ring
    std::atomic<int64_t> audioFinishedTime; // av_gettime when the end of the input was played
                                            // out to the device; 0 otherwise

    // --- written by the wave display (main thread) ---
    int waveLastStart;

    // --- subtitle stream: opened/closed by the demultiplexing thread ---
    SDL_Thread *subtitleThread;
    std::atomic<int> subtitleStreamIndex; // -1 for none
    std::atomic<AVStream *> subtitleStream;
    AVCodecContext *subtitleDecoder;
    PacketFifo subtitleQueue;
    // Closes of the subtitle stream; the refresh drops the queued subtitles when it has
    // handled fewer (subtitleSwitchesHandled). Both under subtitleSlotsMutex.
    int subtitleSwitches;

    // --- subtitle slots: the subtitle thread fills, the refresh releases ---
    SubtitleSlot subtitleSlots[SUBTITLE_SLOT_COUNT];
    std::atomic<int> subtitleSlotCount; // changed under subtitleSlotsMutex
    int subtitleReadIndex;              // main thread
    int subtitleSwitchesHandled;        // main thread; subtitleSlotsMutex
    int subtitleWriteIndex;             // subtitle thread

    // --- text subtitles: the events of the open text stream, for the display to draw.
    // The subtitle thread appends; openStream sets the header and starts a new
    // generation. All under subtitleSlotsMutex; kept (not drawn) once the stream closes.
    std::string textSubtitleHeader; // the decoder's ASS header; empty for bitmap streams
    std::vector<TextSubtitleEvent> textSubtitleEvents; // each event once, in arrival order
    int textSubtitleGeneration;                        // changes when another text stream opens

    // --- video stream: opened/closed by the demultiplexing thread ---
    SDL_Thread *videoThread;
    std::atomic<int> videoStreamIndex; // -1 for none
    std::atomic<AVStream *> videoStream;
    AVCodecContext *videoDecoder;
    PacketFifo videoQueue;

    // --- written by the video thread ---
    double videoClock;           // pts of the last decoded picture plus its duration
    CachedScaler videoScaler;    // decoded frame -> slot picture
    std::atomic<int> videoWidth; // size of the latest decoded picture, turned; main may read
    std::atomic<int> videoHeight;
    std::atomic<int> videoSampleAspectNum; // its sample aspect ratio, 0/1 when unknown
    std::atomic<int> videoSampleAspectDen;
    // Size and aspect again, as one record, of the picture about to go into the slot;
    // under frameSlotsMutex, so that no reader sees one picture's size with another's
    // aspect.
    PictureGeometry decodedGeometry;
    std::atomic<int> videoDrained; // 1 after the decoder gave all pictures of the end
    // The turn of the stream's pictures (identity with -norotate), taken at the thread's
    // start; the slot, videoWidth/Height and the sample aspect are of the turned picture.
    PictureTurn videoTurn;
    AVFrame *unturnedPicture; // YUV 4:2:0 at the stored size, for pictures converted first
    // Of the packets sent without presentation times; under videoDecoderMutex, which a
    // seek holds to empty it.
    DecodeTimeQueue videoDecodeTimes;
    // Seek landing: pictures before `videoSkipTargetUs` are not shown while skipping is
    // set (the last one at or before it is kept in `videoHeldPicture` until a later one
    // shows it was the one on screen then); `videoFlushesSeen` is the videoQueue flush
    // the thread works after. While paused the thread decodes on to the target, then
    // lets no later picture into the slot until playback resumes (`videoLandedPaused`).
    int videoSkipping;
    int64_t videoSkipTargetUs;
    unsigned videoFlushesSeen;
    AVFrame *videoHeldPicture;
    double videoHeldPts; // seconds, of videoHeldPicture
    int videoLandedPaused;
    // The videoQueue flush count whose seek has shown its picture: while it lags the
    // queue's, the reader lets the audio queue grow (a paused player plays no audio,
    // and the pictures up to the target must still be read).
    std::atomic<unsigned> videoLandedFlushes;

    // --- picture timing: the main thread (the refresh, the pause and step keys) ---
    double pictureDueTime; // wall clock, seconds
    double lastShownPts;   // not a number until the first picture of a stream
    double lastPictureDelay;
    // The picture on screen, which getVideoClock reads on any thread: both change under
    // pictureClockMutex (the main thread itself reads them without it).
    double shownPts;
    int64_t shownPtsWallTime;       // microseconds
    unsigned timedVideoStreamOpens; // videoStreamOpens the timing started from
    int inputOpenSeen;              // the refresh has seen inputOpened
    PictureGeometry shownGeometry;  // of the picture the refresh took last; width 0 before
    // The picture last shown, kept after its slot is released so that it can be drawn
    // again (a resize while paused); null before the first. Main thread only.
    AVFrame *shownPicture;
    AVRational shownSampleAspect;

    // --- picture slot: the video thread fills, the refresh shows and empties ---
    FrameSlot frameSlot;             // the one picture between the decoder and the screen
    std::atomic<int> frameSlotCount; // 1 while frameSlot holds a picture; under frameSlotsMutex
};

// --- globals ---

extern PlaybackState *currentPlayback; // set by createPlayback, null after destroyPlayback
extern std::atomic<PlaybackState *> interruptTarget; // set while the demux thread runs
extern std::atomic<int64_t> lastAudioCallbackTime;   // av_gettime at the latest callback
extern std::atomic<int> stepFlag;                    // written by the s/p keys

// The three user event types, in this order, from registerPlaybackEvents. data1 of each
// event is the PlaybackState.
extern Uint32 allocPictureEventType;
extern Uint32 refreshEventType;
extern Uint32 quitEventType;
// From the video thread in step mode after each packet: the main thread pauses again.
// Registered after the three, so their numbers stay as they are.
extern Uint32 stepPauseEventType;

// One SDL_RegisterEvents(3) for the three, then one more for stepPauseEventType; call
// after SDL_Init and before createPlayback. Returns 0, or -1 when SDL has no event
// numbers left.
int registerPlaybackEvents();
// Asks the event loop to end the run through its orderly end: posts a QuitEvent
// carrying `state`. Any thread; nothing before registerPlaybackEvents.
void postQuitEvent(PlaybackState *state);

// --- record lifecycle (main thread) ---

// Creates the record for `settings` (and sets currentPlayback to it), arms the first
// 40 ms refresh and starts the demultiplexing thread. Returns null, silently, when memory
// or the thread is missing.
PlaybackState *createPlayback(const EngineSettings &settings);

// Stops the demultiplexing thread (which closes every stream and the input), cancels the
// refresh timer, frees the picture and the synchronisation objects and the record, and
// sets currentPlayback to null. Returns quickly also while paused, while a picture
// allocation is pending or while the library blocks in a read. Null does nothing.
void destroyPlayback(PlaybackState *state);

// --- packet queue (any thread; fifoInit/fifoDestroy by the stream's owner) ---

void fifoInit(PacketFifo *queue);
// Takes over the packet's reference (the caller's packet is left blank). 0 or -1.
int fifoPut(PacketFifo *queue, AVPacket *packet);
// Blocks until a packet is there (1, moved into `packet`) or the queue is aborted (-1).
int fifoGet(PacketFifo *queue, AVPacket *packet);
// fifoGet that also gives the queue's flush count when the packet was taken.
int fifoGetCounted(PacketFifo *queue, AVPacket *packet, unsigned *flushes);
// Appends the empty packet that tells the queue's decoder the input has ended, so that
// it gives the pictures or samples it still holds. Nothing without memory.
void queueEndMarker(PacketFifo *queue);
void fifoFlush(PacketFifo *queue); // keeps abortRequest
void fifoAbort(PacketFifo *queue);
void fifoDestroy(PacketFifo *queue); // flush, then free the mutex and cond

// --- clocks, seconds, read without locks from any thread ---

double getAudioClock(PlaybackState *state);
double getVideoClock(PlaybackState *state);
double getExternalClock(PlaybackState *state);
double getMasterClock(PlaybackState *state);

// The picture on screen and when it was shown, for the video clock. Main thread.
void setShownPicture(PlaybackState *state, double pts, int64_t wallTimeUs);

// The external clock reads `seconds` now and runs on from there (or stands there while
// paused). Main thread.
void setExternalClock(PlaybackState *state, double seconds);
// Stops the external clock where it stands, or lets it run on from there. Main thread.
void pauseExternalClock(PlaybackState *state, bool paused);

// Call after every change of `paused` (the pause and step keys, the step pause): the
// external clock stands still while paused. Main thread.
void notePauseChange(PlaybackState *state);

// Call when playback resumes (a pause ends, a step starts): the due time of the next
// picture moves on by the time the picture on screen has been up, and the video clock
// goes on from that picture's time, where it stood while paused.
void resumePictureClocks(PlaybackState *state);

// The clock formulas themselves, for the readings above and for tests.
// audioClock − (deviceBufferBytes − decodedAudioPos) / bytesPerSecond; audioClock when
// bytesPerSecond is 0.
double computeAudioClock(double audioClock, int deviceBufferBytes, unsigned decodedAudioPos,
                         int bytesPerSecond);
// shownPts + (nowUs − shownPtsWallTime) / 1e6, or shownPts while paused.
double computeVideoClock(double shownPts, int64_t shownPtsWallTime, bool paused, int64_t nowUs);
// externalClock + (nowUs − externalClockTime) × 1e-6, or externalClock while paused.
double computeExternalClock(double externalClock, int64_t externalClockTime, bool paused,
                            int64_t nowUs);
// The reading the other streams keep to.
enum class MasterClock {
    audio,
    video,
    rawAudio, // the raw audioClock: a video master with no stream open
    external,
};
// Which reading is the master for `syncMode` and the streams open.
MasterClock chooseMasterClock(SyncMode syncMode, bool videoOpen, bool audioOpen);

// --- movie facts for the main thread ---

// The input's start time in microseconds, 0 when it has none (or before the open).
int64_t getMovieStartTime(PlaybackState *state);
// The input's duration in microseconds, NO_MOVIE_DURATION when it has none.
int64_t getMovieDuration(PlaybackState *state);

// Decision for the end of the movie besides the time line: the input is at its end,
// every packet queue is empty, the decoders gave their last pictures, no picture is
// waiting and the audio device has played what was decoded.
bool playbackReachedEnd(PlaybackState *state);
// Whether the open video stream has nothing more to show: the input is at its end (or
// can no longer be read), its queue is empty, the decoder gave its last picture and no
// picture is waiting. True without a video stream.
bool videoPlayedOut(PlaybackState *state);

// --- requests from the main thread ---

// Posts a seek to `targetUs` unless one is pending (then it does nothing).
void requestSeek(PlaybackState *state, int64_t targetUs, bool backward);
// A posted seek that the demultiplexing thread has not carried out yet.
bool seekPending(PlaybackState *state);
// Posts a switch to the next stream of `kind` (video, audio or subtitle); the
// demultiplexing thread runs cycleStream between two reads.
void requestStreamCycle(PlaybackState *state, AVMediaType kind);
// A posted switch that the demultiplexing thread has not taken yet.
bool streamCyclePending(PlaybackState *state);

// --- opening an input and choosing its streams (playback and the frame-exact render) ---

// What the callers open differently; settings, not state.
struct InputOpenRules {
    AVIOInterruptCB interrupt = {};    // its callback's non-zero stops the library's waits
    bool startPaused = false;          // network inputs open paused until av_read_play
    bool exactOpenErrors = false;      // own messages: bad image pattern, unknown format
    bool quietWhenStopped = false;     // nothing printed for an open the interrupt stopped
    bool skipAttachedPictures = false; // cover art is no video stream
    bool noVideo = false;              // -vn
    bool noAudio = false;              // -an
    bool generatePts = false;          // -genpts
};
// The streams played: the first video and the first audio stream, -1 for none.
struct InputStreams {
    int video = -1;
    int audio = -1;
};
// The input `fileName` opened with `format` (null: probed) and its stream information
// read (end flag cleared; -genpts applied), or null after printing why it could not be
// (printOpenError; "could not find codec parameters"). `*streams` gets its choice.
AVFormatContext *openInputStreams(const char *fileName, const AVInputFormat *format,
                                  const InputOpenRules &rules, InputStreams *streams);
// The choice of openInputStreams for an input already open.
InputStreams chooseInputStreams(const AVFormatContext *input, const InputOpenRules &rules);

// --- streams (demultiplexing thread only) ---

int openStream(PlaybackState *state, int streamIndex); // 0 or -1
// A decoder for `stream` (its parameters and time base) with those settings, not yet
// opened, so a caller can change them first; null without a decoder or memory.
AVCodecContext *allocStreamDecoder(const AVStream *stream, const DecoderSettings &settings);
void closeStream(PlaybackState *state, int streamIndex);
void cycleStream(PlaybackState *state, AVMediaType kind);

// --- picture times of streams stored with decode times only (any one thread) ---
// Notes the decode time of a packet sent to the decoder (one without a presentation
// time); keeps the latest few hundred.
void noteDecodeTime(DecodeTimeQueue *queue, int64_t dts);
// The time of a picture the decoder gave with decode time `pictureDts` (AV_NOPTS_VALUE
// when it came out at the end) while it held back `reorderDepth` pictures
// (has_b_frames): the decode time `reorderDepth` packets before that one, and never
// one that packets which gave no picture (a stream cut before its key frame) left
// behind. `pictureDts` itself when nothing was noted.
int64_t takePictureTime(DecodeTimeQueue *queue, int64_t pictureDts, int reorderDepth);

// --- refresh timing (main thread, except the timer callback) ---

void scheduleRefresh(PlaybackState *state, int delayMs);
// SDL timer callback: posts a RefreshEvent with `parameter` and returns 0 (one-shot).
Uint32 refreshTimerCallback(Uint32 interval, void *parameter);
// Removes the outstanding refresh timer, waits for a callback in flight and drops the
// queued events of the engine's user types (destroyPlayback).
void cancelRefreshChain(PlaybackState *state);
// Main thread: the geometry the window's picture is laid out by, for the mapping between
// window and movie: that of the picture the refresh took last, or before the first one
// that of the picture being decoded into the slot. Width 0 when there is none yet.
PictureGeometry mappedPictureGeometry(PlaybackState *state);
// All three ignore a state that is not currentPlayback (an event left over from a run).
void handleRefreshEvent(PlaybackState *state);
void handleAllocPictureEvent(PlaybackState *state);
// Pauses again after a step's packet, unless step mode has ended meanwhile.
void handleStepPauseEvent(PlaybackState *state);
// Takes what the demultiplexing thread has opened into the fields the main thread
// owns: the external clock and the wave display once the input is open, the picture
// timing afresh at each new video stream. The refresh calls it first; so must other
// main-thread code before it reads the clocks of a stream just opened.
void followOpenedStreams(PlaybackState *state);

// Frees the subtitle at subtitleReadIndex and hands the slot back (main thread).
void releaseSubtitleSlot(PlaybackState *state);

// The picture-timing computation of one refresh that shows a picture.
struct RefreshTiming {
    double lastPictureDelay; // new value
    double pictureDueTime;   // new value, wall-clock seconds
    int timerDelayMs;        // wait before the next refresh, >= 10
};
// syncToMaster: video is not the master clock (audio master with audio open, or
// external). masterClock is read only then. nowSeconds = av_gettime() / 1e6.
RefreshTiming computeRefreshTiming(double slotPts, double lastShownPts, double lastPictureDelay,
                                   bool syncToMaster, double masterClock, double pictureDueTime,
                                   double nowSeconds);

// The audio stretch/shorten of one decoded block. `diff` = audio clock − master clock.
// Updates the running sum and count and returns the wanted block size in bytes (equal
// to sizeBytes when the block stays as it is). bytesPerFrame = 2 × channels.
int computeSyncedAudioSize(double diff, int sizeBytes, int bytesPerFrame, int sampleRate,
                           double weight, double threshold, double *diffSum, int *diffCount);
// Cuts the block to wantedBytes or extends it with copies of its last sample frame;
// never past capacityBytes. Returns the new size.
int resizeAudioBlock(uint8_t *samples, int sizeBytes, int wantedBytes, int bytesPerFrame,
                     int capacityBytes);

// --- thread bodies and callbacks, started by createPlayback and openStream ---

int demuxThreadMain(void *state);
int videoThreadMain(void *state);
int subtitleThreadMain(void *state);
// Sets the text-subtitle header from a subtitle decoder just opened (empty for bitmap
// subtitles) and starts a new, empty event list.
void startTextSubtitles(PlaybackState *state, const AVCodecContext *decoder);
// SDL audio callback: fills exactly `length` bytes, silence when nothing can be decoded.
void audioCallback(void *state, Uint8 *destination, int length);
// Decodes the next block into decodedAudio: its size in bytes, or -1 (play silence).
int decodeAudioBlock(PlaybackState *state);
// AVIOInterruptCB: 1 while interruptTarget exists and has abortRequest set.
int ioInterruptCallback(void *unused);
// The message for a failed open of `fileName` with the library's error code.
void printOpenError(const char *fileName, int error);
// The input's track, title, author, album, year and genre, each when present.
void printStreamMetadata(const AVFormatContext *context);
// One palette entry, alpha and RGB (a in bits 24-31, r 16-23, g 8-15, b 0-7), to alpha
// and studio-range YUV (a, Y, U, V in the same places).
uint32_t convertPaletteToYuva(uint32_t rgba);
