// The subtitle thread: decodes bitmap subtitles into the four subtitle slots, with their
// palettes turned into YUVA so the display can blend them into the YUV picture, and
// keeps the event lines of text subtitles for the display's text renderer.
#include "engine/engine.h"

#include <cstring>
#include <set>
#include <tuple>

uint32_t convertPaletteToYuva(uint32_t rgba) {
    // BT.601 studio range in 10-bit fixed point; >> on signed values shifts arithmetically.
    int a = static_cast<int>((rgba >> 24) & 0xff);
    int r = static_cast<int>((rgba >> 16) & 0xff);
    int g = static_cast<int>((rgba >> 8) & 0xff);
    int b = static_cast<int>(rgba & 0xff);
    int y = (263 * r + 516 * g + 100 * b + 16896) >> 10;
    int u = ((-152 * r - 298 * g + 450 * b + 511) >> 10) + 128;
    int v = ((450 * r - 377 * g - 73 * b + 511) >> 10) + 128;
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(y) << 16 |
           static_cast<uint32_t>(u) << 8 | static_cast<uint32_t>(v);
}

void startTextSubtitles(PlaybackState *state, const AVCodecContext *decoder) {
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(decoder->codec_id);
    bool text = descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
    SDL_LockMutex(state->subtitleSlotsMutex);
    state->textSubtitleHeader.clear();
    if (text && decoder->subtitle_header && decoder->subtitle_header_size > 0)
        state->textSubtitleHeader.assign(reinterpret_cast<const char *>(decoder->subtitle_header),
                                         static_cast<size_t>(decoder->subtitle_header_size));
    state->textSubtitleEvents.clear();
    state->textSubtitleGeneration += 1;
    SDL_UnlockMutex(state->subtitleSlotsMutex);
}

// The event line without its leading ReadOrder field: the decoders count that afresh
// after a seek, so it cannot tell a new event from one decoded again.
static const char *afterReadOrder(const char *line) {
    const char *comma = strchr(line, ',');
    return comma ? comma + 1 : nullptr;
}

using TextEventKey = std::tuple<int64_t, int64_t, std::string>;

// Appends the text events of `subtitle` that the list does not hold yet.
static void keepTextEvents(PlaybackState *state, const AVSubtitle &subtitle, const AVPacket *packet,
                           std::set<TextEventKey> *known) {
    AVRational timeBase = state->subtitleStream.load()->time_base;
    if (packet->pts == AV_NOPTS_VALUE) return; // no time to show it at
    int64_t startMs = av_rescale_q(packet->pts, timeBase, {1, 1000}) + subtitle.start_display_time;
    int64_t durationMs =
        packet->duration > 0 ? av_rescale_q(packet->duration, timeBase, {1, 1000}) : 0;
    if (durationMs <= 0 && subtitle.end_display_time > subtitle.start_display_time &&
        subtitle.end_display_time != UINT32_MAX)
        durationMs = subtitle.end_display_time - subtitle.start_display_time;
    if (durationMs <= 0) durationMs = 5000; // an open end: a few seconds, as players do
    for (unsigned i = 0; i < subtitle.num_rects; i++) {
        const AVSubtitleRect *rect = subtitle.rects[i];
        if (rect->type != SUBTITLE_ASS || !rect->ass) continue;
        const char *rest = afterReadOrder(rect->ass);
        if (!rest) continue;
        if (!known->emplace(startMs, durationMs, rest).second) continue;
        SDL_LockMutex(state->subtitleSlotsMutex);
        size_t order = state->textSubtitleEvents.size();
        state->textSubtitleEvents.push_back(
            {startMs, durationMs, std::to_string(order) + "," + rest});
        SDL_UnlockMutex(state->subtitleSlotsMutex);
    }
}

int subtitleThreadMain(void *argument) {
    PlaybackState *state = static_cast<PlaybackState *>(argument);
    AVPacket *packet = av_packet_alloc();
    std::set<TextEventKey> knownTextEvents; // of this stream, for decoding again after a seek
    while (packet) {
        while (state->paused && !state->subtitleQueue.abortRequest) SDL_Delay(10);
        if (fifoGet(&state->subtitleQueue, packet) < 0) break;

        SDL_LockMutex(state->subtitleSlotsMutex);
        while (state->subtitleSlotCount > SUBTITLE_SLOT_COUNT - 1 &&
               !state->subtitleQueue.abortRequest)
            SDL_CondWait(state->subtitleSlotsCond, state->subtitleSlotsMutex);
        SDL_UnlockMutex(state->subtitleSlotsMutex);
        if (state->subtitleQueue.abortRequest) break;

        SubtitleSlot &slot = state->subtitleSlots[state->subtitleWriteIndex];
        double pts = 0;
        if (packet->pts != AV_NOPTS_VALUE)
            pts = packet->pts * av_q2d(state->subtitleStream.load()->time_base);

        int ready = 0;
        SDL_LockMutex(state->subtitleDecoderMutex);
        int result =
            avcodec_decode_subtitle2(state->subtitleDecoder, &slot.subtitle, &ready, packet);
        SDL_UnlockMutex(state->subtitleDecoderMutex);

        if (result >= 0 && ready) {
            if (slot.subtitle.format == 0) {
                slot.pts = pts;
                for (unsigned i = 0; i < slot.subtitle.num_rects; i++) {
                    AVSubtitleRect *rect = slot.subtitle.rects[i];
                    uint32_t *palette = reinterpret_cast<uint32_t *>(rect->data[1]);
                    for (int c = 0; palette && c < rect->nb_colors; c++)
                        palette[c] = convertPaletteToYuva(palette[c]);
                }
                state->subtitleWriteIndex = (state->subtitleWriteIndex + 1) % SUBTITLE_SLOT_COUNT;
                SDL_LockMutex(state->subtitleSlotsMutex);
                state->subtitleSlotCount += 1; // no signal: the refresh polls the count
                SDL_UnlockMutex(state->subtitleSlotsMutex);
            } else {
                // Text: the events go to the list the display renders from; the slot is
                // reused.
                keepTextEvents(state, slot.subtitle, packet, &knownTextEvents);
                avsubtitle_free(&slot.subtitle);
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return 0;
}
