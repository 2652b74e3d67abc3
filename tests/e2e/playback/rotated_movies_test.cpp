// Movies whose display matrix turns their pictures (a phone held upright): the players
// in a real window, gazeburn's recording of the window and -offline's file all show
// them turned, the gaze is in the turned picture's pixels, and -norotate shows the
// pictures as stored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/movie_reader.h"
#include "support/run_program.h"
#include "support/xwindow.h"

namespace {

const double waitSeconds = 15;
// The stored pictures are 320x240; turned a quarter clockwise they are seen 240x320.
const int storedWidth = 320, storedHeight = 240;
const int seenWidth = 240, seenHeight = 320;
// The recorded gaze, in the pixels of the picture as seen: in a flat background cell
// (stored column 6, row 3), and lower than a stored picture is high, so a check
// against the stored size would call it off the picture.
const int gazeX = 100, gazeY = 260;

void pauseSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Packed RGB rows, with the pixel at (x, y).
struct Picture {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// The stored picture back from one seen turned a quarter clockwise: stored (x, y) was
// seen at (height − 1 − y, x).
Picture unturnClockwise(const Picture &seen) {
    Picture stored;
    stored.width = seen.height;
    stored.height = seen.width;
    stored.rgb.resize(seen.rgb.size());
    for (int y = 0; y < stored.height; y++)
        for (int x = 0; x < stored.width; x++)
            std::copy_n(seen.at(stored.height - 1 - y, x), 3,
                        &stored.rgb[(size_t(y) * stored.width + x) * 3]);
    return stored;
}

int channelDistance(const uint8_t *a, const uint8_t *b) {
    int most = 0;
    for (int c = 0; c < 3; c++) most = std::max(most, std::abs(a[c] - b[c]));
    return most;
}

// The frame number drawn in a picture of the fixture's layout as stored (any size), or
// -1; and whether its four corner cells have the fixture's corner colours there, which
// tells its orientation.
int storedFrame(const Picture &stored) {
    return frameIndexFromPicture(stored.rgb.data(), stored.width * 3, stored.width, stored.height);
}

bool cornersAsStored(const Picture &stored, const VideoTrack &track, int tolerance) {
    const PixelPoint corners[] = {{20, 20}, {300, 20}, {20, 220}, {300, 220}};
    for (const PixelPoint &p : corners) {
        uint8_t want[3];
        expectedPixel(track, 0, p.x, p.y, want);
        int x = p.x * stored.width / storedWidth, y = p.y * stored.height / storedHeight;
        if (channelDistance(stored.at(x, y), want) > tolerance) return false;
    }
    return true;
}

// The marker of -markeralpha 255 centred on (x, y): its white inner square there (a
// lossy codec tints it a little), clearly brighter than the picture's own cell well
// beside it.
bool opaqueMarkerAt(const Picture &picture, int x, int y) {
    auto mean = [](const uint8_t *p) { return (p[0] + p[1] + p[2]) / 3.0; };
    double centre = mean(picture.at(x, y)), beside = mean(picture.at(x - 16, y));
    return centre > 215 && centre - beside > 30;
}

Picture frameOf(const DecodedMovie &movie, size_t frame) {
    return {movie.frames[frame], movie.width, movie.height};
}

class RotatedMovieTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        asc = dir + "/rec.asc";
        offsets = dir + "/rec.driftoffsets";
        AscFixture recording;
        recording.syncTime(1000).samples(1000, 31000, 2, gazeX, gazeY);
        ASSERT_TRUE(writeAscFile(recording, asc));
        // No correction yet, as a player saves it: -offline refuses a named file that is
        // not there.
        writeFile(offsets, "Time x y\n1000 0 0\n");
        MovieSpec spec = rotatedMovie(dir + "/phone.mp4", 3);
        track = spec.video[0];
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        movie = spec.path;
    }
    void TearDown() override {
        if (!dir.empty()) removeTree(dir);
    }

