// Coordinate mapping, the aspect rectangle, the gaze marker blend and the picture display,
// on a real window surface of SDL's dummy video driver.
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

// A playback record without threads: only the fields the display reads are set.
struct FakePlayback {
    std::unique_ptr<PlaybackState> state = std::make_unique<PlaybackState>();
    AVStream stream{};
    FakePlayback(int movieWidth, int movieHeight, int displayWidth, int displayHeight) {
        state->videoStream = &stream;
        state->videoWidth = movieWidth;
        state->videoHeight = movieHeight;
        state->decodedGeometry = {movieWidth, movieHeight, {0, 1}};
        state->displayWidth = displayWidth;
        state->displayHeight = displayHeight;
        currentPlayback = state.get();
    }
    ~FakePlayback() { currentPlayback = nullptr; }
};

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

// --- aspect ---

struct AspectCase {
    int sarNum, sarDen, width, height;
    float expected;
};

TEST(PictureAspect, SampleAspectOrPlainRatio) {
    const AspectCase cases[] = {
        {16, 15, 720, 576, 1.3333334f}, // PAL anamorphic 4:3
        {2, 1, 640, 360, 3.5555556f},
        {1, 1, 320, 240, 1.3333334f},
        {0, 1, 320, 240, 1.3333334f},  // unknown: width / height
        {-4, 3, 320, 240, 1.3333334f}, // not positive: width / height
        {1, 0, 320, 240, 1.3333334f},  // no ratio at all
        {1, 1, 0, 0, 0.0f},            // no picture size
    };
    for (const AspectCase &c : cases)
        EXPECT_FLOAT_EQ(pictureAspect(c.sarNum, c.sarDen, c.width, c.height), c.expected)
            << c.sarNum << "/" << c.sarDen << " " << c.width << "x" << c.height;
}

struct RectCase {
    const char *what;
    int displayWidth, displayHeight;
    float aspect;
    SDL_Rect expected;
};

TEST(DisplayRect, RoundsClearsBitOneAndCentres) {
    const RectCase cases[] = {
        {"PAL 16:15 fills 640x480", 640, 480, pictureAspect(16, 15, 720, 576), {0, 0, 640, 480}},
        {"363 loses bit 1", 640, 480, 363.0f / 480, {139, 0, 361, 480}},
        {"362 becomes 360", 640, 480, 362.0f / 480, {140, 0, 360, 480}},
        {"361 stays", 640, 480, 361.0f / 480, {139, 0, 361, 480}},
        {"1.85 is limited by the width", 640, 480, 1.85f, {0, 68, 640, 344}},
        {"rint halves to even", 640, 100, 3.625f, {140, 0, 360, 100}},     // 362.5 -> 362 -> 360
        {"nearest, not down", 640, 128, 2.818359375f, {139, 0, 361, 128}}, // 360.75 -> 361
        {"642 cleared to 640 still fits", 640, 480, 642.0f / 480, {0, 0, 640, 480}},
        {"tall picture in a wide window", 640, 480, 0.75f, {140, 0, 360, 480}},
        {"no window", 0, 0, 1.333f, {0, 0, 0, 0}},
        {"no aspect", 640, 480, 0.0f, {0, 0, 0, 0}},
    };
    for (const RectCase &c : cases) {
        SDL_Rect r = computeDisplayRect(c.displayWidth, c.displayHeight, c.aspect);
        EXPECT_EQ(r.x, c.expected.x) << c.what;
        EXPECT_EQ(r.y, c.expected.y) << c.what;
        EXPECT_EQ(r.w, c.expected.w) << c.what;
        EXPECT_EQ(r.h, c.expected.h) << c.what;
    }
}

// --- on a real window surface ---

struct Rgb {
    int r, g, b;
};

static Rgb readPixel(SDL_Surface *surface, int x, int y) {
    const uint8_t *p = static_cast<const uint8_t *>(surface->pixels) + y * surface->pitch +
                       x * surface->format->BytesPerPixel;
    Uint32 value = 0;
    memcpy(&value, p, surface->format->BytesPerPixel);
    Uint8 r, g, b;
    SDL_GetRGB(value, surface->format, &r, &g, &b);
    return {r, g, b};
}

static void fillSurface(SDL_Surface *surface, Rgb colour) {
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, colour.r, colour.g, colour.b));
}

// One channel of the marker composed at 76/255 over what was there.
static int blended(int marker, int below) {
    return (marker * 76 + below * (255 - 76)) / 255;
}

class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

    void openWindow(int width, int height) {
        mainWindow = SDL_CreateWindow("test", 0, 0, width, height, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
        screenSurface = SDL_GetWindowSurface(mainWindow);
        ASSERT_NE(screenSurface, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        if (gazeMarker) SDL_FreeSurface(gazeMarker);
        gazeMarker = nullptr;
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
        programProfile = nullptr;
    }
};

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
        markerSize = c.size;
        markerAlpha = c.alpha;
        SDL_Rect expectedInner = markerInnerRect(c.size);
        EXPECT_EQ(expectedInner.x, c.inner.x);
        EXPECT_EQ(expectedInner.w, c.inner.w);
        if (gazeMarker) SDL_FreeSurface(gazeMarker);
        createGazeMarker(screenSurface, outer, inner);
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
    markerSize = 10;
    markerAlpha = 76;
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

// --- showPicture ---

// A YUV 4:2:0 picture of the fixture's known content for `track`, frame `frameIndex`.
static AVFrame *makeFixturePicture(const VideoTrack &track, int frameIndex) {
    AVFrame *frame = av_frame_alloc();
    frame->width = track.width;
    frame->height = track.height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    for (int y = 0; y < track.height; ++y) {
        for (int x = 0; x < track.width; ++x) {
            uint8_t yuv[3];
            expectedYuv(track, frameIndex, x, y, yuv);
            frame->data[0][y * frame->linesize[0] + x] = yuv[0];
            if (x % 2 == 0 && y % 2 == 0) {
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = yuv[1];
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = yuv[2];
            }
        }
    }
    return frame;
}

static int afterPictureCalls = 0;
static void countAfterPicture(PlaybackState *) {
    ++afterPictureCalls;
}

struct ShowCase {
    const char *what;
    AVRational sampleAspect;
    int windowWidth, windowHeight;
    SDL_Rect expected;
};

// Checks that `surface` holds frame `frameIndex` of `track` scaled into `r`, and
// outside it still the colour it was filled with.
static void expectPictureShownIn(SDL_Surface *surface, const SDL_Rect &r, Rgb filled,
                                 const VideoTrack &track, int frameIndex, int tolerance) {
    for (int y = 0; y < surface->h; ++y)
        for (int x = 0; x < surface->w; ++x) {
            bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
            Rgb got = readPixel(surface, x, y);
            bool untouched = got.r == filled.r && got.g == filled.g && got.b == filled.b;
            ASSERT_EQ(untouched, !inside) << x << "," << y;
        }

    // Inside: the picture, scaled to the rectangle, the right way round, in true colours.
    std::vector<uint8_t> rgb(r.w * r.h * 3);
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
            Rgb got = readPixel(surface, r.x + x, r.y + y);
            uint8_t *p = &rgb[(y * r.w + x) * 3];
            p[0] = static_cast<uint8_t>(got.r);
            p[1] = static_cast<uint8_t>(got.g);
            p[2] = static_cast<uint8_t>(got.b);
        }
    EXPECT_EQ(frameIndexFromPicture(rgb.data(), r.w * 3, r.w, r.h), frameIndex);
    for (const PixelPoint &point : probePoints(track)) {
        uint8_t ideal[3];
        expectedPixel(track, frameIndex, point.x, point.y, ideal);
        Rgb got = readPixel(surface, r.x + point.x * r.w / track.width,
                            r.y + point.y * r.h / track.height);
        EXPECT_NEAR(got.r, ideal[0], tolerance) << point.x << "," << point.y;
        EXPECT_NEAR(got.g, ideal[1], tolerance) << point.x << "," << point.y;
        EXPECT_NEAR(got.b, ideal[2], tolerance) << point.x << "," << point.y;
    }
}

// Fills `surface`, shows `picture` on it and returns the colour the fill left.
static Rgb showOnFilledSurface(SDL_Surface *surface, PlaybackState *state) {
    fillSurface(surface, {250, 3, 250});
    Rgb filled = readPixel(surface, 0, 0);
    showPicture(state);
    return filled;
}

static void putInSlot(PlaybackState *state, AVFrame *picture, AVRational sampleAspect) {
    FrameSlot &slot = state->frameSlot;
    slot.picture = picture;
    slot.width = picture->width;
    slot.height = picture->height;
    slot.sampleAspect = sampleAspect;
}

TEST_F(WindowTest, ShowPictureFillsOnlyTheAspectRectangle) {
    const ShowCase cases[] = {
        {"square pixels, pillarboxed", {1, 1}, 200, 120, {20, 0, 160, 120}},
        // aspect 8/3: w = 320 > 200, h = rint(75) = 75, bit 1 cleared: 73
        {"2:1 pixels, letterboxed", {2, 1}, 200, 120, {0, 23, 200, 73}},
        {"unknown aspect", {0, 1}, 160, 120, {0, 0, 160, 120}},
    };
    VideoTrack track; // 320x240, the fixture's layout
    const int frameIndex = 37;
    AVFrame *picture = makeFixturePicture(track, frameIndex);
    ASSERT_NE(picture, nullptr);

    for (const ShowCase &c : cases) {
        SCOPED_TRACE(c.what);
        openWindow(c.windowWidth, c.windowHeight);
        FakePlayback playback(track.width, track.height, c.windowWidth, c.windowHeight);
        putInSlot(playback.state.get(), picture, c.sampleAspect);
        Rgb filled = showOnFilledSurface(screenSurface, playback.state.get());
        expectPictureShownIn(screenSurface, c.expected, filled, track, frameIndex, 12);
        playback.state->frameSlot.picture = nullptr;
        SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
    }
    av_frame_free(&picture);
}

