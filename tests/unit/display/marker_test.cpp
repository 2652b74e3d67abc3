// Coordinate mapping between the movie and the window, and the gaze marker's blend on a
// real window surface of SDL's dummy video driver.
#include "display/display.h"

#include <ass/ass.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "engine/engine.h"
#include "fixtures/movie_fixture.h"
#include "options/options.h"

#include <chrono>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "support/run_program.h"

#include "unit/display/display_fixture.h"

namespace {

// --- coordinate mapping ---

struct MappingCase {
    int value, fromSize, toSize, expected;
};

TEST(CoordinateMapping, RatioFirstThenCutTowardZero) {
    const MappingCase cases[] = {
        {100, 320, 640, 200},   // gaze (100, 50) of a 320x240 movie in a 640x480 window
        {50, 240, 480, 100},    // its y
        {201, 640, 320, 100},   // click (201, 101) back: 100.5 and 50.5 cut
        {101, 480, 240, 50},    // its y
        {719, 720, 640, 639},   // 719 x 0.888... = 639.1
        {639, 640, 720, 718},   // 639 x 1.125 = 718.875: not an exact inverse
        {-3, 640, 320, -1},     // toward zero, not down
        {-1, 480, 240, 0},      // -0.5 is 0
        {1000, 320, 640, 2000}, // no bounds
        {11, 352, 480, 14},     // the ratio first: 1.3636... x 11 falls just short of 15
        {720, 576, 700, 874},   // 1.2152... x 720 = 874.9999...
    };
    for (const MappingCase &c : cases)
        EXPECT_EQ(mapCoordinate(c.value, c.fromSize, c.toSize), c.expected)
            << c.value << " from " << c.fromSize << " to " << c.toSize;
}

struct RectMappingCase {
    const char *what;
    SDL_Rect rect;
    int movieWidth, movieHeight, movieX, movieY;
    int expectedX, expectedY;
};

TEST(CoordinateMapping, MovieToRectIsTheOffsetPlusTheScaledCoordinate) {
    const RectMappingCase cases[] = {
        {"own size: each pixel onto itself", {0, 0, 1919, 1080}, 1919, 1080, 1918, 7, 1918, 7},
        {"pillar-boxed 2:1 in 4:3", {0, 80, 640, 320}, 640, 360, 320, 180, 320, 240},
        {"the last row cut toward zero", {0, 80, 640, 320}, 640, 360, 0, 359, 0, 399},
        {"offset on both axes, scaled down", {40, 30, 320, 240}, 640, 480, 201, 101, 140, 80},
        {"outside maps to outside", {10, 10, 100, 100}, 50, 50, -3, 60, 4, 130},
        {"pinned at the int range",
         {INT_MAX - 5, INT_MIN + 5, 200, 200},
         100,
         100,
         10,
         -10,
         INT_MAX,
         INT_MIN},
    };
    for (const RectMappingCase &c : cases) {
        int x = 0, y = 0;
        mapMovieToRect(c.rect, c.movieWidth, c.movieHeight, c.movieX, c.movieY, &x, &y);
        EXPECT_EQ(x, c.expectedX) << c.what;
        EXPECT_EQ(y, c.expectedY) << c.what;
    }
}

TEST(CoordinateMapping, UsesCurrentPlaybackSizes) {
    FakePlayback playback(720, 576, 640, 480);
    // PAL 4:3: the picture fills the window, so the whole window is the picture.
    playback.state->videoSampleAspectNum = 16;
    playback.state->videoSampleAspectDen = 15;
    playback.state->decodedGeometry.sampleAspect = {16, 15};
    int x = 0, y = 0;
    movieToWindow(719, 575, &x, &y);
    EXPECT_EQ(x, 639);
    EXPECT_EQ(y, 479);
    windowToMovie(639, 479, &x, &y);
    EXPECT_EQ(x, 718);
    EXPECT_EQ(y, 574); // 479 x 1.2 = 574.8

    // A resize changes the window side of the mapping.
    playback.state->displayWidth = 1280;
    playback.state->displayHeight = 960;
    movieToWindow(360, 288, &x, &y);
    EXPECT_EQ(x, 640);
    EXPECT_EQ(y, 480);
}

struct ShownMappingCase {
    const char *what;
    int movieWidth, movieHeight, sarNum, sarDen, windowWidth, windowHeight;
    int gazeX, gazeY;     // movie pixels
    int windowX, windowY; // where the gaze lands; clicked there, it maps back to
    int backX, backY;     // this, the gaze up to the truncation of both mappings
};

TEST(CoordinateMapping, ThroughTheRectangleThePictureIsShownIn) {
    const ShownMappingCase cases[] = {
        // 1920x1080 in 640x480 is shown at (0, 60, 640, 360).
        {"16:9 in 4:3, centre", 1920, 1080, 1, 1, 640, 480, 960, 540, 320, 240, 960, 540},
        {"16:9 in 4:3, top left", 1920, 1080, 1, 1, 640, 480, 0, 0, 0, 60, 0, 0},
        {"16:9 in 4:3, bottom right", 1920, 1080, 1, 1, 640, 480, 1919, 1079, 639, 419, 1917, 1077},
        {"16:9 in 4:3, lower left", 1920, 1080, 1, 1, 640, 480, 300, 900, 100, 360, 300, 900},
        // 640x480 in 1280x720 is shown at (160, 0, 960, 720).
        {"4:3 in 16:9, centre", 640, 480, 1, 1, 1280, 720, 320, 240, 640, 360, 320, 240},
        {"4:3 in 16:9, top left", 640, 480, 1, 1, 1280, 720, 0, 0, 160, 0, 0, 0},
        {"4:3 in 16:9, cut back", 640, 480, 1, 1, 1280, 720, 101, 333, 311, 499, 100, 332},
        {"4:3 in 16:9, bottom right", 640, 480, 1, 1, 1280, 720, 639, 479, 1118, 718, 638, 478},
        // 720x576 of 64:45 pixels is 16:9 too: (0, 60, 640, 360).
        {"anamorphic 16:9", 720, 576, 64, 45, 640, 480, 360, 288, 320, 240, 360, 288},
        {"anamorphic 16:9, corner", 720, 576, 64, 45, 640, 480, 719, 575, 639, 419, 718, 574},
        {"anamorphic 16:9, cut", 720, 576, 64, 45, 640, 480, 100, 500, 88, 372, 99, 499},
        // The same picture of square pixels is 5:4: (20, 0, 600, 480).
        {"square-pixel PAL", 720, 576, 0, 1, 640, 480, 719, 575, 619, 479, 718, 574},
        // 640x360 of 2:1 pixels is 32:9: (0, 150, 640, 180).
        {"2:1 pixels", 640, 360, 2, 1, 640, 480, 100, 80, 100, 190, 100, 80},
        {"tall picture", 240, 320, 1, 1, 640, 480, 100, 80, 290, 120, 100, 80},
        // A 4:3 window resized to 960x540 shows 320x240 at (120, 0, 720, 540).
        {"after a resize", 320, 240, 1, 1, 960, 540, 100, 80, 345, 180, 100, 80},
        {"after a resize, corner", 320, 240, 1, 1, 960, 540, 319, 239, 837, 537, 318, 238},
        // Filling the window: the plain ratio, as always.
        {"4:3 in 4:3", 320, 240, 1, 1, 640, 480, 100, 50, 200, 100, 100, 50},
    };
    for (const ShownMappingCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayback playback(c.movieWidth, c.movieHeight, c.windowWidth, c.windowHeight);
        playback.state->videoSampleAspectNum = c.sarNum;
        playback.state->videoSampleAspectDen = c.sarDen;
        playback.state->decodedGeometry.sampleAspect = {c.sarNum, c.sarDen};
        int x = -7, y = -7;
        movieToWindow(c.gazeX, c.gazeY, &x, &y);
        EXPECT_EQ(x, c.windowX);
        EXPECT_EQ(y, c.windowY);
        x = y = -7;
        EXPECT_TRUE(windowToMovie(c.windowX, c.windowY, &x, &y));
        EXPECT_EQ(x, c.backX);
        EXPECT_EQ(y, c.backY);
    }
}

struct OnPictureCase {
    const char *what;
    int movieWidth, movieHeight, windowWidth, windowHeight;
    int windowX, windowY;
    bool onPicture;
};

TEST(CoordinateMapping, PointsInTheBarsAreNotOnThePicture) {
    const OnPictureCase cases[] = {
        // (0, 60, 640, 360): bars above and below.
        {"above the picture", 1920, 1080, 640, 480, 320, 59, false},
        {"its first row", 1920, 1080, 640, 480, 320, 60, true},
        {"its last row", 1920, 1080, 640, 480, 320, 419, true},
        {"below the picture", 1920, 1080, 640, 480, 320, 420, false},
        {"bottom corner of the window", 1920, 1080, 640, 480, 639, 479, false},
        // (160, 0, 960, 720): bars left and right.
        {"left of the picture", 640, 480, 1280, 720, 159, 360, false},
        {"its first column", 640, 480, 1280, 720, 160, 360, true},
        {"its last column", 640, 480, 1280, 720, 1119, 360, true},
        {"right of the picture", 640, 480, 1280, 720, 1120, 360, false},
        {"far outside the window", 640, 480, 1280, 720, -2147483647 - 1, 2147483647, false},
        {"a filled window's corner", 320, 240, 640, 480, 639, 479, true},
    };
    for (const OnPictureCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayback playback(c.movieWidth, c.movieHeight, c.windowWidth, c.windowHeight);
        int x = 0, y = 0;
        EXPECT_EQ(windowToMovie(c.windowX, c.windowY, &x, &y), c.onPicture);
    }
}

TEST(CoordinateMapping, OutputsUntouchedWithoutSizes) {
    int x = 7, y = 9;
    windowToMovie(100, 100, &x, &y); // no playback at all
    movieToWindow(100, 100, &x, &y);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);

