// Picture turns: the display matrix read as a turn, and pictures turned by it.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "fixtures/movie_fixture.h"
#include "options/options.h"
#include "support/run_program.h"

// ---------------------------------------------------------------------------------
// Picture turns

struct TurnCase {
    const char *name;
    int32_t a, b, c, d; // the display matrix's 2 by 2 part, in whole units
    bool swaps;
    // Where stored pixel (x, y) of a w × h picture is seen, worked out by hand from
    // what the turn looks like.
    void (*seen)(int w, int h, int x, int y, int *sx, int *sy);
};

const TurnCase turnCases[] = {
    {"identity", 1, 0, 0, 1, false,
     [](int, int, int x, int y, int *sx, int *sy) { *sx = x, *sy = y; }},
    // The phone's -90: a quarter clockwise, the top-left corner goes to the top right.
    {"clockwise", 0, 1, -1, 0, true,
     [](int, int h, int x, int y, int *sx, int *sy) { *sx = h - 1 - y, *sy = x; }},
    {"counterClockwise", 0, -1, 1, 0, true,
     [](int w, int, int x, int y, int *sx, int *sy) { *sx = y, *sy = w - 1 - x; }},
    {"halfTurn", -1, 0, 0, -1, false,
     [](int w, int h, int x, int y, int *sx, int *sy) { *sx = w - 1 - x, *sy = h - 1 - y; }},
    {"mirrorLeftRight", -1, 0, 0, 1, false,
     [](int w, int, int x, int y, int *sx, int *sy) { *sx = w - 1 - x, *sy = y; }},
    {"mirrorUpDown", 1, 0, 0, -1, false,
     [](int, int h, int x, int y, int *sx, int *sy) { *sx = x, *sy = h - 1 - y; }},
    // Mirrored quarter turns: across the main diagonal, and across the other one.
    {"transpose", 0, 1, 1, 0, true,
     [](int, int, int x, int y, int *sx, int *sy) { *sx = y, *sy = x; }},
    {"antiTranspose", 0, -1, -1, 0, true,
     [](int w, int h, int x, int y, int *sx, int *sy) { *sx = h - 1 - y, *sy = w - 1 - x; }},
};

void PrintTo(const TurnCase &c, std::ostream *os) {
    *os << c.name;
}

class TurnTest : public ::testing::TestWithParam<TurnCase> {};

static std::vector<int32_t> matrixOf(const TurnCase &c, int32_t unit = 65536) {
    return {c.a * unit, c.b * unit, 0, c.c * unit, c.d * unit, 0, 0, 0, 1 << 30};
}

// Plane values differ along every row and column and between planes, so a misplaced
// sample shows.
static uint8_t planeValue(int plane, int x, int y) {
    return static_cast<uint8_t>(plane * 101 + y * 37 + x);
}

TEST_P(TurnTest, EveryPixelLandsWhereTheTurnShowsIt) {
    const TurnCase &c = GetParam();
    std::vector<int32_t> matrix = matrixOf(c);
    PictureTurn turn = pictureTurnOfMatrix(matrix.data());
    EXPECT_EQ(turnSwapsSides(turn), c.swaps);
    EXPECT_EQ(isIdentityTurn(turn), std::string(c.name) == "identity");

    // Not square, so a swap of the sides cannot hide: a small even picture, and one
    // with odd sides (chroma 19 × 11), wider than a tile of the turn.
    const struct { int w, h; } sizes[] = {{6, 4}, {37, 21}};
    for (const auto &size : sizes) {
        const int w = size.w, h = size.h;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        AVFrame *stored = av_frame_alloc();
        AVFrame *seen = av_frame_alloc();
        ASSERT_TRUE(stored && seen);
        stored->format = seen->format = AV_PIX_FMT_YUV420P;
        stored->width = w;
        stored->height = h;
        turnedSize(turn, w, h, &seen->width, &seen->height);
        EXPECT_EQ(seen->width, c.swaps ? h : w);
        EXPECT_EQ(seen->height, c.swaps ? w : h);
        ASSERT_GE(av_frame_get_buffer(stored, 0), 0);
        ASSERT_GE(av_frame_get_buffer(seen, 0), 0);
        for (int plane = 0; plane < 3; plane++) {
            int pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    stored->data[plane][y * stored->linesize[plane] + x] = planeValue(plane, x, y);
        }
        ASSERT_EQ(turnPicture(stored, seen, turn), 0);
        int misplaced = 0;
        for (int plane = 0; plane < 3; plane++) {
            int pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    int sx = 0, sy = 0;
                    c.seen(pw, ph, x, y, &sx, &sy);
                    if (seen->data[plane][sy * seen->linesize[plane] + sx] !=
                            planeValue(plane, x, y) &&
                        misplaced++ < 5)
                        ADD_FAILURE() << "plane " << plane << " stored (" << x << ", " << y
                                      << ") not at (" << sx << ", " << sy << ")";
                }
        }
        EXPECT_EQ(misplaced, 0);
        av_frame_free(&stored);
        av_frame_free(&seen);
    }
}

