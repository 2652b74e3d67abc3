// The output movie: frame-rate choice, global headers, and the capture of a surface
// into the encoder, read back through the libraries.
#include "render/render.h"

#include <gtest/gtest.h>

#include <string>

#include "display/display.h"
#include "fixtures/movie_fixture.h"
#include "options/options.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

// Tests the two ways a movie is written. The capture tests work through the program's globals:
// they set the file names and screenSurface, call setUpOutput, pass surfaces to captureFrame, call
// finishOutput and only then decode the file to compare sizes, times and colours. The offline
// tests need no output file: they check the layout, gaze mapping, marker blending, container
// rules, progress text and bit rates by direct calls with worked results. This helper turns a list
// of rates into one string, so that order and content are compared together.
std::string rates(const std::vector<AVRational> &list) {
    std::string text;
    for (AVRational r : list) text += std::to_string(r.num) + "/" + std::to_string(r.den) + " ";
    return text;
}

// The lists of offered rates end with {0, 0}, so anyRate is an empty list and acts like nullptr.
// After the input's own rate the offered ones follow by distance: from 14 they are 15 (1 away),
// 23.976, 25 and 30. An unusable input rate gives 25 alone, even when a list is offered.
TEST(OutputFrameRate, InputRateFirstThenTheNearestOfferedThen25) {
    const AVRational offered[] = {{24000, 1001}, {25, 1}, {30, 1}, {15, 1}, {0, 0}};
    const AVRational anyRate[] = {{0, 0}};
    struct Case {
        AVRational input;
        const AVRational *supported;
        std::string expected;
    };
    const Case cases[] = {
        {{25, 1}, nullptr, "25/1 "},
        {{30000, 1001}, nullptr, "30000/1001 25/1 "},
        {{30000, 1001}, anyRate, "30000/1001 25/1 "},
        {{50, 2}, nullptr, "25/1 "}, // reduced
        {{25, 1}, offered, "25/1 24000/1001 30/1 15/1 "},
        {{14, 1}, offered, "14/1 15/1 24000/1001 25/1 30/1 "},
        {{0, 1}, offered, "25/1 "},    // unknown
        {{25, 0}, nullptr, "25/1 "},   // broken
        {{1000, 1}, offered, "25/1 "}, // a container's tick, not a frame rate
    };
    for (const Case &c : cases)
        EXPECT_EQ(rates(outputFrameRateCandidates(c.input, c.supported)), c.expected)
            << c.input.num << "/" << c.input.den;

    // A rate whose exact time base does not fit in 16 bits gets the closest that does.
    AVRational odd = outputFrameRateCandidates({90000, 3001}, nullptr)[0];
    // 90000 is above 65535 and the fraction does not reduce, so both parts have to change while
    // the value stays near 29.99.
    EXPECT_LE(odd.num, 65535);
    EXPECT_LE(odd.den, 65535);
    EXPECT_NEAR(av_q2d(odd), 90000.0 / 3001, 1e-5);
}

// A global header puts the codec's setup data in the container instead of in the stream. Matroska
// qualifies by the muxer's own flag, AVI and MPEG do not, and a null format answers false instead
// of being read.
TEST(OutputGlobalHeader, ForTheThreeNamedFormatsAndForMuxersThatAskForIt) {
    struct Case {
        const char *fileName;
        const char *formatName;
        bool expected;
    };
    const Case cases[] = {
        {"a.mp4", "mp4", true},  {"a.mov", "mov", true},
        {"a.3gp", "3gp", true},  {"a.mkv", "matroska", true}, // the muxer asks for it
        {"a.avi", "avi", false}, {"a.mpg", "mpeg", false},
    };
    for (const Case &c : cases) {
        const AVOutputFormat *format = av_guess_format(nullptr, c.fileName, nullptr);
        ASSERT_NE(format, nullptr) << c.fileName;
        EXPECT_STREQ(format->name, c.formatName);
        EXPECT_EQ(needsGlobalHeader(format), c.expected) << c.fileName;
    }
    EXPECT_FALSE(needsGlobalHeader(nullptr));
}

