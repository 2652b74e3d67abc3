// The video thread: decodes the packets of the open video stream into the one picture
// slot, keeps the video clock and carries out the step mode of the s key.
#include "engine/engine.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/motion_vector.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "options/options.h"

SwsContext *getCachedScaler(CachedScaler *scaler, int sourceWidth, int sourceHeight,
                            int sourceFormat, int targetWidth, int targetHeight, int targetFormat,
                            int flags) {
    if (scaler->context && scaler->sourceWidth == sourceWidth &&
        scaler->sourceHeight == sourceHeight && scaler->sourceFormat == sourceFormat &&
        scaler->targetWidth == targetWidth && scaler->targetHeight == targetHeight &&
        scaler->targetFormat == targetFormat && scaler->flags == flags)
        return scaler->context;
    freeCachedScaler(scaler);
    SwsContext *context = sws_getContext(
        sourceWidth, sourceHeight, static_cast<AVPixelFormat>(sourceFormat), targetWidth,
        targetHeight, static_cast<AVPixelFormat>(targetFormat), flags, nullptr, nullptr, nullptr);
    if (context)
        *scaler = {context,     sourceWidth,  sourceHeight, sourceFormat,
                   targetWidth, targetHeight, targetFormat, flags};
    return context;
}

void freeCachedScaler(CachedScaler *scaler) {
    sws_freeContext(scaler->context);
    *scaler = CachedScaler{};
}

// Seconds one picture lasts, without repeated fields; 0 when the stream does not say.
static double frameDuration(const AVCodecContext *decoder, const AVStream *stream) {
    const AVRational rates[] = {decoder->framerate, stream->avg_frame_rate, stream->r_frame_rate};
    for (AVRational rate : rates)
        if (rate.num > 0 && rate.den > 0) return av_q2d(av_inv_q(rate));
    return 0;
}

// -vismv: the exported motion vectors as white lines on the luma plane.
static void drawMotionVectors(const AVFrame *decoded, AVFrame *picture) {
    const AVFrameSideData *side = av_frame_get_side_data(decoded, AV_FRAME_DATA_MOTION_VECTORS);
    if (!side) return;
    const AVMotionVector *vectors = reinterpret_cast<const AVMotionVector *>(side->data);
    size_t count = side->size / sizeof(AVMotionVector);
    for (size_t i = 0; i < count; i++) {
        int x0 = vectors[i].src_x, y0 = vectors[i].src_y;
        int x1 = vectors[i].dst_x, y1 = vectors[i].dst_y;
        int dx = abs(x1 - x0), dy = -abs(y1 - y0);
        int stepX = x0 < x1 ? 1 : -1, stepY = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        for (;;) {
            if (x0 >= 0 && y0 >= 0 && x0 < picture->width && y0 < picture->height)
                picture->data[0][y0 * picture->linesize[0] + x0] = 235;
            if (x0 == x1 && y0 == y1) break;
            int doubled = 2 * error;
            if (doubled >= dy) error += dy, x0 += stepX;
            if (doubled <= dx) error += dx, y0 += stepY;
        }
    }
}

// Waits until `ready` holds or the queue is aborted; false on abort.
template <typename Ready> static bool waitForSlot(PlaybackState *state, Ready ready) {
    SDL_LockMutex(state->frameSlotsMutex);
    while (!ready() && !state->videoQueue.abortRequest)
        SDL_CondWait(state->frameSlotsCond, state->frameSlotsMutex);
    SDL_UnlockMutex(state->frameSlotsMutex);
    return !state->videoQueue.abortRequest;
}

// Whether the slot's picture can take a conversion: a YUV 4:2:0 buffer nobody else holds
// (the one allocated for the slot, or a decoder's picture the decoder has let go of).
static bool holdsWritablePicture(const FrameSlot &slot) {
    return slot.picture && slot.picture->data[0] && slot.picture->format == AV_PIX_FMT_YUV420P &&
           slot.picture->width == slot.width && slot.picture->height == slot.height &&
           av_frame_is_writable(slot.picture);
}

// Asks the main thread for a slot picture of width × height (the decoded size, turned)
// and waits for it; false when the thread must end.
static bool requestSlotPicture(PlaybackState *state, FrameSlot &slot, int width, int height) {
    state->videoWidth = width;
    state->videoHeight = height;
    SDL_LockMutex(state->frameSlotsMutex);
    slot.allocated = 0;
    SDL_UnlockMutex(state->frameSlotsMutex);
    SDL_Event event = {};
    event.type = allocPictureEventType;
    event.user.data1 = state;
    SDL_PushEvent(&event);
    return waitForSlot(state, [&slot] { return slot.allocated != 0; });
}