TEST_P(TurnTest, ScaledOrNoisyMatricesNameTheSameTurn) {
    const TurnCase &c = GetParam();
    PictureTurn exact = pictureTurnOfMatrix(matrixOf(c).data());
    // Twice the size (a scaling matrix) and a rounding error in the zeros.
    std::vector<int32_t> scaled = matrixOf(c, 2 * 65536);
    std::vector<int32_t> noisy = matrixOf(c);
    for (int i : {0, 1, 3, 4})
        if (noisy[i] == 0) noisy[i] = 3;
    for (const std::vector<int32_t> &m : {scaled, noisy}) {
        PictureTurn turn = pictureTurnOfMatrix(m.data());
        EXPECT_EQ(turn.xByX, exact.xByX);
        EXPECT_EQ(turn.xByY, exact.xByY);
        EXPECT_EQ(turn.yByX, exact.yByX);
        EXPECT_EQ(turn.yByY, exact.yByY);
    }
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnTest, ::testing::ValuesIn(turnCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Matrices that are no turn of the pixel grid show the picture as stored.
TEST(PictureTurnOfMatrix, OtherMatricesShowThePictureAsStored) {
    int32_t slant45[9] = {46341, 46341, 0, -46341, 46341, 0, 0, 0, 1 << 30};
    int32_t zeros[9] = {};
    int32_t shear[9] = {65536, 65536, 0, 0, 65536, 0, 0, 0, 1 << 30};
    for (const int32_t *m :
         {static_cast<const int32_t *>(slant45), static_cast<const int32_t *>(zeros),
          static_cast<const int32_t *>(shear), static_cast<const int32_t *>(nullptr)})
        EXPECT_TRUE(isIdentityTurn(pictureTurnOfMatrix(m)));
}

TEST(PictureTurn, SampleAspectTurnsWithThePicture) {
    PictureTurn quarter = {0, -1, 1, 0}, half = {-1, 0, 0, -1};
    AVRational wide = {2, 1};
    AVRational turned = turnedSampleAspect(quarter, wide);
    EXPECT_EQ(turned.num, 1);
    EXPECT_EQ(turned.den, 2);
    EXPECT_EQ(av_cmp_q(turnedSampleAspect(half, wide), wide), 0);
    // Unknown stays unknown.
    AVRational unknown = turnedSampleAspect(quarter, AVRational{0, 1});
    EXPECT_EQ(unknown.num, 0);
}

// The turn takes any size and format it says it takes; 4:2:2 is not one (a quarter
// turn would make it 4:4:0).
TEST(PictureTurn, OddSizesAndOtherFormats) {
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_YUV420P));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_YUVJ420P));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_YUV420P10LE));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_NV12));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_RGB24));
    EXPECT_FALSE(canTurnPixelFormat(AV_PIX_FMT_YUV422P));
    EXPECT_FALSE(canTurnPixelFormat(AV_PIX_FMT_YUYV422));
    EXPECT_FALSE(canTurnPixelFormat(AV_PIX_FMT_PAL8));

    // A 5 × 3 NV12 picture (chroma pairs 3 × 2) turned clockwise: 3 × 5, chroma 2 × 3.
    PictureTurn clockwise = {0, -1, 1, 0};
    AVFrame *stored = av_frame_alloc();
    AVFrame *seen = av_frame_alloc();
    stored->format = seen->format = AV_PIX_FMT_NV12;
    stored->width = 5;
    stored->height = 3;
    seen->width = 3;
    seen->height = 5;
    ASSERT_GE(av_frame_get_buffer(stored, 0), 0);
    ASSERT_GE(av_frame_get_buffer(seen, 0), 0);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            stored->data[0][y * stored->linesize[0] + x] = planeValue(0, x, y);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
            stored->data[1][y * stored->linesize[1] + 2 * x] = planeValue(1, x, y);
            stored->data[1][y * stored->linesize[1] + 2 * x + 1] = planeValue(2, x, y);
        }
    ASSERT_EQ(turnPicture(stored, seen, clockwise), 0);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(seen->data[0][x * seen->linesize[0] + (2 - y)], planeValue(0, x, y));
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
            const uint8_t *pair = seen->data[1] + x * seen->linesize[1] + 2 * (1 - y);
            EXPECT_EQ(pair[0], planeValue(1, x, y)); // the U and V of a pair stay together
            EXPECT_EQ(pair[1], planeValue(2, x, y));
        }
    // The wrong target size is refused, not written past.
    seen->width = 5;
    seen->height = 3;
    EXPECT_EQ(turnPicture(stored, seen, clockwise), -1);
    av_frame_free(&stored);
    av_frame_free(&seen);
}
