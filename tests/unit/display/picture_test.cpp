// The aspect rectangle, the picture display on a real window surface of SDL's dummy
// video driver, and the bitmap subtitles blended into the picture's planes.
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

// --- aspect ---

struct AspectCase {
    int sarNum, sarDen, width, height;
    float expected;
};

// The first row works out as 720 x 16 / (576 x 15) = 11520 / 8640 = 1.3333334. A ratio with a zero
// or negative part must fall back to plain width over height, and a picture of size 0 must give
// exactly 0 rather than a NaN.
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
    // EXPECT_FLOAT_EQ allows four units in the last place, so the rounded literals in the table
    // are precise enough.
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

// Bit 1 is the bit worth 2, so odd sizes survive: 363 becomes 361, while 361 and 360 stay. The
// width is tried first from the full height. When it is too wide, the window's width is used and
// the height follows: 640 / 1.85 = 345.9, rounded to 346, cleared to 344, with y = (480 - 344) / 2
// = 68. An odd margin is rounded down: (640 - 361) / 2 gives 139.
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
    // The 642 row fixes the order of the steps: the bit is cleared before the width is compared
    // with the window. Comparing first would reject 642 and derive the height from the width
    // instead, 640 / 1.3375 rounded to 479 and cleared to 477, leaving a needless border.
    for (const RectCase &c : cases) {
        SDL_Rect r = computeDisplayRect(c.displayWidth, c.displayHeight, c.aspect);
        EXPECT_EQ(r.x, c.expected.x) << c.what;
        EXPECT_EQ(r.y, c.expected.y) << c.what;
        EXPECT_EQ(r.w, c.expected.w) << c.what;
        EXPECT_EQ(r.h, c.expected.h) << c.what;
    }
}

// --- showPicture ---

// A YUV 4:2:0 picture of the fixture's known content for `track`, frame `frameIndex`.
static AVFrame *makeFixturePicture(const VideoTrack &track, int frameIndex) {
    // The caller owns the returned frame and frees it with av_frame_free. Size and format have to
    // be set before av_frame_get_buffer, which works out the planes from them. Its alignment of 0
    // lets the library choose the padding, so lines may be longer than the picture is wide and
    // every index goes through linesize.
    AVFrame *frame = av_frame_alloc();
    frame->width = track.width;
    frame->height = track.height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (av_frame_get_buffer(frame, 0) < 0) {
        // The frame structure exists even though its buffers could not be allocated, so it is
        // released here before the null return that callers assert on.
        av_frame_free(&frame);
        return nullptr;
    }
    for (int y = 0; y < track.height; ++y) {
        for (int x = 0; x < track.width; ++x) {
            uint8_t yuv[3];
            expectedYuv(track, frameIndex, x, y, yuv);
            frame->data[0][y * frame->linesize[0] + x] = yuv[0];
            // Each chroma sample covers two by two pixels and is taken from the top left one:
            // pixel (6, 4) writes sample (3, 2), and pixels (7, 4), (6, 5) and (7, 5) write luma
            // only.
            if (x % 2 == 0 && y % 2 == 0) {
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = yuv[1];
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = yuv[2];
            }
        }
    }
    return frame;
}

// The count outlives a single test, so a test that reads it sets it to 0 first.
static int afterPictureCalls = 0;
static void countAfterPicture(PlaybackState *) {
    ++afterPictureCalls;
}

struct ShowCase {
    const char *what;
    AVRational sampleAspect;
    int windowWidth, windowHeight;
    // In window pixels, with the borders left by centring already included in x and y.
    SDL_Rect expected;
};

