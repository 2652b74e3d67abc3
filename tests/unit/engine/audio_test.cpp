// Audio stretched and shortened to follow the master clock.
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
// Audio stretch and shorten

static const double syncWeight = exp(log(0.01) / 20);
// 2048 / 44100 is about 0.046 s, so the 0.05 s cases lie only just above this threshold and the
// 0.01 s case well below it.
static const double threshold44k = 2048.0 / 44100;

// Feeds `blocks` measurements of the same difference; returns the sizes asked for.
static std::vector<int> feedDifference(double diff, int blocks, double *sum, int *count,
                                       int size = 4096, double threshold = threshold44k) {
    // The running state lives in the caller's sum and count, so a second call with the same
    // pointers continues the series instead of starting afresh. Returned sizes are not fed back:
    // every block goes in with the same size.
    std::vector<int> sizes;
    for (int i = 0; i < blocks; i++)
        sizes.push_back(
            computeSyncedAudioSize(diff, size, 4, 44100, syncWeight, threshold, sum, count));
    return sizes;
}

TEST(AudioSync, CorrectsFromThe21stBlockOnAndClampsAtTenPercent) {
    struct Case {
        const char *name;
        double diff;
        int expected21st; // 4096 bytes = 1024 stereo frames
    };
    // The limits round down to whole frames: 1024 * 1.1 = 1126.4 gives 1126, and 1024 * 0.9 =
    // 921.6 gives 921. The -20.0 row also pins that the ten-second reset applies to positive
    // differences only.
    const Case cases[] = {
        {"ahead: stretched to 110 %", 0.05, 1126 * 4},
        {"behind: shortened to 90 %", -0.05, 921 * 4},
        {"far behind is averaged like a small one", -20.0, 921 * 4},
        {"below the threshold: unchanged", 0.01, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double sum = 0;
        int count = 0;
        std::vector<int> sizes = feedDifference(c.diff, 21, &sum, &count);
        for (int i = 0; i < 20; i++) EXPECT_EQ(sizes[i], 4096) << "block " << i + 1;
        EXPECT_EQ(sizes[20], c.expected21st);
        // The count stops at 20 even though 21 blocks were fed.
        EXPECT_EQ(count, 20);
    }
}

TEST(AudioSync, UnclampedCorrectionAddsTheDifferenceInSampleFrames) {
    double sum = 0;
    int count = 0;
    // 1 ms at 44.1 kHz is 44 whole sample frames, inside the 10 % band.
    std::vector<int> sizes = feedDifference(0.001, 21, &sum, &count, 4096, 0.0001);
    EXPECT_EQ(sizes[20], 4096 + 44 * 4);
    // Sum and count carry over from the positive run, so the average must first swing to the other
    // sign. Forty blocks leave the old value a weight of 0.01 squared, and only the last size is
    // checked.
    sizes = feedDifference(-0.001, 40, &sum, &count, 4096, 0.0001);
    EXPECT_EQ(sizes.back(), 4096 - 44 * 4);
}

TEST(AudioSync, TenSecondsOrNotANumberReset) {
    for (double diff : {10.0, 25.0, static_cast<double>(NAN)}) {
        SCOPED_TRACE(diff);
        double sum = 0;
        int count = 0;
        // Thirty blocks fill the count and leave a sum behind, so the zeros expected below can
        // only come from the reset.
        feedDifference(0.05, 30, &sum, &count);
        ASSERT_EQ(count, 20);
        EXPECT_EQ(
            computeSyncedAudioSize(diff, 4096, 4, 44100, syncWeight, threshold44k, &sum, &count),
            4096);
        EXPECT_EQ(count, 0);
        // NaN compares unequal to everything, so this also fails if the NaN measurement got into
        // the sum.
        EXPECT_EQ(sum, 0);
        // After the reset another 20 measurements pass before the next correction.
        std::vector<int> sizes = feedDifference(0.05, 21, &sum, &count);
        EXPECT_EQ(sizes[19], 4096);
        EXPECT_EQ(sizes[20], 1126 * 4);
    }
}

TEST(AudioSync, ResizeCutsOrRepeatsTheLastSampleFrame) {
    // The zeros beyond the 16 bytes of sound, four frames of 4 bytes, make any stray write
    // visible.
    std::vector<uint8_t> block(64, 0);
    for (int i = 0; i < 16; i++) block[i] = static_cast<uint8_t>(i + 1);
    // Shorter: the block is cut.
    EXPECT_EQ(resizeAudioBlock(block.data(), 16, 8, 4, 64), 8);
    // Longer: copies of the last frame (13 14 15 16).
    EXPECT_EQ(resizeAudioBlock(block.data(), 16, 28, 4, 64), 28);
    // Growing from 16 to 28 bytes adds three frames, at offsets 16, 20 and 24.
    for (int at = 16; at < 28; at += 4)
        for (int k = 0; k < 4; k++) EXPECT_EQ(block[at + k], 13 + k) << at;
    EXPECT_EQ(block[28], 0);
    // Never past the buffer.
    EXPECT_EQ(resizeAudioBlock(block.data(), 16, 1000, 4, 64), 64);
}
