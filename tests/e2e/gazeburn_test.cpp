// gazeburn end to end: the rendered movie read back through the libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

size_t countOf(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// Mean brightness of the 3 by 3 pixels around (x, y).
double blockBrightness(const DecodedMovie &movie, int frame, int x, int y) {
    double sum = 0;
    for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) sum += brightnessAt(movie, frame, x + i, y + j);
    return sum / 9;
}

enum class Marker { absent, present, unclear };

// Whether the marker is centred on window pixel (x, y) over a flat picture of
// `background` brightness. The marker surface is blended at 76/255, so the middle of
// its white inner square (2, 2, 5, 5) lifts the picture by (255 - background) x 76/255;
// over a picture too bright for that lift to stand out of the codec's error the answer
// is unclear.
Marker markerAt(const DecodedMovie &movie, int frame, int x, int y, double background) {
    double lifted = background + (255 - background) * 76 / 255;
    if (lifted - background < 20) return Marker::unclear;
    double seen = blockBrightness(movie, frame, x - 1, y - 1);
    return std::abs(seen - lifted) < std::abs(seen - background) ? Marker::present : Marker::absent;
}

// Brightness of the fixture's picture `frameIndex` at window pixel (x, y) of a window
// `scale` times the picture.
double pictureBrightness(const VideoTrack &track, int frameIndex, int x, int y, double scale) {
    uint8_t rgb[3];
    expectedPixel(track, frameIndex, static_cast<int>(x / scale), static_cast<int>(y / scale), rgb);
    return (rgb[0] + rgb[1] + rgb[2]) / 3.0;
}

// A stretch of movie time (picture i at i / 25 s) in which the marker must stand at
// (x, y) of the output and not at (otherX, otherY).
struct MarkerStretch {
    double from, to;
    int x, y;           // where the marker must be
    int otherX, otherY; // where it must not be
};

// Checks every picture of each stretch of `movie`, a render of `track` at `scale`
// times its size; pictures whose marker cannot be told from the picture are skipped.
void expectMarkerStretches(const DecodedMovie &movie, const VideoTrack &track, int frames,
                           double scale, const std::vector<MarkerStretch> &stretches) {
    for (const MarkerStretch &s : stretches) {
        int checked = 0;
        for (int i = 0; i < frames; i++) {
            double t = i / 25.0;
            if (t < s.from || t > s.to) continue;
            double here = pictureBrightness(track, i, s.x, s.y, scale);
            double there = pictureBrightness(track, i, s.otherX, s.otherY, scale);
            Marker seen = markerAt(movie, i, s.x, s.y, here);
            Marker elsewhere = markerAt(movie, i, s.otherX, s.otherY, there);
            if (seen == Marker::unclear || elsewhere == Marker::unclear) continue;
            EXPECT_EQ(seen, Marker::present) << "frame " << i << " at " << s.x << ", " << s.y;
            EXPECT_EQ(elsewhere, Marker::absent) << "frame " << i;
            checked++;
        }
        EXPECT_GE(checked, 3);
    }
}

RunOptions shortRun() {
    RunOptions options;
    options.timeoutSeconds = 20;
    return options;
}

int frameIndexOf(const DecodedMovie &movie, int frame) {
    return frameIndexFromPicture(movie.frames[frame].data(), movie.width * 3, movie.width,
                                 movie.height);
}

class GazeburnTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }

    // An ASC file whose gaze holds at (100, 100) until 1.5 s, then at (180, 140) movie
    // pixels, with its offsets file: none at first, (+40, -40) from 2.2 s on.
    void writeGazePath() {
        AscFixture asc;
        asc.header("DATE: Wed Aug 20 07:17:25 2014").syncTime(1000);
        asc.samples(1000, 2499, 1, 100, 100).samples(2500, 5000, 1, 180, 140);
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
        writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n3200 40 -40\n");
    }

    std::vector<std::string> gazeArgs(const std::string &output, const std::string &movie) {
        return {"-ascfile", dir + "/rec.asc", "-offfile", dir + "/rec.driftoffsets",
                "-outfile", output,           movie};
    }

    std::string dir;
};