// Owns what a capture test leaves behind: the temporary directory, the surfaces and the program's
// globals. Since those globals outlive a test, each one must be set before setUpOutput and cleared
// afterwards.
class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override {
        // The output is finished before its directory is removed and before the surfaces go. Tests
        // also call finishOutput themselves, so it has to stand a second call. Both pointers are
        // cleared because they would dangle: screenSurface points to a freed surface, and
        // inputFileName into a string local to the test.
        finishOutput();
        for (SDL_Surface *s : surfaces) SDL_FreeSurface(s);
        screenSurface = nullptr;
        inputFileName = nullptr;
        removeTree(dir);
    }
    SDL_Surface *makeSurface(int w, int h, Uint32 format) {
        // The surface stays alive until TearDown, so a test can point screenSurface at another one
        // without freeing the first.
        SDL_Surface *s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 0, format);
        surfaces.push_back(s);
        return s;
    }
    // Fills the left half of `s` with one colour and the right half with another.
    static void paintHalves(SDL_Surface *s, const uint8_t left[3], const uint8_t right[3]) {
        SDL_Rect l = {0, 0, s->w / 2, s->h}, r = {s->w / 2, 0, s->w - s->w / 2, s->h};
        SDL_FillRect(s, &l, SDL_MapRGB(s->format, left[0], left[1], left[2]));
        SDL_FillRect(s, &r, SDL_MapRGB(s->format, right[0], right[1], right[2]));
    }
    static void expectColour(const DecodedMovie &movie, int frame, int x, int y,
                             const uint8_t rgb[3]) {
        // Decoded frames are packed RGB, three bytes a pixel with no padding between rows. The
        // tolerance of 12 allows for lossy coding and the conversion to YUV and back.
        const uint8_t *p = &movie.frames[frame][(y * movie.width + x) * 3];
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(p[c], rgb[c], 12) << "frame " << frame << " at " << x << ", " << y;
    }
    // The output's settings: the input and the output the test named.
    static OutputSettings outputSettings() {
        // The names are read from the globals at the time of the call, so a test must set them
        // first.
        OutputSettings settings;
        settings.inputFileName = inputFileName;
        settings.outputFileName = outputFileName;
        return settings;
    }
    std::string dir;
    std::vector<SDL_Surface *> surfaces;
};

