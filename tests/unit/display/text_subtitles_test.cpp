// Text subtitles: libass's images blended into the picture's planes.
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

} // namespace