    FakePlayback noWindow(320, 240, 0, 0); // -nodisp: no window size
    movieToWindow(100, 100, &x, &y);
    windowToMovie(100, 100, &x, &y);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);

    FakePlayback noVideo(320, 240, 640, 480);
    noVideo.state->videoStream = nullptr;
    movieToWindow(100, 100, &x, &y);
    EXPECT_FALSE(windowToMovie(100, 100, &x, &y));
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);

    // So thin a picture has no width left in the window: nothing to map through.
    FakePlayback noRectangle(1, 10000, 640, 480);
    movieToWindow(0, 100, &x, &y);
    EXPECT_FALSE(windowToMovie(320, 100, &x, &y));
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);
}

struct MarkerColours {
    const char *program;
    uint8_t outer[4];
    uint8_t inner[4];
};

// Both players' fills are blended at 76/255: the window surface has no alpha channel,
// so only the surface alpha counts.
TEST_F(WindowTest, MarkerIsBlendedAtSurfaceAlphaAndClipped) {
    const MarkerColours programs[] = {
        {"vistrue", {128, 128, 128, 76}, {255, 255, 255, 0}},
        {"gazeburn", {127, 127, 127, 255}, {255, 255, 255, 255}},
    };
    const Rgb below = {40, 80, 200};
    openWindow(64, 48);

    for (const MarkerColours &colours : programs) {
        SCOPED_TRACE(colours.program);
        if (gazeMarker) SDL_FreeSurface(gazeMarker);
        createGazeMarker(screenSurface, colours.outer, colours.inner);
        ASSERT_NE(gazeMarker, nullptr);

        // Each case: the marker centre and the window pixels its 10x10 square covers.
        struct Placement {
            int centreX, centreY;
        };
        const Placement placements[] = {{20, 20}, {2, 3}, {62, 46}, {-20, -20}};
        for (const Placement &place : placements) {
            SCOPED_TRACE(testing::Message() << "centre " << place.centreX << "," << place.centreY);
            fillSurface(screenSurface, below);
            markerRect = {place.centreX, place.centreY, 10, 10};
            drawGazeMarker();

            int left = place.centreX - 5, top = place.centreY - 5;
            for (int y = 0; y < screenSurface->h; ++y) {
                for (int x = 0; x < screenSurface->w; ++x) {
                    int mx = x - left, my = y - top; // pixel of the marker, if inside
                    Rgb got = readPixel(screenSurface, x, y);
                    if (mx < 0 || my < 0 || mx >= 10 || my >= 10) {
                        ASSERT_EQ(got.r, below.r) << x << "," << y;
                        ASSERT_EQ(got.g, below.g) << x << "," << y;
                        ASSERT_EQ(got.b, below.b) << x << "," << y;
                        continue;
                    }
                    bool inner = mx >= 2 && mx <= 6 && my >= 2 && my <= 6;
                    const uint8_t *fill = inner ? colours.inner : colours.outer;
                    ASSERT_NEAR(got.r, blended(fill[0], below.r), 2) << x << "," << y;
                    ASSERT_NEAR(got.g, blended(fill[1], below.g), 2) << x << "," << y;
                    ASSERT_NEAR(got.b, blended(fill[2], below.b), 2) << x << "," << y;
                }
            }
        }
    }
}

