// One scaler kept from picture to picture, as the display keeps it: the column sums of
// one reduction must not leak into the next, whatever the sizes and factors in between.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "display/display.h"
#include "support/picture_reference.h"

namespace {

struct Step {
    int width, height, factor;
    uint8_t y, u, v;
};

TEST(PictureScalerReuse, EachReductionStartsFromItsOwnLines) {
    // Bright before dark: a sum left from the previous picture shows as a brighter
    // sample; widths both on and off the 16-pixel vectors, chroma blocks cut at the edge.
    const Step steps[] = {{1930, 1086, 2, 235, 240, 240}, {999, 600, 3, 16, 16, 16},
                          {1930, 1086, 2, 20, 30, 40},    {40, 24, 4, 200, 100, 50},
                          {33, 17, 2, 17, 18, 19},        {1930, 1086, 3, 16, 128, 128}};
    PictureScaler scaler;
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height) + " by " +
                     std::to_string(step.factor));
        AVFrame *picture = flatPicture(step.width, step.height, step.y, step.u, step.v);
        ASSERT_NE(picture, nullptr);
        const AVFrame *reduced = reducePictureByBlocks(&scaler, picture, step.factor);
        ASSERT_NE(reduced, nullptr);
        const uint8_t want[3] = {step.y, step.u, step.v};
        int wrong = 0;
        for (int plane = 0; plane < 3; plane++) {
            int width = plane ? (reduced->width + 1) / 2 : reduced->width;
            for (int ty = 0; ty < reduced->height; ty++)
                for (int tx = 0; tx < width; tx++) {
                    int got = reduced->data[plane][ty * reduced->linesize[plane] + tx];
                    if (got != want[plane] && ++wrong <= 3)
                        ADD_FAILURE() << "plane " << plane << " at " << tx << ", " << ty << ": "
                                      << got << " against " << int{want[plane]};
                }
        }
        EXPECT_EQ(wrong, 0);
        av_frame_free(&picture);
    }
    freePictureScaler(&scaler);
}

} // namespace
