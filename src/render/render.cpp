// gazeburn's output movie: set-up, capture of the window and finishing.
#include "render/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "options/options.h"

const AVOutputFormat *outputFormat = nullptr;
AVFormatContext *outputContext = nullptr;
AVStream *outputVideoStream = nullptr;
AVCodecContext *outputEncoder = nullptr;
AVFrame *encoderPicture = nullptr;
int64_t capturedFrameCount = 0;
AVCodecID inputVideoCodecId = AV_CODEC_ID_NONE;

constexpr int OUTPUT_BIT_RATE = 400000;
constexpr int OUTPUT_GOP_SIZE = 12;
constexpr AVRational FALLBACK_FRAME_RATE = {25, 1};
constexpr double HIGHEST_FRAME_RATE = 240;

// Those of the set-up, for the file's creation and the closing messages.
static OutputSettings outputSettings;
// The file is created at the first capture (or at the end, when the input opened).
static bool fileOpened = false;
// The header is written only for an output with a stream; the trailer only after it.
static bool headerWritten = false;
// Set when the file could not be created or a frame not written: nothing more is
// recorded, and finishOutput reports the failure (status 4) at the orderly end.
static bool outputFailed = false;
// Kept between captures: it only changes when the window changes size or format.
static CachedScaler captureScaler = {};
static AVPacket *encodedPacket = nullptr;

// Says why the set-up failed; the status is for the program's end.
static ExitStatus failSetUp(const char *message, ExitStatus status) {
    fputs(message, stderr);
    return status;
}

AVRational probeInputVideo(const char *fileName, const AVInputFormat *format, AVCodecID *codecId) {
    *codecId = AV_CODEC_ID_NONE;
    AVRational rate = {0, 1};
    if (!fileName || strcmp(fileName, "pipe:") == 0) return rate;

    // The playback opens the input again and reports its problems itself; the probe
    // stays quiet. No other thread exists yet, so the level can be changed and put back.
    int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, fileName, format, nullptr) == 0) {
        if (avformat_find_stream_info(input, nullptr) >= 0) {
            for (unsigned i = 0; i < input->nb_streams; i++) {
                const AVStream *stream = input->streams[i];
                if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
                *codecId = stream->codecpar->codec_id;
                rate = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0
                           ? stream->avg_frame_rate
                           : stream->r_frame_rate;
                break;
            }
        }
        avformat_close_input(&input);
    }
    av_log_set_level(level);
    return rate;
}

static bool usableRate(AVRational rate) {
    if (rate.num <= 0 || rate.den <= 0) return false;
    double fps = av_q2d(rate);
    return fps > 0 && fps <= HIGHEST_FRAME_RATE;
}

std::vector<AVRational> outputFrameRateCandidates(AVRational inputRate,
                                                  const AVRational *supported) {
    std::vector<AVRational> candidates;
    if (usableRate(inputRate)) {
        // MPEG-4 Part 2 stores the time base in 16 bits; no encoder needs more precision.
        AVRational rate;
        av_reduce(&rate.num, &rate.den, inputRate.num, inputRate.den, 65535);
        candidates.push_back(rate);
        std::vector<AVRational> offered;
        for (const AVRational *r = supported; r && (r->num != 0 || r->den != 0); r++)
            if (av_cmp_q(*r, rate) != 0 && usableRate(*r)) offered.push_back(*r);
        double wanted = av_q2d(rate);
        std::stable_sort(offered.begin(), offered.end(), [wanted](AVRational a, AVRational b) {
            return std::fabs(av_q2d(a) - wanted) < std::fabs(av_q2d(b) - wanted);
        });
        candidates.insert(candidates.end(), offered.begin(), offered.end());
    }
    bool hasFallback = false;
    for (AVRational r : candidates)
        hasFallback = hasFallback || av_cmp_q(r, FALLBACK_FRAME_RATE) == 0;
    if (!hasFallback) candidates.push_back(FALLBACK_FRAME_RATE);
    return candidates;
}

