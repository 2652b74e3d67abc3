// What the files of -offline share: the one record of a render, the queues between its
// stages and the stages themselves. Private to this folder; render/render.h is the
// public face of the render.
//
// Three stages overlap: the reading thread (readMain: demultiplexing, video decoding and
// the audio) fills `decoded`, the drawing thread (drawMain: layout, subtitles, marker)
// fills `drawn`, and the calling thread (encodeLoop) encodes and writes the file.
#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "options/options.h"
#include "render/render.h"

// Pictures and packets waiting between two stages. Small: each decoded picture of a
// film is megabytes, the encoder is the slowest stage by far (the queues before it
// stay full), and the others only need enough slack to even out their pace.
constexpr size_t STAGE_QUEUE_LENGTH = 2;

// One item between two stages: a decoded (then drawn) picture, an audio packet ready for
// the muxer, or the end.
struct StageItem {
    AVFrame *picture;
    AVPacket *audioPacket;
};

// A bounded queue from one stage to the next. `close` ends it: the producer's end or a
// stop from either side; a closed queue's leftover items are freed by `drain`.
struct StageQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<StageItem> items;
    bool closed = false;

    // False when the queue was closed (the item is freed).
    bool put(StageItem item) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return items.size() < STAGE_QUEUE_LENGTH || closed; });
        if (closed) {
            lock.unlock();
            freeItem(&item);
            return false;
        }
        items.push_back(item);
        changed.notify_all();
        return true;
    }
    // False at the end: closed and empty.
    bool get(StageItem *item) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !items.empty() || closed; });
        if (items.empty()) return false;
        *item = items.front();
        items.pop_front();
        changed.notify_all();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        changed.notify_all();
    }
    // Closes the queue and frees what it still holds.
    void drain() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        for (StageItem &item : items) freeItem(&item);
        items.clear();
        changed.notify_all();
    }
    static void freeItem(StageItem *item) {
        av_frame_free(&item->picture);
        av_packet_free(&item->audioPacket);
    }
};

// Everything the render shares between its threads; fields grouped by their writer.
struct OfflineRender {
    // --- set up on the calling thread before the stages start ---
    OfflineSettings settings;
    AVFormatContext *input = nullptr;
    int videoIndex = -1;
    int audioIndex = -1;
    AVCodecContext *videoDecoder = nullptr;
    AVCodecContext *audioDecoder = nullptr; // null when the audio is copied
    int64_t movieStartUs = 0;               // the input's start time, 0 when it has none
    int64_t shiftUs = 0; // subtracted from every time (the start), so the output starts near 0
    // -ss: the input time (microseconds) the render starts at; NO_START_TIME for the
    // start. What comes before it, from the key frame on, is left out.
    int64_t startTargetUs = NO_START_TIME;
    int movieWidth = 0, movieHeight = 0; // of the decoder; the gaze is measured in these
    // How the stored pictures are turned for showing (identity with -norotate); the
    // movie size above is the turned one, as the participant saw the pictures.
    PictureTurn turn = {1, 0, 0, 1};
    OfflineLayout layout = {};
    YuvMarker marker = {};
    YuvMarker fullRangeMarker = {};
    // libx264's threads and look-ahead, chosen with the encoder
    OfflineEncoderPlan encoderPlan = {};
    bool pictureTimes = true;          // the output keeps each picture's own time
    AVRational constantRate = {25, 1}; // when it does not
    AVFormatContext *output = nullptr;
    AVStream *videoOut = nullptr;
    AVCodecContext *videoEncoder = nullptr;
    AVStream *audioOut = nullptr;
    AVCodecContext *audioEncoder = nullptr; // null when copied or left out
    SwrContext *resampler = nullptr;
    AVAudioFifo *audioFifo = nullptr;

    StageQueue decoded; // reading -> drawing
    StageQueue drawn;   // drawing -> encoding

    // --- reading or drawing thread: the render ended early for want of memory or input ---
    std::atomic<bool> readFailed{false};