// The display and the mapping place the picture alike: every cell centre of the shown
// picture is where the gaze at it lands, and a click there maps back into that cell.
TEST_F(WindowTest, GazeLandsOnThePicturePixelItNames) {
    const ShowCase cases[] = {
        {"square pixels, pillarboxed", {1, 1}, 200, 120, {20, 0, 160, 120}},
        {"2:1 pixels, letterboxed", {2, 1}, 200, 120, {0, 23, 200, 73}},
        {"3:4 pixels, pillarboxed", {3, 4}, 160, 120, {20, 0, 120, 120}},
        {"enlarged after a resize", {1, 1}, 900, 500, {117, 0, 665, 500}},
    };
    VideoTrack track; // 320x240
    const int frameIndex = 5;
    AVFrame *picture = makeFixturePicture(track, frameIndex);
    ASSERT_NE(picture, nullptr);

    for (const ShowCase &c : cases) {
        SCOPED_TRACE(c.what);
        openWindow(c.windowWidth, c.windowHeight);
        FakePlayback playback(track.width, track.height, c.windowWidth, c.windowHeight);
        putInSlot(playback.state.get(), picture, c.sampleAspect);
        playback.state->videoSampleAspectNum = c.sampleAspect.num;
        playback.state->videoSampleAspectDen = c.sampleAspect.den;
        playback.state->decodedGeometry.sampleAspect = c.sampleAspect;
        Rgb filled = showOnFilledSurface(screenSurface, playback.state.get());
        expectPictureShownIn(screenSurface, c.expected, filled, track, frameIndex, 12);

        for (const PixelPoint &point : probePoints(track)) {
            SCOPED_TRACE(testing::Message() << "gaze " << point.x << "," << point.y);
            int x = -1, y = -1;
            movieToWindow(point.x, point.y, &x, &y);
            ASSERT_GE(x, c.expected.x);
            ASSERT_LT(x, c.expected.x + c.expected.w);
            ASSERT_GE(y, c.expected.y);
            ASSERT_LT(y, c.expected.y + c.expected.h);
            uint8_t ideal[3];
            expectedPixel(track, frameIndex, point.x, point.y, ideal);
            Rgb got = readPixel(screenSurface, x, y);
            EXPECT_NEAR(got.r, ideal[0], 12);
            EXPECT_NEAR(got.g, ideal[1], 12);
            EXPECT_NEAR(got.b, ideal[2], 12);

            int backX = -1, backY = -1;
            EXPECT_TRUE(windowToMovie(x, y, &backX, &backY));
            uint8_t back[3];
            expectedPixel(track, frameIndex, backX, backY, back);
            EXPECT_TRUE(std::equal(back, back + 3, ideal)) << "back at " << backX << "," << backY;
        }
        playback.state->frameSlot.picture = nullptr;
        SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
    }
    av_frame_free(&picture);
}

struct FormatCase {
    Uint32 format;
    int tolerance; // 16-bit formats keep 5 or 6 bits per channel
};

// Window surfaces come in whatever format the display has; the last two have no twin
// among the scaler's formats and go through a conversion.
TEST_F(WindowTest, ShowPictureWritesEveryWindowFormat) {
    const FormatCase formats[] = {
        {SDL_PIXELFORMAT_XRGB8888, 12}, {SDL_PIXELFORMAT_ARGB8888, 12},
        {SDL_PIXELFORMAT_XBGR8888, 12}, {SDL_PIXELFORMAT_ABGR8888, 12},
        {SDL_PIXELFORMAT_RGBX8888, 12}, {SDL_PIXELFORMAT_RGBA8888, 12},
        {SDL_PIXELFORMAT_BGRX8888, 12}, {SDL_PIXELFORMAT_BGRA8888, 12},
        {SDL_PIXELFORMAT_RGB24, 12},    {SDL_PIXELFORMAT_BGR24, 12},
        {SDL_PIXELFORMAT_RGB565, 20},   {SDL_PIXELFORMAT_BGR565, 20},
        {SDL_PIXELFORMAT_RGB555, 20},   {SDL_PIXELFORMAT_BGR555, 20},
        {SDL_PIXELFORMAT_ARGB4444, 40}, {SDL_PIXELFORMAT_RGB444, 40},
    };
    VideoTrack track;
    const int frameIndex = 5;
    AVFrame *picture = makeFixturePicture(track, frameIndex);
    ASSERT_NE(picture, nullptr);
    for (const FormatCase &f : formats) {
        SCOPED_TRACE(SDL_GetPixelFormatName(f.format));
        SDL_Surface *surface =
            SDL_CreateRGBSurfaceWithFormat(0, 200, 120, SDL_BITSPERPIXEL(f.format), f.format);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        screenSurface = surface; // no window: nothing to push, only the pixels
        FakePlayback playback(track.width, track.height, 200, 120);
        putInSlot(playback.state.get(), picture, {1, 1});
        Rgb filled = showOnFilledSurface(surface, playback.state.get());
        expectPictureShownIn(surface, {20, 0, 160, 120}, filled, track, frameIndex, f.tolerance);
        playback.state->frameSlot.picture = nullptr;
        screenSurface = nullptr;
        SDL_FreeSurface(surface);
    }
    av_frame_free(&picture);
}

struct ConversionCase {
    int pictureWidth, pictureHeight;
    AVRational sampleAspect;
    int windowWidth, windowHeight;
    Uint32 format;
};

// What the window showed before the picture slot took the decoder's pictures as they
// come: the display's scaling (its quality is pinned in picture_scale_test) straight
// into the surface, or for formats it cannot write (and rectangles under 16 pixels
// wide) into 32-bit XRGB that SDL then converts.
static SDL_Surface *referenceConversion(const AVFrame *picture, const SDL_Rect &rect,
                                        SDL_Surface *screen) {
    SDL_Surface *reference =
        SDL_CreateRGBSurfaceWithFormat(0, rect.w, rect.h, 0, screen->format->format);
    AVPixelFormat target = pixelFormatOfSurface(screen->format->format);
    SDL_Surface *scaled = reference;
    if (target == AV_PIX_FMT_NONE || rect.w < 16) {
        scaled = SDL_CreateRGBSurfaceWithFormat(0, std::max(rect.w, 16), rect.h, 32,
                                                SDL_PIXELFORMAT_XRGB8888);
        target = AV_PIX_FMT_0RGB32;
    }
    PictureScaler scaler;
    scalePictureToPixels(&scaler, picture, static_cast<uint8_t *>(scaled->pixels), scaled->pitch,
                         rect.w, rect.h, target);
    freePictureScaler(&scaler);
    if (scaled != reference) {
        SDL_Rect source = {0, 0, rect.w, rect.h};
        SDL_BlitSurface(scaled, &source, reference, nullptr);
        SDL_FreeSurface(scaled);
    }
    return reference;
}

