// The gaze marker's place at each picture, through the offset in force.
#include "control/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"
#include "support/run_program.h"

#include "unit/control/control_fixture.h"

namespace {

// --- gaze placement ---

// A recording with its sync at 1000 and an offsets file with (0, 0) from 0 ms and
// (12, -7) from 60000 ms.
class GazePlacementTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        directory = makeTempDir();
        writeFile(directory + "/trace.asc", "MSG 1000 SYNCTIME\n"
                                            "1000 100.0 50.0 0\n"
                                            "63000 -1.0 -1.0 0\n" // 62000 ms: no gaze
                                            "64000 100.0 50.0 0\n"
                                            "71000 400.0 100.0 0\n" // 70000 ms: off picture
                                            "72000 100.0 50.0 0\n"
                                            "81000 -0.5 20.0 0\n" // 80000 ms: column 0
                                            "MSG 91000 SYNCTIME\n"
                                            "100000 100.0 50.0 0\n");
        writeFile(directory + "/trace.driftoffsets", "Time x y\n1000 0 0\n61000 12 -7\n");
        copyFileName(recording.ascFileName, (directory + "/trace.asc").c_str());
        copyFileName(recording.offsetsFileName, (directory + "/trace.driftoffsets").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(firstDriftOffset(recording), nullptr);

        openWindow(640, 480);
        const uint8_t outer[4] = {128, 128, 128, 76}, inner[4] = {255, 255, 255, 0};
        createGazeMarker(screenSurface, outer, inner);
        ASSERT_NE(gazeMarker, nullptr);
        markerRect = {320, 240, 10, 10};
    }
    void TearDown() override {
        clearDriftOffsets(recording);
        ControlTest::TearDown();
        removeTree(directory);
    }

    // Whether the pixel at the marker centre was drawn over black.
    bool drawnAt(int x, int y) {
        if (x < 0 || y < 0 || x >= screenSurface->w || y >= screenSurface->h) return false;
        const uint8_t *p = static_cast<const uint8_t *>(screenSurface->pixels) +
                           y * screenSurface->pitch + x * screenSurface->format->BytesPerPixel;
        Uint32 value = 0;
        memcpy(&value, p, screenSurface->format->BytesPerPixel);
        Uint8 r, g, b;
        SDL_GetRGB(value, screenSurface->format, &r, &g, &b);
        return r != 0 || g != 0 || b != 0;
    }

    std::string directory;
};

struct PlacementCase {
    double t;
    int markerX, markerY; // window pixels (movie 320x240 in a 640x480 window)
    int dx, dy;
    bool drawn;
};

TEST_F(GazePlacementTest, FollowsTheOffsetInForceAndKeepsThePlaceWithoutGaze) {
    // In order: each row starts from where the previous one left the cursor and marker.
    const PlacementCase cases[] = {
        {59.9999, 200, 100, 0, 0, true},  // (100, 50) uncorrected
        {60.0005, 224, 86, 12, -7, true}, // just after the second offset's time
        {30.0, 200, 100, 0, 0, true},     // a seek back finds the first offset again
        {60.0, 200, 100, 0, 0, true},     // an offset is in force only after its own time
        {61.5, 224, 86, 12, -7, true},
        {62.0, 224, 86, 12, -7, true}, // no gaze: drawn again where it was
        {70.0, 224, 86, 12, -7, true}, // gaze off the picture: the same
        {71.0, 224, 86, 12, -7, true},
        {80.0, 24, 26, 12, -7, true},    // -0.5 is cut to column 0, a known gaze
        {-0.25, 24, 26, 0, 0, false},    // before the sync: nothing drawn
        {86400.0, 24, 26, 12, -7, true}, // beyond the store: no gaze
    };
    FakePlayback playback;
    playback.openVideo(320, 240);
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t);
        SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 0, 0, 0));
        placeGazeMarker(playback.state.get(), c.t, hidesMarkerInGazeGaps());
        EXPECT_EQ(markerRect.x, c.markerX);
        EXPECT_EQ(markerRect.y, c.markerY);
        EXPECT_EQ(currentDrift.dx, c.dx);
        EXPECT_EQ(currentDrift.dy, c.dy);
        EXPECT_EQ(drawnAt(markerRect.x, markerRect.y), c.drawn);
    }
}

