// gazeburn -offline: the gaze video rendered straight from the decoded pictures.
#include "render/render.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "options/options.h"

bool (*offlineGazeAtPicture)(double, int64_t, int, int, int *, int *) = nullptr;

// Pictures and packets waiting between two stages. Small: each decoded picture of a
// film is megabytes, the encoder is the slowest stage by far (the queues before it
// stay full), and the others only need enough slack to even out their pace.
constexpr size_t STAGE_QUEUE_LENGTH = 2;
constexpr int CONSTANT_QUALITY_CRF = 18;
constexpr int CONSTANT_QUANTISER = 2;

// What libx264 holds, measured at 1080p with preset "fast": about eleven bytes per
// pixel for each frame thread (the picture it encodes, its reference with the
// half-pixel planes, its own tables) and three per look-ahead picture. Its own thread
// count is 1.5 per core, so a film on 15 cores took 22 threads and 930 MB. By default
// it gets one frame thread per core as long as they stay within this budget: 8 for
// 1080p, every core (up to 18) for 720p. `-threads N` gives it N.
constexpr int64_t X264_BYTES_PER_THREAD_PIXEL = 11;
constexpr int64_t X264_THREADS_BUDGET_BYTES = 180 << 20;
// The preset's 30 look-ahead pictures hold 160 MB more than five at 1080p. Five still
// cover its three B-frames and gave the same rate, PSNR and SSIM at CRF 18 on the
// benchmark film.
constexpr int X264_LOOKAHEAD_PICTURES = 5;
// Decoding costs a small share of what encoding does (a twentieth with libx264 "fast"),
// and each frame thread of the decoder holds pictures of its own (7 MB at 1080p): a
// few keep ahead of any encoder.
constexpr int DECODER_FRAME_THREADS = 2;

// --- pure parts ---

OfflineLayout computeOfflineLayout(int movieWidth, int movieHeight, AVRational sampleAspect,
                                   bool windowGiven, int windowWidth, int windowHeight) {
    OfflineLayout layout = {};
    int width = windowGiven ? windowWidth : movieWidth;
    int height = windowGiven ? windowHeight : movieHeight;
    // 4:2:0 encoders need even sizes.
    layout.croppedColumn = width % 2 != 0;
    layout.croppedRow = height % 2 != 0;
    layout.width = width - (layout.croppedColumn ? 1 : 0);
    layout.height = height - (layout.croppedRow ? 1 : 0);
    layout.letterboxed = windowGiven;
    if (windowGiven) {
        // As the window lays it out (from the asked size; the dropped pixel is at the edge).
        float aspect = pictureAspect(sampleAspect.num, sampleAspect.den, movieWidth, movieHeight);
        layout.pictureRect = computeDisplayRect(width, height, aspect);
        SDL_Rect &rect = layout.pictureRect;
        rect.w = std::min(rect.w, layout.width - rect.x);
        rect.h = std::min(rect.h, layout.height - rect.y);
    } else {
        layout.pictureRect = {0, 0, layout.width, layout.height};
    }
    return layout;
}

void mapMovieToOutput(const OfflineLayout &layout, int movieWidth, int movieHeight, int movieX,
                      int movieY, int *outputX, int *outputY) {
    // Without -x/-y the output's pixels are the movie's (a cropped odd column or row
    // included): a rectangle of the movie's own size maps each pixel onto itself.
    SDL_Rect rect =
        layout.letterboxed ? layout.pictureRect : SDL_Rect{0, 0, movieWidth, movieHeight};
    mapMovieToRect(rect, movieWidth, movieHeight, movieX, movieY, outputX, outputY);
}

static bool isProgramStream(const AVOutputFormat *format) {
    const char *name = format && format->name ? format->name : "";
    return strcmp(name, "mpeg") == 0 || strcmp(name, "vob") == 0 || strcmp(name, "dvd") == 0 ||
           strcmp(name, "svcd") == 0 || strcmp(name, "vcd") == 0;
}

bool keepsPictureTimes(const AVOutputFormat *format, AVCodecID videoCodec) {
    if (!format) return false;
    const char *name = format->name ? format->name : "";
    if (strcmp(name, "avi") == 0 || isProgramStream(format)) return false;
    if (format->flags & AVFMT_NOTIMESTAMPS) return false;
    // MPEG-1 and -2 video only know a fixed set of constant rates.
    return videoCodec != AV_CODEC_ID_MPEG1VIDEO && videoCodec != AV_CODEC_ID_MPEG2VIDEO;
}

bool copiesAudio(const AVOutputFormat *format, AVCodecID audioCodec) {
    if (!format || audioCodec == AV_CODEC_ID_NONE) return false;
    if (isProgramStream(format))
        return audioCodec == AV_CODEC_ID_MP2 || audioCodec == AV_CODEC_ID_MP3 ||
               audioCodec == AV_CODEC_ID_AC3;
    return avformat_query_codec(format, audioCodec, FF_COMPLIANCE_NORMAL) == 1;
}

AVCodecID offlineAudioCodec(const AVOutputFormat *format) {
    return isProgramStream(format) ? AV_CODEC_ID_MP2 : AV_CODEC_ID_AAC;
}

int64_t estimateFrameCount(int64_t streamFrames, int64_t durationUs, AVRational averageRate) {
    if (streamFrames > 0) return streamFrames;
    if (durationUs <= 0 || durationUs == AV_NOPTS_VALUE || averageRate.num <= 0 ||
        averageRate.den <= 0)
        return 0;
    return std::llround(durationUs / 1e6 * av_q2d(averageRate));
}