// -markersize and -markeralpha: the square's side and the blend, the inner square in
// proportion; alpha 0 draws nothing. The defaults are the 10 and 76 above.
TEST_F(WindowTest, MarkerSizeAndAlphaFromTheOptions) {
    const uint8_t outer[4] = {127, 127, 127, 255}, inner[4] = {255, 255, 255, 255};
    const Rgb below = {40, 80, 200};
    struct Case {
        int size, alpha;
        SDL_Rect inner; // within the square
    } cases[] = {{20, 255, {4, 4, 10, 10}},
                 {20, 128, {4, 4, 10, 10}},
                 {3, 200, {1, 1, 2, 2}},
                 {10, 0, {2, 2, 5, 5}}};
    openWindow(64, 48);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alpha " << c.alpha);
        SDL_Rect expectedInner = markerInnerRect(c.size);
        EXPECT_EQ(expectedInner.x, c.inner.x);
        EXPECT_EQ(expectedInner.w, c.inner.w);
        if (gazeMarker) SDL_FreeSurface(gazeMarker);
        createGazeMarker(screenSurface, outer, inner, c.size, c.alpha);
        ASSERT_NE(gazeMarker, nullptr);
        fillSurface(screenSurface, {below.r, below.g, below.b});
        markerRect = {30, 20, c.size, c.size};
        drawGazeMarker();
        int left = 30 - c.size / 2, top = 20 - c.size / 2;
        auto blend = [&c](int fill, int under) { return under + (fill - under) * c.alpha / 255.0; };
        for (int y = 0; y < screenSurface->h; ++y)
            for (int x = 0; x < screenSurface->w; ++x) {
                int mx = x - left, my = y - top;
                Rgb got = readPixel(screenSurface, x, y);
                bool inside = mx >= 0 && my >= 0 && mx < c.size && my < c.size;
                bool isInner = mx >= c.inner.x && mx < c.inner.x + c.inner.w && my >= c.inner.y &&
                               my < c.inner.y + c.inner.h;
                int fill = isInner ? 255 : 127;
                ASSERT_NEAR(got.r, inside ? blend(fill, below.r) : below.r, 2) << x << "," << y;
                ASSERT_NEAR(got.b, inside ? blend(fill, below.b) : below.b, 2) << x << "," << y;
            }
    }
}

