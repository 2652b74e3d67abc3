// Coordinate mapping, surface locking and the gaze marker.
#include "display/display.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "engine/engine.h"
#include "options/options.h"

SDL_Window *mainWindow = nullptr;
SDL_Surface *screenSurface = nullptr;
SDL_Surface *gazeMarker = nullptr;
SDL_Rect markerRect = {0, 0, 10, 10};

int mapCoordinate(int value, int fromSize, int toSize) {
    // The ratio first, then the product: that order fixes which pixel a click lands on.
    double ratio = static_cast<double>(toSize) / fromSize;
    double product = ratio * value;
    // A product beyond int (absurd sizes) is pinned rather than left undefined.
    if (product >= 2147483647.0) return 2147483647;
    if (product <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(product);
}

// The current playback's picture size and the rectangle it is shown in; false when
// either is unknown or the rectangle is empty.
static bool shownPicture(int *movieWidth, int *movieHeight, SDL_Rect *rect) {
    PlaybackState *state = currentPlayback;
    if (!state || !state->videoStream.load()) return false;
    // The size and sample aspect ratio of the picture the display lays out, both of the
    // same picture: the decoder itself belongs to the demultiplexing thread.
    PictureGeometry picture = mappedPictureGeometry(state);
    *movieWidth = picture.width;
    *movieHeight = picture.height;
    if (*movieWidth <= 0 || *movieHeight <= 0) return false;
    *rect = pictureDisplayRect(*movieWidth, *movieHeight, picture.sampleAspect.num,
                               picture.sampleAspect.den, state->displayWidth, state->displayHeight);
    return rect->w > 0 && rect->h > 0;
}

int clampToInt(int64_t value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool windowToMovie(int windowX, int windowY, int *movieX, int *movieY) {
    int movieWidth, movieHeight;
    SDL_Rect rect;
    if (!shownPicture(&movieWidth, &movieHeight, &rect)) return false;
    int64_t inRectX = int64_t{windowX} - rect.x;
    int64_t inRectY = int64_t{windowY} - rect.y;
    *movieX = mapCoordinate(clampToInt(inRectX), rect.w, movieWidth);
    *movieY = mapCoordinate(clampToInt(inRectY), rect.h, movieHeight);
    // Judged in window pixels: cut toward zero, the pixel just left of or above the
    // rectangle maps onto the picture's first column or row.
    return inRectX >= 0 && inRectX < rect.w && inRectY >= 0 && inRectY < rect.h;
}

void movieToWindow(int movieX, int movieY, int *windowX, int *windowY) {
    int movieWidth, movieHeight;
    SDL_Rect rect;
    if (!shownPicture(&movieWidth, &movieHeight, &rect)) return;
    mapMovieToRect(rect, movieWidth, movieHeight, movieX, movieY, windowX, windowY);
}

void mapMovieToRect(const SDL_Rect &rect, int movieWidth, int movieHeight, int movieX, int movieY,
                    int *outX, int *outY) {
    *outX = clampToInt(int64_t{rect.x} + mapCoordinate(movieX, movieWidth, rect.w));
    *outY = clampToInt(int64_t{rect.y} + mapCoordinate(movieY, movieHeight, rect.h));
}

void lockIfNeeded(SDL_Surface *surface) {
    if (!surface || !SDL_MUSTLOCK(surface)) return;
    if (SDL_LockSurface(surface) < 0) fputs("ERROR: Couldn't lock surface.", stderr);
}

void unlockIfNeeded(SDL_Surface *surface) {
    if (surface && SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
}

SDL_Rect markerInnerRect(int size) {
    // 2 and 5 of 10, rounded, so that a larger marker looks the same.
    int offset = (size * 2 + 5) / 10;
    int side = std::max(1, (size * 5 + 5) / 10);
    return {offset, offset, side, side};
}

void createGazeMarker(SDL_Surface *screen, const uint8_t outer[4], const uint8_t inner[4], int size,
                      int alpha) {
    if (!screen) return;
    SDL_Surface *marker = SDL_CreateRGBSurfaceWithFormat(
        0, size, size, screen->format->BitsPerPixel, screen->format->format);
    if (!marker) {
        // Without a marker the run goes on; drawGazeMarker then draws nothing.
        fprintf(stderr, "ERROR: Could not create the gaze marker - %s\n", SDL_GetError());
        return;
    }
    // The whole square is blended at alpha/255, whatever alpha its pixels carry.
    SDL_SetSurfaceAlphaMod(marker, static_cast<Uint8>(alpha));
    SDL_SetSurfaceBlendMode(marker, SDL_BLENDMODE_BLEND);

    SDL_Rect rect = {0, 0, size, size};
    lockIfNeeded(marker);
    SDL_FillRect(marker, &rect,
                 SDL_MapRGBA(marker->format, outer[0], outer[1], outer[2], outer[3]));
    rect = markerInnerRect(size);
    SDL_FillRect(marker, &rect,
                 SDL_MapRGBA(marker->format, inner[0], inner[1], inner[2], inner[3]));
    unlockIfNeeded(marker);
    gazeMarker = marker;
}

// The centre of a hidden marker: the mappings pin what they cannot reach to the int range,
// and a marker that far off would not reach the window either.
constexpr int HIDDEN_MARKER_CENTRE = INT_MIN;

void hideGazeMarker() {
    markerRect.x = HIDDEN_MARKER_CENTRE;
    markerRect.y = HIDDEN_MARKER_CENTRE;
}

bool gazeMarkerHidden() {
    return markerRect.x == HIDDEN_MARKER_CENTRE && markerRect.y == HIDDEN_MARKER_CENTRE;
}

void drawGazeMarker() {
    if (!screenSurface || !gazeMarker || gazeMarkerHidden()) return;
    SDL_Rect destination = markerRect;
    destination.x -= destination.w / 2;
    destination.y -= destination.h / 2;

    lockIfNeeded(gazeMarker);
    lockIfNeeded(screenSurface);
    // The blit clips to the screen and leaves the clipped rectangle in `destination`.
    SDL_BlitSurface(gazeMarker, nullptr, screenSurface, &destination);
    unlockIfNeeded(screenSurface);
    unlockIfNeeded(gazeMarker);

    // A marker wholly outside the window leaves nothing to push.
    if (mainWindow && destination.w > 0 && destination.h > 0)
        SDL_UpdateWindowSurfaceRects(mainWindow, &destination, 1);
}

void drawSuggestionMarker(int centreX, int centreY) {
    if (!screenSurface) return;
    const int side = SUGGESTION_MARKER_SIDE, line = SUGGESTION_MARKER_LINE;
    int64_t left = int64_t{centreX} - side / 2, top = int64_t{centreY} - side / 2;
    // Far outside the window (a mapping pinned at the int range) nothing is drawn.
    if (left + side <= 0 || top + side <= 0 || left >= screenSurface->w || top >= screenSurface->h)
        return;
    int x = (int)left, y = (int)top;
    SDL_Rect edges[4] = {{x, y, side, line},
                         {x, y + side - line, side, line},
                         {x, y, line, side},
                         {x + side - line, y, line, side}};
    Uint32 colour = SDL_MapRGB(screenSurface->format, SUGGESTION_MARKER_RGB[0],
                               SUGGESTION_MARKER_RGB[1], SUGGESTION_MARKER_RGB[2]);
    lockIfNeeded(screenSurface);
    for (const SDL_Rect &edge : edges) SDL_FillRect(screenSurface, &edge, colour);
    unlockIfNeeded(screenSurface);
    if (!mainWindow) return;
    SDL_Rect whole = {x, y, side, side}, screen = {0, 0, screenSurface->w, screenSurface->h};
    SDL_Rect shown;
    if (SDL_IntersectRect(&whole, &screen, &shown))
        SDL_UpdateWindowSurfaceRects(mainWindow, &shown, 1);
}

SDL_Surface *refetchScreenSurface() {
    if (!mainWindow) return screenSurface;
    screenSurface = SDL_GetWindowSurface(mainWindow);
    if (!screenSurface) fprintf(stderr, "ERROR: No window surface - %s\n", SDL_GetError());
    return screenSurface;
}