static std::string formatClock(double seconds) {
    long whole = std::isfinite(seconds) && seconds > 0 ? std::lround(seconds) : 0;
    char text[32];
    if (whole >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

std::string formatProgressLine(int64_t framesDone, int64_t framesTotal, double elapsedSeconds,
                               double movieSecondsDone) {
    double fps = elapsedSeconds > 0 ? framesDone / elapsedSeconds : 0;
    double speed = elapsedSeconds > 0 ? movieSecondsDone / elapsedSeconds : 0;
    char text[160];
    if (framesTotal > 0) {
        // An estimated total can be passed; the line never claims more than 100 %.
        int64_t total = std::max(framesTotal, framesDone);
        double percent = 100.0 * framesDone / total;
        double left = fps > 0 ? (total - framesDone) / fps : 0;
        snprintf(text, sizeof text, "%5.1f%%  %lld/%lld frames  %.1f fps  %.2fx  %s left", percent,
                 static_cast<long long>(framesDone), static_cast<long long>(total), fps, speed,
                 formatClock(left).c_str());
    } else {
        snprintf(text, sizeof text, "%lld frames  %.1f fps  %.2fx",
                 static_cast<long long>(framesDone), fps, speed);
    }
    return text;
}

// --- the stages ---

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

// SIGINT/SIGTERM: the render stops reading and finishes the file.
static std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The reading thread, while it runs. A read that blocks (a pipe, a stalled network
// input) only gives up when the signal interrupts it there; the kernel hands a
// process's signal to any of its threads, so the handler passes it on.
static pthread_t readingThread;
static std::atomic<bool> readingThreadRuns{false};

static void onStopSignal(int number) {
    stopSignal = number;
    if (readingThreadRuns && !pthread_equal(pthread_self(), readingThread))
        pthread_kill(readingThread, number);
}

static int stopRequested(void *) {
    return stopSignal != 0;
}

// Everything the render shares between its threads; fields grouped by their writer.
struct OfflineRender {
    // --- set up on the calling thread before the stages start ---
    AVFormatContext *input = nullptr;
    int videoIndex = -1;
    int audioIndex = -1;
    AVCodecContext *videoDecoder = nullptr;
    AVCodecContext *audioDecoder = nullptr; // null when the audio is copied
    int64_t movieStartUs = 0;               // the input's start time, 0 when it has none
    int64_t shiftUs = 0; // subtracted from every time (the start), so the output starts near 0
    // -ss: the input time (microseconds) the render starts at; INT64_MIN for the start.
    // What comes before it, from the key frame on, is left out.
    int64_t startTargetUs = INT64_MIN;
    int movieWidth = 0, movieHeight = 0; // of the decoder; the gaze is measured in these
    // How the stored pictures are turned for showing (identity with -norotate); the
    // movie size above is the turned one, as the participant saw the pictures.
    PictureTurn turn = {1, 0, 0, 1};
    OfflineLayout layout = {};
    YuvMarker marker = {};
    YuvMarker fullRangeMarker = {};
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

// Reports a write failure once, with the library's reason.
static void noteWriteError(OfflineRender *render, int error) {
    if (render->writeFailed.exchange(true)) return;
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, reason, sizeof reason);
    fprintf(stderr, "\nError while writing %s: %s\n", outputFileName, reason);
}

// --- audio, on the reading thread ---

// Encodes `frame` (null: the end) and passes every packet on, in the output's time base.
static bool encodeAudio(OfflineRender *render, AVFrame *frame) {
    AVCodecContext *encoder = render->audioEncoder;
    if (avcodec_send_frame(encoder, frame) < 0) return false;
    for (;;) {
        AVPacket *packet = av_packet_alloc();
        if (!packet) return false;
        int result = avcodec_receive_packet(encoder, packet);
        if (result < 0) {
            av_packet_free(&packet);
            return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
        }
        av_packet_rescale_ts(packet, encoder->time_base, render->audioOut->time_base);
        packet->stream_index = render->audioOut->index;
        if (!render->decoded.put({nullptr, packet})) return false;
    }
}

// Moves whole encoder frames out of the sample queue (and at the end the rest).
static bool flushAudioFifo(OfflineRender *render, bool atEnd) {
    AVCodecContext *encoder = render->audioEncoder;
    int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
    bool smallLast = encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    while (av_audio_fifo_size(render->audioFifo) >= frameSize ||
           (atEnd && av_audio_fifo_size(render->audioFifo) > 0)) {
        int available = av_audio_fifo_size(render->audioFifo);
        int take = std::min(available, frameSize);
        AVFrame *frame = av_frame_alloc();
        if (!frame) return false;
        frame->format = encoder->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        frame->sample_rate = encoder->sample_rate;
        // An encoder that wants full frames gets the last one padded with silence.
        frame->nb_samples = take < frameSize && !smallLast ? frameSize : take;
        bool ok = av_frame_get_buffer(frame, 0) >= 0;
        if (ok && frame->nb_samples > take)
            av_samples_set_silence(frame->extended_data, 0, frame->nb_samples,
                                   frame->ch_layout.nb_channels, encoder->sample_fmt);
        ok = ok && av_audio_fifo_read(render->audioFifo, reinterpret_cast<void **>(frame->data),
                                      take) == take;
        frame->pts = render->audioStartSample + render->audioSamplesOut;
        render->audioSamplesOut += frame->nb_samples;
        ok = ok && encodeAudio(render, frame);
        av_frame_free(&frame);
        if (!ok) return false;
    }
    return true;
}

// -ss: whether decoded samples are kept; *dropSamples of them (at the decoder's rate)
// are cut from the front of the first block that reaches the target.
static bool landAudio(OfflineRender *render, const AVFrame *decoded, int64_t *dropSamples) {
    *dropSamples = 0;
    if (render->audioLanded || render->startTargetUs == INT64_MIN) return true;
    AVStream *stream = render->input->streams[render->audioIndex];
    int64_t pts = decoded->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE || decoded->sample_rate <= 0) {
        render->audioLanded = true;
        return true;
    }
    int64_t startUs = av_rescale_q(pts, stream->time_base, AV_TIME_BASE_Q);
    int64_t endUs = startUs + av_rescale(decoded->nb_samples, AV_TIME_BASE, decoded->sample_rate);
    if (endUs <= render->startTargetUs) return false;
    render->audioLanded = true;
    if (startUs < render->startTargetUs)
        *dropSamples =
            av_rescale(render->startTargetUs - startUs, decoded->sample_rate, AV_TIME_BASE);
    return true;
}

// -ss with the audio copied: a packet that ends before the target is left out.
static bool endsBeforeStart(OfflineRender *render, const AVPacket *packet, const AVStream *in) {
    if (render->audioLanded || render->startTargetUs == INT64_MIN) return false;
    if (packet->pts == AV_NOPTS_VALUE) return false;
    int64_t endUs = av_rescale_q(packet->pts + std::max<int64_t>(packet->duration, 0),
                                 in->time_base, AV_TIME_BASE_Q);
    if (endUs <= render->startTargetUs) return true;
    render->audioLanded = true;
    return false;
}

// Converts decoded samples (null: the resampler's rest) into the queue for the encoder.
static bool queueAudioSamples(OfflineRender *render, const AVFrame *decoded) {
    AVCodecContext *encoder = render->audioEncoder;
    int64_t dropSamples = 0;
    if (decoded && !landAudio(render, decoded, &dropSamples)) return true;
    if (decoded && render->audioStartSample == INT64_MIN) {
        // The first samples fix where the audio starts against the pictures.
        AVStream *stream = render->input->streams[render->audioIndex];
        int64_t pts = decoded->best_effort_timestamp;
        int64_t startUs = pts != AV_NOPTS_VALUE
                              ? av_rescale_q(pts, stream->time_base, AV_TIME_BASE_Q)
                              : render->movieStartUs;
        if (dropSamples > 0) startUs = render->startTargetUs;
        render->audioStartSample =
            av_rescale(startUs - render->shiftUs, encoder->sample_rate, AV_TIME_BASE);
    }
    int inSamples = decoded ? decoded->nb_samples : 0;
    int room = swr_get_out_samples(render->resampler, inSamples);
    if (room <= 0) return true;
    uint8_t **converted = nullptr;
    if (av_samples_alloc_array_and_samples(&converted, nullptr, encoder->ch_layout.nb_channels,
                                           room, encoder->sample_fmt, 0) < 0)
        return false;
    int made = swr_convert(render->resampler, converted, room,
                           decoded ? const_cast<const uint8_t **>(decoded->extended_data) : nullptr,
                           inSamples);
    bool ok = made >= 0 && av_audio_fifo_write(render->audioFifo,
                                               reinterpret_cast<void **>(converted), made) == made;
    // The samples before the target: the queue held none before these.
    if (ok && dropSamples > 0)
        av_audio_fifo_drain(render->audioFifo,
                            static_cast<int>(std::min<int64_t>(
                                av_rescale(dropSamples, encoder->sample_rate, decoded->sample_rate),
                                av_audio_fifo_size(render->audioFifo))));
    av_freep(&converted[0]);
    av_freep(&converted);
    return ok && flushAudioFifo(render, false);
}

// One audio packet of the input (null: the end).
static bool handleAudioPacket(OfflineRender *render, AVPacket *packet) {
    AVStream *in = render->input->streams[render->audioIndex];
    if (!render->audioEncoder) {
        // Copied: only the times change.
        if (!packet) return true;
        if (endsBeforeStart(render, packet, in)) return true;
        AVPacket *copy = av_packet_clone(packet);
        if (!copy) return false;
        int64_t shift = av_rescale_q(render->shiftUs, AV_TIME_BASE_Q, in->time_base);
        if (copy->pts != AV_NOPTS_VALUE) copy->pts -= shift;
        if (copy->dts != AV_NOPTS_VALUE) copy->dts -= shift;
        av_packet_rescale_ts(copy, in->time_base, render->audioOut->time_base);
        copy->stream_index = render->audioOut->index;
        copy->pos = -1;
        return render->decoded.put({nullptr, copy});
    }
    // A damaged packet is skipped, as the player skips it.
    if (avcodec_send_packet(render->audioDecoder, packet) < 0 && packet) return true;
    AVFrame *frame = av_frame_alloc();
    if (!frame) return false;
    bool ok = true;
    while (ok && avcodec_receive_frame(render->audioDecoder, frame) >= 0) {
        ok = queueAudioSamples(render, frame);
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    if (ok && !packet) {
        ok = queueAudioSamples(render, nullptr) && flushAudioFifo(render, true) &&
             encodeAudio(render, nullptr);
    }
    return ok;
}

// --- video decoding, on the reading thread ---

// The held picture goes on: the first of the render.
static bool landPictures(OfflineRender *render) {
    render->picturesLanded = true;
    AVFrame *held = render->heldPicture;
    render->heldPicture = nullptr;
    return !held || render->decoded.put({held, nullptr});
}

// Passes a decoded picture on. With -ss the pictures from the key frame up to the
// target are left out but the last of them, the one on screen at the target: it waits
// in heldPicture until a later picture (or the end, landPictures) shows it is that one.
static bool passPicture(OfflineRender *render, AVFrame *picture) {
    if (!render->picturesLanded && render->startTargetUs != INT64_MIN) {
        AVStream *stream = render->input->streams[render->videoIndex];
        int64_t pts = picture->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE &&
            av_rescale_q(pts, stream->time_base, AV_TIME_BASE_Q) <= render->startTargetUs) {
            av_frame_free(&render->heldPicture);
            render->heldPicture = picture;
            return true;
        }
        if (!landPictures(render)) {
            av_frame_free(&picture);
            return false;
        }
    }
    return render->decoded.put({picture, nullptr});
}

static bool receivePictures(OfflineRender *render) {
    for (;;) {
        AVFrame *picture = av_frame_alloc();
        if (!picture) return false;
        int result = avcodec_receive_frame(render->videoDecoder, picture);
        if (result < 0) {
            av_frame_free(&picture);
            return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
        }
        // Stored with decode times only: the decoder's guess is the time of a packet
        // after the picture's own (as many as it holds back), which would put the
        // pictures late against the sound.
        if (picture->pts == AV_NOPTS_VALUE && !render->decodeTimes.sent.empty())
            picture->best_effort_timestamp = takePictureTime(&render->decodeTimes, picture->pkt_dts,
                                                             render->videoDecoder->has_b_frames);
        if (!passPicture(render, picture)) return false;
    }
}

static void readMain(OfflineRender *render) {
    AVPacket *packet = av_packet_alloc();
    bool ok = packet != nullptr;
    while (ok && !stopSignal && !render->writeFailed) {
        int result = av_read_frame(render->input, packet);
        if (result < 0) {
            AVIOContext *reader = render->input->pb;
            // The end, or a broken input: what was read is rendered either way.
            if (result != AVERROR_EOF && !(reader && avio_feof(reader)) && !stopSignal) {
                char reason[AV_ERROR_MAX_STRING_SIZE] = {};
                av_strerror(result, reason, sizeof reason);
                fprintf(stderr, "\n%s: read error (%s): rendering what was read\n", inputFileName,
                        reason);
            }
            break;
        }
        // A stop may have cut this read short: the packet goes with the rest.
        if (stopSignal) break;
        if (packet->stream_index == render->videoIndex) {
            if (packet->pts == AV_NOPTS_VALUE) noteDecodeTime(&render->decodeTimes, packet->dts);
            // A packet the decoder refuses (damage) is skipped, as the player skips it.
            if (avcodec_send_packet(render->videoDecoder, packet) == AVERROR(EAGAIN)) {
                ok = receivePictures(render);
                if (ok) avcodec_send_packet(render->videoDecoder, packet);
            }
            ok = ok && receivePictures(render);
        } else if (packet->stream_index == render->audioIndex && render->audioOut) {
            ok = handleAudioPacket(render, packet);
        }
        av_packet_unref(packet);
    }
    // At the end the decoders give what they still hold. After a stop the video decoder
    // is not asked to: it holds pictures decoded ahead of earlier ones (those that refer
    // to both sides) that were never read, and would give them after a gap. What it gave
    // so far is every picture up to its latest, in order.
    if (ok && !render->writeFailed) {
        if (!stopSignal) {
            avcodec_send_packet(render->videoDecoder, nullptr);
            ok = receivePictures(render);
            // A target in (or past) the last picture: that one is rendered.
            if (ok) ok = landPictures(render);
        }
        if (ok && render->audioOut) ok = handleAudioPacket(render, nullptr);
    }
    if (!ok && !render->writeFailed && !stopSignal) render->readFailed = true;
    av_frame_free(&render->heldPicture);
    av_packet_free(&packet);
    render->decoded.close();
}

// --- drawing ---

// The picture's time in the encoder's time base, strictly after the previous one;
// *inputPts its time in the input (guessed from the previous one when it has none).
static int64_t encoderPts(OfflineRender *render, const AVFrame *picture, int64_t *inputPts) {
    AVStream *stream = render->input->streams[render->videoIndex];
    int64_t pts = picture->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = render->nextPtsGuess;
    if (pts == AV_NOPTS_VALUE)
        pts = av_rescale_q(render->shiftUs, AV_TIME_BASE_Q, stream->time_base);
    int64_t step = picture->pkt_duration > 0
                       ? picture->pkt_duration
                       : av_rescale_q(1, av_inv_q(render->constantRate), stream->time_base);
    render->nextPtsGuess = pts + std::max<int64_t>(step, 1);
    *inputPts = pts;
    if (render->firstPts == AV_NOPTS_VALUE) render->firstPts = pts;

    int64_t shift = av_rescale_q(render->shiftUs, AV_TIME_BASE_Q, stream->time_base);
    int64_t result;
    if (render->pictureTimes) {
        result = av_rescale_q(pts - shift, stream->time_base, render->videoEncoder->time_base);
    } else {
        // A constant rate: every picture is the next frame, after the first's offset.
        AVRational frame = av_inv_q(render->constantRate);
        int64_t first = av_rescale_q(render->firstPts - shift, stream->time_base, frame);
        result = std::max<int64_t>(first, 0) + render->picturesDrawn;
        double expected = (render->picturesDrawn) * av_q2d(frame);
        double actual = (pts - render->firstPts) * av_q2d(stream->time_base);
        if (!render->variableTimingNoticed && std::fabs(actual - expected) > 0.5 * av_q2d(frame)) {
            render->variableTimingNoticed = true;
            fprintf(stderr,
                    "\nNotice: the input's frame timing is variable; %s has a constant %.3f fps, "
                    "so its timing is not exact (every picture is still in it once).\n",
                    outputFileName, av_q2d(render->constantRate));
        }
    }
    if (result <= render->lastEncoderPts) result = render->lastEncoderPts + 1;
    render->lastEncoderPts = result;
    return result;
}

// The output frame of one decoded picture: the picture itself when it already is the
// output (made writable), else a fresh frame it is scaled into.
static AVFrame *layOut(OfflineRender *render, AVFrame *decoded) {
    const OfflineLayout &layout = render->layout;
    bool asIs = !layout.letterboxed &&
                (decoded->format == AV_PIX_FMT_YUV420P || decoded->format == AV_PIX_FMT_YUVJ420P) &&
                decoded->width >= layout.width && decoded->height >= layout.height &&
                decoded->width <= layout.width + 1 && decoded->height <= layout.height + 1;
    if (asIs) {
        if (av_frame_make_writable(decoded) < 0) return nullptr;
        // An odd size loses its last column or row.
        decoded->width = layout.width;
        decoded->height = layout.height;
        AVFrame *same = av_frame_alloc();
        if (same) av_frame_move_ref(same, decoded);
        return same;
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame) return nullptr;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = layout.width;
    frame->height = layout.height;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    frame->color_range = AVCOL_RANGE_MPEG;
    const SDL_Rect &rect = layout.pictureRect;
    if (layout.letterboxed) {
        ptrdiff_t linesizes[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
        av_image_fill_black(frame->data, linesizes, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG,
                            frame->width, frame->height);
    }
    if (rect.w <= 0 || rect.h <= 0) return frame;
    SwsContext *scaler =
        getCachedScaler(&render->scaler, decoded->width, decoded->height, decoded->format, rect.w,
                        rect.h, AV_PIX_FMT_YUV420P, layout.letterboxed ? SWS_BILINEAR : SWS_POINT);
    if (!scaler) {
        av_frame_free(&frame);
        return nullptr;
    }
    uint8_t *planes[4] = {
        frame->data[0] + static_cast<ptrdiff_t>(rect.y) * frame->linesize[0] + rect.x,
        frame->data[1] + static_cast<ptrdiff_t>(rect.y / 2) * frame->linesize[1] + rect.x / 2,
        frame->data[2] + static_cast<ptrdiff_t>(rect.y / 2) * frame->linesize[2] + rect.x / 2,
        nullptr};
    sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height, planes,
              frame->linesize);
    return frame;
}

// The picture turned as the movie's display matrix says, in a frame of its own (of the
// picture's format, or YUV 4:2:0 when the turn does not take that one); `decoded` is
// freed. Null without memory.
static AVFrame *turnDecoded(OfflineRender *render, AVFrame *decoded) {
    const AVFrame *source = decoded;
    AVFrame *converted = nullptr;
    if (!canTurnPixelFormat(decoded->format)) {
        converted = av_frame_alloc();
        SwsContext *scaler =
            getCachedScaler(&render->turnScaler, decoded->width, decoded->height, decoded->format,
                            decoded->width, decoded->height, AV_PIX_FMT_YUV420P, SWS_POINT);
        if (converted) {
            converted->format = AV_PIX_FMT_YUV420P;
            converted->width = decoded->width;
            converted->height = decoded->height;
        }
        if (!converted || !scaler || av_frame_get_buffer(converted, 0) < 0) {
            av_frame_free(&converted);
            av_frame_free(&decoded);
            return nullptr;
        }
        sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height, converted->data,
                  converted->linesize);
        source = converted;
    }
    AVFrame *turned = av_frame_alloc();
    bool ok = turned != nullptr;
    if (ok) {
        turned->format = source->format;
        turnedSize(render->turn, source->width, source->height, &turned->width, &turned->height);
        ok = av_frame_get_buffer(turned, 0) >= 0 && av_frame_copy_props(turned, decoded) >= 0 &&
             turnPicture(source, turned, render->turn) == 0;
        // Non-square pixels turn with the picture (2:1 becomes 1:2).
        turned->sample_aspect_ratio =
            turnedSampleAspect(render->turn, decoded->sample_aspect_ratio);
    }
    if (!ok) av_frame_free(&turned);
    av_frame_free(&converted);
    av_frame_free(&decoded);
    return turned;
}

// Moves the marker to the gaze of the picture at `ptsSeconds`; false when no marker is
// to be drawn on it: no usable gaze there and -gazegaps hide (the default here). Held,
// the marker stays at its last place (the picture's centre before the first gaze).
static bool placeOfflineMarker(OfflineRender *render, double ptsSeconds) {
    int gazeX = 0, gazeY = 0;
    if (offlineGazeAtPicture &&
        offlineGazeAtPicture(ptsSeconds, render->movieStartUs, render->movieWidth,
                             render->movieHeight, &gazeX, &gazeY)) {
        mapMovieToOutput(render->layout, render->movieWidth, render->movieHeight, gazeX, gazeY,
                         &render->markerX, &render->markerY);
        return true;
    }
    return !hidesMarkerInGazeGaps();
}

// How long the last picture lasts, input time base: to the end of its stream where
// the container says, else to the container's end (Matroska keeps no duration of the
// last block, and its packets then get the default one), else as long as its packet
// said, else one frame of the average rate. A stopped render has no end of its own.
static int64_t lastPictureDuration(OfflineRender *render, int64_t inputPts,
                                   int64_t packetDuration) {
    AVStream *stream = render->input->streams[render->videoIndex];
    int64_t frame = av_rescale_q(1, av_inv_q(render->constantRate), stream->time_base);
    if (stopSignal) return frame;
    if (stream->duration > 0 && stream->start_time != AV_NOPTS_VALUE) {
        int64_t end = stream->start_time + stream->duration;
        if (end > inputPts) return end - inputPts;
    }
    if (render->input->duration > 0) {
        int64_t end = av_rescale_q(render->movieStartUs + render->input->duration, AV_TIME_BASE_Q,
                                   stream->time_base);
        if (end > inputPts) return end - inputPts;
    }
    return packetDuration > 0 ? packetDuration : frame;
}

// Hands a drawn picture on with its duration in the encoder's time base (0: unknown),
// which the encoding stage gives its packet: the muxer keeps the last one's.
static bool passDrawn(OfflineRender *render, AVFrame *frame, int64_t inputDuration) {
    AVStream *stream = render->input->streams[render->videoIndex];
    frame->pkt_duration = render->pictureTimes && inputDuration > 0
                              ? std::max<int64_t>(av_rescale_q(inputDuration, stream->time_base,
                                                               render->videoEncoder->time_base),
                                                  1)
                              : 0;
    return render->drawn.put({frame, nullptr});
}

static void drawMain(OfflineRender *render) {
    AVStream *stream = render->input->streams[render->videoIndex];
    // Each picture waits for the next: its duration is the step to it.
    AVFrame *held = nullptr;
    int64_t heldPts = 0, heldPacketDuration = 0;
    bool ended = false;
    StageItem item;
    for (;;) {
        if (!render->decoded.get(&item)) {
            ended = true;
            break;
        }
        if (!item.picture) {
            if (!render->drawn.put(item)) break;
            continue;
        }
        AVFrame *decoded = item.picture;
        int64_t inputPts = 0;
        int64_t packetDuration = decoded->pkt_duration;
        int64_t pts = encoderPts(render, decoded, &inputPts);
        double ptsSeconds = inputPts * av_q2d(stream->time_base);

        if (!isIdentityTurn(render->turn)) decoded = turnDecoded(render, decoded);
        // Into the (turned) decoded picture, so the subtitles scale with it, as in the
        // player.
        if (decoded)
            drawOfflineSubtitles(render->subtitles, decoded, decoded->sample_aspect_ratio,
                                 ptsSeconds);
        AVFrame *frame = decoded ? layOut(render, decoded) : nullptr;
        av_frame_free(&decoded);
        if (!frame) {
            fputs("\nMemory error while drawing a picture\n", stderr);
            render->readFailed = true;
            break;
        }
        if (placeOfflineMarker(render, ptsSeconds)) {
            bool fullRange =
                frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
            blendYuvMarker(frame, fullRange ? render->fullRangeMarker : render->marker,
                           render->markerX, render->markerY);
        }
        frame->pts = pts;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        render->picturesDrawn++;
        AVFrame *previous = held;
        int64_t previousDuration = inputPts - heldPts;
        held = frame;
        heldPts = inputPts;
        heldPacketDuration = packetDuration;
        if (previous && !passDrawn(render, previous, previousDuration)) break;
    }
    if (held && ended) {
        int64_t duration = lastPictureDuration(render, heldPts, heldPacketDuration);
        passDrawn(render, held, duration);
        held = nullptr;
    }
    av_frame_free(&held);
    // A stop from downstream: the reader must not wait on a full queue.
    render->decoded.drain();
    render->drawn.close();
}

// --- encoding and writing, on the calling thread ---

static bool writePacket(OfflineRender *render, AVPacket *packet) {
    if (render->writeFailed) return false;
    int result = av_interleaved_write_frame(render->output, packet);
    if (result < 0) {
        noteWriteError(render, result);
        return false;
    }
    return true;
}

// The progress on standard error: in place on a terminal, else a line every 5 %.
struct Progress {
    bool terminal = false;
    int64_t total = 0;
    int64_t startUs = 0;
    int64_t lastLineUs = 0;
    int lastStep = 0; // of 5 %
    bool lineOpen = false;

    void update(const OfflineRender &render, bool force) {
        int64_t now = av_gettime_relative();
        double elapsed = (now - startUs) / 1e6;
        std::string line =
            formatProgressLine(render.framesWritten, total, elapsed, render.renderedSeconds());
        if (terminal) {
            if (!force && now - lastLineUs < 250000) return;
            lastLineUs = now;
            fprintf(stderr, "\r%s\033[K", line.c_str());
            lineOpen = true;
            return;
        }
        if (total <= 0) return;
        int step = static_cast<int>(20 * std::min<int64_t>(render.framesWritten, total) / total);
        if (step <= lastStep) return;
        lastStep = step;
        fprintf(stderr, "%s\n", line.c_str());
    }
    void endLine() {
        if (lineOpen) fputc('\n', stderr);
        lineOpen = false;
    }
};

static bool encodeVideo(OfflineRender *render, AVFrame *frame, Progress *progress) {
    AVCodecContext *encoder = render->videoEncoder;
    if (frame && frame->pkt_duration > 0) render->durationsByPts[frame->pts] = frame->pkt_duration;
    int result = avcodec_send_frame(encoder, frame);
    if (result < 0 && result != AVERROR_EOF) {
        fputs("\nError while encoding a video frame\n", stderr);
        return false;
    }
    AVPacket *packet = av_packet_alloc();
    if (!packet) return false;
    bool ok = true;
    while (ok) {
        result = avcodec_receive_packet(encoder, packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) {
            fputs("\nError while encoding a video frame\n", stderr);
            ok = false;
            break;
        }
        render->framesWritten++;
        auto duration = render->durationsByPts.find(packet->pts);
        if (duration != render->durationsByPts.end()) {
            if (packet->duration <= 0) packet->duration = duration->second;
            render->durationsByPts.erase(duration);
        }
        if (packet->pts != AV_NOPTS_VALUE) {
            double seconds = packet->pts * av_q2d(encoder->time_base);
            render->lastPictureSeconds = std::max(render->lastPictureSeconds, seconds);
            if (!(render->firstPictureSeconds <= seconds)) render->firstPictureSeconds = seconds;
        }
        av_packet_rescale_ts(packet, encoder->time_base, render->videoOut->time_base);
        packet->stream_index = render->videoOut->index;
        ok = writePacket(render, packet);
        progress->update(*render, false);
    }
    av_packet_free(&packet);
    return ok;
}

static void encodeLoop(OfflineRender *render, Progress *progress) {
    StageItem item;
    bool ok = true;
    while (render->drawn.get(&item)) {
        if (ok && item.picture) {
            ok = encodeVideo(render, item.picture, progress);
        } else if (ok && item.audioPacket) {
            ok = writePacket(render, item.audioPacket);
        }
        StageQueue::freeItem(&item);
        if (!ok) {
            // The others stop: the reader sees writeFailed, the queues are emptied.
            render->writeFailed = true;
            render->drawn.drain();
            render->decoded.drain();
        }
    }
    if (ok) ok = encodeVideo(render, nullptr, progress);
    if (!ok) render->writeFailed = true;
    progress->update(*render, true);
}

// --- set-up ---

static int openInputFile(OfflineRender *render) {
    // The streams the player would play: the first video and the first audio stream,
    // cover art left out.
    InputOpenRules rules;
    rules.interrupt.callback = stopRequested;
    rules.skipAttachedPictures = true;
    rules.noVideo = videoDisable;
    rules.noAudio = audioDisable;
    const AVInputFormat *format = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
    InputStreams streams;
    AVFormatContext *input = openInputStreams(inputFileName, format, rules, &streams);
    if (!input) return 1;
    render->input = input;
    render->movieStartUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    render->shiftUs = render->movieStartUs;
    if (startTime != INT64_MIN) {
        int64_t target = startTime + render->movieStartUs;
        // The pictures keep their movie times. The search goes to the key frame at or
        // before the target; the reader leaves out what comes before it.
        if (av_seek_frame(input, -1, target, AVSEEK_FLAG_BACKWARD) < 0)
            fprintf(stderr, "%s: could not seek to position %0.3f\n", inputFileName,
                    static_cast<double>(target) / 1000000);
        else
            render->startTargetUs = target;
    }
    render->videoIndex = streams.video;
    render->audioIndex = streams.audio;
    if (render->videoIndex < 0) {
        fprintf(stderr, "%s: no video stream to render%s; no output is written.\n", inputFileName,
                videoDisable ? " (-vn)" : "");
        return 1;
    }
    return 0;
}

static AVCodecContext *openDecoder(AVStream *stream, bool frameThreads) {
    AVCodecContext *decoder = allocStreamDecoder(stream);
    if (!decoder) return nullptr;
    // Without -threads: the video decoder's few frame threads, the audio decoder's one.
    if (!threadCountGiven)
        decoder->thread_count = frameThreads ? std::min(av_cpu_count(), DECODER_FRAME_THREADS) : 1;
    if (avcodec_open2(decoder, decoder->codec, nullptr) < 0) avcodec_free_context(&decoder);
    return decoder;
}

// The encoder's quality: constant quality, or -vb's bit rate.
static void setVideoQuality(AVCodecContext *encoder, AVDictionary **options) {
    bool x264 = strcmp(encoder->codec->name, "libx264") == 0;
    if (x264) {
        av_dict_set(options, "preset", "fast", 0);
        av_dict_set_int(options, "rc-lookahead", X264_LOOKAHEAD_PICTURES, 0);
        // The look-ahead's buffer towards the frame threads: the preset's 4 pictures
        // (26 MB at 1080p) gave the same stream as 1. The look-ahead itself runs on a
        // sixth of the frame threads, which left it the slowest stage with 8: it gets
        // what libx264 gives itself for every core (a quarter of them).
        int lookaheadThreads =
            std::clamp(av_cpu_count() / 4, 1, std::max(encoder->thread_count, 1));
        std::string params =
            "sync-lookahead=1:lookahead-threads=" + std::to_string(lookaheadThreads);
        av_dict_set(options, "x264-params", params.c_str(), 0);
    }
    if (videoBitRate > 0) {
        encoder->bit_rate = videoBitRate;
        return;
    }
    if (x264) {
        av_dict_set_int(options, "crf", CONSTANT_QUALITY_CRF, 0);
    } else {
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = FF_QP2LAMBDA * CONSTANT_QUANTISER;
    }
}

// Every core, except where libx264's frame threads would outgrow their memory budget.
static int defaultEncoderThreads(const AVCodecContext *encoder) {
    int cores = av_cpu_count();
    if (strcmp(encoder->codec->name, "libx264") != 0) return cores;
    int64_t perThread = X264_BYTES_PER_THREAD_PIXEL * encoder->width * encoder->height;
    int64_t fitting = perThread > 0 ? X264_THREADS_BUDGET_BYTES / perThread : cores;
    return static_cast<int>(std::clamp<int64_t>(fitting, 1, cores));
}

static AVCodecContext *tryVideoEncoder(OfflineRender *render, const AVCodec *codec,
                                       AVRational timeBase, AVRational rate, bool verbose) {
    AVCodecContext *encoder = avcodec_alloc_context3(codec);
    if (!encoder) return nullptr;
    encoder->width = render->layout.width;
    encoder->height = render->layout.height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = timeBase;
    encoder->framerate = rate;
    AVStream *in = render->input->streams[render->videoIndex];
    encoder->sample_aspect_ratio =
        render->layout.letterboxed
            ? AVRational{1, 1}
            : turnedSampleAspect(render->turn,
                                 av_guess_sample_aspect_ratio(render->input, in, nullptr));
    if (encoder->sample_aspect_ratio.num <= 0) encoder->sample_aspect_ratio = {1, 1};
    if (codec->id == AV_CODEC_ID_MPEG1VIDEO || codec->id == AV_CODEC_ID_MPEG4)
        encoder->gop_size = 12;
    if (codec->id == AV_CODEC_ID_MPEG2VIDEO) encoder->max_b_frames = 2;
    if (codec->id == AV_CODEC_ID_MPEG1VIDEO) encoder->mb_decision = 2;
    if (needsGlobalHeader(render->output->oformat)) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    encoder->thread_count = threadCountGiven ? threadCount : defaultEncoderThreads(encoder);
    AVDictionary *options = nullptr;
    setVideoQuality(encoder, &options);
    int level = av_log_get_level();
    if (!verbose) av_log_set_level(AV_LOG_QUIET);
    int result = avcodec_open2(encoder, codec, &options);
    av_log_set_level(level);
    av_dict_free(&options);
    if (result < 0) avcodec_free_context(&encoder);
    return encoder;
}

// The encoder opened for `codec` with the output's timing, or null (the library's
// reasons printed only when `verbose`).
static AVCodecContext *openVideoEncoder(OfflineRender *render, const AVCodec *codec, bool verbose) {
    AVStream *in = render->input->streams[render->videoIndex];
    render->pictureTimes = keepsPictureTimes(render->output->oformat, codec->id);
    AVRational average = in->avg_frame_rate.num > 0 && in->avg_frame_rate.den > 0
                             ? in->avg_frame_rate
                             : in->r_frame_rate;
    if (render->pictureTimes) {
        // Each picture keeps its own time: the input's time base, where an encoder takes
        // it (MPEG-4 Part 2 holds 16 bits of it).
        AVRational timeBase = in->time_base;
        if (codec->id == AV_CODEC_ID_MPEG4 && timeBase.den > 65535) timeBase = {1, 65535};
        render->constantRate = average.num > 0 ? average : AVRational{25, 1};
        return tryVideoEncoder(render, codec, timeBase, render->constantRate, verbose);
    }
    std::vector<AVRational> rates = outputFrameRateCandidates(average, codec->supported_framerates);
    AVCodecContext *encoder = nullptr;
    for (size_t i = 0; i < rates.size() && !encoder; i++) {
        render->constantRate = rates[i];
        encoder = tryVideoEncoder(render, codec, av_inv_q(rates[i]), rates[i],
                                  verbose && i + 1 == rates.size());
    }
    return encoder;
}

static bool setUpVideoOutput(OfflineRender *render) {
    const AVOutputFormat *format = render->output->oformat;
    const AVCodec *codec = avcodec_find_encoder(format->video_codec);
    // The format's own codec may not take the movie's size (3GP's H.263 only knows a few);
    // H.264 goes into the same containers at any size.
    const AVCodec *h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
    bool h264Fits = h264 && codec != h264 &&
                    avformat_query_codec(format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 1;
    AVCodecContext *encoder = codec ? openVideoEncoder(render, codec, !h264Fits) : nullptr;
    if (!encoder && h264Fits) encoder = openVideoEncoder(render, h264, true);
    if (!encoder) {
        fprintf(stderr, "%s: could not open the video encoder\n", outputFileName);
        return false;
    }
    render->videoEncoder = encoder;
    AVStream *out = avformat_new_stream(render->output, nullptr);
    if (!out || avcodec_parameters_from_context(out->codecpar, encoder) < 0) return false;
    out->time_base = encoder->time_base;
    out->avg_frame_rate = render->constantRate;
    out->sample_aspect_ratio = encoder->sample_aspect_ratio;
    render->videoOut = out;
    return true;
}

// The encoder's own channel layout for the input's, or stereo when it has none like it.
static void chooseChannelLayout(const AVCodec *codec, const AVChannelLayout &input,
                                AVChannelLayout *chosen) {
    AVChannelLayout wanted = {};
    if (input.order == AV_CHANNEL_ORDER_UNSPEC || input.order == AV_CHANNEL_ORDER_CUSTOM)
        av_channel_layout_default(&wanted, input.nb_channels);
    else
        av_channel_layout_copy(&wanted, &input);
    bool held = !codec->ch_layouts;
    for (const AVChannelLayout *l = codec->ch_layouts; l && l->nb_channels; l++)
        held = held || av_channel_layout_compare(l, &wanted) == 0;
    if (held) {
        *chosen = wanted;
        return;
    }
    char name[64] = "?";
    av_channel_layout_describe(&wanted, name, sizeof name);
    fprintf(stderr,
            "Notice: %s cannot hold the audio's channel layout (%s): mixed down to stereo.\n",
            codec->name, name);
    av_channel_layout_uninit(&wanted);
    *chosen = AV_CHANNEL_LAYOUT_STEREO;
}

static int nearestSampleRate(const AVCodec *codec, int rate) {
    if (!codec->supported_samplerates) return rate;
    int best = codec->supported_samplerates[0];
    for (const int *r = codec->supported_samplerates; *r; r++) {
        if (*r == rate) return rate;
        if (std::abs(*r - rate) < std::abs(best - rate)) best = *r;
    }
    return best;
}

static bool setUpAudioOutput(OfflineRender *render) {
    AVStream *in = render->input->streams[render->audioIndex];
    const AVOutputFormat *format = render->output->oformat;
    AVStream *out = avformat_new_stream(render->output, nullptr);
    if (!out) return false;
    render->audioOut = out;
    if (copiesAudio(format, in->codecpar->codec_id)) {
        if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
        out->codecpar->codec_tag = 0;
        out->time_base = in->time_base;
        return true;
    }
    AVCodecID id = offlineAudioCodec(format);
    const AVCodec *codec = avcodec_find_encoder(id);
    render->audioDecoder = openDecoder(in, false);
    if (!codec || !render->audioDecoder) {
        fprintf(stderr, "%s: the audio cannot be %s; leaving it out.\n", outputFileName,
                codec ? "decoded" : "encoded");
        return false;
    }
    AVCodecContext *decoder = render->audioDecoder;
    AVCodecContext *encoder = avcodec_alloc_context3(codec);
    if (!encoder) return false;
    encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = nearestSampleRate(codec, decoder->sample_rate);
    chooseChannelLayout(codec, decoder->ch_layout, &encoder->ch_layout);
    int channels = encoder->ch_layout.nb_channels;
    encoder->bit_rate = id == AV_CODEC_ID_MP2 ? (channels > 1 ? 224000 : 128000) : 64000 * channels;
    encoder->time_base = {1, encoder->sample_rate};
    if (needsGlobalHeader(format)) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder, codec, nullptr) < 0 ||
        avcodec_parameters_from_context(out->codecpar, encoder) < 0) {
        avcodec_free_context(&encoder);
        fprintf(stderr, "%s: could not open the audio encoder\n", outputFileName);
        return false;
    }
    render->audioEncoder = encoder;
    out->time_base = encoder->time_base;
    if (swr_alloc_set_opts2(&render->resampler, &encoder->ch_layout, encoder->sample_fmt,
                            encoder->sample_rate, &decoder->ch_layout, decoder->sample_fmt,
                            decoder->sample_rate, 0, nullptr) < 0 ||
        swr_init(render->resampler) < 0)
        return false;
    render->audioFifo = av_audio_fifo_alloc(encoder->sample_fmt, channels, 4096);
    return render->audioFifo != nullptr;
}

