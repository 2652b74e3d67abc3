// -offline's output container rules: which containers keep each picture's own time,
// which take the input's audio as it is, and the video encoder, its codec, timing,
// quality and threads.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include "options/options.h"

// The quality without -vb: libx264's constant rate factor, the others' fixed quantiser.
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

// --- the video encoder ---

// The encoder's quality: constant quality, or -vb's bit rate.
static void setVideoQuality(AVCodecContext *encoder, AVDictionary **options, int64_t videoBitRate) {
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
    encoder->thread_count = render->settings.threadsGiven ? render->settings.decoder.threadCount
                                                          : defaultEncoderThreads(encoder);
    AVDictionary *options = nullptr;
    setVideoQuality(encoder, &options, render->settings.videoBitRate);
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

bool setUpVideoOutput(OfflineRender *render) {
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
        fprintf(stderr, "%s: could not open the video encoder\n", render->settings.outputFileName);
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
