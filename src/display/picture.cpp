// The picture display: subtitle blending, the aspect rectangle and the scaling of the
// slot's picture into it.
#include "display/display.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/engine.h"
#include "options/options.h"

float pictureAspect(int sarNum, int sarDen, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    float aspect = 0;
    if (sarNum != 0 && sarDen != 0)
        aspect = static_cast<float>(static_cast<double>(sarNum) / sarDen * width / height);
    if (!(aspect > 0)) aspect = static_cast<float>(width) / static_cast<float>(height);
    return aspect;
}

// rint (halves to even), then the bit of value 2 cleared (363 becomes 361, 362 becomes
// 360): the rectangle keeps exactly the size it has always had, pixel for pixel.
static int roundClearingBit1(double value) {
    double rounded = std::rint(value);
    if (rounded >= INT_MAX) return INT_MAX;
    return static_cast<int>(rounded) & -3;
}

SDL_Rect computeDisplayRect(int displayWidth, int displayHeight, float aspect) {
    SDL_Rect rect = {0, 0, 0, 0};
    if (displayWidth <= 0 || displayHeight <= 0 || !(aspect > 0) || !std::isfinite(aspect))
        return rect;
    // The products are taken in float, like the rest of the rectangle arithmetic.
    int h = displayHeight;
    int w = roundClearingBit1(displayHeight * aspect);
    if (w > displayWidth) {
        w = displayWidth;
        h = roundClearingBit1(displayWidth / aspect);
    }
    rect.x = (displayWidth - w) / 2;
    rect.y = (displayHeight - h) / 2;
    rect.w = w;
    rect.h = h;
    return rect;
}

SDL_Rect pictureDisplayRect(int width, int height, int sarNum, int sarDen, int displayWidth,
                            int displayHeight) {
    return computeDisplayRect(displayWidth, displayHeight,
                              pictureAspect(sarNum, sarDen, width, height));
}

// Alpha 0 over studio-range black: what a bitmap index past the palette stands for.
static constexpr uint32_t TRANSPARENT_YUVA = 0x00108080;

void blendSubtitle(AVFrame *picture, const AVSubtitleRect *rect) {
    if (!picture || !rect || rect->type != SUBTITLE_BITMAP) return;
    if (!picture->data[0] || !picture->data[1] || !picture->data[2]) return;
    if (!rect->data[0] || !rect->data[1] || rect->w <= 0 || rect->h <= 0 ||
        rect->linesize[0] < rect->w)
        return;

    // A copy of full length, so that no bitmap index can read past the decoder's palette.
    uint32_t palette[256];
    int colours = std::clamp(rect->nb_colors, 0, 256);
    std::copy_n(reinterpret_cast<const uint32_t *>(rect->data[1]), colours, palette);
    std::fill(palette + colours, palette + 256, TRANSPARENT_YUVA);

    // Only the part inside the picture is blended: a rectangle placed for a larger
    // picture (or a bad stream) must not write outside the planes.
    int left = std::max(rect->x, 0);
    int top = std::max(rect->y, 0);
    int right = static_cast<int>(std::min<int64_t>(int64_t{rect->x} + rect->w, picture->width));
    int bottom = static_cast<int>(std::min<int64_t>(int64_t{rect->y} + rect->h, picture->height));
    if (left >= right || top >= bottom) return;

    uint8_t *lumaPlane = picture->data[0];
    uint8_t *uPlane = picture->data[1];
    uint8_t *vPlane = picture->data[2];
    // Bands and groups follow the picture's 2 by 2 chroma blocks: a band ends at the
    // next even row, a group at the next even column, or at the rectangle's edge. An odd
    // first row or column, and a lone last one, thus form groups of their own.
    for (int bandTop = top; bandTop < bottom;) {
        int bandBottom = std::min((bandTop | 1) + 1, bottom);
        for (int groupLeft = left; groupLeft < right;) {
            int groupRight = std::min((groupLeft | 1) + 1, right);
            int alphaSum = 0, uSum = 0, vSum = 0, count = 0;
            for (int py = bandTop; py < bandBottom; py++) {
                const uint8_t *indices =
                    rect->data[0] + static_cast<ptrdiff_t>(py - rect->y) * rect->linesize[0];
                uint8_t *luma = lumaPlane + static_cast<ptrdiff_t>(py) * picture->linesize[0];
                for (int px = groupLeft; px < groupRight; px++) {
                    uint32_t entry = palette[indices[px - rect->x]];
                    int alpha = static_cast<int>(entry >> 24);
                    int y = static_cast<int>((entry >> 16) & 0xff);
                    luma[px] = static_cast<uint8_t>((luma[px] * (255 - alpha) + y * alpha) / 255);
                    alphaSum += alpha;
                    uSum += static_cast<int>((entry >> 8) & 0xff);
                    vSum += static_cast<int>(entry & 0xff);
                    count++;
                }
            }
            // The sum of alphas ÷ 4 for any group size: a chroma sample covered by one
            // subtitle pixel of four moves a quarter of the way.
            int alpha = alphaSum >> 2;
            ptrdiff_t chroma =
                static_cast<ptrdiff_t>(bandTop / 2) * picture->linesize[1] + groupLeft / 2;
            uint8_t &u = uPlane[chroma];
            u = static_cast<uint8_t>((u * count * (255 - alpha) + uSum * alpha) / (255 * count));
            chroma = static_cast<ptrdiff_t>(bandTop / 2) * picture->linesize[2] + groupLeft / 2;
            uint8_t &v = vPlane[chroma];
            v = static_cast<uint8_t>((v * count * (255 - alpha) + vSum * alpha) / (255 * count));
            groupLeft = groupRight;
        }
        bandTop = bandBottom;
    }
}

