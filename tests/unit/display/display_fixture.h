// What the display's tests share: a playback record without threads, pixels read off a
// surface, a real window surface of SDL's dummy video driver, and a YUV picture with
// guard bytes after its planes.
#pragma once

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

// A playback record without threads: only the fields the display reads are set.
struct FakePlayback {
    std::unique_ptr<PlaybackState> state = std::make_unique<PlaybackState>();
    AVStream stream{};
    FakePlayback(int movieWidth, int movieHeight, int displayWidth, int displayHeight) {
        state->videoStream = &stream;
        state->videoWidth = movieWidth;
        state->videoHeight = movieHeight;
        state->decodedGeometry = {movieWidth, movieHeight, {0, 1}};
        state->displayWidth = displayWidth;
        state->displayHeight = displayHeight;
        currentPlayback = state.get();
    }
    ~FakePlayback() { currentPlayback = nullptr; }
};

struct Rgb {
    int r, g, b;
};

inline Rgb readPixel(SDL_Surface *surface, int x, int y) {
    const uint8_t *p = static_cast<const uint8_t *>(surface->pixels) + y * surface->pitch +
                       x * surface->format->BytesPerPixel;
    Uint32 value = 0;
    memcpy(&value, p, surface->format->BytesPerPixel);
    Uint8 r, g, b;
    SDL_GetRGB(value, surface->format, &r, &g, &b);
    return {r, g, b};
}

inline void fillSurface(SDL_Surface *surface, Rgb colour) {
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, colour.r, colour.g, colour.b));
}

// One channel of the marker composed at 76/255 over what was there.
inline int blended(int marker, int below) {
    return (marker * 76 + below * (255 - 76)) / 255;
}

class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

    void openWindow(int width, int height) {
        mainWindow = SDL_CreateWindow("test", 0, 0, width, height, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
        screenSurface = SDL_GetWindowSurface(mainWindow);
        ASSERT_NE(screenSurface, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        if (gazeMarker) SDL_FreeSurface(gazeMarker);
        gazeMarker = nullptr;
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
        programProfile = nullptr;
    }
};

// A YUV 4:2:0 picture whose planes are exactly as wide as the picture and followed by
// guard bytes, so that a write anywhere outside the picture changes a byte we check.
struct PlanePicture {
    static constexpr int GUARD = 64;
    std::vector<uint8_t> planes[3];
    AVFrame frame = {};
    PlanePicture(int width, int height, const uint8_t fill[3]) {
        int sizes[3][2] = {{width, height}, {(width + 1) / 2, (height + 1) / 2}, {}};
        sizes[2][0] = sizes[1][0];
        sizes[2][1] = sizes[1][1];
        for (int p = 0; p < 3; p++) {
            planes[p].assign(static_cast<size_t>(sizes[p][0]) * sizes[p][1] + GUARD, fill[p]);
            frame.data[p] = planes[p].data();
            frame.linesize[p] = sizes[p][0];
        }
        frame.width = width;
        frame.height = height;
        frame.format = AV_PIX_FMT_YUV420P;
    }
    uint8_t &at(int plane, int x, int y) { return planes[plane][y * frame.linesize[plane] + x]; }
};

struct LumaPixel {
    int x, y, value;
};
struct ChromaSample {
    int x, y, u, v; // chroma coordinates
};
struct BlendCase {
    const char *what;
    int x, y, w, h, lineSize;
    std::vector<uint8_t> bitmap;
    std::vector<uint32_t> palette; // YUVA: alpha, Y, U, V from the top byte down
    std::vector<LumaPixel> luma;   // every luma pixel that changes
    std::vector<ChromaSample> chroma;
};

// The picture under every case: Y 100, U 50, V 200 (U and V apart, so that a swap of
// the chroma planes shows).
inline const uint8_t blendBackground[3] = {100, 50, 200};