const AVOutputFormat *guessOutputFormat(const char *fileName) {
    const AVOutputFormat *format = av_guess_format(nullptr, fileName, nullptr);
    if (format) return format;
    puts("Could not deduce output format from file extension: using MPEG.");
    return av_guess_format("mpeg", nullptr, nullptr);
}

bool needsGlobalHeader(const AVOutputFormat *format) {
    if (!format) return false;
    if (format->flags & AVFMT_GLOBALHEADER) return true;
    const char *name = format->name ? format->name : "";
    return strcmp(name, "mp4") == 0 || strcmp(name, "mov") == 0 || strcmp(name, "3gp") == 0;
}

// Black in the encoder's picture, so that a capture without a readable window still
// gives a defined frame.
static void clearPicture(AVFrame *picture) {
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; i++) linesizes[i] = picture->linesize[i];
    av_image_fill_black(picture->data, linesizes, static_cast<AVPixelFormat>(picture->format),
                        AVCOL_RANGE_MPEG, picture->width, picture->height);
}

// An encoder context with the parameters every output gets, at `rate`, opened; null
// when the encoder refuses it (with the library's reasons printed only when `verbose`).
static AVCodecContext *openEncoderAt(const AVCodec *codec, int width, int height, AVRational rate,
                                     bool verbose) {
    AVCodecContext *encoder = avcodec_alloc_context3(codec);
    if (!encoder) return nullptr;
    encoder->codec_id = outputFormat->video_codec;
    encoder->codec_type = AVMEDIA_TYPE_VIDEO;
    encoder->bit_rate = OUTPUT_BIT_RATE;
    encoder->width = width;
    encoder->height = height;
    encoder->time_base = av_inv_q(rate);
    encoder->framerate = rate;
    encoder->gop_size = OUTPUT_GOP_SIZE;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    if (encoder->codec_id == AV_CODEC_ID_MPEG2VIDEO) encoder->max_b_frames = 2;
    if (encoder->codec_id == AV_CODEC_ID_MPEG1VIDEO) encoder->mb_decision = 2;
    if (needsGlobalHeader(outputFormat)) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    int level = av_log_get_level();
    if (!verbose) av_log_set_level(AV_LOG_QUIET);
    int result = avcodec_open2(encoder, codec, nullptr);
    av_log_set_level(level);
    if (result < 0) avcodec_free_context(&encoder);
    return encoder;
}

// Opens the stream's encoder at the input's frame rate, or the nearest one it takes.
static ExitStatus openEncoder(AVStream *stream, int width, int height) {
    const AVCodec *codec = avcodec_find_encoder(outputFormat->video_codec);
    if (!codec) return failSetUp("codec not found\n", EXIT_STATUS_OUTPUT_ERROR);

    AVCodecID inputCodec = AV_CODEC_ID_NONE;
    AVRational inputRate =
        probeInputVideo(outputSettings.inputFileName, outputSettings.inputFormat, &inputCodec);
    inputVideoCodecId = outputSettings.noVideo ? AV_CODEC_ID_NONE : inputCodec;
    // Without a video stream the refresh shows a blank frame every 40 ms: 25 fps.
    if (outputSettings.noVideo) inputRate = {0, 1};

    // An encoder's list of rates may hold some it refuses at the normal compliance
    // level (MPEG-1's unofficial ones): the first rate it really opens with wins.
    // Other refusals (the picture size) fail every rate; the last attempt shows why.
    std::vector<AVRational> candidates =
        outputFrameRateCandidates(inputRate, codec->supported_framerates);
    AVCodecContext *encoder = nullptr;
    AVRational rate = FALLBACK_FRAME_RATE;
    for (size_t i = 0; i < candidates.size() && !encoder; i++) {
        rate = candidates[i];
        encoder = openEncoderAt(codec, width, height, rate, i + 1 == candidates.size());
    }
    if (!encoder || avcodec_parameters_from_context(stream->codecpar, encoder) < 0)
        return failSetUp("could not open codec\n", EXIT_STATUS_OUTPUT_ERROR);
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = rate;
    outputEncoder = encoder;

    AVFrame *picture = av_frame_alloc();
    if (picture) {
        picture->format = encoder->pix_fmt;
        picture->width = width;
        picture->height = height;
        if (av_frame_get_buffer(picture, 0) < 0) av_frame_free(&picture);
    }
    if (!picture) return failSetUp("Could not allocate picture\n", EXIT_STATUS_OUTPUT_ERROR);
    clearPicture(picture);
    encoderPicture = picture;
    return EXIT_STATUS_OK;
}

