// The refresh chain's timing, and the step pause the main thread's handler sets.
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

#include "unit/engine/engine_fixture.h"

// ---------------------------------------------------------------------------------
// Refresh timing

struct RefreshCase {
    const char *name;
    double slotPts, lastShownPts, lastPictureDelay;
    bool sync;
    double masterClock;
    double pictureDueTime, now;
    double expectedLastDelay, expectedDueTime;
    int expectedTimerMs;
};

TEST(RefreshTiming, CaseTable) {
    const RefreshCase cases[] = {
        // The first picture: lastShownPts 0 and the 0.04 s of the stream open.
        {"first picture at 0", 0.0, 0.0, 0.04, false, 0, 100.0, 100.0, 0.04, 100.04, 40},
        {"first picture at 5 s", 5.0, 0.0, 0.04, false, 0, 100.0, 100.0, 0.04, 100.04, 40},
        // No picture shown since the stream opened (lastShownPts not a number).
        {"first picture after the open at 0.5 s", 0.5, NAN, 0.04, false, 0, 100.0, 100.0, 0.04,
         100.04, 40},
        {"first picture, opened long ago", 0.0, 0.0, 0.04, false, 0, 100.0, 103.0, 0.04, 100.04,
         10},
        {"steady spacing", 1.25, 1.0, 0.04, false, 0, 200.0, 200.0, 0.25, 200.25, 250},
        {"after a backward seek", 2.0, 10.0, 0.03125, false, 0, 50.0, 50.0, 0.03125, 50.03125, 31},
        {"after a forward seek of 1 s", 11.0, 10.0, 0.0625, false, 0, 50.0, 50.0, 0.0625, 50.0625,
         63},
        // Audio master: late, exactly at the threshold, early, in between.
        {"late", 1.25, 1.0, 0.04, true, 1.75, 200.0, 200.0, 0.25, 200.0, 10},
        {"late by exactly the threshold", 1.25, 1.0, 0.04, true, 1.5, 200.0, 200.0, 0.25, 200.0,
         10},
        {"early", 1.25, 1.0, 0.04, true, 0.75, 200.0, 200.0, 0.25, 200.5, 500},
        {"early by exactly the threshold", 1.25, 1.0, 0.04, true, 1.0, 200.0, 200.0, 0.25, 200.5,
         500},
        {"in between", 1.25, 1.0, 0.04, true, 1.375, 200.0, 200.0, 0.25, 200.25, 250},
        // Differences of 10 s or more are not believed.
        {"20 s behind", 1.25, 1.0, 0.04, true, 21.25, 200.0, 200.0, 0.25, 200.25, 250},
        {"10 s ahead", 11.25, 11.0, 0.04, true, 1.25, 200.0, 200.0, 0.25, 200.25, 250},
        {"just under 10 s ahead", 11.25, 11.0, 0.04, true, 1.5, 200.0, 200.0, 0.25, 200.5, 500},
        // Below 10 ms the threshold stays at 10 ms.
        {"tiny delay, small lead", 1.005, 1.0, 0.04, true, 0.997, 0, 0, 0.005, 0.005, 10},
        {"tiny delay, lead of 10 ms", 1.005, 1.0, 0.04, true, 0.99, 0, 0, 0.005, 0.01, 10},
        {"video master ignores the clock", 1.25, 1.0, 0.04, false, 9.0, 200.0, 200.0, 0.25, 200.25,
         250},
        // Rounded to the nearest millisecond.
        {"rounds down", 1.0234, 1.0, 0.04, false, 0, 0.0, 0.0, 0.0234, 0.0234, 23},
        {"rounds up", 1.0236, 1.0, 0.04, false, 0, 0.0, 0.0, 0.0236, 0.0236, 24},
    };
    for (const RefreshCase &c : cases) {
        SCOPED_TRACE(c.name);
        RefreshTiming t = computeRefreshTiming(c.slotPts, c.lastShownPts, c.lastPictureDelay,
                                               c.sync, c.masterClock, c.pictureDueTime, c.now);
        EXPECT_NEAR(t.lastPictureDelay, c.expectedLastDelay, 1e-9);
        EXPECT_NEAR(t.pictureDueTime, c.expectedDueTime, 1e-9);
        EXPECT_EQ(t.timerDelayMs, c.expectedTimerMs);
    }
}

// Decode times in, pictures out: each picture comes with the decode time of the packet
// it came out with (N: at the end) and the decoder's reorder depth then.

TEST(RefreshTiming, BadTimeStampsNeverStallTheChain) {
    RefreshTiming t = computeRefreshTiming(NAN, 1.0, 0.04, true, NAN, 10.0, 10.0);
    EXPECT_GE(t.timerDelayMs, 10);
    EXPECT_LE(t.timerDelayMs, 10000);
    EXPECT_TRUE(std::isfinite(t.pictureDueTime));
}

// The video thread's step pause reaches `paused` only through the main thread's handler.
TEST(StepPause, PausesOnlyWhileStepModeLasts) {
    struct Case {
        const char *what;
        int stepping, paused, current;
        int pausedAfter;
    } cases[] = {
        {"stepping, playing the step", 1, 0, 1, 1},
        {"stepping, paused already", 1, 1, 1, 1},
        {"step mode ended by p", 0, 0, 1, 0},
        {"a record of an ended run", 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BareRecord record;
        PlaybackState *state = record.state;
        state->syncMode = SYNC_EXTERNAL;
        state->paused = c.paused;
        notePauseChange(state);
        stepFlag = c.stepping;
        currentPlayback = c.current ? state : nullptr;
        handleStepPauseEvent(state);
        EXPECT_EQ(state->paused, c.pausedAfter);
        // The external clock follows the pause.
        double reading = getExternalClock(state);
        SDL_Delay(30);
        EXPECT_EQ(getExternalClock(state) == reading, c.pausedAfter == 1);
        currentPlayback = nullptr;
        stepFlag = 0;
    }
}