// Three captures from a 160 by 120 surface and three from a 213 by 90 one must give six frames of
// one size, because the output keeps the size it was set up with and later surfaces are scaled to
// it.
TEST_F(CaptureTest, FramesFollowTheCapturesAtTheInputRateAlsoAfterAResize) {
    // An NTSC-rate input: the output takes its rate.
    MovieSpec input = videoOnlyMovie(dir + "/ntsc.avi", 0.5);
    input.video[0].frameRate = {30000, 1001};
    ASSERT_TRUE(writeMovie(input, nullptr));
    inputFileName = input.path.c_str();
    copyFileName(outputFileName, (dir + "/out.avi").c_str());

    screenSurface = makeSurface(160, 120, SDL_PIXELFORMAT_XRGB8888);
    testing::internal::CaptureStdout();
    setUpOutput(outputSettings());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(outputVideoStream, nullptr);
    EXPECT_EQ(inputVideoCodecId, AV_CODEC_ID_MPEG4);

    const uint8_t red[3] = {200, 40, 40}, blue[3] = {40, 40, 200}, green[3] = {40, 200, 40};
    paintHalves(screenSurface, red, green);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) captureFrame(outputContext, outputVideoStream, screenSurface);
    // The window grew; 24-bit rows of 213 pixels are padded to a pitch of 640 bytes.
    SDL_Surface *resized = makeSurface(213, 90, SDL_PIXELFORMAT_RGB24);
    // 213 * 3 is 639, one byte short of the pitch. Without that padding the test would not notice
    // a capture that steps through rows by width instead of pitch.
    ASSERT_NE(resized->pitch, resized->w * 3);
    paintHalves(resized, blue, red);
    screenSurface = resized;
    for (int i = 0; i < 3; i++) captureFrame(outputContext, outputVideoStream, screenSurface);
    std::string debug = testing::internal::GetCapturedStderr();
    finishOutput();

    EXPECT_NE(debug.find("invid: 2 - 0, outvid: 0 - 12sdl_surf: w=213, h=90, pitch=640 ; "
                         "screen: w=213, h=90 ; ffmpeg: linesize =160,"),
              std::string::npos)
        << debug;

    DecodedMovie movie;
    std::string error;
    ASSERT_TRUE(readMovie(dir + "/out.avi", &movie, &error)) << error;
    EXPECT_EQ(movie.width, 160);
    EXPECT_EQ(movie.height, 120);
    EXPECT_EQ(av_cmp_q(movie.frameRate, AVRational{30000, 1001}), 0)
        << movie.frameRate.num << "/" << movie.frameRate.den;
    ASSERT_EQ(movie.frames.size(), 6u);
    for (int i = 0; i < 6; i++) {
        // Frame 5 belongs at 5 * 1001 / 30000 = 0.1668 s. The tolerance of 1 ms is far below the
        // 33 ms between frames, so a missing or doubled frame shows.
        EXPECT_NEAR(movie.pts[i] * av_q2d(movie.timeBase), i * 1001 / 30000.0, 1e-3);
        bool before = i < 3;
        // Columns 40 and 120 are the middles of the two halves of a 160-pixel row, well away from
        // the edge where the colours blur. The resized surface splits at 106 of 213, which also
        // lands near column 80.
        expectColour(movie, i, 40, 60, before ? red : blue);
        expectColour(movie, i, 120, 60, before ? green : red);
    }
}

TEST_F(CaptureTest, MpegTakesTheNearestRateItReallyOpensWith) {
    // MPEG-1 lists 15 fps among its rates but refuses it at the normal compliance level.
    struct Case {
        AVRational input;
        AVRational expected;
    };
    // An input of 15 skips its own rate and lands on 24000/1001, the closest of the remaining
    // ones; 25 and 60 open as they are.
    const Case cases[] = {{{25, 1}, {25, 1}}, {{15, 1}, {24000, 1001}}, {{60, 1}, {60, 1}}};
    for (const Case &c : cases) {
        MovieSpec input = videoOnlyMovie(dir + "/in.avi", 0.3);
        input.video[0].frameRate = c.input;
        ASSERT_TRUE(writeMovie(input, nullptr));
        // This points into input, which ends with the loop pass, so finishOutput runs in the same
        // pass and the next one sets the name again before its setup.
        inputFileName = input.path.c_str();
        copyFileName(outputFileName, (dir + "/out.mpg").c_str());
        screenSurface = makeSurface(64, 48, SDL_PIXELFORMAT_XRGB8888);
        testing::internal::CaptureStderr();
        setUpOutput(outputSettings());
        testing::internal::GetCapturedStderr();
        ASSERT_NE(outputEncoder, nullptr);
        EXPECT_EQ(av_cmp_q(outputEncoder->framerate, c.expected), 0)
            << c.input.num << " gave " << outputEncoder->framerate.num << "/"
            << outputEncoder->framerate.den;
        finishOutput();
    }
}