// Checks that `surface` holds frame `frameIndex` of `track` scaled into `r`, and
// outside it still the colour it was filled with.
static void expectPictureShownIn(SDL_Surface *surface, const SDL_Rect &r, Rgb filled,
                                 const VideoTrack &track, int frameIndex, int tolerance) {
    for (int y = 0; y < surface->h; ++y)
        for (int x = 0; x < surface->w; ++x) {
            // The rectangle is half open: for x 20 and width 160 the last column inside is 179.
            bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
            Rgb got = readPixel(surface, x, y);
            // A pixel counts as untouched when it still has the exact fill colour, so the check
            // only works while no pixel of the shown picture has that colour. A picture containing
            // the fill colour would be reported as a hole.
            bool untouched = got.r == filled.r && got.g == filled.g && got.b == filled.b;
            // The fatal assertion stops at the first wrong pixel instead of reporting thousands.
            // It leaves only this helper; the calling test goes on with its next statement.
            ASSERT_EQ(untouched, !inside) << x << "," << y;
        }

    // Inside: the picture, scaled to the rectangle, the right way round, in true colours.
    std::vector<uint8_t> rgb(r.w * r.h * 3);
    // The rectangle is repacked as three bytes per pixel without line padding, so that the frame
    // number can be read back with a stride of r.w * 3 whatever format the surface has.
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
        // The probe is given in picture pixels and scaled to the rectangle, multiplying before
        // dividing so that the integer division does not lose the position. With a 320 wide track
        // shown 160 wide at x 20, picture column 160 lands on 20 + 160 x 160 / 320 = 100.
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
    // The colour is read back instead of reusing the one requested, because a surface with few
    // bits per channel cannot store 250 and 3 exactly. Comparing later pixels with the request
    // would then make every untouched pixel look changed.
    Rgb filled = readPixel(surface, 0, 0);
    showPicture(state);
    return filled;
}

// The slot borrows the frame: only the pointer is stored and no reference is added. Tests that
// share one frame between cases therefore set the slot's picture back to null at the end of each
// round and free the frame once, after the loop.
static void putInSlot(PlaybackState *state, AVFrame *picture, AVRational sampleAspect) {
    FrameSlot &slot = state->frameSlot;
    slot.picture = picture;
    slot.width = picture->width;
    slot.height = picture->height;
    slot.sampleAspect = sampleAspect;
}

TEST_F(WindowTest, ShowPictureFillsOnlyTheAspectRectangle) {
    // For the first row, 120 x 4 / 3 = 160 columns and x = (200 - 160) / 2 = 20. In the
    // letterboxed row y = (120 - 73) / 2 = 23, the half line being dropped.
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
        // Every case needs a window of its own size. The surface of a window belongs to SDL and
        // goes with the window, so it is not freed separately, unlike the surfaces that other
        // tests create themselves.
        SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
    }
    av_frame_free(&picture);
}

