// gazeburn -offline: the gaze video rendered straight from the decoded pictures. The
// set-up: the input and its decoders, the output file with its streams and the marker,
// the stop signals; then the stages run and the file is finished whatever happened.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/time.h>
}

#include "options/options.h"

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

int offlineStopSignal() {
    return stopSignal;
}

static int openInputFile(OfflineRender *render) {
    // The streams the player would play: the first video and the first audio stream,
    // cover art left out.
    InputOpenRules rules;
    rules.interrupt.callback = stopRequested;
    rules.skipAttachedPictures = true;
    const OfflineSettings &settings = render->settings;
    rules.noVideo = settings.noVideo;
    rules.noAudio = settings.noAudio;
    rules.generatePts = settings.generatePts;
    InputStreams streams;
    AVFormatContext *input =
        openInputStreams(settings.inputFileName, settings.inputFormat, rules, &streams);
    if (!input) return EXIT_STATUS_FAILURE;
    render->input = input;
    render->movieStartUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    render->shiftUs = render->movieStartUs;
    // Past the end nothing is on screen: no file of the last picture under a wrong name.
    if (settings.startTimeUs != NO_START_TIME && input->duration != AV_NOPTS_VALUE &&
        settings.startTimeUs >= input->duration) {
        fprintf(stderr,
                "%s: -ss %0.3f is past the end of the movie (%0.3f s): nothing to render; no "
                "output is written.\n",
                settings.inputFileName, static_cast<double>(settings.startTimeUs) / 1000000,
                static_cast<double>(input->duration) / 1000000);
        return EXIT_STATUS_FAILURE;
    }
    if (settings.startTimeUs != NO_START_TIME) {
        int64_t target = settings.startTimeUs + render->movieStartUs;
        // The pictures keep their movie times. The search goes to the key frame at or
        // before the target; the reader leaves out what comes before it.
        if (av_seek_frame(input, -1, target, AVSEEK_FLAG_BACKWARD) < 0)
            fprintf(stderr, "%s: could not seek to position %0.3f\n", settings.inputFileName,
                    static_cast<double>(target) / 1000000);
        else
            render->startTargetUs = target;
    }
    render->videoIndex = streams.video;
    render->audioIndex = streams.audio;
    if (render->videoIndex < 0) {
        fprintf(stderr, "%s: no video stream to render%s; no output is written.\n",
                settings.inputFileName, settings.noVideo ? " (-vn)" : "");
        return EXIT_STATUS_FAILURE;
    }
    return EXIT_STATUS_OK;
}

AVCodecContext *openDecoder(const OfflineRender *render, AVStream *stream, bool frameThreads) {
    AVCodecContext *decoder = allocStreamDecoder(stream, render->settings.decoder);
    if (!decoder) return nullptr;
    // Without -threads: the video decoder's few frame threads, the audio decoder's one.
    if (!render->settings.threadsGiven)
        decoder->thread_count =
            frameThreads ? offlineDecoderThreads(av_cpu_count(), decoder->width, decoder->height)
                         : 1;
    if (avcodec_open2(decoder, decoder->codec, nullptr) < 0) avcodec_free_context(&decoder);
    return decoder;
}

