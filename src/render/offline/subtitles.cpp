// -offline's subtitles: one subtitle stream read from an input of its own, a little
// ahead of the picture being drawn, so that a cue is there for the first picture of its
// time however the file interleaves its packets.
#include "render/render.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "options/options.h"

namespace {
// A decoded bitmap subtitle with its palette in YUVA, shown from startSeconds to
// endSeconds (infinity: until the next one starts).
struct BitmapCue {
    double startSeconds, endSeconds;
    AVSubtitle subtitle;
};
} // namespace

// Every pointer starts null and the list empty, because a failed open hands the struct to
// closeOfflineSubtitles at whatever stage it has reached.
struct OfflineSubtitles {
    AVFormatContext *input = nullptr;
    int streamIndex = -1;
    AVCodecContext *decoder = nullptr;
    AVPacket *packet = nullptr;
    bool atEnd = false;
    // Minus infinity makes the first call read, whatever time it asks for.
    double readSeconds = -INFINITY;       // time of the last packet read
    // Stays null for bitmap streams.
    TextSubtitleRenderer *text = nullptr; // text streams
    int64_t textEvents = 0;               // the next event's ReadOrder
    // Each cue owns its AVSubtitle, which has no destructor: call avsubtitle_free before removing
    // one.
    std::deque<BitmapCue> bitmaps;        // bitmap streams, in time order
    bool otherFormatNoticed = false;
};

// Sets the caller's pointer to null, so a second call does nothing.
void closeOfflineSubtitles(OfflineSubtitles **subtitles) {
    OfflineSubtitles *s = *subtitles;
    if (!s) return;
    for (BitmapCue &cue : s->bitmaps) avsubtitle_free(&cue.subtitle);
    freeTextSubtitleRenderer(&s->text);
    av_packet_free(&s->packet);
    avcodec_free_context(&s->decoder);
    avformat_close_input(&s->input);
    delete s;
    *subtitles = nullptr;
}

// `number` counts subtitle streams only, from 0. Returns null after printing the reason; otherwise
// the caller owns the result and ends it with closeOfflineSubtitles.
OfflineSubtitles *openOfflineSubtitles(const char *fileName, const AVInputFormat *format,
                                       int number, int64_t seekUs,
                                       const DecoderSettings &decoderSettings) {
    OfflineSubtitles *s = new OfflineSubtitles;
    auto fail = [&](const char *why) {
        fprintf(stderr, "%s: %s; the render goes on without subtitles.\n", fileName, why);
        closeOfflineSubtitles(&s);
        return nullptr;
    };
    if (avformat_open_input(&s->input, fileName, format, nullptr) < 0 ||
        avformat_find_stream_info(s->input, nullptr) < 0)
        return fail("cannot open the movie again for its subtitles");
    int seen = 0;
    for (unsigned i = 0; i < s->input->nb_streams; i++) {
        AVStream *stream = s->input->streams[i];
        bool subtitle = stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
        // `seen` goes on counting after the match, so that the message below can give the total.
        // With video, audio and two subtitle streams and number 1, stream 2 is discarded, stream 3
        // chosen, and `seen` ends at 2.
        if (subtitle && seen++ == number)
            s->streamIndex = static_cast<int>(i);
        else
            stream->discard = AVDISCARD_ALL;
    }
    if (s->streamIndex < 0) {
        char why[128];
        if (seen == 0)
            snprintf(why, sizeof why, "no subtitle stream");
        else
            snprintf(why, sizeof why, "no subtitle stream %d (-sst counts from 0; there %s %d)",
                     number, seen == 1 ? "is" : "are", seen);
        return fail(why);
    }
    // From where the pictures start, like the render's own input.
    if (seekUs != AV_NOPTS_VALUE) av_seek_frame(s->input, -1, seekUs, AVSEEK_FLAG_BACKWARD);
    AVStream *stream = s->input->streams[s->streamIndex];
    s->decoder = allocStreamDecoder(stream, decoderSettings);
    if (!s->decoder || avcodec_open2(s->decoder, s->decoder->codec, nullptr) < 0)
        return fail("cannot open the subtitle decoder");
    s->packet = av_packet_alloc();
    if (!s->packet) return fail("out of memory");
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(s->decoder->codec_id);
    if (descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB)) {
        std::string header;
        if (s->decoder->subtitle_header && s->decoder->subtitle_header_size > 0)
            header.assign(reinterpret_cast<const char *>(s->decoder->subtitle_header),
                          static_cast<size_t>(s->decoder->subtitle_header_size));
        s->text = createTextSubtitleRenderer(header);
        if (!s->text) return fail("cannot start the text subtitle renderer");
    }
    return s;
}