// -gazegaps: where the recording has no sample of its own (a blink of dots from 20000 to
// 21000 ms, before the sync, after the data) or no usable gaze (none known, off the
// picture), hide draws nothing and hold draws the marker again where it was.
TEST_F(GazePlacementTest, GazeGapsHideTheMarkerOrHoldIt) {
    std::string asc = "MSG 1000 SYNCTIME\n1000 100.0 50.0 0\n";
    for (int t = 21000; t < 22000; t++) asc += std::to_string(t) + "\t   .\t   .\t    0.0\n";
    asc += "22000 120.0 60.0 0\n40000 -1.0 -1.0 0\n41000 400.0 100.0 0\n"
           "42000 100.0 50.0 0\n50000 100.0 50.0 0\n";
    writeFile(directory + "/trace.asc", asc);
    writeFile(directory + "/trace.driftoffsets", "Time x y\n1000 0 0\n");

    const struct {
        double t;
        bool gaze;        // a usable sample of its own
        int heldX, heldY; // where hold draws the marker
    } cases[] = {
        {10.0, true, 200, 100},  {20.5, false, 200, 100}, {21.5, true, 240, 120},
        {39.5, false, 240, 120}, {40.5, false, 240, 120}, {45.0, true, 200, 100},
        {60.0, false, 0, 0}, // after the data: the store's zeros, as the players always had
        {-0.25, false, 0, 0},
    };
    const GazeGapMode saved = gazeGapMode;
    for (GazeGapMode mode : {GazeGapMode::hold, GazeGapMode::hide}) {
        gazeGapMode = mode;
        bool hide = mode == GazeGapMode::hide;
        SCOPED_TRACE(hide ? "hide" : "hold");
        EXPECT_EQ(hidesMarkerInGazeGaps(), hide);
        // The offsets of the file alone, without the click of the round before.
        clearDriftOffsets(recording);
        unlink((directory + "/trace.driftoffsets.journal").c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        markerRect = {320, 240, 10, 10};
        FakePlayback playback;
        playback.openVideo(320, 240);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "t = " << c.t);
            SDL_FillRect(screenSurface, nullptr, SDL_MapRGB(screenSurface->format, 0, 0, 0));
            placeGazeMarker(playback.state.get(), c.t, hidesMarkerInGazeGaps());
            if (hide && !c.gaze) {
                EXPECT_TRUE(gazeMarkerHidden());
                // Nothing at the last place, nor anywhere: the screen stays black.
                EXPECT_FALSE(drawnAt(c.heldX, c.heldY));
                EXPECT_FALSE(drawnAt(200, 100));
                continue;
            }
            EXPECT_FALSE(gazeMarkerHidden());
            EXPECT_EQ(markerRect.x, c.heldX);
            EXPECT_EQ(markerRect.y, c.heldY);
            EXPECT_EQ(drawnAt(c.heldX, c.heldY), c.t >= 0);
        }
        // A click where the marker is hidden has nothing to correct; held, the click
        // corrects the carried gaze as it always has.
        auto count = [] {
            int nodes = 0;
            for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next)
                nodes++;
            return nodes;
        };
        int before = count();
        FakePlayback paused(20.5);
        paused.openVideo(320, 240);
        testing::internal::CaptureStderr();
        correctDriftAtClick(paused.state.get(), 300, 200, hidesMarkerInGazeGaps());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(), hide ? before : before + 1);
    }
    gazeGapMode = saved;
}

TEST_F(GazePlacementTest, WithoutOffsetsTheLastCorrectionStays) {
    clearDriftOffsets(recording);
    FakePlayback playback;
    playback.openVideo(320, 240);
    currentDrift = {5, 6};
    placeGazeMarker(playback.state.get(), 1.0, hidesMarkerInGazeGaps());
    EXPECT_EQ(currentDrift.dx, 5);
    EXPECT_EQ(currentDrift.dy, 6);
    EXPECT_EQ(markerRect.x, 210);
    EXPECT_EQ(markerRect.y, 112);
}

// The offline renderer reads the same list on a thread of its own: its lookups follow its
// own cursor and drift, and the player's stay as the player left them.
TEST_F(GazePlacementTest, TheOfflineLookupLeavesThePlayersCursorAndDrift) {
    FakePlayback playback;
    playback.openVideo(320, 240);
    placeGazeMarker(playback.state.get(), 61.5, hidesMarkerInGazeGaps());
    ASSERT_EQ(currentDrift.dx, 12);
    const DriftOffset *playersCursor = driftOffsetCursor(recording);
    ASSERT_NE(playersCursor, firstDriftOffset(recording));
    struct PictureCase {
        double ptsSeconds; // with the movie starting at 0
        int x, y;          // the corrected gaze, movie pixels
        int dx;            // the offline drift after it
    };
    const PictureCase pictures[] = {
        {30.0, 100, 50, 0}, {61.5, 112, 43, 12}, {64.0, 112, 43, 12}, {10.0, 100, 50, 0}};
    OfflineGaze gaze;
    for (const PictureCase &c : pictures) {
        SCOPED_TRACE(testing::Message() << "picture at " << c.ptsSeconds);
        int x = -1, y = -1;
        ASSERT_TRUE(correctedGazeAtPicture(gaze, c.ptsSeconds, 0, 320, 240, &x, &y));
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(gaze.drift.dx, c.dx);
        EXPECT_EQ(driftOffsetCursor(recording), playersCursor);
        EXPECT_EQ(currentDrift.dx, 12);
        EXPECT_EQ(currentDrift.dy, -7);
    }
}

} // namespace
