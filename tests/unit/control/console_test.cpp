// The console lines and the movie time they show.
#include "control/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"
#include "support/run_program.h"

namespace {

// --- console lines ---

struct TimeLineCase {
    double t;
    const char *expected;
};

TEST(TimeLine, Formats) {
    const TimeLineCase cases[] = {
        {3725.5, "Current time: (1:2:5.500)\r"}, // no leading zero for the minutes
        {-0.25, "Current time: (0:0:-0.250)\r"}, // before the start
        {0.0, "Current time: (0:0:0.000)\r"},
        {61.0625, "Current time: (0:1:1.062)\r"},
        {36000.001, "Current time: (10:0:0.001)\r"},
        {7199.9996, "Current time: (1:59:60.000)\r"}, // seconds rounded, minutes cut
    };
    for (const TimeLineCase &c : cases) EXPECT_EQ(formatTimeLine(c.t, false), c.expected) << c.t;
    EXPECT_EQ(formatTimeLine(12.0, true), "Current time: End of file.             \r");
}

struct EndCase {
    double t;
    int64_t durationUs;
    bool atEnd;
};

TEST(TimeLine, EndOfFileWhenDurationReached) {
    const EndCase cases[] = {
        {60.0, 60000000, true}, // duration <= t x 1,000,000
        {59.9999, 60000000, false},
        {75.0, 60000000, true},
        {-1.0, 0, false},
        {0.0, 0, true},
        {1.0e9, NO_MOVIE_DURATION, false}, // no duration: never the end
    };
    for (const EndCase &c : cases)
        EXPECT_EQ(movieTimeAtEnd(c.t, c.durationUs), c.atEnd) << c.t << " of " << c.durationUs;
}

struct MovieTimeCase {
    double masterClock;
    int64_t startUs;
    double expected;
};

TEST(MovieTime, SubtractsTheExactStart) {
    const MovieTimeCase cases[] = {
        {10.75, 0, 10.75},
        {10.75, 1483000, 9.267}, // an MPEG-TS start of 1.483 s counts
                                 // whole
        {10.75, 999999, 9.750001},
        {0.5, -1500000, 2.0},
        {100.0, 86400000000, -86300.0},
        {0.25, 1483000, -1.233}, // before the start
    };
    for (const MovieTimeCase &c : cases)
        EXPECT_DOUBLE_EQ(computeMovieTime(c.masterClock, c.startUs), c.expected)
            << c.masterClock << " start " << c.startUs;
}

// A picture's time as the decoders give it (ticks times the time base, in floating
// point) minus a start that is no whole second: the first picture is at 0, not a
// rounding step before it (no gaze there), and every picture on its own millisecond.
TEST(MovieTime, APictureOfAFractionalStartIsAtItsOwnMillisecond) {
    const struct {
        AVRational timeBase;
        int64_t firstTicks, ticksPerPicture;
        int64_t startUs;
    } streams[] = {
        {{1, 90000}, 133470, 3750, 1483000}, // MPEG-TS, 24 fps, start 1.483 s
        {{1, 90000}, 124110, 3600, 1379000}, // 25 fps, start 1.379 s
        {{1, 1000}, 112711, 40, 112711000},  // 112.711 s
    };
    for (const auto &s : streams) {
        for (int k = 0; k < 2000; k++) {
            int64_t ticks = s.firstTicks + k * s.ticksPerPicture;
            double pts = ticks * av_q2d(s.timeBase);
            double t = computeMovieTime(pts, s.startUs);
            // The picture's time to the nearest microsecond, after the start, cut to ms.
            int64_t expectedMs = (av_rescale_q(ticks, s.timeBase, {1, 1000000}) - s.startUs) / 1000;
            ASSERT_GE(t, 0) << "picture " << k;
            ASSERT_EQ(static_cast<int64_t>(t * 1000), expectedMs) << "picture " << k;
        }
    }
}

// A start on a whole second gives exactly the values it always gave: the clock minus
// those seconds, to the last bit.
TEST(MovieTime, AWholeSecondStartKeepsEveryBit) {
    for (int64_t startUs : {int64_t{0}, int64_t{1000000}, int64_t{2000000}, int64_t{-3000000},
                            int64_t{86400000000}}) {
        for (int k = 0; k < 5000; k++) {
            double clock = k * av_q2d({1, 90000}) * 1111 + startUs / 1000000;
            double old = clock - static_cast<double>(startUs / 1000000);
            double t = computeMovieTime(clock, startUs);
            ASSERT_EQ(memcmp(&t, &old, sizeof t), 0) << clock << " start " << startUs;
        }
    }
}

struct StatusCase {
    double master, audioMinusVideo;
    int aq, vq, sq;
    const char *expected;
};

TEST(StatusLine, Formats) {
    const StatusCase cases[] = {
        {12.345, 0.0123, 81920, 1000, 0,
         "  12.35 A-V:  0.012 aq=   80KB vq=    0KB sq=    0B    \r"},
        {-0.5, -0.25, 1023, 2048, 77, "  -0.50 A-V: -0.250 aq=    0KB vq=    2KB sq=   77B    \r"},
        {1234.5, 0, 104857600, 0, 123456,
         "1234.50 A-V:  0.000 aq=102400KB vq=    0KB sq=123456B    \r"},
    };
    for (const StatusCase &c : cases)
        EXPECT_EQ(formatStatusLine(c.master, c.audioMinusVideo, c.aq, c.vq, c.sq), c.expected);
}

} // namespace