ExitStatus setUpOutput(const OutputSettings &settings) {
    outputSettings = settings;
    const char *outputName = settings.outputFileName;
    outputFormat = guessOutputFormat(outputName);
    if (!outputFormat)
        return failSetUp("Could not find suitable output format\n", EXIT_STATUS_OUTPUT_ERROR);

    outputContext = avformat_alloc_context();
    if (!outputContext) return failSetUp("Memory error\n", EXIT_STATUS_OUTPUT_ERROR);
    outputContext->oformat = outputFormat;
    outputContext->url = av_strdup(outputName);
    if (!outputContext->url) return failSetUp("Memory error\n", EXIT_STATUS_OUTPUT_ERROR);

    outputVideoStream = nullptr;
    capturedFrameCount = 0;
    if (outputFormat->video_codec != AV_CODEC_ID_NONE) {
        AVStream *stream = avformat_new_stream(outputContext, nullptr);
        if (!stream) return failSetUp("Could not alloc stream\n", EXIT_STATUS_FAILURE);
        // The picture size is the window's at start-up and stays so for the whole run
        // (gazeburn refuses -nodisp, so there is a window).
        ExitStatus status =
            openEncoder(stream, screenSurface ? screenSurface->w : settings.windowWidth,
                        screenSurface ? screenSurface->h : settings.windowHeight);
        if (status != EXIT_STATUS_OK) return status;
        outputVideoStream = stream;
    }
    if (outputFormat->audio_codec != AV_CODEC_ID_NONE)
        fputs("Audio output not implemented!\n", stderr);

    av_dump_format(outputContext, 0, outputName, 1);
    encodedPacket = av_packet_alloc();
    if (!encodedPacket) return failSetUp("Memory error\n", EXIT_STATUS_OUTPUT_ERROR);
    return EXIT_STATUS_OK;
}

// Creates the file and writes the header, once. Deferred from the set-up until the input
// has given something to render, so that an input that does not open leaves no output
// file behind and an earlier file of that name as it was. False, after saying so, when
// the file cannot be made (then or at an earlier call).
static bool openOutputFile() {
    if (fileOpened || !outputContext) return !outputFailed;
    const char *outputName = outputSettings.outputFileName;
    fileOpened = true;
    if (!(outputFormat->flags & AVFMT_NOFILE) &&
        avio_open(&outputContext->pb, outputName, AVIO_FLAG_WRITE) < 0) {
        fprintf(stderr, "Could not open '%s'\n", outputName);
        outputFailed = true;
        return false;
    }
    // A muxer without streams has nothing to write (and refuses a header); every
    // capture then reports the missing video instead.
    if (outputVideoStream) {
        if (avformat_write_header(outputContext, nullptr) < 0) {
            fprintf(stderr, "Could not write the header of '%s'\n", outputName);
            outputFailed = true;
            return false;
        }
        headerWritten = true;
    }
    return true;
}

