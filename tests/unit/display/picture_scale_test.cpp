// The display's downscale route: block means in YUV, then one bilinear pass. Judged
// against an area-averaged reduction in floating point and against the libraries' own
// conversion of flat colours; the window rectangle it fills stays the layout's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "fixtures/movie_fixture.h"
#include "support/picture_reference.h"

namespace {

AVFrame *newPicture(int width, int height) {
    AVFrame *picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 64) < 0) av_frame_free(&picture);
    return picture;
}

struct FramePtr {
    AVFrame *frame;
    explicit FramePtr(AVFrame *f) : frame(f) {}
    ~FramePtr() { av_frame_free(&frame); }
    FramePtr(const FramePtr &) = delete;
    FramePtr &operator=(const FramePtr &) = delete;
};

// The finest detail a picture holds: one-pixel luma stripes that change phase every
// third row, chroma stripes of one chroma sample, and noise on top of the fixtures'
// soft moving stripes in the lower half.
AVFrame *detailPicture(int width, int height) {
    AVFrame *picture = newPicture(width, height);
    VideoTrack track;
    track.width = width;
    track.height = height;
    track.detail = true;
    uint32_t state = 12345;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t yuv[3];
            if (y < height / 2) {
                yuv[0] = static_cast<uint8_t>(((x + y / 3) & 1) ? 235 : 16);
                yuv[1] = static_cast<uint8_t>(((x / 2) & 1) ? 240 : 16);
                yuv[2] = static_cast<uint8_t>(((y / 2) & 1) ? 240 : 16);
            } else {
                expectedYuv(track, 9, x, y, yuv);
                state = state * 1664525u + 1013904223u;
                yuv[0] = static_cast<uint8_t>(std::clamp(yuv[0] + int(state >> 28) - 8, 16, 235));
            }
            picture->data[0][y * picture->linesize[0] + x] = yuv[0];
            picture->data[1][(y / 2) * picture->linesize[1] + x / 2] = yuv[1];
            picture->data[2][(y / 2) * picture->linesize[2] + x / 2] = yuv[2];
        }
    return picture;
}

// The one bilinear pass the display made before the box step.
void bilinearPass(const AVFrame *picture, uint8_t *pixels, int pitch, int width, int height) {
    SwsContext *context =
        sws_getContext(picture->width, picture->height, AV_PIX_FMT_YUV420P, width, height,
                       AV_PIX_FMT_0RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    uint8_t *planes[4] = {pixels, nullptr, nullptr, nullptr};
    int pitches[4] = {pitch, 0, 0, 0};
    sws_scale(context, picture->data, picture->linesize, 0, picture->height, planes, pitches);
    sws_freeContext(context);
}

// The libraries' own XRGB conversion of one flat colour, unscaled.
uint32_t ownConversion(uint8_t y, uint8_t u, uint8_t v) {
    FramePtr small(flatPicture(16, 16, y, u, v));
    std::vector<uint32_t> pixels(16 * 16);
    bilinearPass(small.frame, reinterpret_cast<uint8_t *>(pixels.data()), 16 * 4, 16, 16);
    return pixels[8 * 16 + 8];
}

int channelDistance(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int shift = 0; shift < 24; shift += 8)
        worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xff) -
                                         static_cast<int>((b >> shift) & 0xff)));
    return worst;
}

struct ScaleCase {
    int pictureWidth, pictureHeight, width, height;
    int factor; // the block factor the route takes
};

std::string nameOf(const ScaleCase &c) {
    return std::to_string(c.pictureWidth) + "x" + std::to_string(c.pictureHeight) + " into " +
           std::to_string(c.width) + "x" + std::to_string(c.height);
}