// A failed write neither ends the process nor is said again: the recording stops, the
// finish reports status 4, and the next output records again.
TEST_F(CaptureTest, WriteFailureStopsTheRecordingAndFinishReportsIt) {
    // On Linux this device opens normally but fails each write with "no space left", so the setup
    // can succeed and the error comes later.
    copyFileName(outputFileName, "/dev/full");
    screenSurface = makeSurface(160, 120, SDL_PIXELFORMAT_XRGB8888);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    setUpOutput(outputSettings());
    // Noise does not compress: the muxer's buffer fills and is flushed within a few frames.
    auto *pixels = static_cast<uint32_t *>(screenSurface->pixels);
    uint32_t seed = 1;
    const int captures = 200;
    for (int i = 0; i < captures; i++) {
        // Counting straight through w * h pixels ignores the pitch, which works because rows of
        // 160 four-byte pixels need no padding. The generator starts from a fixed seed and wraps
        // at 32 bits, so each run has the same noise, and seed carries over so that successive
        // frames differ.
        for (int p = 0; p < screenSurface->w * screenSurface->h; p++)
            pixels[p] = seed = seed * 1664525u + 1013904223u;
        captureFrame(outputContext, outputVideoStream, screenSurface);
    }
    // Finish comes before the captured text is taken, so a second message printed while closing
    // would be caught too.
    int status = finishOutput();
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 4);
    const std::string message = "Error while writing video frame\n";
    size_t first = err.find(message);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(message, first + 1), std::string::npos) << "said more than once";
    // Each recorded capture prints a line with this text, so finding none after the error shows
    // that the remaining calls did nothing.
    EXPECT_EQ(err.find("invid: ", first), std::string::npos) << "recorded after the failure";

    // The same process and surface are used again on a writable file: the failure must not carry
    // over into the new output, which has to finish with 0 and hold all three frames.
    copyFileName(outputFileName, (dir + "/out.avi").c_str());
    testing::internal::CaptureStderr();
    setUpOutput(outputSettings());
    for (int i = 0; i < 3; i++) captureFrame(outputContext, outputVideoStream, screenSurface);
    EXPECT_EQ(finishOutput(), 0);
    testing::internal::GetCapturedStderr();
    DecodedMovie movie;
    std::string error;
    ASSERT_TRUE(readMovie(dir + "/out.avi", &movie, &error)) << error;
    EXPECT_EQ(movie.frames.size(), 3u);
}

