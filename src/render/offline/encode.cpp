// -offline's encoding stage, on the calling thread: the drawn pictures encoded and
// written with the audio packets between them, in the order they come.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <cstdio>

#include "options/options.h"

// Several stages may report a failure, but the exchange returns the old value, so the first call
// alone prints its reason.
void noteWriteError(OfflineRender *render, int error) {
    if (render->writeFailed.exchange(true)) return;
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, reason, sizeof reason);
    fprintf(stderr, "\nError while writing %s: %s\n", render->settings.outputFileName, reason);
}

// av_interleaved_write_frame takes over the packet's reference and leaves the packet blank, even
// on error, so encodeVideo can receive into the same one again.
static bool writePacket(OfflineRender *render, AVPacket *packet) {
    if (render->writeFailed) return false;
    int result = av_interleaved_write_frame(render->output, packet);
    if (result < 0) {
        noteWriteError(render, result);
        return false;
    }
    return true;
}

// Encodes `frame` (null: the end, drained) and writes what the encoder gives back.
static bool encodeVideo(OfflineRender *render, AVFrame *frame, Progress *progress) {
    AVCodecContext *encoder = render->videoEncoder;
    // Kept by pts because B-frames make packets come out in another order than the pictures went
    // in. An unknown duration (0) is not stored.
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
        // EAGAIN means the encoder wants another picture first, EOF that it is drained; neither is
        // a failure, so ok stays true.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) {
            fputs("\nError while encoding a video frame\n", stderr);
            ok = false;
            break;
        }
        render->framesWritten++;
        auto duration = render->durationsByPts.find(packet->pts);
        if (duration != render->durationsByPts.end()) {
            // A duration set by the encoder wins over the stored one.
            if (packet->duration <= 0) packet->duration = duration->second;
            render->durationsByPts.erase(duration);
        }
        if (packet->pts != AV_NOPTS_VALUE) {
            double seconds = packet->pts * av_q2d(encoder->time_base);
            render->lastPictureSeconds = std::max(render->lastPictureSeconds, seconds);
            // The negated test also holds when firstPictureSeconds is NaN, which a plain
            // greater-than would not.
            if (!(render->firstPictureSeconds <= seconds)) render->firstPictureSeconds = seconds;
        }
        // Comes after the duration is filled in, as pts, dts and duration are rescaled together:
        // from 1/25 to 1/12800, a duration of 1 becomes 512.
        av_packet_rescale_ts(packet, encoder->time_base, render->videoOut->time_base);
        packet->stream_index = render->videoOut->index;
        ok = writePacket(render, packet);
        progress->update(*render, false);
    }
    av_packet_free(&packet);
    return ok;
}

void encodeLoop(OfflineRender *render, Progress *progress) {
    StageItem item;
    bool ok = true;
    while (render->drawn.get(&item)) {
        if (ok && item.picture) {
            ok = encodeVideo(render, item.picture, progress);
        } else if (ok && item.audioPacket) {
            ok = writePacket(render, item.audioPacket);
        }
        // Runs after a failure too, so no item taken from the queue leaks.
        StageQueue::freeItem(&item);
        if (!ok) {
            // The others stop: the reader sees writeFailed, the queues are emptied.
            render->writeFailed = true;
            render->drawn.drain();
            render->decoded.drain();
        }
    }
    // The null frame brings out the pictures the encoder still holds for look-ahead and
    // reordering.
    if (ok) ok = encodeVideo(render, nullptr, progress);
    if (!ok) render->writeFailed = true;
    progress->update(*render, true);
}