// --- a video-only movie rendered to each common container ---

class GazeburnFormatTest : public GazeburnTest,
                           public ::testing::WithParamInterface<const char *> {};

TEST_P(GazeburnFormatTest, EveryShownPictureBecomesOneFrameWithTheMarkerBurntIn) {
    ASSERT_NO_FATAL_FAILURE(writeGazePath());
    MovieSpec spec = videoOnlyMovie(dir + "/movie.avi", 3);
    ASSERT_TRUE(writeMovie(spec, nullptr));
    const int inputFrames = frameCount(spec, spec.video[0]);
    std::string output = dir + "/out" + GetParam();

    // A window 1.5 times the picture: the marker goes where the mapping puts the gaze.
    std::vector<std::string> args = gazeArgs(output, dir + "/movie.avi");
    args.insert(args.begin(), {"-x", "480", "-y", "360"});
    RunResult run = runProgram(GAZEBURN_PATH, args);
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Current time: End of file."), std::string::npos);
    EXPECT_NE(run.out.find("Drift offsets saved in " + dir + "/rec.driftoffsets"),
              std::string::npos);

    DecodedMovie movie;
    std::string error;
    ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
    EXPECT_EQ(movie.width, 480);
    EXPECT_EQ(movie.height, 360);
    EXPECT_EQ(av_cmp_q(movie.frameRate, AVRational{25, 1}), 0)
        << movie.frameRate.num << "/" << movie.frameRate.den;

    // One frame per capture, each capture one shown picture, and every input picture
    // shown once, in order, up to the last.
    size_t captures = countOf(run.err, "Valid output video: Saving frame.\n");
    EXPECT_EQ(countOf(run.err, "invid: "), captures);
    EXPECT_EQ(countOf(run.err, ", outvid: 0 - "), captures);
    ASSERT_EQ(movie.frames.size(), captures);
    ASSERT_EQ(static_cast<int>(movie.frames.size()), inputFrames);
    for (int i = 0; i < inputFrames; i++) ASSERT_EQ(frameIndexOf(movie, i), i) << "frame " << i;

    // Movie pixels × 1.5. Well inside each stretch, so the marker's place computed just
    // before the picture was shown is the stretch's.
    expectMarkerStretches(
        movie, spec.video[0], inputFrames, 1.5,
        {
            {0.2, 1.3, 150, 150, 270, 210}, // first gaze, zero offset
            {1.7, 2.1, 270, 210, 150, 150}, // second gaze, still zero offset
            {2.4, 2.9, 330, 150, 270, 210}, // second gaze plus the offset of 2.2 s
        });
}

INSTANTIATE_TEST_SUITE_P(Containers, GazeburnFormatTest,
                         ::testing::Values(".avi", ".mpg", ".mp4", ".mkv"),
                         [](const auto &info) { return std::string(info.param + 1); });

// A transport stream starts at its first picture's time, seldom a whole second: the
// render records every picture to the last, and each carries the gaze of its time
// after that exact start (the gaze moves at 1.5 s, the offset comes at 2.2 s).
TEST_F(GazeburnTest, TransportStreamRecordsEveryPictureWithTheGazeOfItsOwnTime) {
    ASSERT_NO_FATAL_FAILURE(writeGazePath());
    for (double startSeconds : {1.48, 2.0}) {
        SCOPED_TRACE(startSeconds);
        MovieSpec spec = transportStreamMovie(dir + "/movie.ts", 3, startSeconds);
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        ASSERT_NEAR(inputStartUs(spec.path), startSeconds * 1e6, 1);
        const int inputFrames = frameCount(spec, spec.video[0]);
        std::string output = dir + "/out.mkv";
        std::vector<std::string> args = gazeArgs(output, spec.path);
        args.insert(args.begin(), {"-x", "320", "-y", "240"});
        RunResult run = runProgram(GAZEBURN_PATH, args);
        ASSERT_FALSE(run.timedOut) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;

        DecodedMovie movie;
        ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
        ASSERT_EQ(static_cast<int>(movie.frames.size()), inputFrames);
        for (int i = 0; i < inputFrames; i++) ASSERT_EQ(frameIndexOf(movie, i), i) << "frame " << i;

        // Picture i is at movie time i / 25 s; the window has the picture's size.
        expectMarkerStretches(movie, spec.video[0], inputFrames, 1,
                              {
                                  {0.2, 1.4, 100, 100, 180, 140}, // first gaze, zero offset
                                  {1.6, 2.1, 180, 140, 100, 100}, // second gaze, still zero offset
                                  {2.3, 2.9, 220, 100, 180, 140}, // plus the offset of 2.2 s
                              });
    }
}