    RunResult render(const std::string &output, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-ascfile",    asc,    "-offfile",     offsets,
                                         "-outfile",    output, "-markeralpha", "255",
                                         "-markersize", "12"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(movie);
        RunOptions options;
        options.timeoutSeconds = 60;
        return runProgram(GAZEBURN_PATH, args, options);
    }

    std::string dir, asc, offsets, movie;
    VideoTrack track;
};

// -offline: every picture turned upright, the marker on the gaze's place in it, and no
// matrix left in the file to turn it a second time.
TEST_F(RotatedMovieTest, OfflineWritesThePicturesTurnedWithoutAMatrix) {
    std::string output = dir + "/out.mp4";
    RunResult result = render(output, {"-offline"});
    ASSERT_EQ(result.status, 0) << result.err;
    DecodedMovie rendered;
    std::string error;
    ASSERT_TRUE(readMovie(output, &rendered, &error)) << error;
    EXPECT_EQ(rendered.width, seenWidth);
    EXPECT_EQ(rendered.height, seenHeight);
    EXPECT_TRUE(rendered.displayMatrix.empty() ||
                (rendered.displayMatrix[0] == 65536 && rendered.displayMatrix[1] == 0 &&
                 rendered.displayMatrix[3] == 0 && rendered.displayMatrix[4] == 65536))
        << "the output still says to turn its pictures";
    ASSERT_EQ(rendered.frames.size(), 75u);
    for (size_t i = 0; i < rendered.frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        Picture seen = frameOf(rendered, i);
        Picture stored = unturnClockwise(seen);
        EXPECT_EQ(storedFrame(stored), int(i));
        EXPECT_TRUE(cornersAsStored(stored, track, 30));
        EXPECT_TRUE(opaqueMarkerAt(seen, gazeX, gazeY));
    }
}

// -norotate: the pictures as stored, the file as wide as they are.
TEST_F(RotatedMovieTest, OfflineNoRotateWritesThePicturesAsStored) {
    std::string output = dir + "/out.mp4";
    RunResult result = render(output, {"-offline", "-norotate"});
    ASSERT_EQ(result.status, 0) << result.err;
    DecodedMovie rendered;
    std::string error;
    ASSERT_TRUE(readMovie(output, &rendered, &error)) << error;
    EXPECT_EQ(rendered.width, storedWidth);
    EXPECT_EQ(rendered.height, storedHeight);
    ASSERT_EQ(rendered.frames.size(), 75u);
    for (size_t i = 0; i < rendered.frames.size(); i += 10) {
        Picture stored = frameOf(rendered, i);
        EXPECT_EQ(storedFrame(stored), int(i));
        EXPECT_TRUE(cornersAsStored(stored, track, 30)) << "frame " << i;
    }
}

// The real-time render records the window, which stands as the turned picture: 480 by
// 640, the picture filling it at twice its size, the marker at twice the gaze.
TEST_F(RotatedMovieTest, RecordedWindowStandsAsTheTurnedPicture) {
    std::string output = dir + "/out.mp4";
    RunResult result = render(output, {});
    ASSERT_FALSE(result.timedOut) << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    DecodedMovie recorded;
    std::string error;
    ASSERT_TRUE(readMovie(output, &recorded, &error)) << error;
    EXPECT_EQ(recorded.width, 2 * seenWidth);
    EXPECT_EQ(recorded.height, 2 * seenHeight);
    ASSERT_GE(recorded.frames.size(), 50u);
    int previous = -1;
    for (size_t i = 0; i < recorded.frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        Picture seen = frameOf(recorded, i);
        Picture stored = unturnClockwise(seen);
        int frame = storedFrame(stored);
        EXPECT_GT(frame, previous);
        previous = frame;
        EXPECT_TRUE(cornersAsStored(stored, track, 40));
        EXPECT_TRUE(opaqueMarkerAt(seen, 2 * gazeX, 2 * gazeY));
    }
}

