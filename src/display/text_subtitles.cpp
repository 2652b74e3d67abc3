// Text subtitles (SubRip, ASS/SSA, mov_text, WebVTT): the decoders' ASS events are
// rendered with libass and blended into the YUV picture like the bitmap subtitles.
#include "display/display.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

extern "C" {
#include <ass/ass.h>
#include <fontconfig/fontconfig.h>
#include <libavutil/frame.h>
}

#include "engine/engine.h"

struct TextSubtitleRenderer {
    ASS_Library *library = nullptr;
    ASS_Renderer *renderer = nullptr;
    ASS_Track *track = nullptr;
    bool fontsMissing = false;
};

// libass reports every font fallback and style quirk; only its errors are worth a line.
static void reportLibassMessage(int level, const char *format, va_list arguments, void *) {
    if (level > 1) return;
    fputs("libass: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
}

// Whether fontconfig knows any font at all: without one libass draws nothing, and the
// user should learn why once rather than see empty pictures.
static bool anyFontInstalled() {
    FcConfig *config = FcInitLoadConfigAndFonts();
    if (!config) return false;
    FcPattern *pattern = FcPatternCreate();
    FcObjectSet *objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet *fonts = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    bool any = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return any;
}

TextSubtitleRenderer *createTextSubtitleRenderer(const std::string &header) {
    TextSubtitleRenderer *text = new TextSubtitleRenderer;
    text->library = ass_library_init();
    if (text->library) {
        ass_set_message_cb(text->library, reportLibassMessage, nullptr);
        text->renderer = ass_renderer_init(text->library);
        text->track = ass_new_track(text->library);
    }
    if (!text->renderer || !text->track) {
        fputs("Text subtitles cannot be drawn: libass could not start.\n", stderr);
        freeTextSubtitleRenderer(&text);
        return nullptr;
    }
    static bool fontsChecked = false, fontsFound = false;
    if (!fontsChecked) {
        fontsChecked = true;
        fontsFound = anyFontInstalled();
        if (!fontsFound)
            fputs("Text subtitles cannot be drawn: no fonts are installed "
                  "(install a font package such as fonts-dejavu-core).\n",
                  stderr);
    }
    text->fontsMissing = !fontsFound;
    // The fontconfig cache is read, not rebuilt: the font packages build it when they
    // are installed, so the first picture is not held up.
    ass_set_fonts(text->renderer, nullptr, "sans-serif", ASS_FONTPROVIDER_FONTCONFIG, nullptr, 0);
    // The header may be anything a file holds: libass copies and checks it.
    std::vector<char> copy(header.begin(), header.end());
    if (!copy.empty())
        ass_process_codec_private(text->track, copy.data(), static_cast<int>(copy.size()));
    return text;
}

void freeTextSubtitleRenderer(TextSubtitleRenderer **text) {
    if (!*text) return;
    if ((*text)->track) ass_free_track((*text)->track);
    if ((*text)->renderer) ass_renderer_done((*text)->renderer);
    if ((*text)->library) ass_library_done((*text)->library);
    delete *text;
    *text = nullptr;
}

void addTextSubtitleEvent(TextSubtitleRenderer *text, int64_t startMs, int64_t durationMs,
                          const std::string &line) {
    if (!text || line.empty()) return;
    std::vector<char> copy(line.begin(), line.end());
    ass_process_chunk(text->track, copy.data(), static_cast<int>(copy.size()), startMs, durationMs);
}

void blendAssImages(AVFrame *picture, const ASS_Image *images, int left, int top) {
    if (!picture || !picture->data[0] || !picture->data[1] || !picture->data[2]) return;
    for (const ASS_Image *image = images; image; image = image->next) {
        if (!image->bitmap || image->w <= 0 || image->h <= 0 || image->stride < image->w) continue;
        // libass's colour is RGBT (T: transparency); as RGBA it goes through the same
        // studio-range conversion as the bitmap subtitles' palettes.
        uint32_t rgba = image->color;
        int opacity = 255 - static_cast<int>(rgba & 0xff);
        uint32_t yuva = convertPaletteToYuva(0xff000000u | (rgba >> 8));
        int ys = static_cast<int>((yuva >> 16) & 0xff);
        int us = static_cast<int>((yuva >> 8) & 0xff);
        int vs = static_cast<int>(yuva & 0xff);

        int64_t x0 = int64_t{left} + image->dst_x, y0 = int64_t{top} + image->dst_y;
        int leftEdge = static_cast<int>(std::max<int64_t>(x0, 0));
        int topEdge = static_cast<int>(std::max<int64_t>(y0, 0));
        int rightEdge = static_cast<int>(std::min<int64_t>(x0 + image->w, picture->width));
        int bottomEdge = static_cast<int>(std::min<int64_t>(y0 + image->h, picture->height));
        if (leftEdge >= rightEdge || topEdge >= bottomEdge) continue;
        // The chroma groups of the bitmap blending: each 2 by 2 block of the picture that
        // the image touches takes its colour with the sum of the covered alphas ÷ 4.
        for (int bandTop = topEdge; bandTop < bottomEdge;) {
            int bandBottom = std::min((bandTop | 1) + 1, bottomEdge);
            for (int groupLeft = leftEdge; groupLeft < rightEdge;) {
                int groupRight = std::min((groupLeft | 1) + 1, rightEdge);
                int alphaSum = 0;
                for (int py = bandTop; py < bandBottom; py++) {
                    const unsigned char *coverage =
                        image->bitmap + static_cast<ptrdiff_t>(py - y0) * image->stride;
                    uint8_t *luma =
                        picture->data[0] + static_cast<ptrdiff_t>(py) * picture->linesize[0];
                    for (int px = groupLeft; px < groupRight; px++) {
                        int alpha = coverage[px - x0] * opacity / 255;
                        luma[px] =
                            static_cast<uint8_t>((luma[px] * (255 - alpha) + ys * alpha) / 255);
                        alphaSum += alpha;
                    }
                }
                int alpha = alphaSum >> 2;
                uint8_t &u =
                    picture->data[1][static_cast<ptrdiff_t>(bandTop / 2) * picture->linesize[1] +
                                     groupLeft / 2];
                uint8_t &v =
                    picture->data[2][static_cast<ptrdiff_t>(bandTop / 2) * picture->linesize[2] +
                                     groupLeft / 2];
                u = static_cast<uint8_t>((u * (255 - alpha) + us * alpha) / 255);
                v = static_cast<uint8_t>((v * (255 - alpha) + vs * alpha) / 255);
                groupLeft = groupRight;
            }
            bandTop = bandBottom;
        }
    }
}

void drawTextSubtitles(TextSubtitleRenderer *text, AVFrame *picture, AVRational sampleAspect,
                       int64_t timeMs) {
    if (!text || text->fontsMissing || !picture || picture->width <= 0 || picture->height <= 0)
        return;
    ass_set_frame_size(text->renderer, picture->width, picture->height);
    int storageWidth = text->track->PlayResX > 0 ? text->track->PlayResX : picture->width;
    int storageHeight = text->track->PlayResY > 0 ? text->track->PlayResY : picture->height;
    ass_set_storage_size(text->renderer, storageWidth, storageHeight);
    // The picture's pixels are shown as wide as its sample aspect ratio says: libass
    // draws the letters for that, so they come out in their shape. Set outright, since
    // the header's PlayRes need not have the picture's shape.
    double pixelAspect = sampleAspect.num > 0 && sampleAspect.den > 0 ? av_q2d(sampleAspect) : 1;
    ass_set_pixel_aspect(text->renderer, pixelAspect);
    ASS_Image *images = ass_render_frame(text->renderer, text->track, timeMs, nullptr);
    blendAssImages(picture, images, 0, 0);
}

// The player's renderer, for the open text stream of one playback (main thread only).
static TextSubtitleRenderer *playbackText = nullptr;
static const PlaybackState *playbackTextOwner = nullptr;
static int playbackTextGeneration = -1;
static size_t playbackTextEventsFed = 0;

void drawPlaybackTextSubtitles(PlaybackState *state, AVFrame *picture, AVRational sampleAspect,
                               double picturePts) {
    if (state->subtitleStreamIndex < 0) return;
    SDL_LockMutex(state->subtitleSlotsMutex);
    if (state->textSubtitleHeader.empty()) {
        SDL_UnlockMutex(state->subtitleSlotsMutex);
        return;
    }
    // Another stream, or another playback (whose record may sit at the same address, so
    // a shorter event list tells it too): a renderer of its own.
    if (playbackTextOwner != state || playbackTextGeneration != state->textSubtitleGeneration ||
        playbackTextEventsFed > state->textSubtitleEvents.size()) {
        freeTextSubtitleRenderer(&playbackText);
        playbackText = createTextSubtitleRenderer(state->textSubtitleHeader);
        playbackTextGeneration = state->textSubtitleGeneration;
        playbackTextOwner = state;
        playbackTextEventsFed = 0;
    }
    for (; playbackTextEventsFed < state->textSubtitleEvents.size(); playbackTextEventsFed++) {
        const TextSubtitleEvent &event = state->textSubtitleEvents[playbackTextEventsFed];
        addTextSubtitleEvent(playbackText, event.startMs, event.durationMs, event.line);
    }
    SDL_UnlockMutex(state->subtitleSlotsMutex);
    drawTextSubtitles(playbackText, picture, sampleAspect, std::llround(picturePts * 1000));
}