// --- inputs with audio ---

TEST_F(GazeburnTest, WithAudioTheOutputHoldsBlackFramesWithTheMarker) {
    ASSERT_NO_FATAL_FAILURE(writeGazePath());
    MovieSpec spec = audioVideoMovie(dir + "/movie.mkv", 2);
    ASSERT_TRUE(writeMovie(spec, nullptr));
    std::string output = dir + "/out.mp4";
    std::vector<std::string> args = gazeArgs(output, dir + "/movie.mkv");
    args.insert(args.begin(), {"-x", "320", "-y", "240"});
    RunResult run = runProgram(GAZEBURN_PATH, args);
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Current time: End of file."), std::string::npos);
    // Blank frames are captured without the picture display's line.
    EXPECT_EQ(countOf(run.err, "Valid output video"), 0u);

    DecodedMovie movie;
    std::string error;
    ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
    ASSERT_EQ(movie.frames.size(), countOf(run.err, "invid: "));
    // One blank frame per picture the refresh took, the last ones possibly cut by the
    // end of the audio clock.
    int pictures = frameCount(spec, spec.video[0]);
    EXPECT_LE(static_cast<int>(movie.frames.size()), pictures);
    EXPECT_GE(static_cast<int>(movie.frames.size()), pictures - 3);
    for (size_t i = 5; i < movie.frames.size(); i += 5) {
        int f = static_cast<int>(i);
        // The gaze moves on at 1.5 s.
        bool second = i >= 40;
        EXPECT_EQ(markerAt(movie, f, second ? 180 : 100, second ? 140 : 100, 0), Marker::present)
            << "frame " << i;
        for (PixelPoint p : probePoints(spec.video[0]))
            if (std::abs(p.x - 100) > 12 && std::abs(p.x - 180) > 12) {
                EXPECT_LT(brightnessAt(movie, f, p.x, p.y), 24) << "frame " << i;
            }
    }
}

// A 16:9 movie in the default 640x480 window would be shown at (0, 60, 640, 360): the
// blank frame puts the marker where the picture would show the gaze.
TEST_F(GazeburnTest, BlankFramesPutTheMarkerWhereThePictureWouldShowTheGaze) {
    AscFixture asc;
    asc.syncTime(1000).samples(1000, 4000, 1, 100, 20);
    ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
    MovieSpec spec = audioVideoMovie(dir + "/wide.mkv", 1.5);
    spec.video[0].width = 320;
    spec.video[0].height = 180;
    ASSERT_TRUE(writeMovie(spec, nullptr));
    std::string output = dir + "/out.mp4";
    RunResult run = runProgram(GAZEBURN_PATH, gazeArgs(output, spec.path), shortRun());
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;

    DecodedMovie movie;
    std::string error;
    ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
    ASSERT_EQ(movie.width, 640);
    ASSERT_EQ(movie.height, 480);
    ASSERT_GE(movie.frames.size(), 10u);
    // Movie (100, 20) is window (200, 60 + 40); by the window's whole height it would
    // be (200, 53).
    for (size_t i = 5; i < movie.frames.size(); i += 5) {
        int f = static_cast<int>(i);
        EXPECT_EQ(markerAt(movie, f, 200, 100, 0), Marker::present) << "frame " << i;
        EXPECT_EQ(markerAt(movie, f, 200, 53, 0), Marker::absent) << "frame " << i;
    }
}

