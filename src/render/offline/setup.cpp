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
    rules.noVideo = videoDisable;
    rules.noAudio = audioDisable;
    const AVInputFormat *format = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
    InputStreams streams;
    AVFormatContext *input = openInputStreams(inputFileName, format, rules, &streams);
    if (!input) return EXIT_STATUS_FAILURE;
    render->input = input;
    render->movieStartUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    render->shiftUs = render->movieStartUs;
    if (startTime != NO_START_TIME) {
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
        return EXIT_STATUS_FAILURE;
    }
    return EXIT_STATUS_OK;
}

AVCodecContext *openDecoder(AVStream *stream, bool frameThreads) {
    AVCodecContext *decoder = allocStreamDecoder(stream);
    if (!decoder) return nullptr;
    // Without -threads: the video decoder's few frame threads, the audio decoder's one.
    if (!threadCountGiven)
        decoder->thread_count =
            frameThreads ? offlineDecoderThreads(av_cpu_count(), decoder->width, decoder->height)
                         : 1;
    if (avcodec_open2(decoder, decoder->codec, nullptr) < 0) avcodec_free_context(&decoder);
    return decoder;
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
    if (status == EXIT_STATUS_OK) {
        AVStream *in = render->input->streams[render->videoIndex];
        render->videoDecoder = openDecoder(in, true);
        if (!render->videoDecoder) {
            fprintf(stderr, "%s: could not open codecs\n", inputFileName);
            status = EXIT_STATUS_FAILURE;
        }
    }
    if (status != EXIT_STATUS_OK) {
        freeRender(render);
        delete render;
        return status;
    }
    if (offlineSubtitles) {
        const AVInputFormat *format = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
        int64_t seekUs =
            startTime != NO_START_TIME ? startTime + render->movieStartUs : AV_NOPTS_VALUE;
        render->subtitles =
            openOfflineSubtitles(inputFileName, format, offlineSubtitleNumber, seekUs);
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
    if (durationUs != AV_NOPTS_VALUE && startTime != NO_START_TIME) durationUs -= startTime;
    AVRational average = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
    progress.total =
        estimateFrameCount(startTime == NO_START_TIME ? in->nb_frames : 0, durationUs, average);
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
