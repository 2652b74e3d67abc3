// -offline's output container rules: which containers keep each picture's own time,
// which take the input's audio as it is, and the video encoder, its codec, timing,
// quality and threads.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <cinttypes>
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

// The encoder's quality: constant quality, or -vb's bit rate; libx264's look-ahead from
// `plan`.
static void setVideoQuality(AVCodecContext *encoder, const OfflineEncoderPlan &plan,
                            AVDictionary **options, int64_t videoBitRate) {
    bool x264 = strcmp(encoder->codec->name, "libx264") == 0;
    if (x264) {
        av_dict_set(options, "preset", "fast", 0);
        av_dict_set_int(options, "rc-lookahead", plan.lookaheadPictures, 0);
        // The look-ahead's buffer towards the frame threads: the preset's 4 pictures
        // (26 MB at 1080p) gave the same stream as 1.
        std::string params =
            "sync-lookahead=1:lookahead-threads=" + std::to_string(plan.lookaheadThreads);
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

// libx264's threads and look-ahead for this render: by the picture sizes and the
// machine, or -threads N frame threads.
static OfflineEncoderPlan chooseEncoderPlan(const OfflineRender *render) {
    OfflineMachine machine = probeOfflineMachine();
    const OfflineSettings &settings = render->settings;
    int64_t budget = offlineMemoryBudget(machine, settings.memoryBytes);
    const AVCodecContext *decoder = render->videoDecoder;
    OfflineEncoderPlan plan = planOfflineEncoder(
        machine.cores, budget, std::max(decoder->thread_count, 1), decoder->width, decoder->height,
        render->layout.width, render->layout.height);
    if (settings.threadsGiven) {
        int threads = settings.decoder.threadCount;
        plan.frameThreads = threads;
        plan.lookaheadThreads = std::clamp(machine.cores / 4, 1, std::max(threads, 1));
        plan.withinBudget = true;
    }
    return plan;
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
    const OfflineSettings &settings = render->settings;
    if (strcmp(codec->name, "libx264") == 0)
        encoder->thread_count = render->encoderPlan.frameThreads;
    else
        encoder->thread_count = settings.threadsGiven ? settings.decoder.threadCount : av_cpu_count();
    AVDictionary *options = nullptr;
    setVideoQuality(encoder, render->encoderPlan, &options, settings.videoBitRate);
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
    render->encoderPlan = chooseEncoderPlan(render);
    AVCodecContext *encoder = codec ? openVideoEncoder(render, codec, !h264Fits) : nullptr;
    if (!encoder && h264Fits) encoder = openVideoEncoder(render, h264, true);
    if (!encoder) {
        fprintf(stderr, "%s: could not open the video encoder\n", render->settings.outputFileName);
        return false;
    }
    if (!render->encoderPlan.withinBudget && render->settings.memoryBytes > 0 &&
        strcmp(encoder->codec->name, "libx264") == 0)
        fprintf(stderr,
                "Notice: -memory is less than a %dx%d render needs (about %" PRId64
                " MB); it goes on with one encoder thread.\n",
                render->layout.width, render->layout.height,
                render->encoderPlan.estimatedBytes >> 20);
    render->videoEncoder = encoder;
    AVStream *out = avformat_new_stream(render->output, nullptr);
    if (!out || avcodec_parameters_from_context(out->codecpar, encoder) < 0) return false;
    out->time_base = encoder->time_base;
    out->avg_frame_rate = render->constantRate;
    out->sample_aspect_ratio = encoder->sample_aspect_ratio;
    render->videoOut = out;
    return true;
}