TEST_F(GazeburnTest, RunEndsByItselfWhenTheAudioIsShorterOrAlone) {
    struct Case {
        const char *name;
        MovieSpec spec;
    };
    // 2.99 s of audio under 75 pictures (3.0 s): the audio clock never reaches the
    // container's duration.
    const Case cases[] = {
        {"short audio", audioVideoMovie(dir + "/short.mkv", 2.99)},
        {"audio only", audioOnlyMovie(dir + "/tone.wav", 1.5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeMovie(c.spec, nullptr));
        std::string output = dir + "/out.avi";
        RunResult run = runProgram(GAZEBURN_PATH, {"-outfile", output, c.spec.path}, shortRun());
        ASSERT_FALSE(run.timedOut) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Current time: End of file."), std::string::npos);
        EXPECT_NE(run.out.find("No drift offsets to save.\n"), std::string::npos);
        DecodedMovie movie;
        std::string error;
        ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
        EXPECT_EQ(movie.frames.size(), countOf(run.err, "invid: "));
        EXPECT_GT(movie.frames.size(), 20u);
        if (c.spec.video.empty()) {
            // No video decoder to name, and the refresh's 40 ms make 25 fps.
            EXPECT_NE(run.err.find("invid: "), std::string::npos);
            EXPECT_EQ(countOf(run.err, " - 0, outvid: "), movie.frames.size());
            EXPECT_EQ(av_cmp_q(movie.frameRate, AVRational{25, 1}), 0);
            // The centre, never moved without a video stream.
            EXPECT_EQ(markerAt(movie, 10, 320, 240, 0), Marker::present);
        }
    }
}

// --- where the recording has no gaze ---

// Blank frames (a movie with audio) show the marker alone. The gaze holds at (100, 100)
// with a blink from 0.8 to 1.4 s of movie time and no data after 2.0 s: held, the
// marker stays at its place through the blink; hidden, those frames are all black.
TEST_F(GazeburnTest, GazeGapsHideOrHoldTheMarkerOfTheRealTimeRender) {
    AscFixture asc;
    asc.syncTime(1000).samples(1000, 1799, 1, 100, 100);
    for (int t = 1800; t < 2400; t++) asc.blink(t);
    asc.samples(2400, 3000, 1, 100, 100);
    ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
    writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n");
    MovieSpec spec = audioVideoMovie(dir + "/movie.mkv", 3);
    ASSERT_TRUE(writeMovie(spec, nullptr));

    enum class Seen { marker, black, any };
    struct Stretch {
        double from, to; // seconds of movie time, well inside a part of the recording
        Seen held, hidden;
    };
    // After the data the held marker goes where the store's zeros say, as it always has.
    const Stretch stretches[] = {{0.2, 0.7, Seen::marker, Seen::marker},
                                 {0.95, 1.25, Seen::marker, Seen::black},
                                 {1.55, 1.9, Seen::marker, Seen::marker},
                                 {2.2, 2.8, Seen::any, Seen::black}};
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool hide;
    } cases[] = {{"default", {}, false},
                 {"hold", {"-gazegaps", "hold"}, false},
                 {"hide", {"-gazegaps", "hide"}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = dir + "/out-" + c.name + ".mp4";
        std::vector<std::string> args = gazeArgs(output, spec.path);
        args.insert(args.begin(), c.options.begin(), c.options.end());
        args.insert(args.begin(), {"-x", "320", "-y", "240"});
        RunResult run = runProgram(GAZEBURN_PATH, args, shortRun());
        ASSERT_FALSE(run.timedOut) << run.err;
        ASSERT_EQ(run.status, 0) << run.err;
        DecodedMovie movie;
        std::string error;
        ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
        for (const Stretch &s : stretches) {
            Seen expected = c.hide ? s.hidden : s.held;
            int checked = 0;
            for (size_t i = 0; i < movie.frames.size(); i++) {
                double t = i / 25.0;
                if (t < s.from || t > s.to || expected == Seen::any) continue;
                int f = static_cast<int>(i);
                EXPECT_EQ(markerAt(movie, f, 100, 100, 0),
                          expected == Seen::marker ? Marker::present : Marker::absent)
                    << "frame " << i;
                if (expected == Seen::black) {
                    int brightest = 0;
                    for (int y = 0; y < movie.height; y += 3)
                        for (int x = 0; x < movie.width; x += 3)
                            brightest = std::max(brightest, brightnessAt(movie, f, x, y));
                    EXPECT_LT(brightest, 24) << "frame " << i;
                }
                checked++;
            }
            if (expected != Seen::any) {
                EXPECT_GE(checked, 5) << s.from;
            }
        }
    }
}

// --- non-square pixels ---

// The picture of a movie with non-square pixels is shown between black bars, which
// nothing paints again: a marker put there once stays in every later frame. The gaze
// lies where the whole window's mapping would put it in a bar, the picture's rectangle
// inside the picture; no frame from the first on has a lit pixel in a bar.
TEST_F(GazeburnTest, NonSquarePixelsNeverPutTheMarkerInTheBars) {
    struct Case {
        const char *name;
        std::string realMovie; // of the shared data; empty: a 320 by 240 fixture
        AVRational sampleAspect;
        int gazeX, gazeY; // movie pixels
        struct {
            int x, y, w, h;
        } picture; // where a 640 by 480 window shows it
    } cases[] = {
        // 8:3: full width, 240 rows from 120. Row 20 would be window row 40.
        {"2:1", "", {2, 1}, 160, 20, {0, 120, 640, 240}},
        // 2:3: full height, 320 columns from 160. Column 20 would be window column 40.
        {"1:2", "", {1, 2}, 20, 120, {160, 0, 320, 480}},
        // 640 by 360 at 2:1: 180 rows from 150. Row 30 would be window row 40.
        {"real 2:1", SHARED_DATA_DIR "/movies/sar_2x1.mp4", {2, 1}, 320, 30, {0, 150, 640, 180}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.realMovie.empty() && !fileExists(c.realMovie)) {
            std::cout << "skipped: " << c.realMovie << " is absent\n";
            continue;
        }
        AscFixture asc;
        asc.syncTime(1000).samples(1000, 12000, 1, c.gazeX, c.gazeY);
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
        writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n");
        MovieSpec spec = videoOnlyMovie(dir + "/movie.avi", 1.5);
        spec.video[0].sampleAspect = c.sampleAspect;
        if (c.realMovie.empty()) {
            ASSERT_TRUE(writeMovie(spec, nullptr));
        }
        std::string input = c.realMovie.empty() ? spec.path : c.realMovie;
        std::string output = dir + "/out.avi";
        RunOptions options = shortRun();
        options.timeoutSeconds = 60;
        RunResult run = runProgram(GAZEBURN_PATH, gazeArgs(output, input), options);
        ASSERT_FALSE(run.timedOut) << run.err;
        ASSERT_EQ(run.status, 0) << run.err;
        DecodedMovie movie;
        std::string error;
        ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
        ASSERT_EQ(movie.width, 640);
        ASSERT_EQ(movie.height, 480);
        ASSERT_GE(movie.frames.size(), 30u);
        const auto &r = c.picture;
        for (size_t i = 0; i < movie.frames.size(); i++) {
            int f = static_cast<int>(i);
            double brightest = 0;
            int atX = 0, atY = 0;
            // Three pixels off the picture's edge, which the scaler's ringing stays inside;
            // 3 by 3 means, so that a lone pixel of codec noise is not taken for a square.
            for (int y = 1; y < 479; y++)
                for (int x = 1; x < 639; x++) {
                    bool inBar =
                        x < r.x - 3 || x >= r.x + r.w + 3 || y < r.y - 3 || y >= r.y + r.h + 3;
                    double b = inBar ? blockBrightness(movie, f, x, y) : 0;
                    if (b > brightest) brightest = b, atX = x, atY = y;
                }
            EXPECT_LT(brightest, 24) << "frame " << i << " lit at " << atX << ", " << atY;
            if (brightest >= 24) break;
        }
        if (!c.realMovie.empty()) continue;
        // And the marker is on the picture, where its rectangle maps the gaze.
        int last = static_cast<int>(movie.frames.size()) - 1;
        int x = r.x + c.gazeX * r.w / 320, y = r.y + c.gazeY * r.h / 240;
        uint8_t rgb[3];
        expectedPixel(spec.video[0], frameIndexOf(movie, last), c.gazeX, c.gazeY, rgb);
        double under = (rgb[0] + rgb[1] + rgb[2]) / 3.0;
        EXPECT_NE(markerAt(movie, last, x, y, under), Marker::absent);
    }
}

// --- movies that do not start with a key frame ---

// The frame numbers of the last `count` pictures of `movie`.
std::vector<int> lastFrameNumbers(const DecodedMovie &movie, size_t count) {
    std::vector<int> numbers;
    for (size_t i = movie.frames.size() - std::min(count, movie.frames.size());
         i < movie.frames.size(); i++)
        numbers.push_back(frameIndexOf(movie, static_cast<int>(i)));
    return numbers;
}

// A transport stream cut inside a group of pictures: its first decodable picture lies
// late in the movie against the input's start (and its first pictures are damaged).
// The window shows every picture the decoder gives, so each is recorded, as -offline
// writes them.
TEST_F(GazeburnTest, TransportStreamCutInsideAGroupRecordsEveryPictureTheMovieHolds) {
    ASSERT_NO_FATAL_FAILURE(writeGazePath());
    for (AVCodecID codec : {AV_CODEC_ID_MPEG4, AV_CODEC_ID_HEVC, AV_CODEC_ID_H264}) {
        SCOPED_TRACE(avcodec_get_name(codec));
        std::string input = dir + "/cut-" + avcodec_get_name(codec) + ".ts";
        MovieSpec spec = cutTransportStream(input, 0.8, codec);
        ASSERT_TRUE(writeMovie(spec, nullptr));

        std::string offline = dir + "/offline.mp4";
        std::vector<std::string> args = gazeArgs(offline, input);
        args.insert(args.begin(), "-offline");
        RunResult rendered = runProgram(GAZEBURN_PATH, args, shortRun());
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        DecodedMovie expected;
        std::string error;
        ASSERT_TRUE(readMovie(offline, &expected, &error)) << error;
        // Pictures 12 to 19 from the key frame on, after the damaged ones the decoder
        // makes of what comes before it (the H.264 decoder gives none of them).
        const std::vector<int> fromKeyFrame = {12, 13, 14, 15, 16, 17, 18, 19};
        EXPECT_EQ(lastFrameNumbers(expected, 8), fromKeyFrame);
        EXPECT_EQ(expected.frames.size(), codec == AV_CODEC_ID_H264 ? 8u : 15u);

        std::string output = dir + "/window.mp4";
        RunResult run = runProgram(GAZEBURN_PATH, gazeArgs(output, input), shortRun());
        ASSERT_FALSE(run.timedOut) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Current time: End of file."), std::string::npos);
        DecodedMovie movie;
        ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
        EXPECT_EQ(movie.frames.size(), countOf(run.err, "invid: "));
        EXPECT_EQ(movie.frames.size(), expected.frames.size());
        EXPECT_EQ(lastFrameNumbers(movie, 8), fromKeyFrame);
    }
}

// Nothing of it decodes (no key frame at all): the render has recorded no picture of a
// movie with pictures, which is a failure, not a finished output.
TEST_F(GazeburnTest, RenderThatRecordsNoPictureOfAMovieWithVideoFails) {
    ASSERT_NO_FATAL_FAILURE(writeGazePath());
    MovieSpec spec = cutTransportStream(dir + "/keyless.ts", 0.4, AV_CODEC_ID_H264);
    ASSERT_TRUE(writeMovie(spec, nullptr));
    std::string output = dir + "/out.mp4";
    RunResult run = runProgram(GAZEBURN_PATH, gazeArgs(output, spec.path), shortRun());
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(countOf(run.err, "invid: "), 0u);
    EXPECT_NE(run.err.find(output + ": no picture of " + spec.path + " was recorded.\n"),
              std::string::npos)
        << run.err;
    // The corrections are still saved, as at every end.
    EXPECT_NE(run.out.find("Drift offsets saved in " + dir + "/rec.driftoffsets"),
              std::string::npos);
}

// The real movies of the shared data: HEVC in a transport stream with a start time of
// 1.483 s, and H.264 in AVI with decode times only. Without the sound the window shows
// the pictures: every one -offline writes is recorded.
TEST_F(GazeburnTest, RealMoviesRecordEveryPictureTheOfflineRenderWrites) {
    ASSERT_NO_FATAL_FAILURE(writeGazePath());
    for (const char *file : {"hevc.ts", "avi__avc-aac.avi"}) {
        SCOPED_TRACE(file);
        std::string input = std::string(SHARED_DATA_DIR "/movies/") + file;
        if (!fileExists(input)) GTEST_SKIP() << input << " is absent";
        std::string offline = dir + "/offline.mp4";
        std::vector<std::string> args = gazeArgs(offline, input);
        args.insert(args.begin(), "-offline");
        RunOptions options;
        options.timeoutSeconds = 120;
        RunResult rendered = runProgram(GAZEBURN_PATH, args, options);
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        DecodedMovie expected;
        std::string error;
        ASSERT_TRUE(readMovie(offline, &expected, &error)) << error;

        std::string output = dir + "/window.mp4";
        args = gazeArgs(output, input);
        args.insert(args.begin(), "-an");
        RunResult run = runProgram(GAZEBURN_PATH, args, options);
        ASSERT_FALSE(run.timedOut) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        DecodedMovie movie;
        ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
        EXPECT_EQ(movie.frames.size(), countOf(run.err, "invid: "));
        EXPECT_EQ(movie.frames.size(), expected.frames.size());
    }
}

// --- set-up ---

TEST_F(GazeburnTest, SetUpFailuresAndFallbacks) {
    MovieSpec spec = videoOnlyMovie(dir + "/movie.avi", 1);
    ASSERT_TRUE(writeMovie(spec, nullptr));
    struct Case {
        const char *name;
        std::vector<std::string> extra; // before -outfile
        std::string output;
        int status;
        std::string err; // expected on standard error
        std::string out; // expected on standard output
        bool written;    // a playable file is left
    };
    const Case cases[] = {
        {"unknown extension",
         {},
         dir + "/out.xyz",
         0,
         "",
         "Could not deduce output format from file extension: using MPEG.\n",
         true},
        {"missing directory",
         {},
         dir + "/nodir/out.avi",
         4,
         "Could not open '" + dir + "/nodir/out.avi'\n",
         "",
         false},
        // H.263, the 3GP default, knows a few picture sizes only; 640x480 is not one.
        {"size refused", {}, dir + "/out.3gp", 4, "could not open codec\n", "", false},
        {"no window", {"-nodisp"}, dir + "/out.avi", 1, "-nodisp cannot be used", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"-outfile", c.output, dir + "/movie.avi"});
        RunResult run = runProgram(GAZEBURN_PATH, args, shortRun());
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        DecodedMovie movie;
        std::string error;
        bool readable = readMovie(c.output, &movie, &error);
        EXPECT_EQ(readable, c.written) << error;
        if (c.written) {
            EXPECT_EQ(movie.formatName, "mpeg");
            EXPECT_EQ(movie.frames.size(), countOf(run.err, "invid: "));
            EXPECT_EQ(frameIndexOf(movie, static_cast<int>(movie.frames.size()) - 1),
                      frameCount(spec, spec.video[0]) - 1);
        }
    }
}

} // namespace