static bool setUpOutputFile(OfflineRender *render) {
    const AVOutputFormat *format = guessOutputFormat(outputFileName);
    if (!format || format->video_codec == AV_CODEC_ID_NONE) {
        fprintf(stderr, "%s: this format holds no video\n", outputFileName);
        return false;
    }
    if (avformat_alloc_output_context2(&render->output, format, nullptr, outputFileName) < 0)
        return false;
    AVStream *in = render->input->streams[render->videoIndex];
    // The output holds the pictures turned upright and no display matrix, so that every
    // player shows them the way the participant saw them.
    if (!noRotate) render->turn = streamPictureTurn(in);
    turnedSize(render->turn, render->videoDecoder->width, render->videoDecoder->height,
               &render->movieWidth, &render->movieHeight);
    AVRational sampleAspect =
        turnedSampleAspect(render->turn, av_guess_sample_aspect_ratio(render->input, in, nullptr));
    render->layout =
        computeOfflineLayout(render->movieWidth, render->movieHeight, sampleAspect,
                             windowWidthGiven || windowHeightGiven, windowWidth, windowHeight);
    const OfflineLayout &layout = render->layout;
    if (layout.width <= 0 || layout.height <= 0) {
        fprintf(stderr, "%s: no picture size to render at\n", outputFileName);
        return false;
    }
    if (layout.croppedColumn || layout.croppedRow)
        fprintf(stderr,
                "Notice: the encoder needs an even picture size: the last %s%s%s of the %dx%d "
                "picture %s cropped (%dx%d).\n",
                layout.croppedColumn ? "column" : "",
                layout.croppedColumn && layout.croppedRow ? " and " : "",
                layout.croppedRow ? "row" : "", layout.width + layout.croppedColumn,
                layout.height + layout.croppedRow,
                layout.croppedColumn && layout.croppedRow ? "are" : "is", layout.width,
                layout.height);
    if (!setUpVideoOutput(render)) return false;
    if (render->audioIndex >= 0 && format->audio_codec == AV_CODEC_ID_NONE) {
        fprintf(stderr, "Notice: %s holds no audio; the render has none.\n", outputFileName);
        render->audioIndex = -1;
    }
    if (render->audioIndex >= 0 && !setUpAudioOutput(render)) {
        // Without its audio the render still has its pictures: go on without.
        if (render->audioOut) {
            // A stream without parameters cannot be written: start the file afresh.
            avcodec_free_context(&render->videoEncoder);
            avformat_free_context(render->output);
            render->output = nullptr;
            render->videoOut = nullptr;
            render->audioOut = nullptr;
            render->audioIndex = -1;
            avcodec_free_context(&render->audioDecoder);
            avcodec_free_context(&render->audioEncoder);
            swr_free(&render->resampler);
            return setUpOutputFile(render);
        }
    }

    const ProgramProfile *profile = programProfile;
    static const uint8_t grey[3] = {127, 127, 127}, white[3] = {255, 255, 255};
    const uint8_t *outer = profile ? profile->markerOuter : grey;
    const uint8_t *inner = profile ? profile->markerInner : white;
    render->marker = makeYuvMarker(outer, inner, markerSize, markerAlpha, false);
    render->fullRangeMarker = makeYuvMarker(outer, inner, markerSize, markerAlpha, true);
    // Before the first gaze sample, the picture's centre (the window's, with -x/-y).
    render->markerX = layout.letterboxed ? windowWidth / 2 : render->movieWidth / 2;
    render->markerY = layout.letterboxed ? windowHeight / 2 : render->movieHeight / 2;

    av_dump_format(render->output, 0, outputFileName, 1);
    if (!(format->flags & AVFMT_NOFILE) &&
        avio_open(&render->output->pb, outputFileName, AVIO_FLAG_WRITE) < 0) {
        fprintf(stderr, "Could not open '%s'\n", outputFileName);
        return false;
    }
    if (avformat_write_header(render->output, nullptr) < 0) {
        fprintf(stderr, "Could not write the header of '%s'\n", outputFileName);
        return false;
    }
    return true;
}