// The window's pixels against what they were before, over a table of picture sizes
// (odd ones, and pictures in a decoder's padded lines), window sizes, non-square pixels
// and window formats: the same, to within one level in each channel.
TEST_F(WindowTest, ShowPictureMatchesTheScalersConversion) {
    const ConversionCase cases[] = {
        {1920, 1080, {1, 1}, 640, 480, SDL_PIXELFORMAT_XRGB8888},
        {1920, 1080, {1, 1}, 1920, 1080, SDL_PIXELFORMAT_XRGB8888},
        {1280, 720, {1, 1}, 640, 480, SDL_PIXELFORMAT_ARGB8888},
        {320, 240, {1, 1}, 640, 480, SDL_PIXELFORMAT_XRGB8888},
        {720, 576, {16, 15}, 640, 480, SDL_PIXELFORMAT_XRGB8888},
        {352, 240, {10, 11}, 1024, 768, SDL_PIXELFORMAT_XBGR8888},
        {720, 480, {32, 27}, 853, 479, SDL_PIXELFORMAT_XRGB8888},
        {721, 481, {1, 1}, 640, 480, SDL_PIXELFORMAT_ABGR8888},
        {641, 359, {2, 1}, 333, 211, SDL_PIXELFORMAT_XRGB8888},
        {1920, 1080, {1, 1}, 640, 480, SDL_PIXELFORMAT_RGB24},
        {1920, 1080, {1, 1}, 640, 480, SDL_PIXELFORMAT_RGB565},
        {1920, 1080, {1, 1}, 640, 480, SDL_PIXELFORMAT_ARGB4444},
        {33, 17, {1, 1}, 13, 9, SDL_PIXELFORMAT_XRGB8888},
    };
    for (const ConversionCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.pictureWidth) + "x" + std::to_string(c.pictureHeight) +
                     " sar " + std::to_string(c.sampleAspect.num) + ":" +
                     std::to_string(c.sampleAspect.den) + " into " + std::to_string(c.windowWidth) +
                     "x" + std::to_string(c.windowHeight) + " " + SDL_GetPixelFormatName(c.format));
        VideoTrack track;
        track.width = c.pictureWidth;
        track.height = c.pictureHeight;
        track.detail = true; // fine stripes: what a scaler's filter shows most
        AVFrame *picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = c.pictureWidth;
        picture->height = c.pictureHeight;
        ASSERT_GE(av_frame_get_buffer(picture, 64), 0); // lines padded as decoders pad them
        for (int y = 0; y < c.pictureHeight; ++y)
            for (int x = 0; x < c.pictureWidth; ++x) {
                uint8_t yuv[3];
                expectedYuv(track, 9, x, y, yuv);
                picture->data[0][y * picture->linesize[0] + x] = yuv[0];
                picture->data[1][(y / 2) * picture->linesize[1] + x / 2] = yuv[1];
                picture->data[2][(y / 2) * picture->linesize[2] + x / 2] = yuv[2];
            }
        SDL_Surface *surface =
            SDL_CreateRGBSurfaceWithFormat(0, c.windowWidth, c.windowHeight, 0, c.format);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        screenSurface = surface;
        FakePlayback playback(c.pictureWidth, c.pictureHeight, c.windowWidth, c.windowHeight);
        putInSlot(playback.state.get(), picture, c.sampleAspect);
        fillSurface(surface, {0, 0, 0});
        showPicture(playback.state.get());

        SDL_Rect rect = computeDisplayRect(
            c.windowWidth, c.windowHeight,
            pictureAspect(c.sampleAspect.num, c.sampleAspect.den, c.pictureWidth, c.pictureHeight));
        ASSERT_GT(rect.w, 0);
        SDL_Surface *reference = referenceConversion(picture, rect, surface);
        int worst = 0, worstX = 0, worstY = 0;
        for (int y = 0; y < rect.h; y++)
            for (int x = 0; x < rect.w; x++) {
                Rgb got = readPixel(surface, rect.x + x, rect.y + y);
                Rgb was = readPixel(reference, x, y);
                int difference = std::max(
                    {std::abs(got.r - was.r), std::abs(got.g - was.g), std::abs(got.b - was.b)});
                if (difference > worst) worst = difference, worstX = x, worstY = y;
            }
        EXPECT_LE(worst, 1) << "at " << worstX << ", " << worstY << " of the rectangle";
        SDL_FreeSurface(reference);
        playback.state->frameSlot.picture = nullptr;
        screenSurface = nullptr;
        SDL_FreeSurface(surface);
        av_frame_free(&picture);
    }
}

TEST_F(WindowTest, EmptySlotShowsNothingButStillRunsAfterPicture) {
    openWindow(64, 48);
    FakePlayback playback(320, 240, 64, 48);
    fillSurface(screenSurface, {9, 8, 7});

    ProgramProfile profile{};
    profile.afterPicture = countAfterPicture;
    programProfile = &profile;
    afterPictureCalls = 0;
    showPicture(playback.state.get()); // gazeburn: the marker and capture still happen
    EXPECT_EQ(afterPictureCalls, 1);

    profile.afterPicture = nullptr; // vistrue
    showPicture(playback.state.get());
    EXPECT_EQ(afterPictureCalls, 1);
    Rgb got = readPixel(screenSurface, 32, 24);
    EXPECT_EQ(got.r, 9);
    EXPECT_EQ(got.g, 8);
    EXPECT_EQ(got.b, 7);
}

} // namespace

// ---------------------------------------------------------------------------------
// Subtitles: the palette conversion, the blending into the picture's planes, and bitmap
// subtitles shown during real playbacks.

#include <chrono>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "support/run_program.h"

namespace {

TEST(SubtitlePalette, RgbaBecomesStudioRangeYuva) {
    struct Case {
        uint32_t argb, ayuv; // alpha, then r g b / Y U V, one byte each
    };
    const Case cases[] = {
        {0xffffffff, 0xffeb8080}, // white: Y 235, U 128, V 128
        {0xff000000, 0xff108080}, // black: Y 16
        {0xffff0000, 0xff515af0}, // red: Y 81, U 90, V 240
        {0x00ff0000, 0x00515af0}, // alpha travels unchanged, also 0
        {0xff0000ff, 0xff29f06e}, // blue: V sum -18104 shifts to -18, not -17
        {0xff00ff00, 0xff903622}, // green
        {0x8012c84d, 0x80816539}, {0x00fa8003, 0x009137bf}, {0x117b2dd2, 0x115bbd97},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convertPaletteToYuva(c.argb), c.ayuv) << std::hex << c.argb;
}

// A YUV 4:2:0 picture whose planes are exactly as wide as the picture and followed by
// guard bytes, so that a write anywhere outside the picture changes a byte we check.
struct PlanePicture {
    static constexpr int GUARD = 64;
    std::vector<uint8_t> planes[3];
    AVFrame frame = {};
    PlanePicture(int width, int height, const uint8_t fill[3]) {
        int sizes[3][2] = {{width, height}, {(width + 1) / 2, (height + 1) / 2}, {}};
        sizes[2][0] = sizes[1][0];
        sizes[2][1] = sizes[1][1];
        for (int p = 0; p < 3; p++) {
            planes[p].assign(static_cast<size_t>(sizes[p][0]) * sizes[p][1] + GUARD, fill[p]);
            frame.data[p] = planes[p].data();
            frame.linesize[p] = sizes[p][0];
        }
        frame.width = width;
        frame.height = height;
        frame.format = AV_PIX_FMT_YUV420P;
    }
    uint8_t &at(int plane, int x, int y) { return planes[plane][y * frame.linesize[plane] + x]; }
};

struct LumaPixel {
    int x, y, value;
};
struct ChromaSample {
    int x, y, u, v; // chroma coordinates
};
struct BlendCase {
    const char *what;
    int x, y, w, h, lineSize;
    std::vector<uint8_t> bitmap;
    std::vector<uint32_t> palette; // YUVA: alpha, Y, U, V from the top byte down
    std::vector<LumaPixel> luma;   // every luma pixel that changes
    std::vector<ChromaSample> chroma;
};

// The picture under every case: Y 100, U 50, V 200 (U and V apart, so that a swap of
// the chroma planes shows).
static const uint8_t blendBackground[3] = {100, 50, 200};

static void blendCase(const BlendCase &c) {
    SCOPED_TRACE(c.what);
    PlanePicture picture(8, 6, blendBackground);
    PlanePicture expected(8, 6, blendBackground);
    for (const LumaPixel &p : c.luma) expected.at(0, p.x, p.y) = static_cast<uint8_t>(p.value);
    for (const ChromaSample &s : c.chroma) {
        expected.at(1, s.x, s.y) = static_cast<uint8_t>(s.u);
        expected.at(2, s.x, s.y) = static_cast<uint8_t>(s.v);
    }

    std::vector<uint8_t> bitmap = c.bitmap;
    std::vector<uint32_t> palette = c.palette;
    AVSubtitleRect rect = {};
    rect.type = SUBTITLE_BITMAP;
    rect.x = c.x;
    rect.y = c.y;
    rect.w = c.w;
    rect.h = c.h;
    rect.data[0] = bitmap.data();
    rect.linesize[0] = c.lineSize ? c.lineSize : c.w;
    rect.data[1] = reinterpret_cast<uint8_t *>(palette.data());
    rect.nb_colors = static_cast<int>(palette.size());
    blendSubtitle(&picture.frame, &rect);

    const char *names[3] = {"Y", "U", "V"};
    for (int p = 0; p < 3; p++)
        for (size_t i = 0; i < picture.planes[p].size(); i++)
            EXPECT_EQ(picture.planes[p][i], expected.planes[p][i])
                << names[p] << " byte " << i << " (line " << i / picture.frame.linesize[p]
                << ", column " << i % picture.frame.linesize[p] << ")";
}

// Index pattern (i + j) mod 4 for a w by h bitmap.
static std::vector<uint8_t> diagonalIndices(int w, int h) {
    std::vector<uint8_t> indices;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) indices.push_back(static_cast<uint8_t>((i + j) % 4));
    return indices;
}

// Y 20, 40, 60, 80; U 10 to 40; V 100 to 130; all opaque.
static const std::vector<uint32_t> fourOpaque = {0xff140a64, 0xff28146e, 0xff3c1e78, 0xff502882};