// -x/-y still decide the window (and -offline's frame): the turned picture is fitted
// into it, and the marker mapped along.
TEST_F(RotatedMovieTest, AGivenWindowSizeIsKept) {
    const std::vector<std::string> modes[] = {{}, {"-offline"}};
    for (const std::vector<std::string> &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "real time" : "-offline");
        std::string output = dir + "/out.mp4";
        std::vector<std::string> args = {"-x", "640", "-y", "480"};
        args.insert(args.end(), mode.begin(), mode.end());
        RunResult result = render(output, args);
        ASSERT_EQ(result.status, 0) << result.err;
        DecodedMovie recorded;
        std::string error;
        ASSERT_TRUE(readMovie(output, &recorded, &error)) << error;
        EXPECT_EQ(recorded.width, 640);
        EXPECT_EQ(recorded.height, 480);
        ASSERT_FALSE(recorded.frames.empty());
        // 240x320 in 640x480: 360x480 at x = 140, 1.5 times the turned picture.
        Picture seen = frameOf(recorded, recorded.frames.size() / 2);
        Picture inRect;
        inRect.width = 360;
        inRect.height = 480;
        for (int y = 0; y < 480; y++)
            inRect.rgb.insert(inRect.rgb.end(), seen.at(140, y), seen.at(140, y) + 360 * 3);
        Picture stored = unturnClockwise(inRect);
        EXPECT_GE(storedFrame(stored), 0);
        EXPECT_TRUE(cornersAsStored(stored, track, 40));
        EXPECT_TRUE(opaqueMarkerAt(seen, 140 + gazeX * 3 / 2, gazeY * 3 / 2));
        std::remove(output.c_str());
    }
}

// Every turn and mirror a matrix can name, through the whole path: the fixture's
// matrix in the file, -offline's turned pictures. Each cell of the stored picture
// (corners, frame bits, background) must be seen where the turn puts it.
struct OfflineTurnCase {
    const char *name;
    double degrees; // counter-clockwise, as the media libraries count
    bool mirrored;  // then mirrored left to right as seen
    int width, height;
    // Where stored pixel (x, y) of the 320x240 picture is seen, worked out by hand.
    void (*seen)(int x, int y, int *sx, int *sy);
};

const OfflineTurnCase offlineTurnCases[] = {
    {"clockwise", -90, false, 240, 320,
     [](int x, int y, int *sx, int *sy) { *sx = 239 - y, *sy = x; }},
    {"counterClockwise", 90, false, 240, 320,
     [](int x, int y, int *sx, int *sy) { *sx = y, *sy = 319 - x; }},
    {"halfTurn", 180, false, 320, 240,
     [](int x, int y, int *sx, int *sy) { *sx = 319 - x, *sy = 239 - y; }},
    {"mirrored", 0, true, 320, 240, [](int x, int y, int *sx, int *sy) { *sx = 319 - x, *sy = y; }},
    // A front camera: the quarter clockwise, then the mirror.
    {"clockwiseMirrored", -90, true, 240, 320,
     [](int x, int y, int *sx, int *sy) { *sx = y, *sy = x; }},
};

void PrintTo(const OfflineTurnCase &c, std::ostream *os) {
    *os << c.name;
}

class OfflineTurnTest : public RotatedMovieTest,
                        public ::testing::WithParamInterface<OfflineTurnCase> {};

