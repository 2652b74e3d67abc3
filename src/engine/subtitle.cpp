// The subtitle thread: decodes bitmap subtitles into the four subtitle slots, with their
// palettes turned into YUVA so the display can blend them into the YUV picture.
#include "engine/engine.h"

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

int subtitleThreadMain(void *argument) {
    PlaybackState *state = static_cast<PlaybackState *>(argument);
    AVPacket *packet = av_packet_alloc();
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
                // Text subtitles are never shown; the slot is reused.
                avsubtitle_free(&slot.subtitle);
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return 0;
}