TEST_F(CaptureTest, FormatWithoutVideoCapturesNothingAndSaysSo) {
    copyFileName(outputFileName, (dir + "/out.wav").c_str());
    screenSurface = makeSurface(64, 48, SDL_PIXELFORMAT_XRGB8888);
    testing::internal::CaptureStderr();
    setUpOutput(outputSettings());
    EXPECT_EQ(outputVideoStream, nullptr);
    burnMarkerAndCapture(nullptr);
    showBlankFrame(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Audio output not implemented!\n"), std::string::npos);
    EXPECT_EQ(err.find("invid: "), std::string::npos);
    // Both calls above must report the missing stream. The second search therefore starts one past
    // the first hit, and the message for a saved frame must not appear at all.
    size_t first = err.find("ERROR: Invalid output video: Not loaded?\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(err.find("ERROR: Invalid output video: Not loaded?\n", first + 1), std::string::npos);
    EXPECT_EQ(err.find("Valid output video: Saving frame."), std::string::npos);
    finishOutput();
    EXPECT_EQ(readFile(dir + "/out.wav"), "");
}

} // namespace

// --- -offline ---

namespace {

// Without the window flag the window size is ignored and odd sizes lose a column or row, as in 321
// by 241 to 320 by 240. With it, the picture is fitted and centred: 320 by 240 in 480 by 240
// leaves (480 - 320) / 2 = 80 at each side. The 2:1 movie shrinks to 640 by 180, which starts at
// row (480 - 180) / 2 = 150.
TEST(OfflineLayout, MovieSizeByDefaultTheWindowsAspectRectangleWithXAndY) {
    struct Case {
        int movieWidth, movieHeight;
        AVRational sar;
        bool window;
        int windowWidth, windowHeight;
        OfflineLayout expected;
    } cases[] = {
        {320, 240, {1, 1}, false, 640, 480, {320, 240, {0, 0, 320, 240}, false, false, false}},
        // Non-square pixels stay as they are: the sample aspect ratio goes into the stream.
        {640, 360, {2, 1}, false, 640, 480, {640, 360, {0, 0, 640, 360}, false, false, false}},
        {321, 241, {1, 1}, false, 640, 480, {320, 240, {0, 0, 320, 240}, false, true, true}},
        {320, 240, {1, 1}, true, 480, 240, {480, 240, {80, 0, 320, 240}, true, false, false}},
        // 2:1 pixels show twice as wide: 1280 by 360 into 640 by 480, full width.
        {640, 360, {2, 1}, true, 640, 480, {640, 480, {0, 150, 640, 180}, true, false, false}},
        // An odd window loses its last column; the rectangle stays inside.
        {320, 240, {1, 1}, true, 641, 480, {640, 480, {0, 0, 640, 480}, true, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.movieWidth << "x" << c.movieHeight << " window " << c.window << " "
                     << c.windowWidth << "x" << c.windowHeight);
        OfflineLayout got = computeOfflineLayout(c.movieWidth, c.movieHeight, c.sar, c.window,
                                                 c.windowWidth, c.windowHeight);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.pictureRect.x, c.expected.pictureRect.x);
        EXPECT_EQ(got.pictureRect.y, c.expected.pictureRect.y);
        EXPECT_EQ(got.pictureRect.w, c.expected.pictureRect.w);
        EXPECT_EQ(got.pictureRect.h, c.expected.pictureRect.h);
        EXPECT_EQ(got.letterboxed, c.expected.letterboxed);
        EXPECT_EQ(got.croppedColumn, c.expected.croppedColumn);
        EXPECT_EQ(got.croppedRow, c.expected.croppedRow);
    }
}

TEST(OfflineLayout, GazeMapsThroughThePictureRectangle) {
    OfflineLayout own = computeOfflineLayout(640, 360, {2, 1}, false, 0, 0);
    OfflineLayout window = computeOfflineLayout(640, 360, {2, 1}, true, 640, 480);
    int x = -1, y = -1;
    mapMovieToOutput(own, 640, 360, 100, 200, &x, &y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 200);
    // Positions scale by rectangle over movie size, then shift by the rectangle's corner: row 180
    // becomes 150 + 180 * 180 / 360 = 240. Row 359 gives 179.5, which is cut to 179, so the last
    // movie row stays inside the rectangle.
    mapMovieToOutput(window, 640, 360, 320, 180, &x, &y);
    EXPECT_EQ(x, 320);
    EXPECT_EQ(y, 150 + 90);
    mapMovieToOutput(window, 640, 360, 0, 359, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 150 + 179);
}

// A planar 4:2:0 picture of one colour.
AVFrame *flatPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    AVFrame *picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    // The format and both sizes must be set before this call, which allocates the planes from
    // them. The caller frees the picture with av_frame_free.
    EXPECT_GE(av_frame_get_buffer(picture, 0), 0);
    for (int row = 0; row < height; row++)
        memset(picture->data[0] + row * picture->linesize[0], y, width);
    // Chroma has half the rows and columns, rounded up so that an odd last row or column has its
    // samples too.
    for (int row = 0; row < (height + 1) / 2; row++) {
        memset(picture->data[1] + row * picture->linesize[1], u, (width + 1) / 2);
        memset(picture->data[2] + row * picture->linesize[2], v, (width + 1) / 2);
    }
    return picture;
}

TEST(YuvMarker, ColoursConvertedOnceForTheRange) {
    const uint8_t grey[3] = {127, 127, 127}, white[3] = {255, 255, 255}, red[3] = {255, 0, 0};
    // Studio range squeezes luma into 16 to 235: grey 127 becomes 16 + 127 * 219 / 255 = 125 and
    // white becomes 235. Index 0 is Y, 1 is U and 2 is V; colours without a tint have 128 in both
    // chroma parts.
    YuvMarker studio = makeYuvMarker(grey, white, 10, 76, false);
    EXPECT_EQ(studio.outer[0], 125);
    EXPECT_EQ(studio.inner[0], 235);
    EXPECT_EQ(studio.outer[1], 128);
    EXPECT_EQ(studio.inner[2], 128);
    // In full range grey stays 127 and red has luma 0.299 * 255 = 76. Its V would be 255.5, so it
    // is held to 255, just as an alpha of 300 is.
    YuvMarker full = makeYuvMarker(grey, red, 10, 300, true);
    EXPECT_EQ(full.outer[0], 127);
    EXPECT_EQ(full.inner[0], 76);
    EXPECT_EQ(full.inner[2], 255);
    EXPECT_EQ(full.alpha, 255);
}

TEST(YuvMarker, BlendsTheSquareLikeTheWindowClippedToThePicture) {
    const uint8_t grey[3] = {127, 127, 127}, white[3] = {255, 255, 255};
    // The cases cover squares on odd and even positions, ones cut by the top left and bottom right
    // corners, one wholly outside, an alpha of 0 that must change nothing, and an odd size.
    struct Case {
        int size, alpha, centreX, centreY;
    } cases[] = {{10, 76, 12, 10}, {10, 255, 11, 9}, {20, 128, 10, 10}, {10, 76, 1, 0},
                 {10, 76, 31, 23}, {10, 76, -40, 5}, {10, 0, 12, 10},   {3, 200, 5, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alpha " << c.alpha << " at "
                                        << c.centreX << "," << c.centreY);
        YuvMarker marker = makeYuvMarker(grey, white, c.size, c.alpha, false);
        AVFrame *picture = flatPicture(32, 24, 40, 200, 60);
        blendYuvMarker(picture, marker, c.centreX, c.centreY);
        // An even size has no middle pixel, so the square reaches one further to the left and top:
        // size 10 at 12 covers columns 7 to 16.
        int left = c.centreX - c.size / 2, top = c.centreY - c.size / 2;
        SDL_Rect inner = markerInnerRect(c.size);
        auto covered = [&](int x, int y) {
            return x >= left && x < left + c.size && y >= top && y < top + c.size;
        };
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 32; x++) {
                int u = x - left, v = y - top;
                bool isInner =
                    u >= inner.x && u < inner.x + inner.w && v >= inner.y && v < inner.y + inner.h;
                int fill = isInner ? 235 : 125;
                // With alpha 76 an outer pixel becomes 40 + 85 * 76 / 255 = 65.3. The tolerance of
                // 0.51 accepts the nearest whole number and little else.
                double expected = covered(x, y) ? 40 + (fill - 40) * c.alpha / 255.0 : 40;
                ASSERT_NEAR(picture->data[0][y * picture->linesize[0] + x], expected, 0.51)
                    << x << "," << y;
            }
        // Each chroma sample moves toward the marker's neutral chroma by its covered share.
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 16; x++) {
                // One chroma sample stands for four luma pixels, and share counts those under the
                // square. For the first case, with its corner at 7,5, sample 3,2 spans columns 6
                // to 7 and rows 4 to 5, so one of four is covered and the alpha falls to a
                // quarter. Outer and inner colours have the same chroma, so they need no separate
                // cases.
                int share = covered(2 * x, 2 * y) + covered(2 * x + 1, 2 * y) +
                            covered(2 * x, 2 * y + 1) + covered(2 * x + 1, 2 * y + 1);
                double alpha = c.alpha / 255.0 * share / 4;
                ASSERT_NEAR(picture->data[1][y * picture->linesize[1] + x],
                            200 + (128 - 200) * alpha, 0.51)
                    << x << "," << y;
                ASSERT_NEAR(picture->data[2][y * picture->linesize[2] + x], 60 + (128 - 60) * alpha,
                            0.51)
                    << x << "," << y;
            }
        av_frame_free(&picture);
    }
}

