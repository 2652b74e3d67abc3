// -offline's drawing thread: each decoded picture turned upright, its subtitles drawn,
// laid out in the output frame and the marker burnt in at its gaze, with the output
// time and duration the encoder gives it.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "options/options.h"

// --- the layout of the output frame ---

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

// --- the drawing thread ---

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
                    render->settings.outputFileName, av_q2d(render->constantRate));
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
    const OfflineSettings &settings = render->settings;
    if (settings.gazeAtPicture &&
        settings.gazeAtPicture(settings.gazeContext, ptsSeconds, render->movieStartUs,
                               render->movieWidth, render->movieHeight, &gazeX, &gazeY)) {
        mapMovieToOutput(render->layout, render->movieWidth, render->movieHeight, gazeX, gazeY,
                         &render->markerX, &render->markerY);
        return true;
    }
    return !settings.hideMarkerInGazeGaps;
}

// How long the last picture lasts, input time base: to the end of its stream where
// the container says, else to the container's end (Matroska keeps no duration of the
// last block, and its packets then get the default one), else as long as its packet
// said, else one frame of the average rate. A stopped render has no end of its own.
static int64_t lastPictureDuration(OfflineRender *render, int64_t inputPts,
                                   int64_t packetDuration) {
    AVStream *stream = render->input->streams[render->videoIndex];
    int64_t frame = av_rescale_q(1, av_inv_q(render->constantRate), stream->time_base);
    if (offlineStopSignal()) return frame;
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

void drawMain(OfflineRender *render) {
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