// The display and the mapping place the picture alike: every cell centre of the shown
// picture is where the gaze at it lands, and a click there maps back into that cell.
TEST_F(WindowTest, GazeLandsOnThePicturePixelItNames) {
    // With 3:4 pixels the aspect is 320 x 3 / (240 x 4) = 1, hence a 120 by 120 square. In the
    // enlarged row 500 x 4 / 3 rounds to 667, clearing bit 1 leaves 665, and x = (900 - 665) / 2
    // gives 117.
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
        // putInSlot sets the ratio only in the slot. It is stored in the playback's stream fields
        // too, so that the drawing and the coordinate mapping cannot work from different ratios.
        playback.state->videoSampleAspectNum = c.sampleAspect.num;
        playback.state->videoSampleAspectDen = c.sampleAspect.den;
        playback.state->decodedGeometry.sampleAspect = c.sampleAspect;
        Rgb filled = showOnFilledSurface(screenSurface, playback.state.get());
        expectPictureShownIn(screenSurface, c.expected, filled, track, frameIndex, 12);

        for (const PixelPoint &point : probePoints(track)) {
            SCOPED_TRACE(testing::Message() << "gaze " << point.x << "," << point.y);
            // The start value lies outside every expected rectangle, so a mapping that leaves its
            // outputs unset fails the range checks below.
            int x = -1, y = -1;
            movieToWindow(point.x, point.y, &x, &y);
            // These checks are fatal because the point is used to read a pixel next; a position
            // outside the rectangle could also lie outside the surface.
            ASSERT_GE(x, c.expected.x);
            ASSERT_LT(x, c.expected.x + c.expected.w);
            ASSERT_GE(y, c.expected.y);
            ASSERT_LT(y, c.expected.y + c.expected.h);
            uint8_t ideal[3];
            expectedPixel(track, frameIndex, point.x, point.y, ideal);
            // This ties the two halves together: the colour drawn at the mapped window position
            // must be the one the picture has at the gaze point, so an offset in either the
            // drawing or the mapping shows up.
            Rgb got = readPixel(screenSurface, x, y);
            EXPECT_NEAR(got.r, ideal[0], 12);
            EXPECT_NEAR(got.g, ideal[1], 12);
            EXPECT_NEAR(got.b, ideal[2], 12);

            int backX = -1, backY = -1;
            // The way back is compared by colour and not by coordinates. At 160 columns for 320
            // picture pixels, two neighbours share one window pixel, so the exact starting pixel
            // cannot be recovered; landing on the same colour is enough. Both colours come from
            // expectedPixel, so they must match exactly, without a tolerance.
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
    // The tolerance has to cover the scaler's error plus the coarse steps of the format: a 5-bit
    // channel has levels about 8 apart, a 4-bit channel levels 17 apart, which is why the 4-bit
    // formats are allowed 40.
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
        // One plain surface per format stands in for the window, since the format of a real window
        // surface is not the test's to choose. The size and the expected rectangle are those of
        // the pillarboxed case above.
        SDL_Surface *surface =
            SDL_CreateRGBSurfaceWithFormat(0, 200, 120, SDL_BITSPERPIXEL(f.format), f.format);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        screenSurface = surface; // no window: nothing to push, only the pixels
        FakePlayback playback(track.width, track.height, 200, 120);
        putInSlot(playback.state.get(), picture, {1, 1});
        Rgb filled = showOnFilledSurface(surface, playback.state.get());
        expectPictureShownIn(surface, {20, 0, 160, 120}, filled, track, frameIndex, f.tolerance);
        playback.state->frameSlot.picture = nullptr;
        // The global pointer is cleared before the surface is freed, so that it never points at
        // released memory.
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
    // The returned surface is just the size of the rectangle, so its pixel (0, 0) corresponds to
    // the rectangle's corner on the screen. The caller frees it.
    SDL_Surface *reference =
        SDL_CreateRGBSurfaceWithFormat(0, rect.w, rect.h, 0, screen->format->format);
    AVPixelFormat target = pixelFormatOfSurface(screen->format->format);
    SDL_Surface *scaled = reference;
    // The 33x17 picture in the 13x9 window takes this path: 17 columns do not fit, so the width is
    // 13, and the height 13 x 17 / 33 rounds to 7 and clears to 5. The intermediate surface is
    // still 16 pixels wide, but only 13 columns are scaled into it and copied out.
    if (target == AV_PIX_FMT_NONE || rect.w < 16) {
        scaled = SDL_CreateRGBSurfaceWithFormat(0, std::max(rect.w, 16), rect.h, 32,
                                                SDL_PIXELFORMAT_XRGB8888);
        // Both libraries define this layout as a 32-bit value in the machine's own byte order, so
        // it matches SDL's XRGB8888 on either endianness.
        target = AV_PIX_FMT_0RGB32;
    }
    // A new scaler for each call keeps the reference independent of the sizes and formats of
    // earlier cases.
    PictureScaler scaler;
    scalePictureToPixels(&scaler, picture, static_cast<uint8_t *>(scaled->pixels), scaled->pitch,
                         rect.w, rect.h, target);
    freePictureScaler(&scaler);
    if (scaled != reference) {
        // The source rectangle leaves out the spare columns of a widened intermediate surface.
        // XRGB has no alpha channel, so the blit converts the pixels without blending them.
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
    // The anamorphic rows also exercise fitting: 641x359 with 2:1 pixels has an aspect of about
    // 3.571, too wide for 333x211, so it is shown 333 by 93 with 59 lines above it.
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
        // With an alignment of 64, a line of 721 pixels takes 768 bytes. Code that mistook the
        // width for the line size would shear the picture.
        ASSERT_GE(av_frame_get_buffer(picture, 64), 0); // lines padded as decoders pad them
        for (int y = 0; y < c.pictureHeight; ++y)
            for (int x = 0; x < c.pictureWidth; ++x) {
                uint8_t yuv[3];
                expectedYuv(track, 9, x, y, yuv);
                picture->data[0][y * picture->linesize[0] + x] = yuv[0];
                // Every pixel writes its chroma sample, so the last pixel of each two by two block
                // wins, unlike in makeFixturePicture. That does no harm here, because the display
                // and the reference read the same frame.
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

        // The rectangle is worked out with the functions that the tables above pin down, so this
        // test judges the pixels and relies on those for the placement.
        SDL_Rect rect = computeDisplayRect(
            c.windowWidth, c.windowHeight,
            pictureAspect(c.sampleAspect.num, c.sampleAspect.den, c.pictureWidth, c.pictureHeight));
        ASSERT_GT(rect.w, 0);
        SDL_Surface *reference = referenceConversion(picture, rect, surface);
        // Only the largest difference and its first position are kept, giving one message per
        // case; the full size case alone compares 1920 x 1080, about two million pixels.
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

// The playback is made without a picture in its slot, and showPicture has to cope both with that
// and with a hook that is null. The count stays at 1 after the second call, and the pixel in the
// middle of the window still has the fill colour after both.
TEST_F(WindowTest, EmptySlotShowsNothingButStillRunsAfterPicture) {
    openWindow(64, 48);
    FakePlayback playback(320, 240, 64, 48);
    fillSurface(screenSurface, {9, 8, 7});

    EngineHooks &hooks = playback.state->settings.hooks;
    hooks.afterPicture = countAfterPicture;
    afterPictureCalls = 0;
    showPicture(playback.state.get()); // gazeburn: the marker and capture still happen
    EXPECT_EQ(afterPictureCalls, 1);

    hooks.afterPicture = nullptr; // vistrue
    showPicture(playback.state.get());
    EXPECT_EQ(afterPictureCalls, 1);
    Rgb got = readPixel(screenSurface, 32, 24);
    EXPECT_EQ(got.r, 9);
    EXPECT_EQ(got.g, 8);
    EXPECT_EQ(got.b, 7);
}

static void blendCase(const BlendCase &c) {
    SCOPED_TRACE(c.what);
    // Both pictures start from the same background and only the listed pixels are changed in the
    // expected one. A blend that spills over by a single luma or chroma sample therefore fails,
    // and an empty list means that nothing may change.
    PlanePicture picture(8, 6, blendBackground);
    PlanePicture expected(8, 6, blendBackground);
    for (const LumaPixel &p : c.luma) expected.at(0, p.x, p.y) = static_cast<uint8_t>(p.value);
    for (const ChromaSample &s : c.chroma) {
        expected.at(1, s.x, s.y) = static_cast<uint8_t>(s.u);
        expected.at(2, s.x, s.y) = static_cast<uint8_t>(s.v);
    }

    // The case is const while the rectangle wants writable pointers, so it gets copies. They must
    // live until blendSubtitle returns, since the rectangle only points at them.
    std::vector<uint8_t> bitmap = c.bitmap;
    std::vector<uint32_t> palette = c.palette;
    AVSubtitleRect rect = {};
    rect.type = SUBTITLE_BITMAP;
    rect.x = c.x;
    rect.y = c.y;
    rect.w = c.w;
    rect.h = c.h;
    rect.data[0] = bitmap.data();
    // A line size of 0 in the table means lines without padding, as long as the bitmap is wide.
    rect.linesize[0] = c.lineSize ? c.lineSize : c.w;
    // Palette entries are 32-bit values with alpha in the top byte, then Y, U and V: 0xc8eb14f0 is
    // alpha 200, Y 235, U 20, V 240.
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
    // For 3 by 3 the rows are 0 1 2, 1 2 3 and 2 3 0. Neighbours always differ, so a bitmap read
    // from a wrong offset gives wrong colours.
    std::vector<uint8_t> indices;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) indices.push_back(static_cast<uint8_t>((i + j) % 4));
    return indices;
}

// Y 20, 40, 60, 80; U 10 to 40; V 100 to 130; all opaque.
static const std::vector<uint32_t> fourOpaque = {0xff140a64, 0xff28146e, 0xff3c1e78, 0xff502882};

// Divisions truncate, and chroma uses the covered pixels of its block. For the row of three, the
// lone column gives U (50 x 192 + 20 x 63) / 255 = 42, and the pair gives (50 x 2 x 128 + 40 x
// 127) / 510 = 35. For the bitmap starting at (-1, -1), the visible indices are 2, 3, 3 and 0, so
// U is (30 + 40 + 40 + 10) / 4 = 30.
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

// Each call breaks one condition and has the others in order: first the bitmap pointer is null,
// then the type is wrong, then the line size 1 is below the width 2. The type is set back before
// the last call, since otherwise it would hide the line size check.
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
    // The array points at this object's own rectangle, which in turn points at its own bitmap and
    // palette.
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
    // A copy would keep pointing into the object it was made from, so copying is ruled out. For
    // the same reason the object must outlive every showPicture call that uses it.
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
        // Blending writes into the slot's picture, so each case needs a new background; otherwise
        // the square from one case would show up in the next.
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
        // The end must not matter to showPicture. In the first case it even lies before the start,
        // at 0.9 s against 1.0 s, and the square is still expected.
        slot.subtitle.end_display_time = 100;
        slot.subtitle.num_rects = 1;
        slot.subtitle.rects = square.rects;

        showPicture(state);
        // The square covers luma 2 to 3 in both directions, which is the whole block of chroma
        // sample (1, 1). Being opaque, it replaces all three values; otherwise the background's
        // 100, 50 and 200 remain.
        EXPECT_EQ(picture.at(0, 2, 2), c.blended ? 235 : 100);
        EXPECT_EQ(picture.at(1, 1, 1), c.blended ? 20 : 50);
        EXPECT_EQ(picture.at(2, 1, 1), c.blended ? 240 : 200);
        // The rectangle list belongs to a local object and was not allocated by libavcodec, so the
        // slot lets go of it, and of the local picture below, before the playback goes away.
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
        // Luma has 6 lines of 8 bytes, each chroma plane 3 lines of 4. Lines are filled one by one
        // because the buffer may pad them.
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 3 : 6); y++)
                memset(picture->data[p] + y * picture->linesize[p], blendBackground[p], p ? 4 : 8);
        // The clone is a second frame on the same buffers, not a copy of the pixels. That raises
        // the reference count, which marks the buffers as shared.
        AVFrame *decoderReference = c.decoderHoldsIt ? av_frame_clone(picture) : nullptr;
        // Kept so that the unshared case can prove that no copy was made: the slot must still use
        // this very plane afterwards.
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
        // (2, 2) lies under the square and (6, 5) outside it. The margin of 100 over the sum of
        // three channels keeps scaling and rounding errors from passing for a subtitle.
        EXPECT_GT(covered.r + covered.g + covered.b, beside.r + beside.g + beside.b + 100);
        // ... the slot's picture holds it ...
        EXPECT_EQ(frame.picture->data[0][2 * frame.picture->linesize[0] + 2], 235);
        EXPECT_EQ(frame.picture->data[1][frame.picture->linesize[1] + 1], 20);
        if (c.decoderHoldsIt) {
            // ... and the decoder's buffer does not.
            EXPECT_NE(frame.picture->data[0], decoderReference->data[0]);
            // The whole of the decoder's picture is checked, not only the area of the square, so a
            // stray write anywhere in the visible planes is found.
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? 3 : 6); y++)
                    for (int x = 0; x < (p ? 4 : 8); x++)
                        ASSERT_EQ(decoderReference->data[p][y * decoderReference->linesize[p] + x],
                                  blendBackground[p])
                            << p << ":" << x << "," << y;
        } else {
            // When nobody else holds the buffers, a copy would only cost time, so the plane's
            // address must not change.
            EXPECT_EQ(frame.picture->data[0], ownPlane);
        }
        slot.subtitle = AVSubtitle{};
        // Freed through the slot, so that whatever frame it holds after showPicture is the one
        // released; av_frame_free also sets the pointer to null. The call below does nothing when
        // no clone was made.
        av_frame_free(&frame.picture);
        av_frame_free(&decoderReference);
    }
}

} // namespace