// The last column depends on the container alone: it is the codec used when the source audio
// cannot be copied, so rows with copied audio name it too. PCM shows the difference between
// relatives: MOV takes it as it is, MP4 needs AAC.
TEST(OfflineContainers, TimesAndAudioByContainer) {
    struct Case {
        const char *file;
        bool pictureTimes;
        AVCodecID audio;
        bool copied;
        AVCodecID encodedAs;
    } cases[] = {
        {"a.mp4", true, AV_CODEC_ID_AAC, true, AV_CODEC_ID_AAC},
        {"a.mp4", true, AV_CODEC_ID_PCM_S16LE, false, AV_CODEC_ID_AAC},
        {"a.mov", true, AV_CODEC_ID_PCM_S16LE, true, AV_CODEC_ID_AAC},
        {"a.mkv", true, AV_CODEC_ID_AC3, true, AV_CODEC_ID_AAC},
        {"a.avi", false, AV_CODEC_ID_MP3, true, AV_CODEC_ID_AAC},
        {"a.mpg", false, AV_CODEC_ID_AAC, false, AV_CODEC_ID_MP2},
        {"a.mpg", false, AV_CODEC_ID_AC3, true, AV_CODEC_ID_MP2},
        {"a.mpg", false, AV_CODEC_ID_MP2, true, AV_CODEC_ID_MP2},
        {"a.mpg", false, AV_CODEC_ID_PCM_S16LE, false, AV_CODEC_ID_MP2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " " << avcodec_get_name(c.audio));
        const AVOutputFormat *format = av_guess_format(nullptr, c.file, nullptr);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(keepsPictureTimes(format, format->video_codec), c.pictureTimes);
        EXPECT_EQ(copiesAudio(format, c.audio), c.copied);
        EXPECT_EQ(offlineAudioCodec(format), c.encodedAs);
    }
    // MPEG-2 video needs its constant rates in any container.
    EXPECT_FALSE(
        keepsPictureTimes(av_guess_format("matroska", nullptr, nullptr), AV_CODEC_ID_MPEG2VIDEO));
}

