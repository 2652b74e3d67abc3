// The video thread's cached scaler.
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

// The window's XRGB and the decoders' YUVJ formats are the ones swscale rewrites inside
// its context; a cache that compared with them would build a context per picture.
TEST(CachedScaler, KeepsItsContextForTheSameRequestAndMakesANewOneWhenItChanges) {
    const int formats[][2] = {{AV_PIX_FMT_YUV420P, AV_PIX_FMT_0RGB32},
                              {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P},
                              {AV_PIX_FMT_0RGB32, AV_PIX_FMT_YUV420P}};
    for (const auto &f : formats) {
        CachedScaler scaler = {};
        SwsContext *first = getCachedScaler(&scaler, 64, 48, f[0], 64, 48, f[1], SWS_BICUBIC);
        ASSERT_NE(first, nullptr);
        // A mark only the kept context carries (a freed one's address may come back).
        int *table, *inverse, sourceRange, targetRange, brightness, contrast, saturation;
        sws_getColorspaceDetails(first, &inverse, &sourceRange, &table, &targetRange, &brightness,
                                 &contrast, &saturation);
        sws_setColorspaceDetails(first, inverse, sourceRange, table, targetRange, brightness,
                                 contrast, 3 << 16);
        SwsContext *again = getCachedScaler(&scaler, 64, 48, f[0], 64, 48, f[1], SWS_BICUBIC);
        ASSERT_EQ(again, first);
        sws_getColorspaceDetails(again, &inverse, &sourceRange, &table, &targetRange, &brightness,
                                 &contrast, &saturation);
        EXPECT_EQ(saturation, 3 << 16) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(f[0]));
        SwsContext *other = getCachedScaler(&scaler, 64, 48, f[0], 32, 24, f[1], SWS_BICUBIC);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(scaler.targetWidth, 32);
        EXPECT_EQ(getCachedScaler(&scaler, 64, 48, f[0], 32, 24, f[1], SWS_BICUBIC), other);
        freeCachedScaler(&scaler);
        EXPECT_EQ(scaler.context, nullptr);
    }
}