// A turned picture is written on this thread, once, into the slot's own buffer: the
// main thread then shows and maps a plain picture of the turned size, at no cost of its
// own. Pictures the turn does not take as they are (not YUV 4:2:0, or with motion
// vectors to draw in the stored picture's terms) are converted into a picture of the
// stored size first.
static void turnIntoSlot(PlaybackState *state, const AVFrame *decoded, AVFrame *slotPicture) {
    const AVFrame *source = decoded;
    if (decoded->format != AV_PIX_FMT_YUV420P || state->settings.decoder.motionVectors) {
        AVFrame *&unturned = state->unturnedPicture;
        if (!unturned || unturned->width != decoded->width || unturned->height != decoded->height) {
            av_frame_free(&unturned);
            unturned = av_frame_alloc();
            if (!unturned) return;
            unturned->format = AV_PIX_FMT_YUV420P;
            unturned->width = decoded->width;
            unturned->height = decoded->height;
            if (av_frame_get_buffer(unturned, 0) < 0) {
                av_frame_free(&unturned);
                return;
            }
        }
        if (decoded->format == AV_PIX_FMT_YUV420P) {
            av_image_copy(unturned->data, unturned->linesize,
                          const_cast<const uint8_t **>(decoded->data), decoded->linesize,
                          AV_PIX_FMT_YUV420P, decoded->width, decoded->height);
        } else if (SwsContext *scaler = getCachedScaler(
                       &state->videoScaler, decoded->width, decoded->height, decoded->format,
                       decoded->width, decoded->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC)) {
            sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height, unturned->data,
                      unturned->linesize);
        } else {
            return;
        }
        if (state->settings.decoder.motionVectors) drawMotionVectors(decoded, unturned);
        source = unturned;
    }
    turnPicture(source, slotPicture, state->videoTurn);
}

// Puts one decoded picture into the slot; false when the thread must end. `decoded` is
// left without a picture. `landing`: the picture a seek was asked to show.
static bool queuePicture(PlaybackState *state, AVFrame *decoded, double pts, bool landing) {
    if (!waitForSlot(state, [state] { return state->frameSlotCount == 0; })) return false;

    FrameSlot &slot = state->frameSlot;
    const PictureTurn &turn = state->videoTurn;
    bool turned = !isIdentityTurn(turn);
    int width, height;
    turnedSize(turn, decoded->width, decoded->height, &width, &height);
    AVRational aspect = av_guess_sample_aspect_ratio(nullptr, state->videoStream, decoded);
    if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{0, 1};
    aspect = turnedSampleAspect(turn, aspect);
    // Size and aspect reach the main thread together, before it is asked for a picture of
    // this size: laid out by the size alone, the marker would be mapped onto the whole
    // window, into the bars beside a picture of non-square pixels.
    SDL_LockMutex(state->frameSlotsMutex);
    state->decodedGeometry = {width, height, aspect};
    SDL_UnlockMutex(state->frameSlotsMutex);
    if (!slot.picture || slot.width != width || slot.height != height) {
        if (!requestSlotPicture(state, slot, width, height)) return false;
    }
    // Without a picture (the allocation failed) this one is dropped.
    if (!slot.picture) return true;

    // A YUV 4:2:0 picture is shown from the decoder's own buffer: the slot takes over the
    // reference instead of copying the planes. Whoever writes into it later (the motion
    // vectors here, a subtitle on the main thread) must first have a buffer of its own.
    bool keepDecoderPicture =
        decoded->format == AV_PIX_FMT_YUV420P && !state->settings.decoder.motionVectors && !turned;
    if (keepDecoderPicture) {
        av_frame_unref(slot.picture);
        av_frame_move_ref(slot.picture, decoded);
    } else {
        // The slot may hold a decoder's picture from before: conversions go into a
        // buffer the slot owns, allocated on the main thread like the first one.
        if (!holdsWritablePicture(slot) && !requestSlotPicture(state, slot, width, height))
            return false;
        if (!holdsWritablePicture(slot)) return true;
        if (turned) {
            turnIntoSlot(state, decoded, slot.picture);
        } else if (decoded->format == AV_PIX_FMT_YUV420P) {
            av_image_copy(slot.picture->data, slot.picture->linesize,
                          const_cast<const uint8_t **>(decoded->data), decoded->linesize,
                          AV_PIX_FMT_YUV420P, decoded->width, decoded->height);
        } else if (SwsContext *scaler = getCachedScaler(
                       &state->videoScaler, decoded->width, decoded->height, decoded->format,
                       slot.width, slot.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC)) {
            sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height,
                      slot.picture->data, slot.picture->linesize);
        }
        if (state->settings.decoder.motionVectors && !turned)
            drawMotionVectors(decoded, slot.picture);
    }

    slot.sampleAspect = aspect;
    state->videoSampleAspectNum = aspect.num;
    state->videoSampleAspectDen = aspect.den;
    slot.pts = pts;
    slot.seekLanding = landing ? 1 : 0;
    SDL_LockMutex(state->frameSlotsMutex);
    state->frameSlotCount += 1; // no signal: the refresh polls the count
    SDL_UnlockMutex(state->frameSlotsMutex);
    return true;
}