TEST(SubtitleBlend, CaseTable) {
    const BlendCase cases[] = {
        // Alpha 200, Y 235, U 20, V 240. Luma (100 x 55 + 235 x 200) / 255 = 205; the
        // chroma sample sees a quarter of the alpha: 50.
        {"one pixel at odd x and y",
         3,
         1,
         1,
         1,
         0,
         {0},
         {0xc8eb14f0},
         {{3, 1, 205}},
         {{1, 0, 44, 207}}},
        // Luma takes each Y; chroma the average U (25) and V (215). The bytes past w in
        // each bitmap line are never read.
        {"opaque 2x2 at even x and y",
         2,
         2,
         2,
         2,
         4,
         {0, 1, 9, 9, 2, 3, 9, 9},
         {0xff100ac8, 0xff3214d2, 0xff641edc, 0xffeb28e6},
         {{2, 2, 16}, {3, 2, 50}, {2, 3, 100}, {3, 3, 235}},
         {{1, 1, 25, 215}}},
        // A lone first column (alpha 255 >> 2 = 63), then a one-row pair (510 >> 2 = 127,
        // divisor 510).
        {"a row of three from odd x",
         1,
         2,
         3,
         1,
         0,
         {0, 0, 0},
         {0xffeb14f0},
         {{1, 2, 235}, {2, 2, 235}, {3, 2, 235}},
         {{0, 1, 42, 209}, {1, 1, 35, 219}}},
        {"reaching past the right and bottom edges",
         6,
         4,
         4,
         4,
         0,
         diagonalIndices(4, 4),
         fourOpaque,
         {{6, 4, 20}, {7, 4, 40}, {6, 5, 40}, {7, 5, 60}},
         {{3, 2, 20, 110}}},
        // Picture pixel (0, 0) is bitmap pixel (1, 1).
        {"starting above and left of the picture",
         -1,
         -1,
         3,
         3,
         0,
         diagonalIndices(3, 3),
         fourOpaque,
         {{0, 0, 60}, {1, 0, 80}, {0, 1, 80}, {1, 1, 20}},
         {{0, 0, 30, 120}}},
        {"wholly right of the picture", 8, 0, 2, 2, 0, diagonalIndices(2, 2), fourOpaque, {}, {}},
        {"wholly left of the picture", -5, 2, 3, 2, 0, diagonalIndices(3, 2), fourOpaque, {}, {}},
        // Indices 5 lie past the one palette entry: transparent black (U, V 128), as a
        // decoder's own transparent entry would be. A = 255 >> 2 = 63 over n = 4.
        {"bitmap index past the palette",
         4,
         2,
         2,
         2,
         0,
         {0, 5, 5, 5},
         {0xffeb14f0},
         {{4, 2, 235}},
         {{2, 1, 62, 189}}},
    };
    for (const BlendCase &c : cases) blendCase(c);
}

// One image of libass's list: coverage bytes of w by h (stride w), colour RGBT.
struct AssImageSpec {
    int x, y, w, h;
    uint32_t rgbt;
    std::vector<uint8_t> coverage;
};
struct AssBlendCase {
    const char *what;
    int left, top; // where the list is placed in the picture
    std::vector<AssImageSpec> images;
    std::vector<LumaPixel> luma;
    std::vector<ChromaSample> chroma;
};

TEST(TextSubtitleBlend, LibassImagesBlendIntoThePlanes) {
    const AssBlendCase cases[] = {
        // White: Y 235, U and V 128; a full 2 by 2 block takes them outright.
        {"opaque white 2x2 at even x and y",
         0,
         0,
         {{2, 2, 2, 2, 0xffffff00, {255, 255, 255, 255}}},
         {{2, 2, 235}, {3, 2, 235}, {2, 3, 235}, {3, 3, 235}},
         {{1, 1, 128, 128}}},
        // Transparency 0x80: alpha 127. Red is Y 81, U 90, V 240; the chroma sample sees
        // 127 >> 2 = 31.
        {"half-transparent red pixel at odd x",
         0,
         0,
         {{3, 1, 1, 1, 0xff000080, {255}}},
         {{3, 1, 90}},
         {{1, 0, 54, 204}}},
        // Placed at (4, 2), so the image's (-1, 0) is picture (3, 2). Blue: Y 41, U 240,
        // V 110. A lone odd column (alpha 255 >> 2), then a column cut by the picture's
        // edge... of coverage 128 (128 >> 2).
        {"coverage scales the alpha, and the placement offset counts",
         4,
         2,
         {{-1, 0, 2, 1, 0x0000ff00, {255, 128}}},
         {{3, 2, 41}, {4, 2, 70}},
         {{1, 1, 96, 177}, {2, 1, 73, 188}}},
        {"wholly right of the picture",
         0,
         0,
         {{8, 0, 2, 2, 0xffffff00, {255, 255, 255, 255}}},
         {},
         {}},
        {"zero coverage changes nothing", 0, 0, {{0, 0, 2, 2, 0xffffff00, {0, 0, 0, 0}}}, {}, {}},
        // The whole list is drawn, in its order.
        {"two images",
         0,
         0,
         {{2, 2, 2, 2, 0xffffff00, {255, 255, 255, 255}}, {3, 1, 1, 1, 0xff000080, {255}}},
         {{2, 2, 235}, {3, 2, 235}, {2, 3, 235}, {3, 3, 235}, {3, 1, 90}},
         {{1, 1, 128, 128}, {1, 0, 54, 204}}},
    };
    for (const AssBlendCase &c : cases) {
        SCOPED_TRACE(c.what);
        PlanePicture picture(8, 6, blendBackground);
        PlanePicture expected(8, 6, blendBackground);
        for (const LumaPixel &p : c.luma) expected.at(0, p.x, p.y) = static_cast<uint8_t>(p.value);
        for (const ChromaSample &sample : c.chroma) {
            expected.at(1, sample.x, sample.y) = static_cast<uint8_t>(sample.u);
            expected.at(2, sample.x, sample.y) = static_cast<uint8_t>(sample.v);
        }
        std::vector<std::vector<uint8_t>> bitmaps;
        std::vector<ASS_Image> images(c.images.size());
        for (size_t i = 0; i < c.images.size(); i++) {
            const AssImageSpec &spec = c.images[i];
            bitmaps.push_back(spec.coverage);
            images[i] = {};
            images[i].w = spec.w;
            images[i].h = spec.h;
            images[i].stride = spec.w;
            images[i].bitmap = bitmaps.back().data();
            images[i].color = spec.rgbt;
            images[i].dst_x = spec.x;
            images[i].dst_y = spec.y;
        }
        for (size_t i = 0; i < images.size(); i++) {
            images[i].bitmap = bitmaps[i].data();
            images[i].next = i + 1 < images.size() ? &images[i + 1] : nullptr;
        }
        blendAssImages(&picture.frame, images.empty() ? nullptr : images.data(), c.left, c.top);
        const char *names[3] = {"Y", "U", "V"};
        for (int p = 0; p < 3; p++)
            for (size_t i = 0; i < picture.planes[p].size(); i++)
                EXPECT_EQ(picture.planes[p][i], expected.planes[p][i])
                    << names[p] << " line " << i / picture.frame.linesize[p] << ", column "
                    << i % picture.frame.linesize[p];
    }
}