static bool setUpOutputFile(OfflineRender *render) {
    const OfflineSettings &settings = render->settings;
    const char *outputName = settings.outputFileName;
    const AVOutputFormat *format = guessOutputFormat(outputName);
    if (!format || format->video_codec == AV_CODEC_ID_NONE) {
        fprintf(stderr, "%s: this format holds no video\n", outputName);
        return false;
    }
    if (avformat_alloc_output_context2(&render->output, format, nullptr, outputName) < 0)
        return false;
    AVStream *in = render->input->streams[render->videoIndex];
    // The output holds the pictures turned upright and no display matrix, so that every
    // player shows them the way the participant saw them.
    if (!settings.noRotate) render->turn = streamPictureTurn(in);
    turnedSize(render->turn, render->videoDecoder->width, render->videoDecoder->height,
               &render->movieWidth, &render->movieHeight);
    AVRational sampleAspect =
        turnedSampleAspect(render->turn, av_guess_sample_aspect_ratio(render->input, in, nullptr));
    render->layout =
        computeOfflineLayout(render->movieWidth, render->movieHeight, sampleAspect,
                             settings.windowGiven, settings.windowWidth, settings.windowHeight);
    const OfflineLayout &layout = render->layout;
    if (layout.width <= 0 || layout.height <= 0) {
        fprintf(stderr, "%s: no picture size to render at\n", outputName);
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
        fprintf(stderr, "Notice: %s holds no audio; the render has none.\n", outputName);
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

    static const uint8_t grey[3] = {127, 127, 127}, white[3] = {255, 255, 255};
    const uint8_t *outer = settings.markerOuter ? settings.markerOuter : grey;
    const uint8_t *inner = settings.markerInner ? settings.markerInner : white;
    render->marker = makeYuvMarker(outer, inner, settings.markerSize, settings.markerAlpha, false);
    render->fullRangeMarker =
        makeYuvMarker(outer, inner, settings.markerSize, settings.markerAlpha, true);
    // Before the first gaze sample, the picture's centre (the window's, with -x/-y).
    render->markerX = layout.letterboxed ? settings.windowWidth / 2 : render->movieWidth / 2;
    render->markerY = layout.letterboxed ? settings.windowHeight / 2 : render->movieHeight / 2;

    av_dump_format(render->output, 0, outputName, 1);
    if (!(format->flags & AVFMT_NOFILE) &&
        avio_open(&render->output->pb, outputName, AVIO_FLAG_WRITE) < 0) {
        fprintf(stderr, "Could not open '%s'\n", outputName);
        return false;
    }
    if (avformat_write_header(render->output, nullptr) < 0) {
        fprintf(stderr, "Could not write the header of '%s'\n", outputName);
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

int renderOffline(const OfflineSettings &settings) {
    // The progress lines are what a batch render shows; the libraries' notes (the
    // encoder's settings and statistics) only with -debug. Warnings and errors stay.
    if (!settings.decoder.debug && av_log_get_level() > AV_LOG_WARNING)
        av_log_set_level(AV_LOG_WARNING);
    OfflineRender *render = new OfflineRender;
    render->settings = settings;
    int status = openInputFile(render);
    if (status == EXIT_STATUS_OK) {
        AVStream *in = render->input->streams[render->videoIndex];
        render->videoDecoder = openDecoder(render, in, true);
        if (!render->videoDecoder) {
            fprintf(stderr, "%s: could not open codecs\n", settings.inputFileName);
            status = EXIT_STATUS_FAILURE;
        }
    }
    if (status != EXIT_STATUS_OK) {
        freeRender(render);
        delete render;
        return status;
    }
    if (settings.subtitles) {
        int64_t seekUs = settings.startTimeUs != NO_START_TIME
                             ? settings.startTimeUs + render->movieStartUs
                             : AV_NOPTS_VALUE;
        render->subtitles = openOfflineSubtitles(settings.inputFileName, settings.inputFormat,
                                                 settings.subtitleNumber, seekUs, settings.decoder);
    }
    if (!setUpOutputFile(render)) {
        freeRender(render);
        delete render;
        return EXIT_STATUS_OUTPUT_ERROR;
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
    int64_t startUs = settings.startTimeUs;
    if (durationUs != AV_NOPTS_VALUE && startUs != NO_START_TIME) durationUs -= startUs;
    AVRational average = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
    progress.total =
        estimateFrameCount(startUs == NO_START_TIME ? in->nb_frames : 0, durationUs, average);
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

    status = reportRenderEnd(*render, progress, status);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    freeRender(render);
    delete render;
    return status;
}
