// The subtitle palette's conversion to studio-range YUVA.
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

TEST(Subtitles, PaletteBecomesStudioRangeYuva) {
    struct Case {
        uint32_t rgba, expected;
    };
    const Case cases[] = {
        {0xffffffff, 0xffeb8080}, // white: Y 235, U 128, V 128
        {0xff000000, 0xff108080}, // black: Y 16
        {0xffff0000, 0xff515af0}, // red: Y 81, U 90, V 240
        {0x40ff0000, 0x40515af0}, // alpha is kept
    };
    for (const Case &c : cases) EXPECT_EQ(convertPaletteToYuva(c.rgba), c.expected) << c.rgba;
}

TEST(SubtitlePalette, RgbaBecomesStudioRangeYuva) {
    struct Case {
        uint32_t argb, ayuv; // alpha, then r g b / Y U V, one byte each
    };
    const Case cases[] = {
        {0xffffffff, 0xffeb8080}, // white: Y 235, U 128, V 128
        {0xff000000, 0xff108080}, // black: Y 16
        {0xffff0000, 0xff515af0}, // red: Y 81, U 90, V 240
        {0x00ff0000, 0x00515af0}, // alpha travels unchanged, also 0
        {0xff0000ff, 0xff29f06e}, // blue: V sum -18104 shifts to -18, not -17
        {0xff00ff00, 0xff903622}, // green
        {0x8012c84d, 0x80816539}, {0x00fa8003, 0x009137bf}, {0x117b2dd2, 0x115bbd97},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convertPaletteToYuva(c.argb), c.ayuv) << std::hex << c.argb;
}