// Takes one decoded subtitle into the text renderer or the bitmap list.
static void keepSubtitle(OfflineSubtitles *s, AVSubtitle *subtitle, double packetSeconds,
                         double packetDurationSeconds) {
    // Display times are milliseconds after the packet's time: a packet at 10 s with a start of 200
    // shows from 10.2 s.
    double start = packetSeconds + subtitle->start_display_time / 1000.0;
    // The packet's duration wins and counts from the start; the decoder's end time counts from the
    // packet. For that cue a duration of 2 s ends it at 12.2 s; without one, an end of 3200 gives
    // 13.2 s. With neither it stays open.
    double end = INFINITY;
    if (packetDurationSeconds > 0)
        end = start + packetDurationSeconds;
    else if (subtitle->end_display_time > subtitle->start_display_time &&
             subtitle->end_display_time != UINT32_MAX)
        end = packetSeconds + subtitle->end_display_time / 1000.0;
    if (subtitle->format == 0) {
        for (unsigned i = 0; i < subtitle->num_rects; i++) {
            AVSubtitleRect *rect = subtitle->rects[i];
            // Converted in place once, here, so that drawing the cue on many pictures does not
            // repeat it.
            uint32_t *palette = reinterpret_cast<uint32_t *>(rect->data[1]);
            for (int c = 0; palette && c < rect->nb_colors; c++)
                palette[c] = convertPaletteToYuva(palette[c]);
        }
        // A cue without an end ends the one before it.
        if (!s->bitmaps.empty() && s->bitmaps.back().endSeconds > start)
            s->bitmaps.back().endSeconds = start;
        // A cue without rectangles is kept too: it has ended the one before it and draws nothing.
        // The copy shares the rectangles' pointers, so the original must be emptied or they would
        // be freed twice.
        s->bitmaps.push_back({start, end, *subtitle});
        *subtitle = AVSubtitle{}; // the list owns it now
        return;
    }
    if (s->text) {
        int64_t startMs = std::llround(start * 1000);
        // A text event needs a finite duration, so an open end becomes five seconds.
        int64_t durationMs = std::isfinite(end) ? std::llround((end - start) * 1000) : 5000;
        for (unsigned i = 0; i < subtitle->num_rects; i++) {
            const AVSubtitleRect *rect = subtitle->rects[i];
            if (rect->type != SUBTITLE_ASS || !rect->ass) continue;
            // `rest` keeps its comma, so only the first field is replaced: "0,0,Default,..."
            // becomes "7,0,Default,..." when textEvents is 7.
            const char *rest = strchr(rect->ass, ',');
            if (!rest) continue;
            addTextSubtitleEvent(s->text, startMs, durationMs,
                                 std::to_string(s->textEvents++) + rest);
        }
    }
    avsubtitle_free(subtitle);
}

// Reads and decodes the stream's packets up to the first one after `seconds`.
static void readSubtitlesUntil(OfflineSubtitles *s, double seconds) {
    AVRational timeBase = s->input->streams[s->streamIndex]->time_base;
    // Asked for 5.0 with packets at 4.2 and 7.5, it reads both, then nothing more until a call
    // reaches 7.5. Equality reads on, so that cues sharing one time all arrive.
    while (!s->atEnd && s->readSeconds <= seconds) {
        // A read error counts as the end too: no later call tries again.
        if (av_read_frame(s->input, s->packet) < 0) {
            s->atEnd = true;
            break;
        }
        if (s->packet->stream_index == s->streamIndex && s->packet->pts != AV_NOPTS_VALUE) {
            s->readSeconds = s->packet->pts * av_q2d(timeBase);
            AVSubtitle subtitle = {};
            int ready = 0;
            // A packet that fails to decode is skipped, but its time has already counted towards
            // the stop.
            if (avcodec_decode_subtitle2(s->decoder, &subtitle, &ready, s->packet) >= 0 && ready)
                keepSubtitle(s, &subtitle, s->readSeconds, s->packet->duration * av_q2d(timeBase));
            // Reading far ahead (after -ss) keeps only what may still be shown.
            while (!s->bitmaps.empty() && s->bitmaps.front().endSeconds <= seconds) {
                avsubtitle_free(&s->bitmaps.front().subtitle);
                s->bitmaps.pop_front();
            }
        }
        // Packets of other streams need this as well, before the next read.
        av_packet_unref(s->packet);
    }
}

// Times must not run backwards between calls: reading only moves forward and ended cues are freed.
void drawOfflineSubtitles(OfflineSubtitles *s, AVFrame *picture, AVRational sampleAspect,
                          double ptsSeconds) {
    if (!s) return;
    readSubtitlesUntil(s, ptsSeconds);
    bool planar420 =
        picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P;
    if (!planar420) {
        if (!s->otherFormatNoticed)
            fprintf(stderr, "\nNotice: subtitles are drawn on YUV 4:2:0 pictures only; this "
                            "movie's are not, so they are left out.\n");
        s->otherFormatNoticed = true;
        return;
    }
    // readSubtitlesUntil drops ended cues only when it reads a packet; a cue can also end while
    // the reader is already ahead.
    while (!s->bitmaps.empty() && s->bitmaps.front().endSeconds <= ptsSeconds) {
        avsubtitle_free(&s->bitmaps.front().subtitle);
        s->bitmaps.pop_front();
    }
    // The front cue may still lie in the future, having been read ahead.
    bool bitmapDue = !s->bitmaps.empty() && s->bitmaps.front().startSeconds <= ptsSeconds;
    if (!bitmapDue && !s->text) return;
    // The decoder may still hold this buffer as a reference picture, so a shared one is copied
    // before drawing. Pictures with nothing to draw have returned already and avoid the copy.
    if (av_frame_make_writable(picture) < 0) return;
    if (bitmapDue)
        for (unsigned i = 0; i < s->bitmaps.front().subtitle.num_rects; i++)
            blendSubtitle(picture, s->bitmaps.front().subtitle.rects[i]);
    // Rounded to milliseconds in the same way as the events' start times.
    if (s->text) drawTextSubtitles(s->text, picture, sampleAspect, std::llround(ptsSeconds * 1000));
}
