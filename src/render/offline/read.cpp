// -offline's reading thread: demultiplexes the input, decodes the video and hands the
// audio on (audio.cpp), into the queue to the drawing thread.
#include "render/offline/offline_internal.h"

#include <cerrno>
#include <cstdio>

#include "options/options.h"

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
    if (!render->picturesLanded && render->startTargetUs != NO_START_TIME) {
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

void readMain(OfflineRender *render) {
    AVPacket *packet = av_packet_alloc();
    bool ok = packet != nullptr;
    while (ok && !offlineStopSignal() && !render->writeFailed) {
        int result = av_read_frame(render->input, packet);
        if (result < 0) {
            AVIOContext *reader = render->input->pb;
            // The end, or a broken input: what was read is rendered either way.
            if (result != AVERROR_EOF && !(reader && avio_feof(reader)) && !offlineStopSignal()) {
                char reason[AV_ERROR_MAX_STRING_SIZE] = {};
                av_strerror(result, reason, sizeof reason);
                fprintf(stderr, "\n%s: read error (%s): rendering what was read\n",
                        render->settings.inputFileName, reason);
            }
            break;
        }
        // A stop may have cut this read short: the packet goes with the rest.
        if (offlineStopSignal()) break;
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
        if (!offlineStopSignal()) {
            avcodec_send_packet(render->videoDecoder, nullptr);
            ok = receivePictures(render);
            // A target in (or past) the last picture: that one is rendered.
            if (ok) ok = landPictures(render);
        }
        if (ok && render->audioOut) ok = handleAudioPacket(render, nullptr);
    }
    if (!ok && !render->writeFailed && !offlineStopSignal()) render->readFailed = true;
    av_frame_free(&render->heldPicture);
    av_packet_free(&packet);
    render->decoded.close();
}