// Half a microsecond: a picture at the target's microsecond is at the target.
static constexpr double TARGET_TOLERANCE_SECONDS = 0.0000005;

// A seek was carried out, or one is waiting in the queue for this thread to see it.
static bool landingWanted(PlaybackState *state) {
    return state->videoSkipping || state->videoQueue.flushes != state->videoFlushesSeen;
}

// The first picture of a seek: the one on screen at its target. Step mode and pause
// stay as they are; a landing while paused holds back the pictures after it.
static bool queueLanding(PlaybackState *state, AVFrame *picture, double pts) {
    state->videoSkipping = 0;
    bool keepRunning = queuePicture(state, picture, pts, true);
    state->videoLandedPaused = state->paused ? 1 : 0;
    state->videoLandedFlushes = state->videoFlushesSeen;
    return keepRunning;
}

// A picture after the landing. While paused the landing stays on screen: the picture
// waits for playback to resume, and is dropped when another seek comes first.
static bool queueNextPicture(PlaybackState *state, AVFrame *decoded, double pts) {
    if (state->videoLandedPaused) {
        unsigned flushes = state->videoFlushesSeen;
        while (state->paused && !state->videoQueue.abortRequest &&
               state->videoQueue.flushes == flushes)
            SDL_Delay(10);
        if (state->videoQueue.abortRequest) return false;
        if (state->videoQueue.flushes != flushes) return true;
        state->videoLandedPaused = 0;
    }
    return queuePicture(state, decoded, pts, false);
}

// One picture while a seek lands: those at or before the target wait in the held
// picture, each replacing the one before, until a later picture (or the end) shows
// which was on screen at the target. A target before the first picture shows the first.
static bool handleSkippedPicture(PlaybackState *state, AVFrame *decoded, double pts) {
    AVFrame *held = state->videoHeldPicture;
    if (pts <= state->videoSkipTargetUs / 1000000.0 + TARGET_TOLERANCE_SECONDS) {
        av_frame_unref(held);
        av_frame_move_ref(held, decoded);
        state->videoHeldPts = pts;
        return true;
    }
    if (!held->buf[0]) return queueLanding(state, decoded, pts);
    bool keepRunning = queueLanding(state, held, state->videoHeldPts);
    av_frame_unref(held);
    return keepRunning && queueNextPicture(state, decoded, pts);
}

// A packet taken from the queue with its flush count: false when it comes from before
// a seek that has happened since (it is not decoded). The first packet after a new
// flush starts the landing on that seek's target. Call with videoDecoderMutex held, so
// no seek runs between this test and the decoder call.
static bool acceptPacket(PlaybackState *state, unsigned takenFlushes) {
    if (takenFlushes != state->videoQueue.flushes) return false;
    if (takenFlushes != state->videoFlushesSeen) {
        state->videoFlushesSeen = takenFlushes;
        state->videoSkipping = 1;
        state->videoSkipTargetUs = state->seekLandingUs;
        // The running clock stands for pictures without a time (and those at 0): after
        // a seek it runs on from the target, not from where playback was.
        state->videoClock = std::max(state->videoSkipTargetUs / 1000000.0, 0.0);
        state->videoLandedPaused = 0;
        av_frame_unref(state->videoHeldPicture);
    }
    return true;
}

