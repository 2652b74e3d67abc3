// The decode time each picture takes from the packets it came out with.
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

// Decode times in, pictures out: each picture comes with the decode time of the packet
// it came out with (N: at the end) and the decoder's reorder depth then.
TEST(DecodeTimes, EachPictureTakesTheEarliestDecodeTimeItCanOwn) {
    const int64_t N = AV_NOPTS_VALUE;
    struct Picture {
        int64_t dts;
        int depth;
    };
    struct Case {
        const char *what;
        std::vector<int64_t> sent;
        std::vector<Picture> pictures;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2}, {{0, 0}, {1, 0}, {2, 0}}, {0, 1, 2}},
        // Two pictures held back: the first comes out with the third packet, the last
        // two at the end.
        {"reordered", {0, 1, 2, 3, 4}, {{2, 2}, {3, 2}, {4, 2}, {N, 2}, {N, 2}}, {0, 1, 2, 3, 4}},
        // Packets before the key frame give nothing: their times are not a picture's.
        {"cut before the key frame", {10, 11, 12, 13, 14}, {{13, 0}, {14, 0}}, {13, 14}},
        {"cut and reordered", {10, 11, 12, 13, 14, 15}, {{15, 2}, {N, 2}, {N, 2}}, {13, 14, 15}},
        {"nothing noted", {}, {{7, 2}, {N, 0}}, {7, N}},
        {"a time not noted", {5, 6}, {{9, 0}, {5, 0}}, {9, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DecodeTimeQueue queue;
        for (int64_t dts : c.sent) noteDecodeTime(&queue, dts);
        std::vector<int64_t> times;
        for (const Picture &p : c.pictures)
            times.push_back(takePictureTime(&queue, p.dts, p.depth));
        EXPECT_EQ(times, c.expected);
    }
    // A stream that never gives a picture keeps a bounded queue.
    DecodeTimeQueue endless;
    for (int64_t dts = 0; dts < 100000; dts++) noteDecodeTime(&endless, dts);
    EXPECT_LE(endless.sent.size(), 1000u);
    EXPECT_EQ(endless.sent.back(), 99999);
}
