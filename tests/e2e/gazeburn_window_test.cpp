// gazeburn in a real window (Xvfb): clicks store corrections exactly as in vistrue, and
// with an audio stream the output holds black frames with the marker until w switches
// to the pictures.
#include "support/xwindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

TEST(GazeburnWindow, ClickIsSavedAndWSwitchesFromBlankFramesToThePictures) {
    std::string why;
    if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
    XSession session;
    ASSERT_TRUE(startXSession(&session, &why)) << why;
    std::string dir = makeTempDir();
    std::string asc = dir + "/rec.asc", offsets = dir + "/rec.driftoffsets";
    std::string output = dir + "/out.avi";
    // A constant gaze at movie pixel (100, 80), two trials.
    AscFixture recording;
    recording.syncTime(1000).samples(1000, 2998, 2, 100, 80);
    recording.syncTime(3000).samples(3000, 7000, 2, 100, 80);
    ASSERT_TRUE(writeAscFile(recording, asc));
    MovieSpec spec = audioVideoMovie(dir + "/movie.mkv", 5);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;

    XProgram burner;
    ASSERT_TRUE(startXProgram(session, GAZEBURN_PATH,
                              {"-ascfile", asc, "-offfile", offsets, "-outfile", output, spec.path},
                              &burner, &why))
        << why;
    ASSERT_TRUE(waitForWindow(burner, "Gazeburn", 15)) << currentErrorOutput(burner);
    // Frames are being captured once the output reports them.
    ASSERT_TRUE(waitForErrorOutput(burner, "invid:", 15)) << currentErrorOutput(burner);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // In the 640 by 480 window the 320 by 240 movie is scaled by 2: a click at window
    // (240, 200) is movie (120, 100), 20 and 20 off the recorded gaze.
    ASSERT_TRUE(clickAt(burner, 240, 200, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(pressKey(burner, "w"));
    RunResult result = finishXProgram(burner, 30);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
    EXPECT_NE(result.out.find("Current time: End of file."), std::string::npos);

    std::string saved = readFile(offsets);
    ASSERT_EQ(saved.rfind("Time x y\n1000 0 0\n", 0), 0u) << saved;
    long stamp = 0, dx = 0, dy = 0;
    ASSERT_EQ(
        sscanf(saved.c_str() + strlen("Time x y\n1000 0 0\n"), "%ld %ld %ld", &stamp, &dx, &dy), 3)
        << saved;
    EXPECT_EQ(dx, 20);
    EXPECT_EQ(dy, 20);
    EXPECT_GT(stamp, 1000);
    EXPECT_LT(stamp, 3000) << "the click came in the first trial";
    EXPECT_NE(saved.find("\n3000 0 0\n"), std::string::npos) << saved;

    // Black frames with the marker first, the pictures after w.
    DecodedMovie movie;
    ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
    ASSERT_GT(movie.frames.size(), 20u);
    EXPECT_LT(brightnessAt(movie, 0, 320, 450), 20) << "the first frame is blank";
    // The fixture's background is never darker than 40 on average; away from the marker
    // a blank frame is black.
    int firstPicture = -1;
    for (size_t i = 0; i < movie.frames.size() && firstPicture < 0; i++)
        if (brightnessAt(movie, (int)i, 400, 300) > 30) firstPicture = (int)i;
    ASSERT_GT(firstPicture, 10) << "blank frames come first";
    for (size_t i = 0; i < (size_t)firstPicture; i++)
        EXPECT_LT(brightnessAt(movie, (int)i, 600, 30), 20) << "frame " << i << " is blank";
    // From w on every frame is a picture, and it shows the movie's own frame number.
    for (size_t i = firstPicture; i < movie.frames.size(); i++)
        EXPECT_GT(brightnessAt(movie, (int)i, 400, 300), 30) << "frame " << i;
    EXPECT_GT(frameIndexFromPicture(movie.frames.back().data(), movie.width * 3, movie.width,
                                    movie.height),
              firstPicture / 2)
        << "the last frame shows a late picture of the movie";
    removeTree(dir);
}

// A pause longer than the rest of the movie must not end the rendering at the resume:
// the clock goes on from the paused picture, and every picture reaches the output.
TEST(GazeburnWindow, APauseLongerThanTheRestOfTheMovieLosesNoPicture) {
    std::string why;
    if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
    XSession session;
    ASSERT_TRUE(startXSession(&session, &why)) << why;
    std::string dir = makeTempDir();
    std::string asc = dir + "/rec.asc", offsets = dir + "/rec.driftoffsets";
    std::string output = dir + "/out.avi";
    AscFixture recording;
    recording.syncTime(1000).samples(1000, 6000, 2, 100, 80);
    ASSERT_TRUE(writeAscFile(recording, asc));
    MovieSpec spec = videoOnlyMovie(dir + "/movie.avi", 4);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    const int pictures = frameCount(spec, spec.video[0]);

    XProgram burner;
    ASSERT_TRUE(startXProgram(session, GAZEBURN_PATH,
                              {"-ascfile", asc, "-offfile", offsets, "-outfile", output, spec.path},
                              &burner, &why))
        << why;
    ASSERT_TRUE(waitForWindow(burner, "Gazeburn", 15)) << currentErrorOutput(burner);
    ASSERT_TRUE(waitForOutput(burner, "Current time: (0:0:1.5", 15)) << currentErrorOutput(burner);
    ASSERT_TRUE(pressKey(burner, "p"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500)); // 2.5 s were left
    EXPECT_EQ(currentOutput(burner).find("End of file"), std::string::npos) << "ended paused";
    ASSERT_TRUE(pressKey(burner, "p"));
    RunResult result = finishXProgram(burner, 30);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
    EXPECT_NE(result.out.find("Current time: End of file."), std::string::npos);

    // Each picture once, in order, to the last.
    DecodedMovie movie;
    ASSERT_TRUE(readMovie(output, &movie, &error)) << error;
    std::vector<int> shown;
    for (const std::vector<uint8_t> &frame : movie.frames)
        shown.push_back(
            frameIndexFromPicture(frame.data(), movie.width * 3, movie.width, movie.height));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), pictures - 1) << shown.size() << " frames recorded";
    std::string missing;
    for (int picture = 0; picture < pictures; picture++)
        if (std::find(shown.begin(), shown.end(), picture) == shown.end())
            missing += " " + std::to_string(picture);
    EXPECT_EQ(missing, "") << "pictures missing from the output";
    removeTree(dir);
}

} // namespace