// The window sizes that matter (the default window's rectangle and a 1920x1080 one from
// 1080p and 2160p), ratios that are not whole (one bilinear pass), odd sizes whose
// chroma planes end in part blocks, and the upright pictures of turned phone movies in
// a landscape window.
const ScaleCase scaleCases[] = {
    {1920, 1080, 640, 360, 3}, {3840, 2160, 640, 360, 6}, {3840, 2160, 1920, 1080, 2},
    {1280, 720, 640, 360, 2},  {2160, 3840, 360, 640, 6}, {1921, 1081, 640, 360, 1},
    {3840, 2160, 800, 450, 1}, {1920, 1080, 800, 450, 1}, {1931, 1085, 641, 359, 1},
    {721, 481, 333, 211, 1},   {1080, 1920, 202, 360, 1}, {1920, 1080, 1920, 1080, 1},
    {1930, 1086, 965, 543, 1}, {1932, 1086, 966, 543, 2},
};

TEST(PictureBlockFactor, IsTheWholeRatioBothAxesAllow) {
    for (const ScaleCase &c : scaleCases) {
        SCOPED_TRACE(nameOf(c));
        EXPECT_EQ(pictureBlockFactor(c.pictureWidth, c.pictureHeight, c.width, c.height), c.factor);
    }
    EXPECT_EQ(pictureBlockFactor(1920, 1080, 640, 1080), 1);   // one axis unreduced
    EXPECT_EQ(pictureBlockFactor(100000, 100000, 10, 10), 64); // column sums stay 16 bits
    EXPECT_EQ(pictureBlockFactor(640, 360, 1920, 1080), 1);    // an enlargement
    EXPECT_EQ(pictureBlockFactor(1920, 1080, 0, 0), 1);
}

// Every plane of the box step against the block means taken the plain way, pixel by
// pixel of the picture: a luma sample the mean of its factor × factor pixels, a chroma
// sample of the 4:2:2 result the mean of the chroma under its 2·factor × factor pixels
// (the source plane's last row and column standing for two pixels each, as in 4:2:0),
// on sizes whose last chroma blocks are cut by the plane's edge.
TEST(PictureScaler, BlockMeansAreExactIncludingCutChromaBlocks) {
    const struct {
        int width, height, factor;
    } cases[] = {{1930, 1085, 3}, {33, 17, 2},    {7, 5, 3},     {1000, 600, 7},
                 {1000, 600, 6},  {1000, 600, 4}, {130, 70, 64}, {1281, 721, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " by " +
                     std::to_string(c.factor));
        FramePtr picture(detailPicture(c.width, c.height));
        ASSERT_NE(picture.frame, nullptr);
        PictureScaler scaler;
        const AVFrame *reduced = reducePictureByBlocks(&scaler, picture.frame, c.factor);
        ASSERT_NE(reduced, nullptr);
        ASSERT_EQ(reduced->format, AV_PIX_FMT_YUV422P);
        ASSERT_EQ(reduced->width, c.width / c.factor);
        ASSERT_EQ(reduced->height, c.height / c.factor);
        const AVFrame *source = picture.frame;
        int mismatches = 0;
        for (int plane = 0; plane < 3; plane++) {
            int shift = plane ? 1 : 0;
            // The picture's extent this plane covers, and the block each sample stands for.
            int coveredWidth = ((c.width + shift) >> shift) << shift;
            int coveredHeight = ((c.height + shift) >> shift) << shift;
            int blockWidth = c.factor << shift, blockHeight = c.factor;
            int width = (reduced->width + shift) >> shift, height = reduced->height;
            for (int ty = 0; ty < height; ty++)
                for (int tx = 0; tx < width; tx++) {
                    int64_t sum = 0, count = 0;
                    for (int y = ty * blockHeight;
                         y < std::min((ty + 1) * blockHeight, coveredHeight); y++)
                        for (int x = tx * blockWidth;
                             x < std::min((tx + 1) * blockWidth, coveredWidth); x++) {
                            sum += source->data[plane][(y >> shift) * source->linesize[plane] +
                                                       (x >> shift)];
                            count++;
                        }
                    ASSERT_GT(count, 0) << "a block outside the plane at " << tx << ", " << ty;
                    int want = static_cast<int>((2 * sum + count) / (2 * count));
                    int got = reduced->data[plane][ty * reduced->linesize[plane] + tx];
                    mismatches += got != want;
                    if (got != want && mismatches < 5)
                        ADD_FAILURE() << "plane " << plane << " at " << tx << ", " << ty << ": "
                                      << got << " against " << want;
                }
        }
        EXPECT_EQ(mismatches, 0);
        freePictureScaler(&scaler);
        EXPECT_EQ(scaler.reduced, nullptr);
    }
}

