// The wave display: where it starts in the sound and what it draws.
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

// --- wave display ---

struct WaveStartCase {
    const char *what;
    int deviceBufferBytes;
    unsigned decodedAudioPos;
    int channels;
    int64_t elapsedUs;
    bool callbackSeen;
    int sampleRate;
    int waveSampleIndex;
    int expected; // in a 640-pixel-wide window
};

TEST(WaveStart, DelayFromUnheardAudioAndTheTimeSinceTheCallback) {
    const WaveStartCase cases[] = {
        // Little buffered: the delay is raised to the width, the 640 newest samples.
        {"little buffered", 4096, 4096, 2, 0, false, 44100, 2000, 2000 - 1280},
        {"wraps below 0", 4096, 4096, 2, 0, false, 44100, 100, 100 - 1280 + 131072},
        {"unheard block", 8192, 0, 2, 0, false, 44100, 10000, 10000 - 2 * (2048 - 320)},
        {"position past the device size", 4096, 10000, 2, 0, false, 44100, 10000, 10000 - 1280},
        {"10 ms since the callback", 8192, 0, 2, 10000, true, 44100, 10000,
         10000 - 2 * (2048 + 441 - 320)},
        {"no callback yet", 8192, 0, 2, 10000, false, 44100, 10000, 10000 - 2 * (2048 - 320)},
        // 70,000 us kept in 16 bits is 4,464 us: 196 samples.
        {"elapsed wraps to 16 bits", 8192, 0, 2, 70000, true, 44100, 10000,
         10000 - 2 * (2048 + 196 - 320)},
        // 40,000 us is -25,536 us in 16 bits: -1,126 samples, then raised to the width.
        {"elapsed wraps negative", 8192, 0, 2, 40000, true, 44100, 10000, 10000 - 1280},
        // 30,000 x 96,000 wraps in 32 bits to -1,414,967,296: -1,414 samples.
        {"product wraps in 32 bits", 8192, 0, 1, 30000, true, 96000, 10000,
         10000 - (4096 - 1414 - 320)},
    };
    for (const WaveStartCase &c : cases)
        EXPECT_EQ(computeWaveStart(c.deviceBufferBytes, c.decodedAudioPos, c.channels, c.elapsedUs,
                                   c.callbackSeen, c.sampleRate, 640, c.waveSampleIndex),
                  c.expected)
            << c.what;
}

// A white bar in one column of the wave display: rows [first, first + length).
struct WaveBar {
    int column, first, length;
};

class WaveTest : public WindowTest {
  protected:
    void SetUp() override {
        openWindow(640, 480);
        state = std::make_unique<PlaybackState>();
        state->waveSamplesMutex = SDL_CreateMutex();
        state->displayWidth = 640;
        state->displayHeight = 480;
        state->audioSampleRate = 44100;
        currentPlayback = state.get();
        savedCallbackTime = lastAudioCallbackTime.exchange(0);
    }
    void TearDown() override {
        lastAudioCallbackTime = savedCallbackTime;
        currentPlayback = nullptr;
        SDL_DestroyMutex(state->waveSamplesMutex);
        WindowTest::TearDown();
    }

    // Sets the ring (position, sample; the rest 0) and covers the window with a colour
    // the display never uses, so every pixel must have been drawn.
    void prepare(int channels, const std::vector<std::pair<int, int16_t>> &ring) {
        memset(state->waveSamples, 0, sizeof state->waveSamples);
        for (const auto &[position, sample] : ring) state->waveSamples[position] = sample;
        state->audioChannels = channels;
        fillSurface(screenSurface, {90, 20, 160});
    }

