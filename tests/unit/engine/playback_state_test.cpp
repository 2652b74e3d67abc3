// The playback record's clocks and requests, on records without threads.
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
// Clocks

TEST(Clocks, AudioClockSubtractsWhatTheDeviceHasNotPlayed) {
    struct Case {
        double clock;
        int deviceBytes;
        unsigned position;
        int bytesPerSecond;
        double expected;
    };
    // First row: of 4096 bytes the device has played 1024, so 3072 are still to be heard, and at
    // 176400 bytes a second the clock reads about 0.017 s less than 10. In the second the position
    // is past the count: 4096 - 8192 must give -4096, not a huge unsigned number, and the clock
    // runs ahead.
    const Case cases[] = {
        {10.0, 4096, 1024, 176400, 10.0 - 3072.0 / 176400},
        {10.0, 4096, 8192, 176400, 10.0 + 4096.0 / 176400}, // a signed difference
        {3.5, 4096, 0, 0, 3.5},                             // no audio decoder
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(computeAudioClock(c.clock, c.deviceBytes, c.position, c.bytesPerSecond),
                         c.expected);
}

TEST(Clocks, VideoAndExternalClocksRunWithTheWallClockUnlessPaused) {
    // Wall times are in microseconds: 3500000 - 1000000 is 2.5 s, added to the base of 4.0.
    // Paused, the base comes back unchanged.
    EXPECT_DOUBLE_EQ(computeVideoClock(4.0, 1000000, false, 3500000), 6.5);
    EXPECT_DOUBLE_EQ(computeVideoClock(4.0, 1000000, true, 3500000), 4.0);
    EXPECT_DOUBLE_EQ(computeExternalClock(2.0, 1000000, false, 1250000), 2.25);
    EXPECT_DOUBLE_EQ(computeExternalClock(2.0, 1000000, true, 9000000), 2.0);
}

TEST(Clocks, MasterClockChoice) {
    struct Case {
        SyncMode syncMode;
        bool video, audio;
        MasterClock expected;
    };
    // A wanted stream that is missing gives way to the other kind. With neither stream the two
    // modes differ: audio sync still names the video clock, while video sync ends at the raw audio
    // clock.
    const Case cases[] = {
        {SYNC_AUDIO, true, true, MasterClock::audio},
        {SYNC_AUDIO, true, false, MasterClock::video},
        {SYNC_AUDIO, false, false, MasterClock::video},
        {SYNC_VIDEO, true, true, MasterClock::video},
        {SYNC_VIDEO, false, true, MasterClock::audio},
        {SYNC_VIDEO, false, false, MasterClock::rawAudio},
        {SYNC_EXTERNAL, true, true, MasterClock::external},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.syncMode << c.video << c.audio);
        EXPECT_EQ(chooseMasterClock(c.syncMode, c.video, c.audio), c.expected);
    }
}

TEST(Clocks, VideoMasterWithoutStreamsReadsTheRawAudioClock) {
    BareRecord record;
    record.state->syncMode = SYNC_VIDEO;
    record.state->audioClock = 3.5;
    // BareRecord leaves every stream index at -1, so the stored audioClock must come back as it
    // is, with nothing taken off for these bytes.
    record.state->deviceBufferBytes = 4096;
    EXPECT_DOUBLE_EQ(getMasterClock(record.state), 3.5);
}

TEST(Clocks, ExternalClockStandsStillWhilePaused) {
    BareRecord record;
    PlaybackState *state = record.state;
    state->syncMode = SYNC_EXTERNAL;
    setExternalClock(state, 5.0);
    SDL_Delay(200);
    state->paused = 1;
    // The call gets no pause argument, so the flag has to be written before it.
    notePauseChange(state);
    double atPause = getMasterClock(state);
    // The base of 5.0 plus the 200 ms delay, with 50 ms of slack for the scheduler.
    EXPECT_NEAR(atPause, 5.2, 0.05);
    SDL_Delay(60);
    EXPECT_DOUBLE_EQ(getMasterClock(state), atPause);
    notePauseChange(state); // no change: still paused, still standing
    EXPECT_DOUBLE_EQ(getMasterClock(state), atPause);
    state->paused = 0;
    notePauseChange(state);
    SDL_Delay(60);
    double running = getMasterClock(state);
    // The clock goes on from where it stood. At least 40 of the 60 ms must show; the upper bound
    // is wide to allow for a slow machine.
    EXPECT_GT(running, atPause + 0.04);
    EXPECT_LT(running, atPause + 0.5);
}

TEST(Requests, ASecondSeekBeforeTheFirstIsHandledChangesNothing) {
    BareRecord record;
    requestSeek(record.state, 5000000, true);
    requestSeek(record.state, 9000000, false);
    EXPECT_TRUE(seekPending(record.state));
    // Both the target (5 s in microseconds) and the direction stay those of the first request;
    // mixing the two requests would fail one of these checks.
    EXPECT_EQ(record.state->seekTarget, 5000000);
    EXPECT_EQ(record.state->seekFlags, AVSEEK_FLAG_BACKWARD);
}
