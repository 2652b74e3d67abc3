// The whole path of a picture to the screen, as the programs wire it: the engine
// decodes, the refresh shows the picture in its aspect rectangle of the window
// surface, and the per-event step draws the gaze marker over it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "app/app.h"
#include "control/control.h"
#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "options/options.h"
#include "support/run_program.h"

namespace {

// vistrue's own profile, quiet about the zero offsets it adds.
ProgramProfile quietVistrueProfile() {
    ProgramProfile profile = vistrueProfile;
    profile.reportZeroOffsets = false;
    return profile;
}
const ProgramProfile testProfile = quietVistrueProfile();

int picturesShown = 0;
void countAndShow(PlaybackState *state) {
    showPicture(state);
    picturesShown++;
}

// The rectangle a picture of aspect `aspect` takes in a 640 by 480 window: full
// height, or full width when that is too wide; the computed side rounded to the
// nearest (halves to even) with its bit of value 2 cleared; centred.
SDL_Rect expectedRect(double aspect) {
    int w = (int)std::nearbyint(480 * (float)aspect) & ~2, h = 480;
    if (w > 640) {
        w = 640;
        h = (int)std::nearbyint(640 / (float)aspect) & ~2;
    }
    return {(640 - w) / 2, (480 - h) / 2, w, h};
}

class Screen : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        av_log_set_level(AV_LOG_QUIET);
        programProfile = &testProfile;
        ASSERT_EQ(SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO), 0);
        mainWindow = SDL_CreateWindow("Vistrue", 0, 0, 640, 480, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(mainWindow, nullptr);
        screenSurface = SDL_GetWindowSurface(mainWindow);
        createGazeMarker(screenSurface, testProfile.markerOuter, testProfile.markerInner);
        ASSERT_EQ(registerPlaybackEvents(), 0);
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override {
        if (currentPlayback) destroyPlayback(currentPlayback);
        removeTree(dir);
    }

    // Fills the window with a colour no movie here has, plays `path` until `pictures`
    // pictures were shown, and stops right after the per-event step that follows
    // the last one, so the marker lies over that picture exactly once.
    void playPictures(const std::string &path, int pictures) {
        SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 3, 251, 9));
        // Where the programs put the marker before the first gaze is known: the window's
        // centre, which every picture covers. Left where an earlier run put it, it could
        // be drawn in a bar before the first picture's size is known.
        markerRect.x = 320;
        markerRect.y = 240;
        picturesShown = 0;
        EngineSettings settings;
        settings.fileName = path.c_str();
        settings.displayWidth = 640;
        settings.displayHeight = 480;
        settings.hooks = {countAndShow, nullptr, nullptr};
        PlaybackState *state = createPlayback(settings);
        ASSERT_NE(state, nullptr);
        ControlSettings controlSettings; // vistrue's: the marker held in gaze gaps, no exit
        auto start = std::chrono::steady_clock::now();
        while (picturesShown < pictures &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 10)) dispatchEvent(event, controlSettings);
            runEventStep(state, controlSettings);
        }
        ASSERT_EQ(picturesShown, pictures);
    }
    void pixel(int x, int y, uint8_t rgb[3]) {
        uint32_t value = 0;
        const uint8_t *p = (const uint8_t *)screenSurface->pixels + y * screenSurface->pitch +
                           x * screenSurface->format->BytesPerPixel;
        memcpy(&value, p, screenSurface->format->BytesPerPixel);
        SDL_GetRGB(value, screenSurface->format, &rgb[0], &rgb[1], &rgb[2]);
    }
    bool isUntouched(int x, int y) {
        uint8_t rgb[3];
        pixel(x, y, rgb);
        return rgb[0] == 3 && rgb[1] == 251 && rgb[2] == 9;
    }
    std::vector<uint8_t> rectPixels(const SDL_Rect &r) {
        std::vector<uint8_t> rgb(r.w * r.h * 3);
        for (int y = 0; y < r.h; y++)
            for (int x = 0; x < r.w; x++) pixel(r.x + x, r.y + y, &rgb[(y * r.w + x) * 3]);
        return rgb;
    }
    // Every pixel of the rectangle's edge rows inside, none outside, is overwritten.
    void expectPictureExactlyIn(const SDL_Rect &r) {
        for (int x = 0; x < 640; x += 7) {
            if (r.y > 0) {
                EXPECT_TRUE(isUntouched(x, r.y - 1)) << x;
            }
            if (r.y + r.h < 480) {
                EXPECT_TRUE(isUntouched(x, r.y + r.h)) << x;
            }
        }
        for (int y = 0; y < 480; y += 7) {
            if (r.x > 0) {
                EXPECT_TRUE(isUntouched(r.x - 1, y)) << y;
            }
            if (r.x + r.w < 640) {
                EXPECT_TRUE(isUntouched(r.x + r.w, y)) << y;
            }
        }
        for (int x = r.x; x < r.x + r.w; x += 5) {
            EXPECT_FALSE(isUntouched(x, r.y)) << x;
            EXPECT_FALSE(isUntouched(x, r.y + r.h - 1)) << x;
        }
    }
    // Loads, quietly and with no offsets file, a recording whose gaze stays at (x, y)
    // of the movie's pixels for 3 s.
    void loadConstantGaze(double x, double y) {
        AscFixture asc;
        asc.syncTime(1000).samples(1000, 4000, 2, x, y);
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
        copyFileName(recording.ascFileName, (dir + "/rec.asc").c_str());
        copyFileName(recording.offsetsFileName, (dir + "/none.driftoffsets").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    std::string dir;
};

TEST_F(Screen, PictureInItsAspectRectangleWithTheMarkerBlendedOverIt) {
    // A 16:9 picture with a constant recorded gaze at movie pixel (100, 40).
    MovieSpec spec = videoOnlyMovie(dir + "/wide.avi", 2);
    spec.video[0].width = 320;
    spec.video[0].height = 180;
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(loadConstantGaze(100, 40));

    playPictures(spec.path, 10);

    SDL_Rect rect = expectedRect(320.0 / 180.0);
    EXPECT_EQ(rect.y, 60);
    expectPictureExactlyIn(rect);
    std::vector<uint8_t> rgb = rectPixels(rect);
    int frame = frameIndexFromPicture(rgb.data(), rect.w * 3, rect.w, rect.h);
    EXPECT_GE(frame, 5) << "the tenth picture, give or take the refresh's timing";
    EXPECT_LE(frame, 12);

    // Movie (100, 40) maps through the picture's rectangle: (0 + 200, 60 + 80). The
    // marker covers 195..204 by 135..144; both its fills are blended at 76/255.
    EXPECT_EQ(markerRect.x, 200);
    EXPECT_EQ(markerRect.y, 140);
    uint8_t background[3], outer[3], inner[3];
    pixel(192, 140, background); // beside the marker, in the same background cell
    pixel(196, 136, outer);
    pixel(199, 140, inner);
    for (int c = 0; c < 3; c++) {
        EXPECT_NEAR(outer[c], (128 * 76 + background[c] * 179) / 255.0, 3) << c;
        EXPECT_NEAR(inner[c], (255 * 76 + background[c] * 179) / 255.0, 3) << c;
    }
    destroyPlayback(currentPlayback);
}

// Nothing paints the bars beside a picture of non-square pixels again, so a marker put
// there once would stay: with the gaze where the whole window's mapping would put it in a
// bar, every pixel outside the picture's rectangle is still the window's own colour.
TEST_F(Screen, NonSquarePixelsKeepTheMarkerOffTheBars) {
    struct Case {
        const char *name;
        std::string realMovie; // of the shared data; empty: a 320 by 240 fixture
        AVRational sampleAspect;
        int gazeX, gazeY; // movie pixels: window row or column 40 by the whole window
        double aspect;
    } cases[] = {
        {"2:1", "", {2, 1}, 160, 20, 8.0 / 3},
        {"1:2", "", {1, 2}, 20, 120, 2.0 / 3},
        {"real 2:1",
         std::string(SHARED_DATA_DIR) + "/movies/sar_2x1.mp4",
         {2, 1},
         320,
         30,
         2.0 * 640 / 360},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.realMovie.empty() && !fileExists(c.realMovie)) continue; // shared data absent
        MovieSpec spec = videoOnlyMovie(dir + "/sar.avi", 1);
        spec.video[0].sampleAspect = c.sampleAspect;
        std::string error;
        if (c.realMovie.empty()) {
            ASSERT_TRUE(writeMovie(spec, &error)) << error;
        }
        ASSERT_NO_FATAL_FAILURE(loadConstantGaze(c.gazeX, c.gazeY));

        playPictures(c.realMovie.empty() ? spec.path : c.realMovie, 10);
        SDL_Rect r = expectedRect(c.aspect);
        int touched = 0, firstX = -1, firstY = -1;
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 640; x++) {
                bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
                if (!inside && !isUntouched(x, y) && touched++ == 0) firstX = x, firstY = y;
            }
        EXPECT_EQ(touched, 0) << "first at " << firstX << ", " << firstY;
        // The marker is over the picture, where its rectangle maps the gaze.
        EXPECT_EQ(markerRect.x, r.x + c.gazeX * r.w / (c.realMovie.empty() ? 320 : 640));
        EXPECT_EQ(markerRect.y, r.y + c.gazeY * r.h / (c.realMovie.empty() ? 240 : 360));
        destroyPlayback(currentPlayback);
    }
}

TEST_F(Screen, RealMoviesInTheirAspectRectangles) {
    const char *names[] = {"sar_2x1.mp4", "mp4__avc-ac3.mp4", "edts.mp4", "avi__avc-aac.avi",
                           "hevc.ts"};
    std::string data = std::string(SHARED_DATA_DIR) + "/movies/";
    if (!fileExists(data + names[0])) GTEST_SKIP() << "no movies in " << data;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        // The expected shape from the file itself: size and sample aspect ratio.
        AVFormatContext *context = nullptr;
        ASSERT_EQ(avformat_open_input(&context, (data + name).c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
        int index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        ASSERT_GE(index, 0);
        AVCodecParameters *p = context->streams[index]->codecpar;
        double aspect = (double)p->width / p->height;
        if (p->sample_aspect_ratio.num)
            aspect = av_q2d(p->sample_aspect_ratio) * p->width / p->height;
        avformat_close_input(&context);

        playPictures(data + name, 3);
        expectPictureExactlyIn(expectedRect(aspect));
        destroyPlayback(currentPlayback);
    }
}

} // namespace
