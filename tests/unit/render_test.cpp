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

// Tests the recorded movie from the choice of its frame rate to the decoded file. Each capture
// test sets the globals for the file names and the screen surface, and setUpOutput, which takes no
// arguments, works from them. Captured surfaces then pass through the encoder, and finishOutput
// has to close the file before readMovie opens it. This helper joins a list of rates into one
// string, so a single comparison covers both order and content.
std::string rates(const std::vector<AVRational> &list) {
    std::string text;
    for (AVRational r : list) text += std::to_string(r.num) + "/" + std::to_string(r.den) + " ";
    return text;
}

// A {0, 0} entry ends an offered list, so anyRate offers nothing in particular. Offered rates are
// sorted by their distance from the input: for 25 that is 23.976, then 30, then 15. A zero on
// either side of the fraction, or a rate as high as 1000, leaves only 25.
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
    // The numerator 90000 does not fit, so the fraction is replaced by a near one that must stay
    // within 0.00001 fps.
    EXPECT_LE(odd.num, 65535);
    EXPECT_LE(odd.den, 65535);
    EXPECT_NEAR(av_q2d(odd), 90000.0 / 3001, 1e-5);
}

// Formats that need the codec's setup data in the file header answer true, Matroska through its
// muxer's flag. A null format must give false.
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

// Holds the directory and surfaces of one capture test and resets the globals after it, since they
// would otherwise reach the next test.
class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override {
        // Closing the output comes first, while its directory still exists. It may already have
        // been closed by the test, so a repeated call must do no harm. The surfaces are freed
        // next, and the globals that pointed to them or to the test's own strings are set to null.
        finishOutput();
        for (SDL_Surface *s : surfaces) SDL_FreeSurface(s);
        screenSurface = nullptr;
        inputFileName = nullptr;
        removeTree(dir);
    }
    SDL_Surface *makeSurface(int w, int h, Uint32 format) {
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
        // The offset assumes packed RGB rows of exactly width * 3 bytes. Lossy coding shifts
        // colours a little, hence the tolerance of 12.
        const uint8_t *p = &movie.frames[frame][(y * movie.width + x) * 3];
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(p[c], rgb[c], 12) << "frame " << frame << " at " << x << ", " << y;
    }
    std::string dir;
    std::vector<SDL_Surface *> surfaces;
};

// The surface changes from 160 by 120 to 213 by 90 after three captures. The encoder was opened
// for the first size, so the later pictures must be scaled to it and no frame may be lost.
TEST_F(CaptureTest, FramesFollowTheCapturesAtTheInputRateAlsoAfterAResize) {
    // An NTSC-rate input: the output takes its rate.
    MovieSpec input = videoOnlyMovie(dir + "/ntsc.avi", 0.5);
    input.video[0].frameRate = {30000, 1001};
    ASSERT_TRUE(writeMovie(input, nullptr));
    inputFileName = input.path.c_str();
    copyFileName(outputFileName, (dir + "/out.avi").c_str());

    screenSurface = makeSurface(160, 120, SDL_PIXELFORMAT_XRGB8888);
    testing::internal::CaptureStdout();
    setUpOutput();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(outputVideoStream, nullptr);
    EXPECT_EQ(inputVideoCodecId, AV_CODEC_ID_MPEG4);

    const uint8_t red[3] = {200, 40, 40}, blue[3] = {40, 40, 200}, green[3] = {40, 200, 40};
    paintHalves(screenSurface, red, green);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) captureFrame(outputContext, outputVideoStream, screenSurface);
    // The window grew; 24-bit rows of 213 pixels are padded to a pitch of 640 bytes.
    SDL_Surface *resized = makeSurface(213, 90, SDL_PIXELFORMAT_RGB24);
    // A row holds 639 bytes of pixels in a pitch of 640. This makes sure the padding is really
    // there, since the resize check depends on it.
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
        // Times follow the count of captures, not the clock: frame 3 is due at 3 * 1001 / 30000 =
        // 0.1001 s however fast the loop above ran.
        EXPECT_NEAR(movie.pts[i] * av_q2d(movie.timeBase), i * 1001 / 30000.0, 1e-3);
        bool before = i < 3;
        // Row 60 is mid-height, and the two columns are the centres of the halves, so blurring at
        // the colour edge cannot reach the samples.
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
    // 15 is the input that has to move: the nearest rate that opens is 24000/1001, or 23.976. The
    // other two inputs keep their own.
    const Case cases[] = {{{25, 1}, {25, 1}}, {{15, 1}, {24000, 1001}}, {{60, 1}, {60, 1}}};
    for (const Case &c : cases) {
        MovieSpec input = videoOnlyMovie(dir + "/in.avi", 0.3);
        input.video[0].frameRate = c.input;
        ASSERT_TRUE(writeMovie(input, nullptr));
        // The name belongs to this pass's input, so the output is finished before the pass ends
        // and the pointer is set anew in the next.
        inputFileName = input.path.c_str();
        copyFileName(outputFileName, (dir + "/out.mpg").c_str());
        screenSurface = makeSurface(64, 48, SDL_PIXELFORMAT_XRGB8888);
        testing::internal::CaptureStderr();
        setUpOutput();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(outputEncoder, nullptr);
        EXPECT_EQ(av_cmp_q(outputEncoder->framerate, c.expected), 0)
            << c.input.num << " gave " << outputEncoder->framerate.num << "/"
            << outputEncoder->framerate.den;
        finishOutput();
    }
}

TEST_F(CaptureTest, FormatWithoutVideoCapturesNothingAndSaysSo) {
    copyFileName(outputFileName, (dir + "/out.wav").c_str());
    screenSurface = makeSurface(64, 48, SDL_PIXELFORMAT_XRGB8888);
    testing::internal::CaptureStderr();
    setUpOutput();
    EXPECT_EQ(outputVideoStream, nullptr);
    // Neither call may record without a video stream, yet both must say so, which is why the error
    // text is searched for twice below.
    burnMarkerAndCapture(nullptr);
    showBlankFrame(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Audio output not implemented!\n"), std::string::npos);
    EXPECT_EQ(err.find("invid: "), std::string::npos);
    size_t first = err.find("ERROR: Invalid output video: Not loaded?\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(err.find("ERROR: Invalid output video: Not loaded?\n", first + 1), std::string::npos);
    EXPECT_EQ(err.find("Valid output video: Saving frame."), std::string::npos);
    finishOutput();
    EXPECT_EQ(readFile(dir + "/out.wav"), "");
}

} // namespace