// Nothing is written past the target's lines: not into the bytes after each line (the
// bars beside the window's rectangle) nor after the last one, at widths the libraries'
// vector stores do not divide, scaled or only converted.
TEST(PictureScaler, WritesOnlyTheTargetsPixels) {
    const ScaleCase cases[] = {
        {2160, 3840, 360, 640, 6}, {1282, 722, 641, 361, 2},    {854, 480, 854, 480, 1},
        {1931, 1085, 641, 359, 3}, {3840, 2160, 1920, 1080, 2}, {33, 17, 13, 9, 1},
    };
    const int slack = 128;
    PictureScaler scaler;
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(nameOf(c));
        FramePtr picture(detailPicture(c.pictureWidth, c.pictureHeight));
        for (int pitch : {c.width * 4, c.width * 4 + slack}) {
            std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * c.height + slack, 0xEE);
            ASSERT_TRUE(scalePictureToPixels(&scaler, picture.frame, pixels.data(), pitch, c.width,
                                             c.height, AV_PIX_FMT_0RGB32));
            int touched = 0;
            for (int y = 0; y < c.height; y++)
                for (int i = c.width * 4; i < pitch; i++) touched += pixels[y * pitch + i] != 0xEE;
            for (size_t i = static_cast<size_t>(pitch) * c.height; i < pixels.size(); i++)
                touched += pixels[i] != 0xEE;
            EXPECT_EQ(touched, 0) << "pitch " << pitch;
        }
    }
    freePictureScaler(&scaler);
}

// A flat colour stays itself, within 3 levels of the libraries' own conversion, over
// the whole rectangle, at every size of the table: no block edge or filter ring shows.
TEST(PictureScaler, FlatColoursStayWithinThreeLevelsOfTheLibrariesConversion) {
    const uint8_t lumas[] = {16, 81, 200, 235};
    const uint8_t chromas[] = {16, 100, 240};
    PictureScaler scaler;
    for (const ScaleCase &c : scaleCases) {
        SCOPED_TRACE(nameOf(c));
        std::vector<uint32_t> pixels(static_cast<size_t>(c.width) * c.height);
        int worst = 0;
        for (uint8_t y : lumas)
            for (uint8_t u : chromas)
                for (uint8_t v : chromas) {
                    FramePtr flat(flatPicture(c.pictureWidth, c.pictureHeight, y, u, v));
                    ASSERT_TRUE(scalePictureToPixels(
                        &scaler, flat.frame, reinterpret_cast<uint8_t *>(pixels.data()),
                        c.width * 4, c.width, c.height, AV_PIX_FMT_0RGB32));
                    uint32_t want = ownConversion(y, u, v);
                    for (uint32_t pixel : pixels)
                        worst = std::max(worst, channelDistance(pixel, want));
                }
        EXPECT_LE(worst, 3);
    }
    freePictureScaler(&scaler);
}

// Fine detail against the area-averaged reference: at least the PSNR of the one
// bilinear pass the display made before, less 0.3 dB, and above a floor that a route
// which loses the picture (a wrong plane, blocks out of place) falls below.
TEST(PictureScaler, FineDetailKeepsThePsnrOfTheBilinearPass) {
    PictureScaler scaler;
    for (const ScaleCase &c : scaleCases) {
        SCOPED_TRACE(nameOf(c));
        FramePtr picture(detailPicture(c.pictureWidth, c.pictureHeight));
        std::vector<double> wanted = areaReferenceRgb(picture.frame, c.width, c.height);
        int pitch = c.width * 4;
        std::vector<uint8_t> route(static_cast<size_t>(pitch) * c.height);
        std::vector<uint8_t> before(route.size());
        ASSERT_TRUE(scalePictureToPixels(&scaler, picture.frame, route.data(), pitch, c.width,
                                         c.height, AV_PIX_FMT_0RGB32));
        bilinearPass(picture.frame, before.data(), pitch, c.width, c.height);
        SquaredError routeError, beforeError;
        routeError.add(wanted, route.data(), pitch, c.width, c.height);
        beforeError.add(wanted, before.data(), pitch, c.width, c.height);
        EXPECT_GE(routeError.psnr(), beforeError.psnr() - 0.3)
            << "bilinear pass: " << beforeError.psnr() << " dB";
        EXPECT_GE(routeError.psnr(), 12.0);
    }
    freePictureScaler(&scaler);
}