TEST(OfflineProgress, TotalsAndTheLine) {
    // A known count wins. Otherwise it is the duration in microseconds times the rate: 10.01 s at
    // 30000/1001 gives 300. Zero means that the total is unknown.
    EXPECT_EQ(estimateFrameCount(1500, 0, {0, 1}), 1500);
    EXPECT_EQ(estimateFrameCount(0, 60000000, {25, 1}), 1500);
    EXPECT_EQ(estimateFrameCount(0, 10010000, {30000, 1001}), 300);
    EXPECT_EQ(estimateFrameCount(0, AV_NOPTS_VALUE, {25, 1}), 0);
    EXPECT_EQ(estimateFrameCount(0, 60000000, {0, 1}), 0);

    // The arguments are frames done, total, seconds elapsed and movie seconds written. 250 frames
    // in 2 s are 125 fps, 10 s of movie in 2 s are 5.00x, and the 750 frames left take 6 s. With
    // total 0 the percentage and time left are omitted, and zero elapsed time must not divide.
    EXPECT_EQ(formatProgressLine(250, 1000, 2.0, 10.0),
              " 25.0%  250/1000 frames  125.0 fps  5.00x  0:06 left");
    // An estimate too low is overtaken: never above 100 %.
    EXPECT_EQ(formatProgressLine(1010, 1000, 10.0, 40.4),
              "100.0%  1010/1010 frames  101.0 fps  4.04x  0:00 left");
    EXPECT_EQ(formatProgressLine(90, 0, 3.0, 3.6), "90 frames  30.0 fps  1.20x");
    EXPECT_EQ(formatProgressLine(0, 1000, 0.0, 0.0),
              "  0.0%  0/1000 frames  0.0 fps  0.00x  0:00 left");
}

// The suffixes are decimal here, so 8M is 8000000, unlike the binary ones of -memory. Anything
// below 1000 is refused with -1, as is text left over after the suffix.
TEST(OfflineOptions, BitRates) {
    struct Case {
        const char *text;
        int64_t bitsPerSecond;
    } cases[] = {{"8000000", 8000000}, {"8M", 8000000}, {"2.5M", 2500000}, {"800k", 800000},
                 {"800K", 800000},     {"1000", 1000},  {"999", -1},       {"0", -1},
                 {"-5M", -1},          {"fast", -1},    {"8MB", -1},       {"", -1}};
    for (const Case &c : cases) EXPECT_EQ(parseBitRate(c.text), c.bitsPerSecond) << c.text;
}

} // namespace