    // Every pixel: white inside a bar, blue on a separator row, black elsewhere.
    void expectWave(const std::vector<WaveBar> &bars, const std::vector<int> &blueRows) {
        std::vector<int> white(640 * 480, 0);
        for (const WaveBar &bar : bars)
            for (int y = bar.first; y < bar.first + bar.length; ++y)
                white[y * 640 + bar.column] = 1;
        int wrong = 0;
        for (int y = 0; y < 480; ++y) {
            bool blue = std::find(blueRows.begin(), blueRows.end(), y) != blueRows.end();
            for (int x = 0; x < 640; ++x) {
                Rgb got = readPixel(screenSurface, x, y);
                Rgb want = blue                 ? Rgb{0, 0, 255}
                           : white[y * 640 + x] ? Rgb{255, 255, 255}
                                                : Rgb{0, 0, 0};
                if (got.r == want.r && got.g == want.g && got.b == want.b) continue;
                if (++wrong <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << got.r << "," << got.g
                                  << "," << got.b;
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    std::unique_ptr<PlaybackState> state;
    int64_t savedCallbackTime = 0;
};

struct WaveCase {
    const char *what;
    int channels;
    int start; // waveLastStart: paused, the same stretch is drawn
    std::vector<std::pair<int, int16_t>> ring;
    std::vector<WaveBar> bars;
    std::vector<int> blueRows;
};

TEST_F(WaveTest, BandsBarsAndSeparators) {
    const WaveCase cases[] = {
        // Bands of 240 rows, centre lines at 120 and 360, 108 pixels at full scale.
        {"stereo",
         2,
         1000,
         {{999, -32768}, // just before the stretch: not drawn
          {1000, -32768},
          {1001, 16384},
          {1002, 32767},
          {1006, -1},
          {1000 + 2 * 639 + 1, -32768},
          {1000 + 2 * 640, -32768}}, // just after it
         {{0, 12, 108},              // -32768: 108 rows above the centre line
          {0, 360, 54},              // channel 1 at half scale, below its centre line
          {1, 120, 107},             // 32767 gives 107: the shift rounds down
          {3, 119, 1},               // -1 still rises one row
          {639, 252, 108}},          // the last column of channel 1
         {240}},
        {"stereo across the end of the ring",
         2,
         131070,
         {{131070, -32768}, {131071, -32768}, {0, 32767}, {1, 32767}},
         {{0, 12, 108}, {0, 252, 108}, {1, 120, 107}, {1, 360, 107}},
         {240}},
        // One band over the whole height: centre 240, amplitude 216, no separator.
        {"mono",
         1,
         500,
         {{500, -32768}, {501, 32767}, {502, 100}}, // 100 x 216 >> 15 is 0: nothing
         {{0, 24, 216}, {1, 240, 215}},
         {}},
    };
    for (const WaveCase &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c.channels, c.ring);
        state->paused = 1;
        state->waveLastStart = c.start;
        state->waveSampleIndex = 7777; // not used while paused
        showWaves(state.get());
        EXPECT_EQ(state->waveLastStart, c.start);
        expectWave(c.bars, c.blueRows);
    }
}

TEST_F(WaveTest, PlayingDrawsTheNewestSamplesAndPausedKeepsThem) {
    // Nothing buffered, no callback yet: the 640 newest samples of each channel.
    prepare(2, {{719, -32768}, {720, -32768}, {721, 32767}, {1999, 32767}});
    state->paused = 0;
    state->deviceBufferBytes = 4096;
    state->decodedAudioPos = 4096;
    state->waveSampleIndex = 2000;
    showWaves(state.get());
    EXPECT_EQ(state->waveLastStart, 720);
    expectWave({{0, 12, 108}, {0, 360, 107}, {639, 360, 107}}, {240});

    // Paused, newer samples do not move the trace.
    state->paused = 1;
    state->waveSampleIndex = 5000;
    fillSurface(screenSurface, {90, 20, 160});
    showWaves(state.get());
    EXPECT_EQ(state->waveLastStart, 720);
    expectWave({{0, 12, 108}, {0, 360, 107}, {639, 360, 107}}, {240});
}

TEST_F(WaveTest, NoChannelsGivesBlack) {
    prepare(0, {{0, -32768}, {1, -32768}});
    state->paused = 0;
    state->deviceBufferBytes = 4096;
    showWaves(state.get());
    expectWave({}, {});
}

} // namespace
