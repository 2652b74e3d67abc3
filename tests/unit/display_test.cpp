// Coordinate mapping, the aspect rectangle, the gaze marker blend and the picture display,
// on a real window surface of SDL's dummy video driver.
#include "display/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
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

// A playback record without threads: only the fields the display reads are set.
struct FakePlayback {
    std::unique_ptr<PlaybackState> state = std::make_unique<PlaybackState>();
    AVStream stream{};
    FakePlayback(int movieWidth, int movieHeight, int displayWidth, int displayHeight) {
        state->videoStream = &stream;
        state->videoWidth = movieWidth;
        state->videoHeight = movieHeight;
        state->displayWidth = displayWidth;
        state->displayHeight = displayHeight;
        currentPlayback = state.get();
    }
    ~FakePlayback() { currentPlayback = nullptr; }
};

TEST(CoordinateMapping, UsesCurrentPlaybackSizes) {
    FakePlayback playback(720, 576, 640, 480);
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

// Both programs' fills are blended at 76/255: the window surface has no alpha channel,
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
    FrameSlot &slot = state->frameSlots[0];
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
        playback.state->frameSlots[0].picture = nullptr;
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
        playback.state->frameSlots[0].picture = nullptr;
        screenSurface = nullptr;
        SDL_FreeSurface(surface);
    }
    av_frame_free(&picture);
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