TEST_F(WindowTest, RepeatedDrawsComposeAgain) {
    openWindow(32, 32);
    const uint8_t outer[4] = {128, 128, 128, 76}, inner[4] = {255, 255, 255, 0};
    createGazeMarker(screenSurface, outer, inner);
    fillSurface(screenSurface, {0, 0, 0});
    markerRect = {16, 16, 10, 10};
    drawGazeMarker();
    drawGazeMarker();
    // The inner pixel (16, 16) is white blended twice over black.
    Rgb got = readPixel(screenSurface, 16, 16);
    EXPECT_NEAR(got.r, blended(255, blended(255, 0)), 3);
    // The outer border too.
    got = readPixel(screenSurface, 11, 11);
    EXPECT_NEAR(got.g, blended(128, blended(128, 0)), 3);
}

TEST_F(WindowTest, NothingDrawnWithoutMarkerOrScreen) {
    openWindow(32, 32);
    fillSurface(screenSurface, {10, 20, 30});
    markerRect = {16, 16, 10, 10};
    drawGazeMarker(); // no marker created
    Rgb got = readPixel(screenSurface, 16, 16);
    EXPECT_EQ(got.r, 10);
    EXPECT_EQ(got.b, 30);

    const uint8_t outer[4] = {128, 128, 128, 76}, inner[4] = {255, 255, 255, 0};
    createGazeMarker(nullptr, outer, inner); // -nodisp: no screen, no marker
    EXPECT_EQ(gazeMarker, nullptr);
}

TEST_F(WindowTest, RefetchAfterResizeGivesTheNewSize) {
    openWindow(64, 48);
    SDL_SetWindowSize(mainWindow, 100, 80);
    SDL_Surface *surface = refetchScreenSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface, screenSurface);
    EXPECT_EQ(surface->w, 100);
    EXPECT_EQ(surface->h, 80);
}

} // namespace