    // --- reading thread ---
    DecodeTimeQueue decodeTimes;          // of video packets without presentation times
    int64_t audioSamplesOut = 0;          // samples handed to the audio encoder
    int64_t audioStartSample = INT64_MIN; // output time of the first, in samples
    // -ss: whether the first picture and the first samples at the target have come; the
    // last picture at or before the target waits in heldPicture until a later one comes.
    bool picturesLanded = false;
    bool audioLanded = false;
    AVFrame *heldPicture = nullptr;

    // --- drawing thread ---
    int64_t picturesDrawn = 0;
    int64_t firstPts = AV_NOPTS_VALUE;  // input time of the first picture (stream base)
    int64_t lastEncoderPts = INT64_MIN; // the previous picture's, encoder time base
    int64_t nextPtsGuess = AV_NOPTS_VALUE;
    int markerX = 0, markerY = 0; // output pixels; kept while no gaze is known
    bool variableTimingNoticed = false;
    CachedScaler scaler = {};
    CachedScaler turnScaler = {};          // for pictures the turn does not take as they are
    OfflineSubtitles *subtitles = nullptr; // -subtitles; null without

    // --- encoding (calling) thread ---
    std::map<int64_t, int64_t> durationsByPts; // encoder time base, of the frames sent
    int64_t framesWritten = 0;
    double lastPictureSeconds = 0;    // output time of the last picture written
    double firstPictureSeconds = NAN; // and of the first: the span is the movie rendered
    std::atomic<bool> writeFailed{false};

    double renderedSeconds() const {
        return std::isnan(firstPictureSeconds) ? 0 : lastPictureSeconds - firstPictureSeconds;
    }
};

// The progress on standard error: in place on a terminal, else a line every 5 %.
// Updated by the encoding stage; the render's last line ends it.
struct Progress {
    bool terminal = false;
    int64_t total = 0;
    int64_t startUs = 0;
    int64_t lastLineUs = 0;
    int lastStep = 0; // of 5 %
    bool lineOpen = false;

    void update(const OfflineRender &render, bool force);
    void endLine();
};

// --- set-up (setup.cpp) ---

// The signal (SIGINT or SIGTERM) that asked the render to stop, 0 while none has.
int offlineStopSignal();
// A decoder opened for `stream` with the command line's settings; without -threads the
// video decoder's few frame threads (`frameThreads`), else one. Null when it cannot be.
AVCodecContext *openDecoder(const OfflineRender *render, AVStream *stream, bool frameThreads);

// --- the output's video (container.cpp) ---

// The video encoder and stream for the output of render->output: the format's codec,
// else H.264 where the container takes it, at the output's timing (pictureTimes,
// constantRate). False, after a message where the library gives none, when none opens.
bool setUpVideoOutput(OfflineRender *render);

// --- audio (audio.cpp) ---

// The audio stream of the output: the input's packets copied where the container takes
// their codec, else decoded, resampled and encoded. False when the audio cannot go in
// (render->audioOut set when a stream was already added).
bool setUpAudioOutput(OfflineRender *render);
// One audio packet of the input (null: the end), on the reading thread: copied or
// encoded into `decoded`. False when the render must stop.
bool handleAudioPacket(OfflineRender *render, AVPacket *packet);

// --- the stages (read.cpp, draw.cpp, encode.cpp) ---

// The reading thread: reads and decodes into `decoded` until the input ends, a stop
// signal or a write failure; sets readFailed when it could not go on, closes `decoded`.
void readMain(OfflineRender *render);
// The drawing thread: draws what `decoded` brings into `drawn`, each picture handed on
// once the next shows its duration; closes `drawn` and drains `decoded`.
void drawMain(OfflineRender *render);
// Encodes and writes what `drawn` brings, then drains the encoder; on the calling thread.
void encodeLoop(OfflineRender *render, Progress *progress);
// Reports a write failure once, with the library's reason, and marks writeFailed.
void noteWriteError(OfflineRender *render, int error);

// --- the report (report.cpp) ---

// The closing line on standard error and the render's exit status (`status` when it
// finished well): incomplete after a write error (4), stopped by a signal (1), stopped
// early by a read or memory error (1), or the rendered figures.
int reportRenderEnd(const OfflineRender &render, const Progress &progress, int status);