// Hands `frame` (null: the end) to the encoder and writes every packet it gives back.
// False when the encoder or the muxer failed.
static bool encodeAndWrite(AVFrame *frame) {
    int result = avcodec_send_frame(outputEncoder, frame);
    if (result < 0 && result != AVERROR_EOF) return false;
    for (;;) {
        result = avcodec_receive_packet(outputEncoder, encodedPacket);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
        if (result < 0) return false;
        av_packet_rescale_ts(encodedPacket, outputEncoder->time_base, outputVideoStream->time_base);
        encodedPacket->stream_index = outputVideoStream->index;
        // The muxer takes the packet's reference, also on failure.
        if (av_interleaved_write_frame(outputContext, encodedPacket) < 0) return false;
    }
}

// Gives `picture` a buffer that nobody else references, with undefined content; the
// old buffer stays with whoever still holds it. False without memory.
static bool takeUnsharedBuffer(AVFrame *picture) {
    if (av_frame_is_writable(picture)) return true;
    AVFrame *fresh = av_frame_alloc();
    if (!fresh) return false;
    fresh->format = picture->format;
    fresh->width = picture->width;
    fresh->height = picture->height;
    bool made = av_frame_get_buffer(fresh, 0) >= 0;
    if (made) {
        av_frame_unref(picture);
        av_frame_move_ref(picture, fresh);
    }
    av_frame_free(&fresh);
    return made;
}

// Converts `screen` into the encoder's picture; false when it cannot be read.
static bool convertScreen(SDL_Surface *screen, AVPixelFormat source) {
    // At the encoder's size only the colour conversion and the halving of the chroma
    // are left. Full-width chroma input with area averaging gives each chroma sample the
    // mean of its 2 by 2 pixels, to within 1, in half the time of the default path (which
    // also blurs the luma). After a resize the picture is scaled properly.
    bool sameSize = screen->w == outputEncoder->width && screen->h == outputEncoder->height;
    SwsContext *scaler = getCachedScaler(
        &captureScaler, screen->w, screen->h, source, outputEncoder->width, outputEncoder->height,
        outputEncoder->pix_fmt, sameSize ? SWS_AREA | SWS_FULL_CHR_H_INP : SWS_BICUBIC);
    if (!scaler) return false;
    lockIfNeeded(screen);
    const uint8_t *planes[4] = {static_cast<const uint8_t *>(screen->pixels), nullptr, nullptr,
                                nullptr};
    const int pitches[4] = {screen->pitch, 0, 0, 0};
    sws_scale(scaler, planes, pitches, 0, screen->h, encoderPicture->data,
              encoderPicture->linesize);
    unlockIfNeeded(screen);
    return true;
}

// The run cannot record any more. It ends through its orderly end, which saves the
// offsets first: ending the process here would lose the operator's corrections.
static void stopRecording() {
    outputFailed = true;
    postQuitEvent(currentPlayback);
}

void captureFrame(AVFormatContext *context, AVStream *stream, SDL_Surface *screen) {
    if (!context || !stream || !outputEncoder || !encoderPicture || outputFailed) return;
    if (context == outputContext && !openOutputFile()) {
        stopRecording();
        return;
    }

    // A window format the scaler cannot read is converted by SDL first.
    SDL_Surface *captured = screen;
    AVPixelFormat source = AV_PIX_FMT_NONE;
    if (screen) {
        source = pixelFormatOfSurface(screen->format->format);
        if (source == AV_PIX_FMT_NONE) {
            captured = SDL_ConvertSurfaceFormat(screen, SDL_PIXELFORMAT_XRGB8888, 0);
            source = pixelFormatOfSurface(SDL_PIXELFORMAT_XRGB8888);
        }
    }

    // An input without video has no decoder: its codec shows as 0 (none).
    PlaybackState *state = currentPlayback;
    int inputCodec = state && state->videoStreamIndex >= 0 ? inputVideoCodecId : 0;
    // Both debug lines in one write: standard error is unbuffered.
    fprintf(stderr,
            "invid: %d - %d, outvid: %d - %d"
            "sdl_surf: w=%d, h=%d, pitch=%d ; screen: w=%d, h=%d ; ffmpeg: linesize "
            "=%d,%d,%d,%d\n",
            source, inputCodec, outputEncoder->pix_fmt, outputEncoder->codec_id,
            captured ? captured->w : 0, captured ? captured->h : 0, captured ? captured->pitch : 0,
            screen ? screen->w : 0, screen ? screen->h : 0, encoderPicture->linesize[0],
            encoderPicture->linesize[1], encoderPicture->linesize[2], encoderPicture->linesize[3]);

    // The encoder may still hold the previous frame (it keeps a reference until the
    // next one): write into a buffer of our own. A screen that is converted in full
    // overwrites every byte, so a new buffer will do; an unreadable screen repeats the
    // previous picture, which needs the copy.
    bool readable = captured && captured->w > 0 && captured->h > 0;
    bool written =
        readable ? takeUnsharedBuffer(encoderPicture) : av_frame_make_writable(encoderPicture) >= 0;
    if (written && readable && !convertScreen(captured, source)) clearPicture(encoderPicture);
    if (captured != screen) SDL_FreeSurface(captured);

    // Each capture is the next frame, whatever the spacing of the pictures on screen.
    encoderPicture->pts = capturedFrameCount++;
    if (!written || !encodeAndWrite(encoderPicture)) {
        fputs("Error while writing video frame\n", stderr);
        stopRecording();
    }
}