// Through the window's own path: the picture fills exactly its aspect rectangle, edge
// rows and columns included, and nothing outside it is written, for the direct formats,
// a format the scaler cannot write and a rectangle narrower than the scaler's vectors.
TEST(PictureScaler, ShowPictureFillsTheSameRectangle) {
    const struct {
        int pictureWidth, pictureHeight, windowWidth, windowHeight;
        Uint32 format;
    } cases[] = {
        {1920, 1080, 640, 480, SDL_PIXELFORMAT_XRGB8888},
        {3840, 2160, 1920, 1080, SDL_PIXELFORMAT_XRGB8888},
        {1080, 1920, 640, 480, SDL_PIXELFORMAT_ABGR8888},
        {1931, 1085, 333, 211, SDL_PIXELFORMAT_ARGB4444},
        {320, 1920, 64, 48, SDL_PIXELFORMAT_XRGB8888},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pictureWidth) + "x" + std::to_string(c.pictureHeight) +
                     " in " + std::to_string(c.windowWidth) + "x" + std::to_string(c.windowHeight) +
                     " " + SDL_GetPixelFormatName(c.format));
        // A mid-grey picture whose every pixel lands well away from the surface's fill.
        FramePtr picture(flatPicture(c.pictureWidth, c.pictureHeight, 126, 128, 128));
        SDL_Surface *surface =
            SDL_CreateRGBSurfaceWithFormat(0, c.windowWidth, c.windowHeight, 0, c.format);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        Uint32 fill = SDL_MapRGB(surface->format, 255, 0, 255);
        SDL_FillRect(surface, nullptr, fill);
        screenSurface = surface;

        auto state = std::make_unique<PlaybackState>();
        state->subtitleStreamIndex = -1;
        state->displayWidth = c.windowWidth;
        state->displayHeight = c.windowHeight;
        state->frameSlot.picture = picture.frame;
        state->frameSlot.width = c.pictureWidth;
        state->frameSlot.height = c.pictureHeight;
        state->frameSlot.sampleAspect = {1, 1};
        showPicture(state.get());

        SDL_Rect rect = pictureDisplayRect(c.pictureWidth, c.pictureHeight, 1, 1, c.windowWidth,
                                           c.windowHeight);
        ASSERT_GT(rect.w, 0);
        int outsideWritten = 0, insideMissed = 0;
        for (int y = 0; y < surface->h; y++)
            for (int x = 0; x < surface->w; x++) {
                Uint32 pixel = 0;
                const uint8_t *at = static_cast<const uint8_t *>(surface->pixels) +
                                    y * surface->pitch + x * surface->format->BytesPerPixel;
                std::memcpy(&pixel, at, surface->format->BytesPerPixel);
                Uint8 r, g, b;
                SDL_GetRGB(pixel, surface->format, &r, &g, &b);
                bool inside =
                    x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
                bool grey =
                    std::abs(r - 128) < 20 && std::abs(g - 128) < 20 && std::abs(b - 128) < 20;
                if (inside)
                    insideMissed += !grey;
                else
                    outsideWritten += pixel != fill;
            }
        EXPECT_EQ(outsideWritten, 0);
        EXPECT_EQ(insideMissed, 0);
        state->frameSlot.picture = nullptr;
        screenSurface = nullptr;
        SDL_FreeSurface(surface);
    }
}

} // namespace