// The subtitle to blend into a picture of `picturePts`: the one waiting at the read
// index once its start has come; null otherwise. It stays blended into every picture
// until the refresh releases it.
static const AVSubtitle *dueSubtitle(const PlaybackState *state, double picturePts) {
    if (state->subtitleStreamIndex < 0 || state->subtitleSlotCount <= 0) return nullptr;
    const SubtitleSlot &slot = state->subtitleSlots[state->subtitleReadIndex];
    if (!(picturePts >= slot.pts + slot.subtitle.start_display_time / 1000.0)) return nullptr;
    return &slot.subtitle;
}

// SDL's packed formats are native-endian words, hence the endian-dependent names on
// the media side.
AVPixelFormat pixelFormatOfSurface(Uint32 format) {
    switch (format) {
    case SDL_PIXELFORMAT_XRGB8888:
        return AV_PIX_FMT_0RGB32;
    case SDL_PIXELFORMAT_ARGB8888:
        return AV_PIX_FMT_RGB32;
    case SDL_PIXELFORMAT_XBGR8888:
        return AV_PIX_FMT_0BGR32;
    case SDL_PIXELFORMAT_ABGR8888:
        return AV_PIX_FMT_BGR32;
    case SDL_PIXELFORMAT_RGBX8888:
        return AV_PIX_FMT_NE(RGB0, 0BGR);
    case SDL_PIXELFORMAT_RGBA8888:
        return AV_PIX_FMT_RGB32_1;
    case SDL_PIXELFORMAT_BGRX8888:
        return AV_PIX_FMT_NE(BGR0, 0RGB);
    case SDL_PIXELFORMAT_BGRA8888:
        return AV_PIX_FMT_BGR32_1;
    case SDL_PIXELFORMAT_RGB24:
        return AV_PIX_FMT_RGB24;
    case SDL_PIXELFORMAT_BGR24:
        return AV_PIX_FMT_BGR24;
    case SDL_PIXELFORMAT_RGB565:
        return AV_PIX_FMT_RGB565;
    case SDL_PIXELFORMAT_BGR565:
        return AV_PIX_FMT_BGR565;
    case SDL_PIXELFORMAT_RGB555:
        return AV_PIX_FMT_RGB555;
    case SDL_PIXELFORMAT_BGR555:
        return AV_PIX_FMT_BGR555;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// Kept between pictures: the conversion only changes with the picture or window size.
static PictureScaler displayScaler;
// For window formats the scaler cannot write: the picture is scaled into this surface
// and SDL converts it on the blit.
static SDL_Surface *conversionSurface = nullptr;

// Scales `picture` into `rect` of `screen`. False when the conversion cannot be made.
static bool scalePictureInto(const AVFrame *picture, SDL_Surface *screen, const SDL_Rect &rect) {
    AVPixelFormat target = pixelFormatOfSurface(screen->format->format);
    SDL_Surface *destination = screen;
    SDL_Rect place = rect;
    // The scaler's vector code stores past the end of lines this narrow (seen at 8
    // pixels): such a picture goes through a wider scratch surface too.
    const int narrowWidth = 16;
    if (target == AV_PIX_FMT_NONE || rect.w < narrowWidth) {
        int scratchWidth = std::max<int>(rect.w, narrowWidth);
        if (!conversionSurface || conversionSurface->w != scratchWidth ||
            conversionSurface->h != rect.h) {
            SDL_FreeSurface(conversionSurface);
            conversionSurface = SDL_CreateRGBSurfaceWithFormat(0, scratchWidth, rect.h, 32,
                                                               SDL_PIXELFORMAT_XRGB8888);
            if (!conversionSurface) return false;
        }
        destination = conversionSurface;
        target = AV_PIX_FMT_0RGB32;
        place = {0, 0, rect.w, rect.h};
    }

    // The display's scaling is the main thread's largest cost per picture: block means
    // where the picture is a whole multiple of the rectangle (an exact area average at
    // a fraction of the cost), else one bilinear pass, which widens its filter with the
    // reduction, so a film shrunk into the window keeps its detail without aliasing.
    lockIfNeeded(destination);
    uint8_t *pixels = static_cast<uint8_t *>(destination->pixels) + place.y * destination->pitch +
                      place.x * destination->format->BytesPerPixel;
    bool scaled = scalePictureToPixels(&displayScaler, picture, pixels, destination->pitch, rect.w,
                                       rect.h, target);
    unlockIfNeeded(destination);
    if (!scaled) return false;

    if (destination != screen) {
        SDL_Rect source = {0, 0, rect.w, rect.h};
        SDL_Rect blitRect = rect;
        SDL_BlitSurface(conversionSurface, &source, screen, &blitRect);
    }
    return true;
}

// The slot may hold the decoder's own picture, which the decoder still predicts the next
// ones from: then the picture gets a copy of its own. Planes without buffer references
// belong to whoever put them there and are written in place.
static bool makePictureWritable(AVFrame *picture) {
    if (!picture->buf[0] || av_frame_is_writable(picture)) return true;
    return av_frame_make_writable(picture) >= 0;
}

// Scales the picture into its display rectangle of the window surface (*rect); false
// when nothing was drawn.
static bool drawPictureInWindow(const PlaybackState *state, const AVFrame *picture,
                                AVRational sampleAspect, SDL_Rect *rect) {
    *rect = pictureDisplayRect(picture->width, picture->height, sampleAspect.num, sampleAspect.den,
                               state->displayWidth, state->displayHeight);
    // The window surface may briefly be smaller than the size last recorded (a
    // resize whose event is still queued): never write outside it.
    bool fits = rect->w > 0 && rect->h > 0 && rect->x + rect->w <= screenSurface->w &&
                rect->y + rect->h <= screenSurface->h;
    return fits && scalePictureInto(picture, screenSurface, *rect);
}

void redrawShownPicture(PlaybackState *state) {
    const AVFrame *picture = state->shownPicture;
    if (!picture || !picture->data[0] || picture->width <= 0 || picture->height <= 0 ||
        !screenSurface)
        return;
    // A new window surface holds nothing yet: the bars are black, as after a refresh.
    SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 0, 0, 0));
    SDL_Rect rect = {0, 0, 0, 0};
    drawPictureInWindow(state, picture, state->shownSampleAspect, &rect);
    if (mainWindow) SDL_UpdateWindowSurface(mainWindow);
}

void showPicture(PlaybackState *state) {
    FrameSlot &slot = state->frameSlot;
    if (slot.picture && slot.picture->data[0] && slot.picture->width > 0 &&
        slot.picture->height > 0 && screenSurface) {
        // Into the slot's planes before the scaling, so that a subtitle scales with its
        // picture.
        if (const AVSubtitle *subtitle = dueSubtitle(state, slot.pts))
            if (makePictureWritable(slot.picture))
                for (unsigned i = 0; i < subtitle->num_rects; i++)
                    blendSubtitle(slot.picture, subtitle->rects[i]);
        if (state->subtitleStreamIndex >= 0 && makePictureWritable(slot.picture))
            drawPlaybackTextSubtitles(state, slot.picture, slot.sampleAspect, slot.pts);
        SDL_Rect rect = {0, 0, 0, 0};
        if (drawPictureInWindow(state, slot.picture, slot.sampleAspect, &rect) && mainWindow)
            SDL_UpdateWindowSurfaceRects(mainWindow, &rect, 1);
    }
    // gazeburn burns the marker in and records the window, also when there was no
    // picture to show.
    if (state->settings.hooks.afterPicture) state->settings.hooks.afterPicture(state);
}