// Sends one packet (or, for the empty end packet, the drain request) and queues every
// picture the decoder gives for it; false when the thread must end.
static bool decodePacket(PlaybackState *state, AVFrame *decoded, AVPacket *packet,
                         unsigned takenFlushes) {
    AVCodecContext *decoder = state->videoDecoder;
    AVStream *stream = state->videoStream;
    bool draining = packet->size == 0 && !packet->data;

    SDL_LockMutex(state->videoDecoderMutex);
    if (!acceptPacket(state, takenFlushes)) {
        SDL_UnlockMutex(state->videoDecoderMutex);
        return true;
    }
    if (!draining && packet->pts == AV_NOPTS_VALUE)
        noteDecodeTime(&state->videoDecodeTimes, packet->dts);
    int sent = avcodec_send_packet(decoder, draining ? nullptr : packet);
    if (sent == AVERROR_EOF) {
        // Drained before and not reset by a seek since: start afresh.
        avcodec_flush_buffers(decoder);
        sent = avcodec_send_packet(decoder, draining ? nullptr : packet);
    }
    SDL_UnlockMutex(state->videoDecoderMutex);

    bool keepRunning = true;
    while (sent >= 0 && keepRunning) {
        SDL_LockMutex(state->videoDecoderMutex);
        int received = avcodec_receive_frame(decoder, decoded);
        // Stored with decode times only (AVI): the decoder's guess is the time of a later
        // packet, as many as it holds pictures back, which would show them late.
        if (received >= 0 && decoded->pts == AV_NOPTS_VALUE &&
            !state->videoDecodeTimes.sent.empty())
            decoded->best_effort_timestamp =
                takePictureTime(&state->videoDecodeTimes, decoded->pkt_dts, decoder->has_b_frames);
        SDL_UnlockMutex(state->videoDecoderMutex);
        if (received < 0) break;

        double pts = 0;
        if (decoded->best_effort_timestamp != AV_NOPTS_VALUE)
            pts = decoded->best_effort_timestamp * av_q2d(stream->time_base);
        // A picture without a time stamp, or at 0, continues the running clock.
        if (pts == 0) pts = state->videoClock;
        double duration = frameDuration(decoder, stream);
        state->videoClock = pts + duration + decoded->repeat_pict * duration * 0.5;
        if (state->videoSkipping)
            keepRunning = handleSkippedPicture(state, decoded, pts);
        else
            keepRunning = queueNextPicture(state, decoded, pts);
        av_frame_unref(decoded);
    }

    if (draining && keepRunning && state->videoSkipping) {
        // The target lies in (or after) the last picture: that one is shown.
        if (state->videoHeldPicture->buf[0])
            keepRunning = queueLanding(state, state->videoHeldPicture, state->videoHeldPts);
        state->videoSkipping = 0;
        state->videoLandedFlushes = state->videoFlushesSeen;
        av_frame_unref(state->videoHeldPicture);
    }
    if (draining && keepRunning) {
        SDL_LockMutex(state->videoDecoderMutex);
        avcodec_flush_buffers(decoder); // ready for packets after a seek
        SDL_UnlockMutex(state->videoDecoderMutex);
        state->videoDrained = 1;
    }
    return keepRunning;
}

// Step mode: after every packet the main thread, which owns `paused`, is asked to pause
// again, and the next packet waits for its answer (a pause, or the end of step mode).
static void stepAfterPacket(PlaybackState *state) {
    if (!stepFlag || state->paused) return;
    SDL_Event event = {};
    event.type = stepPauseEventType;
    event.user.data1 = state;
    if (SDL_PushEvent(&event) < 1) return;
    while (stepFlag && !state->paused && !state->videoQueue.abortRequest) SDL_Delay(1);
}

int videoThreadMain(void *argument) {
    PlaybackState *state = static_cast<PlaybackState *>(argument);
    AVFrame *decoded = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    // The stream's display matrix says how its pictures are seen; -norotate shows them
    // as stored.
    state->videoTurn =
        state->settings.noRotate ? PictureTurn{1, 0, 0, 1} : streamPictureTurn(state->videoStream);
    state->videoHeldPicture = av_frame_alloc();
    if (decoded && packet && state->videoHeldPicture) {
        for (;;) {
            // A seek decodes on to its target also while paused, so its picture is shown.
            while (state->paused && !state->videoQueue.abortRequest && !landingWanted(state))
                SDL_Delay(10);
            unsigned takenFlushes = 0;
            if (fifoGetCounted(&state->videoQueue, packet, &takenFlushes) < 0) break;
            bool endMarker = packet->size == 0;
            if (!endMarker) state->videoDrained = 0;
            bool keepRunning = decodePacket(state, decoded, packet, takenFlushes);
            av_packet_unref(packet);
            if (!keepRunning) break;
            if (!endMarker) stepAfterPacket(state);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&decoded);
    av_frame_free(&state->videoHeldPicture);
    freeCachedScaler(&state->videoScaler);
    av_frame_free(&state->unturnedPicture);
    return 0;
}