static void freeRender(OfflineRender *render) {
    avcodec_free_context(&render->videoDecoder);
    avcodec_free_context(&render->audioDecoder);
    avcodec_free_context(&render->videoEncoder);
    avcodec_free_context(&render->audioEncoder);
    swr_free(&render->resampler);
    if (render->audioFifo) av_audio_fifo_free(render->audioFifo);
    freeCachedScaler(&render->scaler);
    freeCachedScaler(&render->turnScaler);
    closeOfflineSubtitles(&render->subtitles);
    if (render->output) {
        if (!(render->output->oformat->flags & AVFMT_NOFILE)) avio_closep(&render->output->pb);
        avformat_free_context(render->output);
    }
    avformat_close_input(&render->input);
}

int renderOffline() {
    // The progress lines are what a batch render shows; the libraries' notes (the
    // encoder's settings and statistics) only with -debug. Warnings and errors stay.
    if (!decoderDebug && av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    OfflineRender *render = new OfflineRender;
    int status = openInputFile(render);
    if (status == 0) {
        AVStream *in = render->input->streams[render->videoIndex];
        render->videoDecoder = openDecoder(in, true);
        if (!render->videoDecoder) {
            fprintf(stderr, "%s: could not open codecs\n", inputFileName);
            status = 1;
        }
    }
    if (status != 0) {
        freeRender(render);
        delete render;
        return status;
    }
    if (offlineSubtitles) {
        const AVInputFormat *format = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
        int64_t seekUs = startTime != INT64_MIN ? startTime + render->movieStartUs : AV_NOPTS_VALUE;
        render->subtitles =
            openOfflineSubtitles(inputFileName, format, offlineSubtitleNumber, seekUs);
    }
    if (!setUpOutputFile(render)) {
        freeRender(render);
        delete render;
        return 4;
    }

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction oldInt = {}, oldTerm = {};
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    AVStream *in = render->input->streams[render->videoIndex];
    Progress progress;
    progress.terminal = isatty(STDERR_FILENO);
    int64_t durationUs = render->input->duration;
    if (durationUs != AV_NOPTS_VALUE && startTime != INT64_MIN) durationUs -= startTime;
    AVRational average = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
    progress.total =
        estimateFrameCount(startTime == INT64_MIN ? in->nb_frames : 0, durationUs, average);
    progress.startUs = av_gettime_relative();

    std::thread reader(readMain, render);
    readingThread = reader.native_handle();
    readingThreadRuns = true;
    std::thread drawer(drawMain, render);
    encodeLoop(render, &progress);
    drawer.join();
    readingThreadRuns = false;
    reader.join();
    progress.endLine();

    // Finish the file whatever happened, so that what was written plays.
    if (!render->writeFailed) {
        int result = av_write_trailer(render->output);
        if (result >= 0 && render->output->pb) avio_flush(render->output->pb);
        if (result >= 0 && render->output->pb && render->output->pb->error < 0)
            result = render->output->pb->error;
        if (result < 0) noteWriteError(render, result);
    } else {
        av_write_trailer(render->output);
    }
    int closeResult = 0;
    if (!(render->output->oformat->flags & AVFMT_NOFILE))
        closeResult = avio_closep(&render->output->pb);
    if (closeResult < 0 && !render->writeFailed) noteWriteError(render, closeResult);

    double seconds = (av_gettime_relative() - progress.startUs) / 1e6;
    if (render->writeFailed) {
        fprintf(stderr, "%s is incomplete: %lld frames written before the error.\n", outputFileName,
                static_cast<long long>(render->framesWritten));
        status = 4;
    } else if (stopSignal) {
        fprintf(stderr,
                "Stopped by %s: %s holds the first %lld frames (to %s), finished so that "
                "it plays.\n",
                stopSignal == SIGINT ? "Ctrl-C" : "SIGTERM", outputFileName,
                static_cast<long long>(render->framesWritten),
                formatClock(render->lastPictureSeconds).c_str());
        status = 1;
    } else if (render->readFailed) {
        fprintf(stderr, "%s: the render stopped early; %s holds %lld frames.\n", inputFileName,
                outputFileName, static_cast<long long>(render->framesWritten));
        status = 1;
    } else {
        fprintf(stderr, "Rendered %s: %lld frames in %.1f s (%.2fx real time).\n", outputFileName,
                static_cast<long long>(render->framesWritten), seconds,
                seconds > 0 ? render->renderedSeconds() / seconds : 0);
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    freeRender(render);
    delete render;
    return status;
}