void burnMarkerAndCapture(PlaybackState *) {
    drawGazeMarker();
    if (outputFailed) return; // the run is ending
    if (outputContext && outputVideoStream) {
        fputs("Valid output video: Saving frame.\n", stderr);
        captureFrame(outputContext, outputVideoStream, screenSurface);
    } else {
        fputs("ERROR: Invalid output video: Not loaded?\n", stderr);
    }
}

void showBlankFrame(PlaybackState *) {
    if (screenSurface) {
        SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 0, 0, 0));
        drawGazeMarker();
        if (mainWindow) SDL_UpdateWindowSurface(mainWindow);
    }
    if (outputContext && outputVideoStream)
        captureFrame(outputContext, outputVideoStream, screenSurface);
    else
        fputs("ERROR: Invalid output video: Not loaded?\n", stderr);
}

int finishOutput(bool inputOpened, bool videoOpened) {
    bool nothingRecorded = videoOpened && capturedFrameCount == 0 && outputVideoStream;
    // An input that opened but never showed a picture still gives a (short) movie.
    if (inputOpened) openOutputFile();
    // After a failed write the file is not finished: what it holds is all there is, and
    // the error that stopped the recording has been said.
    bool failed = outputFailed;
    if (outputEncoder && headerWritten && !failed && !encodeAndWrite(nullptr)) {
        fputs("Error while writing video frame\n", stderr);
        failed = true;
    }
    if (outputContext && headerWritten && !failed && av_write_trailer(outputContext) < 0) {
        fputs("Error while writing video frame\n", stderr);
        failed = true;
    }
    if (outputContext && outputFormat && !(outputFormat->flags & AVFMT_NOFILE))
        avio_closep(&outputContext->pb);

    avcodec_free_context(&outputEncoder);
    av_frame_free(&encoderPicture);
    av_packet_free(&encodedPacket);
    freeCachedScaler(&captureScaler);
    avformat_free_context(outputContext);
    outputContext = nullptr;
    outputVideoStream = nullptr;
    outputFormat = nullptr;
    fileOpened = false;
    headerWritten = false;
    outputFailed = false;

    if (failed) return EXIT_STATUS_OUTPUT_ERROR;
    // A movie whose pictures never reached the screen (none could be decoded, or the
    // run was stopped before the first) gives an output without a frame: a failure.
    if (!nothingRecorded) return EXIT_STATUS_OK;
    fprintf(stderr, "%s: no picture of %s was recorded.\n", outputSettings.outputFileName,
            outputSettings.inputFileName ? outputSettings.inputFileName : "the movie");
    return EXIT_STATUS_FAILURE;
}