// Header and event lines libass cannot make sense of (or places far outside the
// picture) neither crash nor write outside the picture's planes.
TEST(TextSubtitleBlend, BadAssInputStaysInsideThePicture) {
    const char *headers[] = {"", "garbage\r\n\x01\xff", "[Script Info]\r\nPlayResX: -5\r\n"};
    const char *lines[] = {"", ",,,,,,,,", "x", "0,0,NoSuchStyle,,0,0,0,,{\\b1\\fs99999}Hi",
                           "1,0,Default,,0,0,0,,{\\pos(-99999999,99999999)}\\NA"};
    for (const char *header : headers) {
        SCOPED_TRACE(header);
        TextSubtitleRenderer *text = createTextSubtitleRenderer(header);
        ASSERT_NE(text, nullptr);
        for (const char *line : lines) addTextSubtitleEvent(text, 0, 1000, line);
        PlanePicture picture(64, 48, blendBackground);
        drawTextSubtitles(text, &picture.frame, AVRational{0, 1}, 500);
        drawTextSubtitles(text, &picture.frame, AVRational{0, 1}, 5000);
        for (int p = 0; p < 3; p++)
            for (size_t i = picture.planes[p].size() - PlanePicture::GUARD;
                 i < picture.planes[p].size(); i++)
                ASSERT_EQ(picture.planes[p][i], blendBackground[p]) << "plane " << p;
        freeTextSubtitleRenderer(&text);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(SubtitleBlend, RectangleWithoutBitmapOrOfTextIsIgnored) {
    PlanePicture picture(8, 6, blendBackground);
    std::vector<uint8_t> before[3] = {picture.planes[0], picture.planes[1], picture.planes[2]};
    uint8_t bitmap[4] = {0, 0, 0, 0};
    uint32_t palette[1] = {0xffeb14f0};
    AVSubtitleRect rect = {};
    rect.type = SUBTITLE_BITMAP;
    rect.w = rect.h = 2;
    rect.linesize[0] = 2;
    rect.nb_colors = 1;
    rect.data[1] = reinterpret_cast<uint8_t *>(palette);
    blendSubtitle(&picture.frame, &rect); // no bitmap
    rect.data[0] = bitmap;
    rect.type = SUBTITLE_ASS;
    blendSubtitle(&picture.frame, &rect); // not a bitmap
    rect.type = SUBTITLE_BITMAP;
    rect.linesize[0] = 1;
    blendSubtitle(&picture.frame, &rect); // lines shorter than the width
    for (int p = 0; p < 3; p++) EXPECT_EQ(picture.planes[p], before[p]) << "plane " << p;
}

// --- which subtitle showPicture blends ---

// An opaque 2 by 2 subtitle square at (2, 2), in one colour.
struct SquareSubtitle {
    uint8_t bitmap[4] = {0, 0, 0, 0};
    uint32_t palette[1] = {0xffeb14f0};
    AVSubtitleRect rect = {};
    AVSubtitleRect *rects[1] = {&rect};
    SquareSubtitle() {
        rect.type = SUBTITLE_BITMAP;
        rect.x = 2;
        rect.y = 2;
        rect.w = rect.h = 2;
        rect.data[0] = bitmap;
        rect.linesize[0] = 2;
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        rect.nb_colors = 1;
    }
    SquareSubtitle(const SquareSubtitle &) = delete;
};

struct DueCase {
    const char *what;
    int streamIndex;
    int slotCount;
    double picturePts, subtitlePts;
    uint32_t startMs;
    bool blended;
};

TEST_F(WindowTest, ShowPictureBlendsTheWaitingSubtitleFromItsStart) {
    const DueCase cases[] = {
        {"start reached", 2, 1, 1.000, 0.800, 200, true},
        {"start 1 ms after the picture", 2, 1, 1.000, 0.801, 200, false},
        {"past its end: still blended until the refresh releases it", 2, 1, 9.0, 0.5, 0, true},
        {"no subtitle waiting", 2, 0, 1.0, 0.5, 0, false},
        {"subtitles off, one still queued", -1, 1, 1.0, 0.5, 0, false},
    };
    // A window as small as the picture: the scaler must not write past its lines.
    openWindow(8, 6);
    for (const DueCase &c : cases) {
        SCOPED_TRACE(c.what);
        PlanePicture picture(8, 6, blendBackground);
        FakePlayback playback(8, 6, 8, 6);
        PlaybackState *state = playback.state.get();
        FrameSlot &frame = state->frameSlot;
        frame.picture = &picture.frame;
        frame.width = 8;
        frame.height = 6;
        frame.sampleAspect = {1, 1};
        frame.pts = c.picturePts;

        SquareSubtitle square;
        state->subtitleStreamIndex = c.streamIndex;
        state->subtitleSlotCount = c.slotCount;
        state->subtitleReadIndex = 3; // the read index is used, not slot 0
        SubtitleSlot &slot = state->subtitleSlots[3];
        slot.pts = c.subtitlePts;
        slot.subtitle.start_display_time = c.startMs;
        slot.subtitle.end_display_time = 100;
        slot.subtitle.num_rects = 1;
        slot.subtitle.rects = square.rects;

        showPicture(state);
        EXPECT_EQ(picture.at(0, 2, 2), c.blended ? 235 : 100);
        EXPECT_EQ(picture.at(1, 1, 1), c.blended ? 20 : 50);
        EXPECT_EQ(picture.at(2, 1, 1), c.blended ? 240 : 200);
        slot.subtitle = AVSubtitle{};
        frame.picture = nullptr;
    }
}

// --- a subtitle over a picture the decoder still holds ---

struct SharedPictureCase {
    const char *what;
    bool decoderHoldsIt; // a second reference, as the decoder keeps its reference pictures
};

// The slot may hold the decoder's own picture: the subtitle must reach the window but
// never the decoder's buffer, from which the next pictures are predicted.
TEST_F(WindowTest, SubtitleNeverWritesIntoAPictureTheDecoderStillHolds) {
    const SharedPictureCase cases[] = {
        {"decoder's picture: blended into a copy", true},
        {"the slot's own picture: blended in place", false},
    };
    openWindow(8, 6);
    for (const SharedPictureCase &c : cases) {
        SCOPED_TRACE(c.what);
        AVFrame *picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = 8;
        picture->height = 6;
        ASSERT_GE(av_frame_get_buffer(picture, 0), 0);
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 3 : 6); y++)
                memset(picture->data[p] + y * picture->linesize[p], blendBackground[p], p ? 4 : 8);
        AVFrame *decoderReference = c.decoderHoldsIt ? av_frame_clone(picture) : nullptr;
        const uint8_t *ownPlane = picture->data[0];

        FakePlayback playback(8, 6, 8, 6);
        PlaybackState *state = playback.state.get();
        FrameSlot &frame = state->frameSlot;
        frame.picture = picture;
        frame.width = 8;
        frame.height = 6;
        frame.sampleAspect = {1, 1};
        frame.pts = 1.0;
        SquareSubtitle square;
        state->subtitleStreamIndex = 2;
        state->subtitleSlotCount = 1;
        SubtitleSlot &slot = state->subtitleSlots[0];
        slot.subtitle.num_rects = 1;
        slot.subtitle.rects = square.rects;

        fillSurface(screenSurface, {0, 0, 0});
        showPicture(state);
        // The window shows the subtitle (white-ish over the background's colour) ...
        Rgb covered = readPixel(screenSurface, 2, 2), beside = readPixel(screenSurface, 6, 5);
        EXPECT_GT(covered.r + covered.g + covered.b, beside.r + beside.g + beside.b + 100);
        // ... the slot's picture holds it ...
        EXPECT_EQ(frame.picture->data[0][2 * frame.picture->linesize[0] + 2], 235);
        EXPECT_EQ(frame.picture->data[1][frame.picture->linesize[1] + 1], 20);
        if (c.decoderHoldsIt) {
            // ... and the decoder's buffer does not.
            EXPECT_NE(frame.picture->data[0], decoderReference->data[0]);
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? 3 : 6); y++)
                    for (int x = 0; x < (p ? 4 : 8); x++)
                        ASSERT_EQ(decoderReference->data[p][y * decoderReference->linesize[p] + x],
                                  blendBackground[p])
                            << p << ":" << x << "," << y;
        } else {
            EXPECT_EQ(frame.picture->data[0], ownPlane);
        }
        slot.subtitle = AVSubtitle{};
        av_frame_free(&frame.picture);
        av_frame_free(&decoderReference);
    }
}

// --- wave display ---

struct WaveStartCase {
    const char *what;
    int deviceBufferBytes;
    unsigned decodedAudioPos;
    int channels;
    int64_t elapsedUs;
    bool callbackSeen;
    int sampleRate;
    int waveSampleIndex;
    int expected; // in a 640-pixel-wide window
};

TEST(WaveStart, DelayFromUnheardAudioAndTheTimeSinceTheCallback) {
    const WaveStartCase cases[] = {
        // Little buffered: the delay is raised to the width, the 640 newest samples.
        {"little buffered", 4096, 4096, 2, 0, false, 44100, 2000, 2000 - 1280},
        {"wraps below 0", 4096, 4096, 2, 0, false, 44100, 100, 100 - 1280 + 131072},
        {"unheard block", 8192, 0, 2, 0, false, 44100, 10000, 10000 - 2 * (2048 - 320)},
        {"position past the device size", 4096, 10000, 2, 0, false, 44100, 10000, 10000 - 1280},
        {"10 ms since the callback", 8192, 0, 2, 10000, true, 44100, 10000,
         10000 - 2 * (2048 + 441 - 320)},
        {"no callback yet", 8192, 0, 2, 10000, false, 44100, 10000, 10000 - 2 * (2048 - 320)},
        // 70,000 us kept in 16 bits is 4,464 us: 196 samples.
        {"elapsed wraps to 16 bits", 8192, 0, 2, 70000, true, 44100, 10000,
         10000 - 2 * (2048 + 196 - 320)},
        // 40,000 us is -25,536 us in 16 bits: -1,126 samples, then raised to the width.
        {"elapsed wraps negative", 8192, 0, 2, 40000, true, 44100, 10000, 10000 - 1280},
        // 30,000 x 96,000 wraps in 32 bits to -1,414,967,296: -1,414 samples.
        {"product wraps in 32 bits", 8192, 0, 1, 30000, true, 96000, 10000,
         10000 - (4096 - 1414 - 320)},
    };
    for (const WaveStartCase &c : cases)
        EXPECT_EQ(computeWaveStart(c.deviceBufferBytes, c.decodedAudioPos, c.channels, c.elapsedUs,
                                   c.callbackSeen, c.sampleRate, 640, c.waveSampleIndex),
                  c.expected)
            << c.what;
}

// A white bar in one column of the wave display: rows [first, first + length).
struct WaveBar {
    int column, first, length;
};

class WaveTest : public WindowTest {
  protected:
    void SetUp() override {
        openWindow(640, 480);
        state = std::make_unique<PlaybackState>();
        state->waveSamplesMutex = SDL_CreateMutex();
        state->displayWidth = 640;
        state->displayHeight = 480;
        state->audioSampleRate = 44100;
        currentPlayback = state.get();
        savedCallbackTime = lastAudioCallbackTime.exchange(0);
    }
    void TearDown() override {
        lastAudioCallbackTime = savedCallbackTime;
        currentPlayback = nullptr;
        SDL_DestroyMutex(state->waveSamplesMutex);
        WindowTest::TearDown();
    }

    // Sets the ring (position, sample; the rest 0) and covers the window with a colour
    // the display never uses, so every pixel must have been drawn.
    void prepare(int channels, const std::vector<std::pair<int, int16_t>> &ring) {
        memset(state->waveSamples, 0, sizeof state->waveSamples);
        for (const auto &[position, sample] : ring) state->waveSamples[position] = sample;
        state->audioChannels = channels;
        fillSurface(screenSurface, {90, 20, 160});
    }

