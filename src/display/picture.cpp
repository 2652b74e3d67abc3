// The picture display: aspect rectangle and the scaling of the slot's picture into it.
#include "display/display.h"

#include <climits>
#include <cmath>
#include <cstdio>

extern "C" {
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

// The libraries' name for the layout of an SDL pixel format; AV_PIX_FMT_NONE for one
// that has no twin there. SDL's packed formats are native-endian words, hence the
// endian-dependent names on the media side.
static AVPixelFormat avFormatOfSurface(Uint32 format) {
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
static SwsContext *displayScaler = nullptr;
// For window formats the scaler cannot write: the picture is scaled into this surface
// and SDL converts it on the blit.
static SDL_Surface *conversionSurface = nullptr;

// Scales `picture` into `rect` of `screen`. False when the conversion cannot be made.
static bool scalePictureInto(const AVFrame *picture, SDL_Surface *screen, const SDL_Rect &rect) {
    AVPixelFormat target = avFormatOfSurface(screen->format->format);
    SDL_Surface *destination = screen;
    SDL_Rect place = rect;
    if (target == AV_PIX_FMT_NONE) {
        if (!conversionSurface || conversionSurface->w != rect.w ||
            conversionSurface->h != rect.h) {
            SDL_FreeSurface(conversionSurface);
            conversionSurface =
                SDL_CreateRGBSurfaceWithFormat(0, rect.w, rect.h, 32, SDL_PIXELFORMAT_XRGB8888);
            if (!conversionSurface) return false;
        }
        destination = conversionSurface;
        target = AV_PIX_FMT_0RGB32;
        place = {0, 0, rect.w, rect.h};
    }

    displayScaler = sws_getCachedContext(displayScaler, picture->width, picture->height,
                                         static_cast<AVPixelFormat>(picture->format), rect.w,
                                         rect.h, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!displayScaler) return false;

    lockIfNeeded(destination);
    uint8_t *pixels = static_cast<uint8_t *>(destination->pixels) + place.y * destination->pitch +
                      place.x * destination->format->BytesPerPixel;
    uint8_t *planes[4] = {pixels, nullptr, nullptr, nullptr};
    int pitches[4] = {destination->pitch, 0, 0, 0};
    sws_scale(displayScaler, picture->data, picture->linesize, 0, picture->height, planes, pitches);
    unlockIfNeeded(destination);

    if (destination != screen) {
        SDL_Rect blitRect = rect;
        SDL_BlitSurface(conversionSurface, nullptr, screen, &blitRect);
    }
    return true;
}

void showPicture(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlots[state->frameReadIndex];
    const AVFrame *picture = slot.picture;
    if (picture && picture->data[0] && picture->width > 0 && picture->height > 0 && screenSurface) {
        float aspect = pictureAspect(slot.sampleAspect.num, slot.sampleAspect.den, picture->width,
                                     picture->height);

        // Subtitle blending into the slot's planes belongs here: before the scaling, so
        // that a subtitle scales with its picture.

        SDL_Rect rect = computeDisplayRect(state->displayWidth, state->displayHeight, aspect);
        // The window surface may briefly be smaller than the size last recorded (a
        // resize whose event is still queued): never write outside it.
        bool fits = rect.w > 0 && rect.h > 0 && rect.x + rect.w <= screenSurface->w &&
                    rect.y + rect.h <= screenSurface->h;
        if (fits && scalePictureInto(picture, screenSurface, rect) && mainWindow)
            SDL_UpdateWindowSurfaceRects(mainWindow, &rect, 1);
    }
    // gazeburn burns the marker in and records the window, also when there was no
    // picture to show.
    if (programProfile && programProfile->afterPicture) programProfile->afterPicture(state);
}