TEST_P(OfflineTurnTest, EveryCellIsSeenWhereTheMatrixPutsIt) {
    const OfflineTurnCase &c = GetParam();
    MovieSpec spec = rotatedMovie(dir + "/turned.mp4", 2, c.degrees, c.mirrored);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    movie = spec.path;
    std::string output = dir + "/out.mp4";
    // An invisible marker: nothing covers the cells.
    RunResult result = render(output, {"-offline", "-markeralpha", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    DecodedMovie rendered;
    ASSERT_TRUE(readMovie(output, &rendered, &error)) << error;
    ASSERT_EQ(rendered.width, c.width);
    ASSERT_EQ(rendered.height, c.height);
    ASSERT_EQ(rendered.frames.size(), 50u);
    for (int frame : {0, 21, 49}) {
        Picture seen = frameOf(rendered, size_t(frame));
        int worst = 0;
        for (const PixelPoint &p : probePoints(track)) {
            uint8_t want[3];
            expectedPixel(track, frame, p.x, p.y, want);
            int sx = 0, sy = 0;
            c.seen(p.x, p.y, &sx, &sy);
            worst = std::max(worst, channelDistance(seen.at(sx, sy), want));
        }
        EXPECT_LE(worst, 16) << "frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Turns, OfflineTurnTest, ::testing::ValuesIn(offlineTurnCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- vistrue in a real window ---

class RotatedMovieWindow : public RotatedMovieTest {
  protected:
    void SetUp() override {
        std::string why;
        if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
        if (access("/usr/bin/stdbuf", X_OK) != 0) GTEST_SKIP() << "stdbuf (coreutils) is missing";
        RotatedMovieTest::SetUp();
        // Long enough to pause, look and click at leisure.
        MovieSpec spec = rotatedMovie(movie, 12);
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        ASSERT_TRUE(startXSession(&session, &why)) << why;
    }

    // Starts vistrue, waits for its first time line, lets it play a little and pauses.
    void startPaused(XProgram &player, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-ascfile", asc, "-offfile", offsets};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(movie);
        std::string why;
        ASSERT_TRUE(
            startPlayerInWindow(session, VISTRUE_PATH, args, "Vistrue", waitSeconds, &player, &why))
            << why;
        pauseSeconds(0.5);
        ASSERT_TRUE(pressKey(player, "p"));
        pauseSeconds(0.5);
    }

    Picture grab(XProgram &player) {
        Picture g;
        EXPECT_TRUE(grabWindow(player, &g.rgb, &g.width, &g.height));
        return g;
    }

    XSession session; // declared after the files, before the programs: outlives them
};

// The window stands as the turned picture, shows it turned, the marker sits on the
// gaze's place in it, and a click there stores the offset in its pixels.
TEST_F(RotatedMovieWindow, ShowsTheTurnedPictureAndTakesClicksInItsPixels) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPaused(player));
    Picture seen = grab(player);
    ASSERT_EQ(seen.width, 480);
    ASSERT_EQ(seen.height, 640);
    Picture stored = unturnClockwise(seen);
    EXPECT_GE(storedFrame(stored), 0) << "no frame number in the picture turned back";
    EXPECT_TRUE(cornersAsStored(stored, track, 12));

    // The 10x10 marker at twice the gaze: its middle differs from the cell there, the
    // cell a little further away does not.
    const uint8_t *cell = seen.at(2 * gazeX - 14, 2 * gazeY);
    EXPECT_GT(channelDistance(seen.at(2 * gazeX, 2 * gazeY), cell), 8);
    EXPECT_LT(channelDistance(seen.at(2 * gazeX, 2 * gazeY - 10), cell), 6);

    // The participant looked 10 pixels right of and 6 above the recorded gaze.
    ASSERT_TRUE(clickAt(player, 2 * (gazeX + 10), 2 * (gazeY - 6), 1));
    pauseSeconds(0.3);
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string saved = readFile(offsets);
    size_t first = saved.find("\n1000 0 0\n");
    ASSERT_NE(first, std::string::npos) << saved;
    long stamp = 0, dx = 0, dy = 0;
    ASSERT_EQ(sscanf(saved.c_str() + first + 10, "%ld %ld %ld", &stamp, &dx, &dy), 3) << saved;
    EXPECT_EQ(dx, 10) << saved;
    EXPECT_EQ(dy, -6) << saved;
}

// -norotate: the default window and the picture as stored.
TEST_F(RotatedMovieWindow, NoRotateShowsThePictureAsStored) {
    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPaused(player, {"-norotate"}));
    Picture shown = grab(player);
    ASSERT_EQ(shown.width, 640);
    ASSERT_EQ(shown.height, 480);
    EXPECT_GE(storedFrame(shown), 0);
    EXPECT_TRUE(cornersAsStored(shown, track, 12));
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult result = finishXProgram(player, waitSeconds);
    EXPECT_EQ(result.status, 0) << result.err;
}

} // namespace