    // Every pixel: white inside a bar, blue on a separator row, black elsewhere.
    void expectWave(const std::vector<WaveBar> &bars, const std::vector<int> &blueRows) {
        std::vector<int> white(640 * 480, 0);
        for (const WaveBar &bar : bars)
            for (int y = bar.first; y < bar.first + bar.length; ++y)
                white[y * 640 + bar.column] = 1;
        int wrong = 0;
        for (int y = 0; y < 480; ++y) {
            bool blue = std::find(blueRows.begin(), blueRows.end(), y) != blueRows.end();
            for (int x = 0; x < 640; ++x) {
                Rgb got = readPixel(screenSurface, x, y);
                Rgb want = blue                 ? Rgb{0, 0, 255}
                           : white[y * 640 + x] ? Rgb{255, 255, 255}
                                                : Rgb{0, 0, 0};
                if (got.r == want.r && got.g == want.g && got.b == want.b) continue;
                if (++wrong <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << got.r << "," << got.g
                                  << "," << got.b;
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    std::unique_ptr<PlaybackState> state;
    int64_t savedCallbackTime = 0;
};

struct WaveCase {
    const char *what;
    int channels;
    int start; // waveLastStart: paused, the same stretch is drawn
    std::vector<std::pair<int, int16_t>> ring;
    std::vector<WaveBar> bars;
    std::vector<int> blueRows;
};

TEST_F(WaveTest, BandsBarsAndSeparators) {
    const WaveCase cases[] = {
        // Bands of 240 rows, centre lines at 120 and 360, 108 pixels at full scale.
        {"stereo",
         2,
         1000,
         {{999, -32768}, // just before the stretch: not drawn
          {1000, -32768},
          {1001, 16384},
          {1002, 32767},
          {1006, -1},
          {1000 + 2 * 639 + 1, -32768},
          {1000 + 2 * 640, -32768}}, // just after it
         {{0, 12, 108},              // -32768: 108 rows above the centre line
          {0, 360, 54},              // channel 1 at half scale, below its centre line
          {1, 120, 107},             // 32767 gives 107: the shift rounds down
          {3, 119, 1},               // -1 still rises one row
          {639, 252, 108}},          // the last column of channel 1
         {240}},
        {"stereo across the end of the ring",
         2,
         131070,
         {{131070, -32768}, {131071, -32768}, {0, 32767}, {1, 32767}},
         {{0, 12, 108}, {0, 252, 108}, {1, 120, 107}, {1, 360, 107}},
         {240}},
        // One band over the whole height: centre 240, amplitude 216, no separator.
        {"mono",
         1,
         500,
         {{500, -32768}, {501, 32767}, {502, 100}}, // 100 x 216 >> 15 is 0: nothing
         {{0, 24, 216}, {1, 240, 215}},
         {}},
    };
    for (const WaveCase &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c.channels, c.ring);
        state->paused = 1;
        state->waveLastStart = c.start;
        state->waveSampleIndex = 7777; // not used while paused
        showWaves(state.get());
        EXPECT_EQ(state->waveLastStart, c.start);
        expectWave(c.bars, c.blueRows);
    }
}

TEST_F(WaveTest, PlayingDrawsTheNewestSamplesAndPausedKeepsThem) {
    // Nothing buffered, no callback yet: the 640 newest samples of each channel.
    prepare(2, {{719, -32768}, {720, -32768}, {721, 32767}, {1999, 32767}});
    state->paused = 0;
    state->deviceBufferBytes = 4096;
    state->decodedAudioPos = 4096;
    state->waveSampleIndex = 2000;
    showWaves(state.get());
    EXPECT_EQ(state->waveLastStart, 720);
    expectWave({{0, 12, 108}, {0, 360, 107}, {639, 360, 107}}, {240});

    // Paused, newer samples do not move the trace.
    state->paused = 1;
    state->waveSampleIndex = 5000;
    fillSurface(screenSurface, {90, 20, 160});
    showWaves(state.get());
    EXPECT_EQ(state->waveLastStart, 720);
    expectWave({{0, 12, 108}, {0, 360, 107}, {639, 360, 107}}, {240});
}

TEST_F(WaveTest, NoChannelsGivesBlack) {
    prepare(0, {{0, -32768}, {1, -32768}});
    state->paused = 0;
    state->deviceBufferBytes = 4096;
    showWaves(state.get());
    expectWave({}, {});
}

} // namespace

// --- bitmap subtitles during playback: the engine and the display on a dummy window ---

namespace {

// What one shown picture held at the probe point of each bitmap variant, in the slot
// before and after showPicture, and on the window afterwards.
struct ShownFrame {
    double pts;
    int subtitleStream;
    uint8_t before[2][3], after[2][3];
    Rgb screen[2];
};
static std::vector<ShownFrame> shownFrames;

// A point inside the rectangle of the cue of `variant` shown around `pts` (see
// subtitleCues), away from the picture's cell edges so the codec leaves it clean.
static PixelPoint probeFor(int variant, double pts) {
    if (variant == 1) return {260, 44};
    int k = static_cast<int>(pts);
    return {k % 4 == 3 ? 100 : 60, 180};
}

static void readSlotYuv(const AVFrame *picture, PixelPoint p, uint8_t yuv[3]) {
    yuv[0] = picture->data[0][p.y * picture->linesize[0] + p.x];
    yuv[1] = picture->data[1][p.y / 2 * picture->linesize[1] + p.x / 2];
    yuv[2] = picture->data[2][p.y / 2 * picture->linesize[2] + p.x / 2];
}

static void showAndRecord(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    if (!slot.picture) return showPicture(state);
    ShownFrame shown = {};
    shown.pts = slot.pts;
    shown.subtitleStream = state->subtitleStreamIndex;
    for (int v = 0; v < 2; v++) readSlotYuv(slot.picture, probeFor(v, slot.pts), shown.before[v]);
    showPicture(state);
    for (int v = 0; v < 2; v++) {
        PixelPoint p = probeFor(v, slot.pts);
        readSlotYuv(slot.picture, p, shown.after[v]);
        // The window is the movie's size: the picture lands on it pixel for pixel.
        shown.screen[v] = readPixel(screenSurface, p.x, p.y);
    }
    shownFrames.push_back(shown);
}

// Studio-range BT.601 back to RGB, for what the window should show.
static Rgb rgbOfYuv(const uint8_t yuv[3]) {
    double y = 1.164 * (yuv[0] - 16), u = yuv[1] - 128, v = yuv[2] - 128;
    auto clamp = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 255.0))); };
    return {clamp(y + 1.596 * v), clamp(y - 0.813 * v - 0.391 * u), clamp(y + 2.018 * u)};
}

// One press of t and what follows it: from `pressAt` (movie seconds) the subtitle
// stream `stream` is open; pictures from `checkFrom` to the next press show the cues of
// bitmap `variant` (-1: none) and nothing else.
struct SubtitlePhase {
    double pressAt;
    int stream;
    int variant;
    double checkFrom;
};

struct SubtitlePlaybackCase {
    const char *name;
    MovieSpec (*movie)(const std::string &path, double seconds);
    double seconds;
    std::vector<SubtitlePhase> phases;
};

void PrintTo(const SubtitlePlaybackCase &c, std::ostream *os) {
    *os << c.name;
}

static MovieSpec oneBitmapStreamMovie(const std::string &path, double seconds) {
    MovieSpec spec = audioVideoMovie(path, seconds);
    SubtitleTrack track;
    track.cues = subtitleCues(seconds, 0);
    spec.subtitles = {track};
    return spec;
}

class SubtitlePlayback : public testing::TestWithParam<SubtitlePlaybackCase> {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS), 0)
            << SDL_GetError();
        ASSERT_EQ(registerPlaybackEvents(), 0);
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        directory = makeTempDir();
        shownFrames.clear();
        engineHooks = {showAndRecord, nullptr, nullptr};
        programProfile = nullptr;
        audioDisable = videoDisable = displayDisable = 0;
        showStatus = 0;
        syncType = SYNC_AUDIO;
        startTime = AV_NOPTS_VALUE;
        stepFlag = 0;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        if (state) destroyPlayback(state);
        state = nullptr;
        engineHooks = {nullptr, nullptr, nullptr};
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
        removeTree(directory);
    }

    void start(const std::string &path, int width, int height) {
        mainWindow = SDL_CreateWindow("subtitles", 0, 0, width, height, 0);
        ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
        screenSurface = SDL_GetWindowSurface(mainWindow);
        ASSERT_NE(screenSurface, nullptr) << SDL_GetError();
        state = createPlayback(path.c_str(), nullptr, width, height);
        ASSERT_NE(state, nullptr);
    }

    // Dispatches the engine's events, as the program's loop does, until `done` holds,
    // a QuitEvent arrives or the time is up.
    void runLoop(double timeoutSeconds, const std::function<bool()> &done) {
        auto begin = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() <
                   timeoutSeconds &&
               !quitReceived && !done()) {
            SDL_Event event;
            if (!SDL_WaitEventTimeout(&event, 5)) continue;
            if (event.type == allocPictureEventType)
                handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
            else if (event.type == refreshEventType)
                handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
            else if (event.type == quitEventType)
                quitReceived = true;
        }
    }

    // The t key: a switch request, carried out by the demultiplexing thread.
    void pressT() {
        unsigned done = state->streamCyclesDone;
        requestStreamCycle(state, AVMEDIA_TYPE_SUBTITLE);
        runLoop(3, [&] { return state->streamCyclesDone != done; });
        ASSERT_NE(state->streamCyclesDone, done) << "the switch was not carried out";
    }

    double lastShownPts() const { return shownFrames.empty() ? -1 : shownFrames.back().pts; }

    std::string directory;
    PlaybackState *state = nullptr;
    bool quitReceived = false;
};

static bool cueVisible(const std::vector<SubtitleCue> &cues, double pts) {
    for (const SubtitleCue &cue : cues)
        if (pts >= cue.startSeconds - 1e-6 && pts < cue.endSeconds) return true;
    return false;
}

// The probe's slot colour after the blend of an opaque-in-the-middle cue of `rgba` over
// `before`: every chroma group at the probe lies wholly inside the rectangle.
static void blendedYuv(const uint8_t before[3], const uint8_t rgba[4], uint8_t out[3]) {
    uint32_t entry = convertPaletteToYuva(uint32_t(rgba[3]) << 24 | uint32_t(rgba[0]) << 16 |
                                          uint32_t(rgba[1]) << 8 | rgba[2]);
    int a = static_cast<int>(entry >> 24);
    int sub[3] = {int(entry >> 16 & 0xff), int(entry >> 8 & 0xff), int(entry & 0xff)};
    out[0] = static_cast<uint8_t>((before[0] * (255 - a) + sub[0] * a) / 255);
    for (int c = 1; c < 3; c++)
        out[c] = static_cast<uint8_t>((before[c] * 4 * (255 - a) + 4 * sub[c] * a) / 1020);
}

TEST_P(SubtitlePlayback, TCyclesTheStreamsAndCuesShowFromStartToEnd) {
    const SubtitlePlaybackCase &c = GetParam();
    std::string path = directory + "/movie.mkv";
    std::string error;
    MovieSpec spec = c.movie(path, c.seconds);
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    ASSERT_EQ(spec.video.size(), 1u);
    start(path, spec.video[0].width, spec.video[0].height);
    ASSERT_EQ(state->subtitleStreamIndex, -1) << "no subtitle stream is open at start";

    std::vector<size_t> phaseStarts;
    for (const SubtitlePhase &phase : c.phases) {
        runLoop(c.seconds + 3, [&] { return lastShownPts() >= phase.pressAt; });
        ASSERT_GE(lastShownPts(), phase.pressAt);
        pressT();
        EXPECT_EQ(state->subtitleStreamIndex, phase.stream) << "press at " << phase.pressAt;
        phaseStarts.push_back(shownFrames.size());
    }
    runLoop(c.seconds + 3, [&] { return playbackReachedEnd(state); });
    EXPECT_FALSE(quitReceived);

    const std::vector<SubtitleCue> cues[2] = {subtitleCues(c.seconds, 0),
                                              subtitleCues(c.seconds, 1)};
    for (size_t p = 0; p < c.phases.size(); p++) {
        const SubtitlePhase &phase = c.phases[p];
        double until = p + 1 < c.phases.size() ? c.phases[p + 1].pressAt : c.seconds;
        int checked = 0, visible = 0;
        for (size_t i = phaseStarts[p]; i < shownFrames.size(); i++) {
            const ShownFrame &f = shownFrames[i];
            if (f.pts < phase.checkFrom || f.pts >= until) continue;
            SCOPED_TRACE(testing::Message() << "picture at " << f.pts << " s, phase " << p);
            EXPECT_EQ(f.subtitleStream, phase.stream);
            checked++;
            for (int v = 0; v < 2; v++) {
                uint8_t expected[3];
                bool shows = v == phase.variant && cueVisible(cues[v], f.pts);
                if (shows)
                    blendedYuv(f.before[v], cues[v][0].rgba, expected);
                else
                    memcpy(expected, f.before[v], 3);
                visible += shows;
                for (int k = 0; k < 3; k++)
                    EXPECT_EQ(f.after[v][k], expected[k]) << "variant " << v << " plane " << k;
                Rgb want = rgbOfYuv(expected);
                EXPECT_NEAR(f.screen[v].r, want.r, 10) << "variant " << v;
                EXPECT_NEAR(f.screen[v].g, want.g, 10) << "variant " << v;
                EXPECT_NEAR(f.screen[v].b, want.b, 10) << "variant " << v;
            }
        }
        EXPECT_GE(checked, 10) << "phase " << p;
        if (phase.variant >= 0) {
            EXPECT_GE(visible, 5) << "phase " << p;
        }
    }
}

// Streams: video 0, audio 1, then the subtitle tracks from 2. A switch needs about
// half a second before its cues arrive (the packets read ahead were not kept for it),
// so each check starts that much after its press.
INSTANTIATE_TEST_SUITE_P(
    Movies, SubtitlePlayback,
    testing::Values(
        SubtitlePlaybackCase{
            "OneBitmapStream", oneBitmapStreamMovie, 3.0, {{0.0, 2, 0, 0.7}, {1.8, -1, -1, 1.9}}},
        // Second bitmap, then the text track (its letters lie below both probes), then
        // off; the second's press falls while cue 2 of the first is already queued: it
        // must go.
        SubtitlePlaybackCase{
            "TwoBitmapStreamsAndText",
            subtitledMovie,
            4.2,
            {{0.0, 2, 0, 0.7}, {1.8, 3, 1, 2.4}, {3.0, 4, -1, 3.1}, {3.5, -1, -1, 3.6}}},
        SubtitlePlaybackCase{"NoSubtitleStream", audioVideoMovie, 1.2, {{0.0, -1, -1, 0.0}}}),
    [](const testing::TestParamInfo<SubtitlePlaybackCase> &info) { return info.param.name; });

// The luma plane of `picture`, row after row without the padding.
static std::vector<uint8_t> lumaRows(const AVFrame *picture) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < picture->height; y++)
        rows.insert(rows.end(), picture->data[0] + y * picture->linesize[0],
                    picture->data[0] + y * picture->linesize[0] + picture->width);
    return rows;
}

// What showPicture drew into one picture of a text stream: the luma pixels it changed in
// the lower part (where the cues sit) and elsewhere, how many of them took the cue
// style's colour (yellow, or white), and the window at the text's place.
struct TextShown {
    double pts;
    int stream;
    int changedBelow, changedAbove, yellow, white;
    int screenChanged; // window pixels of the lower part that differ from the picture
};
static std::vector<TextShown> textShown;

static void showAndCountText(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    if (!slot.picture) return showPicture(state);
    const AVFrame *picture = slot.picture;
    // showPicture may give the picture buffers of its own, with other line sizes.
    std::vector<uint8_t> before = lumaRows(picture);
    showPicture(state);
    TextShown shown = {slot.pts, state->subtitleStreamIndex, 0, 0, 0, 0, 0};
    for (int y = 0; y < picture->height; y++)
        for (int x = 0; x < picture->width; x++) {
            uint8_t now = picture->data[0][y * picture->linesize[0] + x];
            if (now == before[y * picture->width + x]) continue;
            (y >= 150 ? shown.changedBelow : shown.changedAbove)++;
            uint8_t u = picture->data[1][y / 2 * picture->linesize[1] + x / 2];
            uint8_t v = picture->data[2][y / 2 * picture->linesize[2] + x / 2];
            if (now == 210 && u == 16 && v == 146) shown.yellow++;
            // White letters with a black outline: chroma stays near grey.
            if (now >= 200 && std::abs(u - 128) < 20 && std::abs(v - 128) < 20) shown.white++;
            // The window has the picture's size: the text reaches it pixel for pixel.
            if (y >= 150) {
                Rgb screen = readPixel(screenSurface, x, y);
                shown.screenChanged += screen.r > 200 && screen.g > 200;
            }
        }
    textShown.push_back(shown);
}

class TextSubtitlePlayback : public SubtitlePlayback {};

// After t selects a text stream, every picture inside a cue's time has the cue's text
// drawn in the lower part of the picture and the window, in the stream's style; every
// other picture is left as it was decoded.
TEST_P(TextSubtitlePlayback, CuesAreDrawnAtTheirTimesOnly) {
    const SubtitlePlaybackCase &c = GetParam();
    std::string path = directory + "/movie";
    std::string error;
    MovieSpec spec = c.movie(path, c.seconds);
    spec.path += spec.format == "mp4" ? ".mp4" : ".mkv";
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    textShown.clear();
    engineHooks = {showAndCountText, nullptr, nullptr};
    start(spec.path, spec.video[0].width, spec.video[0].height);
    for (const SubtitlePhase &phase : c.phases) {
        runLoop(c.seconds + 3,
                [&] { return !textShown.empty() && textShown.back().pts >= phase.pressAt; });
        pressT();
        EXPECT_EQ(state->subtitleStreamIndex, phase.stream);
    }
    // The demultiplexer has read this small a movie to its end before the press, and
    // packets read before a stream opens are not kept: a seek back reads them again.
    size_t beforeSeek = textShown.size();
    requestSeek(state, 0, true);
    auto backAtStart = [&] {
        for (size_t i = beforeSeek; i < textShown.size(); i++)
            if (textShown[i].pts < 0.3) return i;
        return textShown.size();
    };
    runLoop(c.seconds + 3, [&] { return backAtStart() < textShown.size(); });
    size_t from = backAtStart();
    ASSERT_LT(from, textShown.size()) << "the seek back was not carried out";
    runLoop(c.seconds + 3, [&] { return playbackReachedEnd(state); });

    const SubtitlePhase &phase = c.phases.back();
    std::vector<SubtitleCue> cues = subtitleCues(c.seconds, phase.variant);
    int inside = 0, outside = 0;
    for (size_t i = from; i < textShown.size(); i++) {
        const TextShown &f = textShown[i];
        if (f.pts < phase.checkFrom || f.stream != phase.stream) continue;
        SCOPED_TRACE(testing::Message() << "picture at " << f.pts << " s");
        EXPECT_EQ(f.changedAbove, 0);
        if (cueVisible(cues, f.pts)) {
            inside++;
            EXPECT_GT(f.changedBelow, 40);
            EXPECT_GT(f.screenChanged, 20);
            // ASS and mov_text carry the fixture's yellow style; SubRip the default white.
            if (phase.stream == 1 && spec.subtitles[0].codec == AV_CODEC_ID_SUBRIP) {
                EXPECT_GT(f.white, 5);
                EXPECT_EQ(f.yellow, 0);
            } else {
                EXPECT_GT(f.yellow, 20);
            }
        } else {
            outside++;
            EXPECT_EQ(f.changedBelow, 0);
        }
    }
    EXPECT_GE(inside, 8);
    EXPECT_GE(outside, 8);
}

// Streams: video 0, then the text tracks. The checks run from the seek back to the
// start after the last press.
INSTANTIATE_TEST_SUITE_P(
    Movies, TextSubtitlePlayback,
    testing::Values(SubtitlePlaybackCase{"SubRip", textSubtitledMovie, 3.0, {{0.0, 1, 0, 0.0}}},
                    SubtitlePlaybackCase{"AssAfterSubRip",
                                         textSubtitledMovie,
                                         3.2,
                                         {{0.0, 1, 0, 0.0}, {0.8, 2, 1, 0.0}}},
                    SubtitlePlaybackCase{"MovText", movTextMovie, 3.0, {{0.0, 1, 0, 0.0}}}),
    [](const testing::TestParamInfo<SubtitlePlaybackCase> &info) { return info.param.name; });

} // namespace

// --- a real PGS stream over a fixture video ---

namespace {

// Writes `outPath` (Matroska): the streams of `videoPath`, then the first
// `displaySets` display sets of the PGS file `supPath`, each set's segments in one
// packet, retimed to `firstSeconds` + i × `spacingSeconds`.
static bool muxPgsWithVideo(const std::string &videoPath, const std::string &supPath,
                            const std::string &outPath, int displaySets, double firstSeconds,
                            double spacingSeconds, std::string *error) {
    AVFormatContext *video = nullptr, *sup = nullptr, *out = nullptr;
    AVPacket *packet = av_packet_alloc();
    bool ok = false;
    auto fail = [&](const char *what) {
        *error = what;
        return false;
    };
    auto run = [&]() -> bool {
        if (!packet) return fail("out of memory");
        if (avformat_open_input(&video, videoPath.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(video, nullptr) < 0)
            return fail("cannot open the video");
        if (avformat_open_input(&sup, supPath.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(sup, nullptr) < 0 || sup->nb_streams != 1)
            return fail("cannot open the PGS file");
        if (avformat_alloc_output_context2(&out, nullptr, "matroska", outPath.c_str()) < 0)
            return fail("no Matroska muxer");
        for (unsigned i = 0; i < video->nb_streams; i++) {
            AVStream *copy = avformat_new_stream(out, nullptr);
            if (!copy || avcodec_parameters_copy(copy->codecpar, video->streams[i]->codecpar) < 0)
                return fail("cannot add the movie's streams");
            copy->codecpar->codec_tag = 0;
            copy->time_base = video->streams[i]->time_base;
        }
        AVStream *outSub = avformat_new_stream(out, nullptr);
        if (!outSub || avcodec_parameters_copy(outSub->codecpar, sup->streams[0]->codecpar) < 0)
            return fail("cannot add the subtitle stream");
        outSub->time_base = {1, 1000};
        if (avio_open(&out->pb, outPath.c_str(), AVIO_FLAG_WRITE) < 0 ||
            avformat_write_header(out, nullptr) < 0)
            return fail("cannot write the header");

        while (av_read_frame(video, packet) >= 0) {
            int index = packet->stream_index;
            av_packet_rescale_ts(packet, video->streams[index]->time_base,
                                 out->streams[index]->time_base);
            packet->pos = -1;
            if (av_interleaved_write_frame(out, packet) < 0) return fail("movie write failed");
        }

        std::vector<uint8_t> set;
        int64_t setPts = AV_NOPTS_VALUE;
        int written = 0;
        auto flushSet = [&]() -> bool {
            if (set.empty()) return true;
            AVPacket *p = av_packet_alloc();
            if (!p || av_new_packet(p, static_cast<int>(set.size())) < 0) {
                av_packet_free(&p);
                return fail("out of memory");
            }
            memcpy(p->data, set.data(), set.size());
            p->pts = p->dts = std::llround((firstSeconds + written * spacingSeconds) * 1000);
            av_packet_rescale_ts(p, {1, 1000}, outSub->time_base);
            p->stream_index = outSub->index;
            int result = av_interleaved_write_frame(out, p);
            av_packet_free(&p);
            set.clear();
            written++;
            return result >= 0 || fail("subtitle write failed");
        };
        while (written < displaySets && av_read_frame(sup, packet) >= 0) {
            if (packet->pts != setPts && !flushSet()) return false;
            setPts = packet->pts;
            if (written < displaySets)
                set.insert(set.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        if (written < displaySets && !flushSet()) return false;
        return av_write_trailer(out) >= 0 || fail("cannot write the trailer");
    };
    ok = run();
    av_packet_free(&packet);
    avformat_close_input(&video);
    avformat_close_input(&sup);
    if (out) {
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    return ok;
}

// Pictures shown, and which of them showPicture changed (a subtitle blended in).
static std::vector<bool> pictureChanged;

static void showAndCompare(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    if (!slot.picture) return showPicture(state);
    const AVFrame *picture = slot.picture;
    std::vector<uint8_t> before = lumaRows(picture);
    showPicture(state);
    bool changed = false;
    for (int y = 0; y < picture->height && !changed; y++)
        changed = memcmp(before.data() + static_cast<size_t>(y) * picture->width,
                         picture->data[0] + y * picture->linesize[0], picture->width) != 0;
    pictureChanged.push_back(changed);
}

struct PgsCase {
    const char *name;
    int width, height;
    bool shows; // the cues lie inside the picture
};

void PrintTo(const PgsCase &c, std::ostream *os) {
    *os << c.name;
}

class PgsPlayback : public testing::TestWithParam<PgsCase> {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS), 0)
            << SDL_GetError();
        ASSERT_EQ(registerPlaybackEvents(), 0);
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void TearDown() override {
        if (state) destroyPlayback(state);
        engineHooks = {nullptr, nullptr, nullptr};
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
        if (!directory.empty()) removeTree(directory);
    }
    std::string directory;
    PlaybackState *state = nullptr;
};

// Bitmap events alternate with empty "clear" events: each picture is blended in from
// its start until the clear that follows it has started.
TEST_P(PgsPlayback, RealPgsCuesShowAndClear) {
    const PgsCase &c = GetParam();
    std::string sup = std::string(SHARED_DATA_DIR) + "/subtitles/lostillusions.first100.en.sup";
    if (!fileExists(sup)) GTEST_SKIP() << "shared data not present: " << sup;
    directory = makeTempDir();
    std::string error;
    MovieSpec spec;
    spec.path = directory + "/video.mkv";
    spec.format = "matroska";
    spec.seconds = 3.3;
    VideoTrack track;
    track.width = c.width;
    track.height = c.height;
    track.frameRate = {10, 1};
    spec.video = {track};
    // The audio queue's limit keeps the reader about half a second ahead, so the cues
    // are still unread when t opens their stream (packets read before are not kept).
    spec.audio = {AudioTrack{}};
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    std::string movie = directory + "/pgs.mkv";
    // Four cues and their clears: shown at 0.8, 1.4, 2.0, 2.6 s, cleared 0.3 s later.
    ASSERT_TRUE(muxPgsWithVideo(spec.path, sup, movie, 8, 0.8, 0.3, &error)) << error;

    pictureChanged.clear();
    engineHooks = {showAndCompare, nullptr, nullptr};
    programProfile = nullptr;
    audioDisable = videoDisable = displayDisable = 0;
    startTime = AV_NOPTS_VALUE;
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    mainWindow = SDL_CreateWindow("pgs", 0, 0, 480, 270, 0);
    ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
    screenSurface = SDL_GetWindowSurface(mainWindow);
    state = createPlayback(movie.c_str(), nullptr, 480, 270);
    ASSERT_NE(state, nullptr);

    bool quit = false, pressed = false;
    unsigned cyclesBefore = 0;
    auto begin = std::chrono::steady_clock::now();
    while (!quit && !playbackReachedEnd(state) &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
        // t as soon as the input is open, before the first cue is read.
        if (!pressed && state->inputOpened) {
            cyclesBefore = state->streamCyclesDone;
            requestStreamCycle(state, AVMEDIA_TYPE_SUBTITLE);
            pressed = true;
        }
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, 5)) continue;
        if (event.type == allocPictureEventType)
            handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
        else if (event.type == refreshEventType)
            handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
        else if (event.type == quitEventType)
            quit = true;
    }
    EXPECT_FALSE(quit);
    EXPECT_TRUE(playbackReachedEnd(state));
    EXPECT_NE(state->streamCyclesDone, cyclesBefore);
    EXPECT_EQ(state->subtitleStreamIndex, 2); // after the video and the audio
    EXPECT_GE(pictureChanged.size(), 30u);

    // Runs of blended pictures, separated by plain ones.
    int runs = 0, blended = 0;
    for (size_t i = 0; i < pictureChanged.size(); i++) {
        blended += pictureChanged[i];
        if (pictureChanged[i] && (i == 0 || !pictureChanged[i - 1])) runs++;
    }
    if (c.shows) {
        EXPECT_EQ(runs, 4) << blended << " pictures blended";
        EXPECT_GE(blended, 8);
        EXPECT_LE(blended, 16);
    } else {
        EXPECT_EQ(blended, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PgsPlayback,
    testing::Values(PgsCase{"FullSize", 1920, 1080, true},
                    // The cues lie near the bottom of a 1920x1080 picture: clipped away.
                    PgsCase{"SmallerThanTheCues", 640, 360, false}),
    [](const testing::TestParamInfo<PgsCase> &info) { return info.param.name; });

} // namespace
