// The playback engine: its pure computations by case tables, the packet queue, and
// whole playbacks of fixture movies driven by a small event loop.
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

// ---------------------------------------------------------------------------------
// Refresh timing

struct RefreshCase {
    // Rows are filled by position, so the member order is part of the table: the members up to
    // `now` follow the parameter order of computeRefreshTiming, and the last three are the
    // expected results. A member added in the middle would shift the values of every row.
    const char *name;
    // These are in seconds. slotPts is the time stamp of the picture being shown, lastShownPts
    // that of the one before it, and lastPictureDelay the spacing to fall back on when the
    // difference of the two is unusable.
    double slotPts, lastShownPts, lastPictureDelay;
    bool sync;
    double masterClock;
    // Due time and `now` are readings of the same clock in seconds, and the expected timer is the
    // distance between the new due time and `now` in milliseconds. With a due time of 100.04 and a
    // `now` of 100.0 that gives 40.
    double pictureDueTime, now;
    double expectedLastDelay, expectedDueTime;
    int expectedTimerMs;
};

// The window's XRGB and the decoders' YUVJ formats are the ones swscale rewrites inside
// its context; a cache that compared with them would build a context per picture.
TEST(CachedScaler, KeepsItsContextForTheSameRequestAndMakesANewOneWhenItChanges) {
    // Pairs of source and target format. The second and third pair take the formats swscale
    // rewrites as source, the first takes one as target, so a comparison on either side is
    // exercised.
    const int formats[][2] = {{AV_PIX_FMT_YUV420P, AV_PIX_FMT_0RGB32},
                              {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P},
                              {AV_PIX_FMT_0RGB32, AV_PIX_FMT_YUV420P}};
    for (const auto &f : formats) {
        // The zeroed struct is the empty cache, so the first request below has to build a context.
        // A fresh one per format pair keeps a context from being carried over to the next pair.
        CachedScaler scaler = {};
        SwsContext *first = getCachedScaler(&scaler, 64, 48, f[0], 64, 48, f[1], SWS_BICUBIC);
        ASSERT_NE(first, nullptr);
        // A mark only the kept context carries (a freed one's address may come back).
        int *table, *inverse, sourceRange, targetRange, brightness, contrast, saturation;
        sws_getColorspaceDetails(first, &inverse, &sourceRange, &table, &targetRange, &brightness,
                                 &contrast, &saturation);
        // Only the saturation is changed; the other values go back as they were read. Swscale
        // counts saturation in 16.16 fixed point with 1 << 16 as neutral, so 3 << 16 is a value
        // that a newly built context would not have.
        sws_setColorspaceDetails(first, inverse, sourceRange, table, targetRange, brightness,
                                 contrast, 3 << 16);
        SwsContext *again = getCachedScaler(&scaler, 64, 48, f[0], 64, 48, f[1], SWS_BICUBIC);
        ASSERT_EQ(again, first);
        sws_getColorspaceDetails(again, &inverse, &sourceRange, &table, &targetRange, &brightness,
                                 &contrast, &saturation);
        EXPECT_EQ(saturation, 3 << 16) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(f[0]));
        // Only the target size differs from the request before, and that must be enough for a new
        // context. From here on `first` may point to freed memory, so it is not used again.
        SwsContext *other = getCachedScaler(&scaler, 64, 48, f[0], 32, 24, f[1], SWS_BICUBIC);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(scaler.targetWidth, 32);
        // Repeating the changed request must return the same pointer, which shows that the cache
        // stored the new request and does not still compare with the old one.
        EXPECT_EQ(getCachedScaler(&scaler, 64, 48, f[0], 32, 24, f[1], SWS_BICUBIC), other);
        freeCachedScaler(&scaler);
        EXPECT_EQ(scaler.context, nullptr);
    }
}

// The rows pin down these steps. The time stamp difference is the delay if it lies above 0 and
// below 1 s, else the last delay is used. Against an audio master, a lag of at least the threshold
// makes the delay 0 and an equal lead doubles it, where the threshold is the delay but no less
// than 10 ms. The delay is added to the due time, and the timer is the distance to `now`, rounded
// and no shorter than 10 ms.
TEST(RefreshTiming, CaseTable) {
    // Take "early": the delay is 1.25 - 1.0 = 0.25, and the picture leads the clock by 1.25 - 0.75
    // = 0.5, which reaches the threshold of 0.25. The delay doubles to 0.5, so the due time is
    // 200.5 and the timer 500. In "late" the lead is -0.5, the delay becomes 0, the due time stays
    // 200.0 and the timer falls to its floor of 10.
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
        // This is the delay before the clock correction: the late and early rows both expect 0.25
        // although 0 or 0.5 was added to the due time. Storing the corrected value would feed one
        // correction into the fallback of later pictures.
        EXPECT_NEAR(t.lastPictureDelay, c.expectedLastDelay, 1e-9);
        EXPECT_NEAR(t.pictureDueTime, c.expectedDueTime, 1e-9);
        // The timer is a whole number of milliseconds, so it is compared exactly, while the two
        // times are doubles and get a tolerance. A half rounds up: 62.5 ms in the forward seek row
        // becomes 63.
        EXPECT_EQ(t.timerDelayMs, c.expectedTimerMs);
    }
}

// Decode times in, pictures out: each picture comes with the decode time of the packet
// it came out with (N: at the end) and the decoder's reorder depth then.
TEST(DecodeTimes, EachPictureTakesTheEarliestDecodeTimeItCanOwn) {
    // A short name to keep the table rows readable. As a picture's decode time it means that the
    // decoder gave none, as happens for the pictures it still held at the end.
    const int64_t N = AV_NOPTS_VALUE;
    struct Picture {
        int64_t dts;
        int depth;
    };
    // `sent` holds the decode times of the packets in the order they went in, `pictures` what the
    // decoder reported with each picture, and `expected` the time each picture should get, by the
    // same index as `pictures`.
    struct Case {
        const char *what;
        std::vector<int64_t> sent;
        std::vector<Picture> pictures;
        std::vector<int64_t> expected;
    };
    // In "cut and reordered" the first picture comes out with packet 15 at depth 2, so it can own
    // one of the three times up to 15, which are 13, 14 and 15. It takes 13, and 10 to 12 are
    // dropped as times of packets that gave nothing. The two pictures at the end carry no time and
    // take what is left in order, 14 and 15.
    const Case cases[] = {
        {"in order", {0, 1, 2}, {{0, 0}, {1, 0}, {2, 0}}, {0, 1, 2}},
        // Two pictures held back: the first comes out with the third packet, the last
        // two at the end.
        {"reordered", {0, 1, 2, 3, 4}, {{2, 2}, {3, 2}, {4, 2}, {N, 2}, {N, 2}}, {0, 1, 2, 3, 4}},
        // Packets before the key frame give nothing: their times are not a picture's.
        {"cut before the key frame", {10, 11, 12, 13, 14}, {{13, 0}, {14, 0}}, {13, 14}},
        {"cut and reordered", {10, 11, 12, 13, 14, 15}, {{15, 2}, {N, 2}, {N, 2}}, {13, 14, 15}},
        {"nothing noted", {}, {{7, 2}, {N, 0}}, {7, N}},
        {"a time not noted", {5, 6}, {{9, 0}, {5, 0}}, {9, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DecodeTimeQueue queue;
        // The whole list is noted before the first picture is taken, so takePictureTime can't rely
        // on the end of the queue. It has to find the picture's own decode time inside it and
        // count back from there by the reorder depth.
        for (int64_t dts : c.sent) noteDecodeTime(&queue, dts);
        std::vector<int64_t> times;
        for (const Picture &p : c.pictures)
            times.push_back(takePictureTime(&queue, p.dts, p.depth));
        // With nothing to match, the picture's own decode time is handed back: 7 from an empty
        // queue, 9 when only 5 and 6 were noted. The 9 must also leave the queue alone, since the
        // next picture still finds its 5.
        EXPECT_EQ(times, c.expected);
    }
    // A stream that never gives a picture keeps a bounded queue.
    DecodeTimeQueue endless;
    // No picture is ever taken here, so noteDecodeTime itself has to limit the queue. The newest
    // time is still at the back afterwards, which means the oldest entries are the ones given up.
    for (int64_t dts = 0; dts < 100000; dts++) noteDecodeTime(&endless, dts);
    EXPECT_LE(endless.sent.size(), 1000u);
    EXPECT_EQ(endless.sent.back(), 99999);
}

TEST(RefreshTiming, BadTimeStampsNeverStallTheChain) {
    // Both the picture's time stamp and the master clock are not a number. Comparisons with such a
    // value are false, so it could slip through range checks into the due time, and every later
    // due time is built on that one. The timer must stay between 10 ms and 10 s so that a next
    // refresh still comes.
    RefreshTiming t = computeRefreshTiming(NAN, 1.0, 0.04, true, NAN, 10.0, 10.0);
    EXPECT_GE(t.timerDelayMs, 10);
    EXPECT_LE(t.timerDelayMs, 10000);
    EXPECT_TRUE(std::isfinite(t.pictureDueTime));
}

// ---------------------------------------------------------------------------------
// Audio stretch and shorten

static const double syncWeight = exp(log(0.01) / 20);
// 2048 sample frames at 44.1 kHz last about 46 ms. The tests choose their differences around it:
// 0.05 s lies just above and gets corrected, 0.01 s lies below and doesn't.
static const double threshold44k = 2048.0 / 44100;

// Feeds `blocks` measurements of the same difference; returns the sizes asked for.
static std::vector<int> feedDifference(double diff, int blocks, double *sum, int *count,
                                       int size = 4096, double threshold = threshold44k) {
    // The running sum and the count live with the caller, so two calls in a row continue one
    // series of measurements. Tests use this to go on from a filled average or to look at the
    // state after a reset.
    std::vector<int> sizes;
    for (int i = 0; i < blocks; i++)
        sizes.push_back(
            computeSyncedAudioSize(diff, size, 4, 44100, syncWeight, threshold, sum, count));
    return sizes;
}

// The first 20 blocks only build up the average; the 21st is the first that may change. At 0.05 s
// the wanted change would be 2205 sample frames, far beyond a tenth of the 1024 in the block, so
// the result is clamped: 110 % is 1126.4 and 90 % is 921.6, both cut down to whole frames and then
// multiplied by 4 bytes.
TEST(AudioSync, CorrectsFromThe21stBlockOnAndClampsAtTenPercent) {
    struct Case {
        const char *name;
        double diff;
        int expected21st; // 4096 bytes = 1024 stereo frames
    };
    // The -20 s row shows that the 10 s limit which resets the average does not apply to negative
    // differences. Such a block is counted like the others and ends at the lower clamp.
    const Case cases[] = {
        {"ahead: stretched to 110 %", 0.05, 1126 * 4},
        {"behind: shortened to 90 %", -0.05, 921 * 4},
        {"far behind is averaged like a small one", -20.0, 921 * 4},
        {"below the threshold: unchanged", 0.01, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double sum = 0;
        int count = 0;
        std::vector<int> sizes = feedDifference(c.diff, 21, &sum, &count);
        for (int i = 0; i < 20; i++) EXPECT_EQ(sizes[i], 4096) << "block " << i + 1;
        EXPECT_EQ(sizes[20], c.expected21st);
        // The count stops at 20 instead of running on. It only says that enough measurements have
        // been gathered, and the 21st block leaves it where it is.
        EXPECT_EQ(count, 20);
    }
}

// A threshold of 0.1 ms lets a difference of 1 ms count as worth correcting. It amounts to 0.001 *
// 44100 = 44.1, so 44 frames of 4 bytes are added, and 4096 becomes 4272. The change must be a
// multiple of the frame size, or left and right would trade places in what follows.
TEST(AudioSync, UnclampedCorrectionAddsTheDifferenceInSampleFrames) {
    double sum = 0;
    int count = 0;
    // 1 ms at 44.1 kHz is 44 whole sample frames, inside the 10 % band.
    std::vector<int> sizes = feedDifference(0.001, 21, &sum, &count, 4096, 0.0001);
    EXPECT_EQ(sizes[20], 4096 + 44 * 4);
    // The sum still holds the positive measurements from above, and the count is already full.
    // Forty blocks of the opposite sign are enough for the old share to fade away (0.01 to the
    // power of 40/20 is 0.0001), so only the last size is checked.
    sizes = feedDifference(-0.001, 40, &sum, &count, 4096, 0.0001);
    EXPECT_EQ(sizes.back(), 4096 - 44 * 4);
}

TEST(AudioSync, TenSecondsOrNotANumberReset) {
    // Exactly 10 s already counts as too much. The case that is not a number matters most for the
    // sum: once added, it would make every later average not a number too.
    for (double diff : {10.0, 25.0, static_cast<double>(NAN)}) {
        SCOPED_TRACE(diff);
        double sum = 0;
        int count = 0;
        // Thirty measurements fill the average and start corrections, so the reset below has
        // something to clear. The assertion on the count makes sure of that before the real check.
        feedDifference(0.05, 30, &sum, &count);
        ASSERT_EQ(count, 20);
        // The block with the unbelievable difference keeps its size, and both the count and the
        // sum go back to 0. Clearing only the count would let old measurements weigh on the next
        // average.
        EXPECT_EQ(
            computeSyncedAudioSize(diff, 4096, 4, 44100, syncWeight, threshold44k, &sum, &count),
            4096);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(sum, 0);
        // After the reset another 20 measurements pass before the next correction.
        std::vector<int> sizes = feedDifference(0.05, 21, &sum, &count);
        EXPECT_EQ(sizes[19], 4096);
        EXPECT_EQ(sizes[20], 1126 * 4);
    }
}

TEST(AudioSync, ResizeCutsOrRepeatsTheLastSampleFrame) {
    std::vector<uint8_t> block(64, 0);
    // Four frames of four bytes, numbered 1 to 16, in a buffer of 64. The zeros behind them show
    // how far a later call has written. The arguments of resizeAudioBlock are the buffer, the
    // present size, the wanted size, the frame size and the capacity.
    for (int i = 0; i < 16; i++) block[i] = static_cast<uint8_t>(i + 1);
    // Shorter: the block is cut.
    EXPECT_EQ(resizeAudioBlock(block.data(), 16, 8, 4, 64), 8);
    // Longer: copies of the last frame (13 14 15 16).
    EXPECT_EQ(resizeAudioBlock(block.data(), 16, 28, 4, 64), 28);
    // Bytes 16 to 27 must be three copies of the frame 13 14 15 16. The earlier cut to 8 bytes
    // only reported a smaller size and left the data alone, otherwise the last frame would no
    // longer be there to repeat.
    for (int at = 16; at < 28; at += 4)
        for (int k = 0; k < 4; k++) EXPECT_EQ(block[at + k], 13 + k) << at;
    // The first byte after the wanted 28 is still 0, so the filling stopped at the requested size
    // and not at some larger unit.
    EXPECT_EQ(block[28], 0);
    // Never past the buffer.
    EXPECT_EQ(resizeAudioBlock(block.data(), 16, 1000, 4, 64), 64);
}

// ---------------------------------------------------------------------------------
// Clocks

TEST(Clocks, AudioClockSubtractsWhatTheDeviceHasNotPlayed) {
    // `clock` is the time at the end of the data handed to the device, `deviceBytes` the size of
    // that data and `position` how much of it has been played. The part not yet played is turned
    // into seconds and subtracted.
    struct Case {
        double clock;
        int deviceBytes;
        unsigned position;
        int bytesPerSecond;
        double expected;
    };
    // In the first row 4096 - 1024 = 3072 bytes are still to be heard, about 17 ms at 176400 bytes
    // per second. In the second the position is past the buffer and the difference is -4096;
    // computed unsigned it would wrap to more than four billion and throw the clock back by hours.
    // A rate of 0 must give the clock unchanged instead of dividing by it.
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
    // The arguments are a reading in seconds, the wall time in microseconds when it was taken, the
    // paused flag and the wall time now. Here 3500000 - 1000000 is 2.5 s, so 4.0 becomes 6.5;
    // paused, the elapsed time is ignored.
    EXPECT_DOUBLE_EQ(computeVideoClock(4.0, 1000000, false, 3500000), 6.5);
    EXPECT_DOUBLE_EQ(computeVideoClock(4.0, 1000000, true, 3500000), 4.0);
    EXPECT_DOUBLE_EQ(computeExternalClock(2.0, 1000000, false, 1250000), 2.25);
    EXPECT_DOUBLE_EQ(computeExternalClock(2.0, 1000000, true, 9000000), 2.0);
}

// The wanted clock is used only if its stream exists. Audio sync without audio falls back to the
// video clock even when there is no video either, while video sync tries audio next and ends at
// the raw audio clock. External sync is checked with both streams present and doesn't yield to
// them.
TEST(Clocks, MasterClockChoice) {
    struct Case {
        SyncMode syncMode;
        bool video, audio;
        MasterClock expected;
    };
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

// A record without threads, for the readings and requests that work on its fields.
struct BareRecord {
    // The parentheses zero the record's plain members, which the tests count on for fields they
    // don't set. The record is owned here and deleted by the destructor, with no thread started
    // that would have to be stopped first.
    PlaybackState *state = new PlaybackState();
    BareRecord() {
        // A zero would name the first stream of a movie, so "no stream" has to be written as -1
        // explicitly. The clock choice would otherwise believe that streams are open.
        state->audioStreamIndex = -1;
        state->videoStreamIndex = -1;
        state->subtitleStreamIndex = -1;
        state->externalClock.mutex = SDL_CreateMutex();
    }
    ~BareRecord() {
        // The mutex goes first, while the record that holds its pointer still exists.
        SDL_DestroyMutex(state->externalClock.mutex);
        delete state;
    }
};

TEST(Clocks, VideoMasterWithoutStreamsReadsTheRawAudioClock) {
    BareRecord record;
    record.state->syncMode = SYNC_VIDEO;
    record.state->audioClock = 3.5;
    // The device buffer size is set so that a subtraction of unplayed bytes could show. The
    // reading must still be 3.5 exactly.
    record.state->deviceBufferBytes = 4096;
    EXPECT_DOUBLE_EQ(getMasterClock(record.state), 3.5);
}

TEST(Clocks, ExternalClockStandsStillWhilePaused) {
    BareRecord record;
    PlaybackState *state = record.state;
    state->syncMode = SYNC_EXTERNAL;
    setExternalClock(state, 5.0);
    // The clock was set to 5.0 and runs for about 200 ms, hence the expected 5.2 at the pause. The
    // tolerance is for a sleep that lasts longer than asked.
    SDL_Delay(200);
    state->paused = 1;
    // Setting `paused` alone does not tell the external clock anything. notePauseChange has to
    // follow so that the clock is fixed at its reading on a pause and runs on from that reading
    // afterwards, without a jump over the paused time.
    notePauseChange(state);
    double atPause = getMasterClock(state);
    EXPECT_NEAR(atPause, 5.2, 0.05);
    SDL_Delay(60);
    EXPECT_DOUBLE_EQ(getMasterClock(state), atPause);
    notePauseChange(state); // no change: still paused, still standing
    EXPECT_DOUBLE_EQ(getMasterClock(state), atPause);
    state->paused = 0;
    notePauseChange(state);
    SDL_Delay(60);
    double running = getMasterClock(state);
    // After 60 ms of running the clock must have moved by more than 40 ms. The upper bound is
    // loose for slow machines, and the reading starts from the one at the pause.
    EXPECT_GT(running, atPause + 0.04);
    EXPECT_LT(running, atPause + 0.5);
}

// The video thread's step pause reaches `paused` only through the main thread's handler.
TEST(StepPause, PausesOnlyWhileStepModeLasts) {
    // `current` says whether the record is the one currentPlayback points to when the event is
    // handled. An event can sit in the queue while the user leaves step mode or the playback ends,
    // so both are looked at again on arrival.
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
        // The external clock must know the starting state, or the row that is paused already would
        // begin with a running clock.
        notePauseChange(state);
        stepFlag = c.stepping;
        currentPlayback = c.current ? state : nullptr;
        handleStepPauseEvent(state);
        EXPECT_EQ(state->paused, c.pausedAfter);
        // The external clock follows the pause.
        double reading = getExternalClock(state);
        SDL_Delay(30);
        // Two readings 30 ms apart are equal exactly when the clock stands. The comparison of the
        // two truth values covers both directions: a paused record must stand still and a playing
        // one must move on.
        EXPECT_EQ(getExternalClock(state) == reading, c.pausedAfter == 1);
        // Both variables are global and outlive this round, but the record is deleted at the end
        // of it. Left set, currentPlayback would point to freed memory in the next row or test.
        currentPlayback = nullptr;
        stepFlag = 0;
    }
}

// The first request stays until it is handled: the target remains 5000000 and the direction
// remains backward, although the second asks for 9000000 without that flag. Replacing only one of
// the two would pair a target with the wrong direction.
TEST(Requests, ASecondSeekBeforeTheFirstIsHandledChangesNothing) {
    BareRecord record;
    requestSeek(record.state, 5000000, true);
    requestSeek(record.state, 9000000, false);
    EXPECT_TRUE(seekPending(record.state));
    EXPECT_EQ(record.state->seekTarget, 5000000);
    EXPECT_EQ(record.state->seekFlags, AVSEEK_FLAG_BACKWARD);
}

TEST(Subtitles, PaletteBecomesStudioRangeYuva) {
    struct Case {
        uint32_t rgba, expected;
    };
    // Both values are read as one 32-bit number with alpha in the top byte. Below it come red,
    // green and blue on the way in and Y, U and V on the way out. Red, for example, gives Y 0x51,
    // U 0x5a and V 0xf0 behind its alpha.
    const Case cases[] = {
        {0xffffffff, 0xffeb8080}, // white: Y 235, U 128, V 128
        {0xff000000, 0xff108080}, // black: Y 16
        {0xffff0000, 0xff515af0}, // red: Y 81, U 90, V 240
        {0x40ff0000, 0x40515af0}, // alpha is kept
    };
    for (const Case &c : cases) EXPECT_EQ(convertPaletteToYuva(c.rgba), c.expected) << c.rgba;
}

// ---------------------------------------------------------------------------------
// Packet queue

struct Queue {
    // The queue is set up and torn down with the object, so packets a test leaves inside are the
    // destructor's to deal with. The object must outlive any thread that still waits on the queue,
    // which is why the tests join their consumer first.
    PacketFifo fifo = {};
    Queue() { fifoInit(&fifo); }
    ~Queue() { fifoDestroy(&fifo); }
    // The payload size and the stream index are chosen freely: the size is what byteSize counts,
    // and the index serves as a label by which a packet is recognised when it comes out again.
    void put(int size, int streamIndex) {
        AVPacket *packet = av_packet_alloc();
        ASSERT_EQ(av_new_packet(packet, size), 0);
        packet->stream_index = streamIndex;
        ASSERT_EQ(fifoPut(&fifo, packet), 0);
        EXPECT_EQ(packet->size, 0) << "the queue takes the reference";
        // Only the empty packet struct is freed here. Its data has moved into the queue, so this
        // does not touch what a consumer will get.
        av_packet_free(&packet);
    }
};

TEST(PacketFifo, KeepsOrderAndCountsBytes) {
    Queue queue;
    queue.put(100, 1);
    queue.put(250, 2);
    queue.put(7, 3);
    EXPECT_EQ(queue.fifo.packetCount, 3);
    // 100 + 250 + 7, the payload sizes alone. Anything added per packet for bookkeeping would show
    // here.
    EXPECT_EQ(queue.fifo.byteSize, 357);
    AVPacket *packet = av_packet_alloc();
    for (int expected : {1, 2, 3}) {
        ASSERT_EQ(fifoGet(&queue.fifo, packet), 1);
        EXPECT_EQ(packet->stream_index, expected);
    }
    EXPECT_EQ(queue.fifo.packetCount, 0);
    EXPECT_EQ(queue.fifo.byteSize, 0);
    // Both ends have to be cleared when the last packet leaves. A tail that still pointed to the
    // removed entry would make the next put append to it, and the packet would be lost to readers
    // that start at the head.
    EXPECT_EQ(queue.fifo.firstPacket, nullptr);
    EXPECT_EQ(queue.fifo.lastPacket, nullptr);
    // Emptied and filled again: the tail is right.
    queue.put(5, 4);
    ASSERT_EQ(fifoGet(&queue.fifo, packet), 1);
    EXPECT_EQ(packet->stream_index, 4);
    av_packet_free(&packet);
}

TEST(PacketFifo, AbortedQueueYieldsNothingButKeepsItsPacketsUntilFlushed) {
    Queue queue;
    queue.put(10, 1);
    queue.put(20, 2);
    fifoAbort(&queue.fifo);
    AVPacket *packet = av_packet_alloc();
    // Two packets are waiting, yet the answer is -1: the abort is looked at before the packets. A
    // consumer thus stops at once and doesn't work through the rest of the queue.
    EXPECT_EQ(fifoGet(&queue.fifo, packet), -1);
    EXPECT_EQ(queue.fifo.packetCount, 2);
    fifoFlush(&queue.fifo);
    EXPECT_EQ(queue.fifo.packetCount, 0);
    EXPECT_EQ(queue.fifo.byteSize, 0);
    EXPECT_EQ(queue.fifo.abortRequest, 1) << "a flush keeps the abort";
    av_packet_free(&packet);
}

TEST(PacketFifo, AbortWakesABlockedConsumer) {
    // The queue is declared before the thread that uses it, so it is destroyed after it. The
    // thread writes `result`, and the join below makes that write visible here.
    Queue queue;
    int result = 0;
    std::thread consumer([&] {
        AVPacket *packet = av_packet_alloc();
        result = fifoGet(&queue.fifo, packet);
        av_packet_free(&packet);
    });
    // Gives the consumer time to reach its wait. If it is slower, the test still passes, because
    // the abort stays set and the later fifoGet sees it.
    SDL_Delay(50);
    fifoAbort(&queue.fifo);
    consumer.join();
    EXPECT_EQ(result, -1);
}

TEST(PacketFifo, BlockedConsumerGetsTheNextPacket) {
    Queue queue;
    int streamIndex = -1;
    std::thread consumer([&] {
        AVPacket *packet = av_packet_alloc();
        // The index stays -1 unless a packet really arrived, so a wake-up without a packet can't
        // be mistaken for success.
        if (fifoGet(&queue.fifo, packet) == 1) streamIndex = packet->stream_index;
        av_packet_free(&packet);
    });
    SDL_Delay(30);
    queue.put(10, 7);
    consumer.join();
    EXPECT_EQ(streamIndex, 7);
}

// ---------------------------------------------------------------------------------
// Whole playbacks

struct ShownPicture {
    // What was seen at the moment of showing is copied into plain values. The slot itself is used
    // again for later pictures, so a test could not look at it afterwards.
    double pts;
    int frameIndex;
    int width, height;
    int64_t wallUs;
    bool ownBuffer; // the slot's picture is YUV 4:2:0 in a buffer no one else holds
    bool seekLanding;
};

// The engine calls the hooks as plain functions that get only the playback state, so the results
// are gathered in file-wide variables. SetUp clears them, and tests that play several movies clear
// the list themselves.
static std::vector<ShownPicture> shownPictures;
static int waveCalls = 0;
static int statusCalls = 0;

static int frameIndexOfSlot(const FrameSlot &slot) {
    // -1 stands for a slot without a picture. It matches no frame number, so the order checks
    // would fail on it.
    if (!slot.picture) return -1;
    // The frame number is painted into the fixture's pictures and is read back from RGB pixels.
    // The rows are packed without padding, 3 bytes per pixel, and the size stays the same, so
    // nothing is blended by scaling.
    std::vector<uint8_t> rgb(static_cast<size_t>(slot.width) * slot.height * 3);
    SwsContext *scaler =
        sws_getContext(slot.width, slot.height, AV_PIX_FMT_YUV420P, slot.width, slot.height,
                       AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t *planes[1] = {rgb.data()};
    int linesize[1] = {slot.width * 3};
    sws_scale(scaler, slot.picture->data, slot.picture->linesize, 0, slot.height, planes, linesize);
    sws_freeContext(scaler);
    return frameIndexFromPicture(rgb.data(), linesize[0], slot.width, slot.height);
}

static void recordPicture(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    // A frame is writable when its buffers have a single reference. That separates a buffer made
    // for the slot from a decoder's picture, on which the decoder may still hold a reference.
    bool ownBuffer = slot.picture && slot.picture->format == AV_PIX_FMT_YUV420P &&
                     av_frame_is_writable(slot.picture);
    shownPictures.push_back({slot.pts, frameIndexOfSlot(slot), slot.width, slot.height,
                             av_gettime(), ownBuffer, slot.seekLanding != 0});
}
static void countWaves(PlaybackState *) {
    waveCalls++;
}
static void countStatus(PlaybackState *) {
    statusCalls++;
}

// Each test sets the global options, calls start, then drives the engine by runLoop and ends with
// stop or leaves that to TearDown. The test's thread plays the part of the program's main thread:
// without runLoop no picture is allocated and no refresh is handled. SDL and the event types are
// set up once for the whole suite.
class Playback : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The last argument 0 keeps a driver that is already chosen in the environment. Otherwise
        // the dummy drivers let the tests run without a sound device or a display, and they have
        // to be named before SDL_Init.
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS), 0) << SDL_GetError();
        ASSERT_EQ(registerPlaybackEvents(), 0);
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        directory = makeTempDir();
        shownPictures.clear();
        waveCalls = statusCalls = 0;
        engineHooks = {recordPicture, countWaves, countStatus};
        // The options are global and tests change them, so they are put back to their defaults
        // before every test. They have to be set before start, since the engine's threads are
        // running from then on.
        audioDisable = videoDisable = displayDisable = 0;
        showStatus = 0;
        syncType = SYNC_AUDIO;
        startTime = AV_NOPTS_VALUE;
        stepFlag = 0;
        // Events left by the test before carry pointers to a playback that no longer exists.
        // Handling one of them here would use freed memory.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        // An assertion that fails leaves the test with the playback still running. It is stopped
        // first, because its threads may still call the hooks and read the file in the directory
        // removed below.
        if (state) stop();
        engineHooks = {nullptr, nullptr, nullptr};
        removeTree(directory);
    }

    std::string writeFixture(const MovieSpec &spec) {
        std::string error;
        // A failed write is recorded but does not end the test here. The path is returned
        // regardless, and the open that follows then fails visibly.
        EXPECT_TRUE(writeMovie(spec, &error)) << error;
        return spec.path;
    }

    void start(const std::string &path) {
        state = createPlayback(path.c_str(), nullptr, 640, 480);
        // A failing assertion in this helper leaves only the helper, not the test that called it.
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(currentPlayback, state);
    }

    // Returns the seconds destroyPlayback took.
    double stop() {
        auto begin = std::chrono::steady_clock::now();
        destroyPlayback(state);
        // Cleared so that TearDown does not destroy the playback a second time, and so that start
        // can be called again in the same test.
        state = nullptr;
        EXPECT_EQ(currentPlayback, nullptr);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }

    // The test's event loop: dispatches the engine's events until `done` holds, a
    // QuitEvent arrives or the time is up. Returns the seconds it ran.
    double runLoop(double timeoutSeconds, const std::function<bool()> &done,
                   bool allocatePictures = true) {
        auto begin = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        };
        // `done` is asked before each wait, so a condition that already holds ends the loop
        // without an event being taken. A received quit is remembered, and further calls return at
        // once until a test resets quitReceived.
        while (elapsed() < timeoutSeconds && !quitReceived && !done()) {
            SDL_Event event;
            // The wait is at most 5 ms because some conditions are changed by the engine's threads
            // without an event, such as a finished open or stream cycle. The loop then goes round
            // and asks `done` again.
            if (!SDL_WaitEventTimeout(&event, 5)) continue;
            if (event.type == allocPictureEventType) {
                // Requests are counted even when they are deliberately left unserved. The count
                // lets tests check that one allocation is enough for a whole movie.
                allocEvents++;
                if (allocatePictures)
                    handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
            } else if (event.type == refreshEventType) {
                refreshEvents++;
                handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
            } else if (event.type == quitEventType) {
                quitReceived = true;
                EXPECT_EQ(event.user.data1, state);
            } else if (event.type == stepPauseEventType) {
                handleStepPauseEvent(static_cast<PlaybackState *>(event.user.data1));
            }
        }
        return elapsed();
    }

    double playToEnd(double timeoutSeconds) {
        return runLoop(timeoutSeconds, [this] { return playbackReachedEnd(state); });
    }

    std::string directory;
    PlaybackState *state = nullptr;
    bool quitReceived = false;
    int allocEvents = 0;
    int refreshEvents = 0;
};

// Every picture, in order, none dropped, at about real time.
static void expectAllPicturesInOrder(int expectedCount) {
    // Fatal, since the loop below reads the list by index up to the expected count and would run
    // past a shorter one.
    ASSERT_EQ(static_cast<int>(shownPictures.size()), expectedCount);
    for (int i = 0; i < expectedCount; i++) {
        EXPECT_EQ(shownPictures[i].frameIndex, i) << "picture " << i;
        if (i > 0) {
            EXPECT_GT(shownPictures[i].pts, shownPictures[i - 1].pts) << "picture " << i;
        }
    }
}

TEST_F(Playback, VideoOnlyMoviePlaysEveryPictureInRealTime) {
    std::string path = writeFixture(videoOnlyMovie(directory + "/v.avi", 2));
    start(path);
    double seconds = playToEnd(10);
    ASSERT_TRUE(playbackReachedEnd(state));
    EXPECT_FALSE(quitReceived);
    expectAllPicturesInOrder(50);
    // 2 s at 25 pictures per second are 50 pictures. The first is at 0, so the last one is at 49 *
    // 0.04 = 1.96 s.
    EXPECT_NEAR(shownPictures.back().pts, 49 * 0.04, 1e-6);
    // Wall time between the first and the last showing, so the time to open the file doesn't
    // count. A quarter of a second of slack allows for a busy machine but not for pictures shown
    // as fast as they decode.
    double shownSpan = (shownPictures.back().wallUs - shownPictures.front().wallUs) / 1e6;
    EXPECT_NEAR(shownSpan, 49 * 0.04, 0.25);
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(allocEvents, 1) << "one allocation for a picture size that never changes";
    EXPECT_GT(statusCalls, 0);
    EXPECT_EQ(waveCalls, 0);
    EXPECT_EQ(getMovieStartTime(state), 0);
    EXPECT_NEAR(getMovieDuration(state) / 1e6, 2.0, 0.1);
    EXPECT_LT(stop(), 0.5);
}

// makeSpec is a plain function pointer, so the fixture functions with a path and a length fit in
// directly. The file name is part of the case because its extension goes with the container.
struct FixtureCase {
    const char *name;
    MovieSpec (*makeSpec)(const std::string &path, double seconds);
    const char *fileName;
    int audioChannels;       // of the device; 0: no audio stream
    AVRational sampleAspect; // of the shown pictures
};

TEST_F(Playback, FixtureMoviesShowEveryPictureAndReachTheEnd) {
    const FixtureCase cases[] = {
        {"audio and video", audioVideoMovie, "av.mkv", 2, {1, 1}},
        {"no time stamps", noTimestampsMovie, "raw.h264", 0, {1, 1}},
        {"dts only", dtsOnlyMovie, "dts.avi", 2, {1, 1}},
        {"anamorphic", palAnamorphicMovie, "pal.mkv", 0, {16, 15}},
        {"5.1 audio mixed down", surroundAudioMovie, "surround.mov", 2, {1, 1}},
    };
    for (const FixtureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test and not per row, so pictures of the previous movie have to be
        // removed here. The playback itself is ended by stop at the foot of the loop.
        shownPictures.clear();
        MovieSpec spec = c.makeSpec(directory + "/" + c.fileName, 1);
        std::string path = writeFixture(spec);
        start(path);
        double seconds = playToEnd(6);
        EXPECT_TRUE(playbackReachedEnd(state));
        expectAllPicturesInOrder(frameCount(spec, spec.video[0]));
        // Pictures follow the 25 fps time stamps (or the running video clock).
        for (size_t i = 1; i < shownPictures.size(); i++)
            EXPECT_NEAR(shownPictures[i].pts - shownPictures[i - 1].pts, 0.04, 1e-3) << i;
        EXPECT_GT(seconds, 0.8);
        EXPECT_LT(seconds, 2.5);
        // Without an audio stream the channel count is taken as 0, whatever the field holds. For
        // the 5.1 movie the expected 2 is the device's count after mixing down.
        EXPECT_EQ(state->audioStreamIndex >= 0 ? state->audioChannels.load() : 0, c.audioChannels);
        const FrameSlot &slot = state->frameSlot;
        // av_cmp_q compares the values of the fractions, so 16/15 and 32/30 would count as equal.
        EXPECT_EQ(av_cmp_q(slot.sampleAspect, c.sampleAspect), 0)
            << slot.sampleAspect.num << "/" << slot.sampleAspect.den;
        if (c.audioChannels) {
            // The audio has been played out: the audio clock stands near the end.
            EXPECT_NEAR(getAudioClock(state), 1.0, 0.15);
        }
        EXPECT_LT(stop(), 0.5);
    }
}

// H.264 with B-frames in AVI: packets with decode times only, two pictures held back
// by the decoder. Each picture is shown at its own time (k / 25 s, as the sound),
// not at that of the packet it came out with.
TEST_F(Playback, PicturesStoredWithDecodeTimesOnlyKeepTheirOwnTimes) {
    MovieSpec spec = dtsOnlyMovie(directory + "/reordered.avi", 1);
    // With two B-frames in a row, pictures leave the decoder in another order than their packets
    // went in. The packet a picture comes out with is then not its own, and taking that packet's
    // time would shift the display against the sound.
    spec.video[0].bFrames = 2;
    start(writeFixture(spec));
    playToEnd(6);
    EXPECT_TRUE(playbackReachedEnd(state));
    // This check comes first so that the frame numbers can be relied on: the time expected of a
    // picture is then its painted number times 0.04.
    expectAllPicturesInOrder(25);
    for (const auto &shown : shownPictures)
        EXPECT_NEAR(shown.pts, shown.frameIndex * 0.04, 1e-3) << "picture " << shown.frameIndex;
    EXPECT_LT(stop(), 0.5);
}

// mustOwnBuffer is a demand in one direction only. Where it is false the test does not look at the
// buffer, so a copy would be accepted there as well.
struct DecoderFormatCase {
    const char *what;
    AVCodecID codec;
    AVPixelFormat pixelFormat; // the decoder's output
    const char *fileName;
    int motionVectors;  // -vismv
    bool mustOwnBuffer; // the video thread wrote into the slot's picture
};

// The slot shows a YUV 4:2:0 decoder's own picture; every other decoder output is
// converted, and the motion vectors are drawn, into a buffer the slot alone holds, never
// into a picture the decoder predicts from. One allocation serves the whole movie.
TEST_F(Playback, EveryDecoderFormatReachesTheSlotInYuv420) {
    const DecoderFormatCase cases[] = {
        {"YUV 4:2:0, MPEG-4", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, "mpeg4.avi", 0, false},
        {"YUV 4:2:0, H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, "h264.mkv", 0, false},
        {"RGB, PNG", AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24, "png.mkv", 0, true},
        {"full-range 4:2:0, MJPEG", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, "mjpeg.avi", 0, true},
        {"YUV 4:4:4, H.264", AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, "h444.mkv", 0, true},
        {"motion vectors drawn", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, "mv.avi", 1, true},
    };
    for (const DecoderFormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        shownPictures.clear();
        // Counted per movie, since the loop plays six of them and expects one allocation for each.
        allocEvents = 0;
        // Set before start so that it holds from the first decoded picture on.
        motionVectorDebug = c.motionVectors;
        MovieSpec spec = videoOnlyMovie(directory + "/" + c.fileName, 1);
        spec.format.clear(); // from the file name
        spec.video[0].codec = c.codec;
        spec.video[0].pixelFormat = c.pixelFormat;
        start(writeFixture(spec));
        playToEnd(6);
        // Put back before the checks, because the fatal one below can leave the test, and SetUp
        // does not reset this option for the next one.
        motionVectorDebug = 0;
        EXPECT_TRUE(playbackReachedEnd(state));
        ASSERT_EQ(shownPictures.size(), 25u);
        for (size_t i = 0; i < shownPictures.size(); i++) {
            // The motion vectors' dots may cover the frame number's cells.
            if (!c.motionVectors) {
                EXPECT_EQ(shownPictures[i].frameIndex, int(i)) << i;
            }
            EXPECT_EQ(shownPictures[i].width, 320);
            EXPECT_EQ(shownPictures[i].height, 240);
            if (c.mustOwnBuffer) {
                EXPECT_TRUE(shownPictures[i].ownBuffer) << i;
            }
        }
        EXPECT_EQ(allocEvents, 1);
        stop();
    }
}

TEST_F(Playback, TruncatedMovieEndsWhereItsDataEnds) {
    std::string path = directory + "/cut.mkv";
    std::string error;
    ASSERT_TRUE(writeCorruptMovie(path, &error, CorruptKind::truncated)) << error;
    start(path);
    playToEnd(6);
    EXPECT_TRUE(playbackReachedEnd(state));
    EXPECT_FALSE(quitReceived);
    // A cut file still has to show something, and more than a handful, but fewer than the 50
    // pictures of the upper bound. The loop after it checks that the pictures before the cut are
    // complete and in order.
    ASSERT_GT(shownPictures.size(), 5u);
    EXPECT_LT(shownPictures.size(), 50u);
    for (size_t i = 0; i < shownPictures.size(); i++)
        EXPECT_EQ(shownPictures[i].frameIndex, static_cast<int>(i));
}

// Zero crossings per second of channel 0 over the latest `frames` sample frames of the
// wave ring: twice the tone's frequency.
static double crossingsPerSecond(PlaybackState *state, int frames, int *peak) {
    // The ring holds the channels interleaved, so a step of `channels` samples stays on channel 0.
    // The frames asked for, times the channels, must fit into the ring.
    int channels = state->audioChannels;
    std::vector<int16_t> samples;
    // The lock is held only while copying, so that the ring can't move on half way. Counting is
    // done on the copy after the lock is released.
    SDL_LockMutex(state->waveSamplesMutex);
    int end = state->waveSampleIndex;
    // The write position is one past the newest sample, so going back `i` samples from it and
    // counting down lists the samples from oldest to newest. Adding WAVE_SAMPLE_COUNT before the
    // remainder keeps the index from going negative when the position has just wrapped to the
    // start.
    for (int i = frames * channels; i > 0; i -= channels)
        samples.push_back(state->waveSamples[(end - i + WAVE_SAMPLE_COUNT) % WAVE_SAMPLE_COUNT]);
    SDL_UnlockMutex(state->waveSamplesMutex);
    int crossings = 0;
    *peak = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        *peak = std::max(*peak, std::abs(static_cast<int>(samples[i])));
        if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) crossings++;
    }
    // 8192 frames at 44100 per second last about 0.186 s. A 440 Hz tone changes its sign about 163
    // times in that span, which makes 880 per second.
    return crossings / (static_cast<double>(frames) / state->audioSampleRate);
}

TEST_F(Playback, AudioOnlyMovieShowsTheWaveDisplayAndEnds) {
    std::string path = writeFixture(audioOnlyMovie(directory + "/a.wav", 1));
    start(path);
    double seconds = playToEnd(6);
    ASSERT_TRUE(playbackReachedEnd(state));
    // The wave display is switched on by the engine when there is no video. The movie's end must
    // also be reached without a single picture.
    EXPECT_EQ(state->showAudioWaves, 1);
    EXPECT_TRUE(shownPictures.empty());
    // A refresh every 40 ms.
    EXPECT_GT(waveCalls, static_cast<int>(seconds / 0.04 * 0.6));
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(stop(), 0.5);
}

TEST_F(Playback, DecodedAudioIsTheToneInEitherSampleFormat) {
    // The PCM tone at 440 Hz first, then the float planar AAC one at 880 Hz.
    std::string path = writeFixture(twoAudioStreamsMovie(directory + "/two.mov", 3));
    // Created directly and not through start, as the wave flag is set right after it and before
    // the loop runs.
    state = createPlayback(path.c_str(), nullptr, 640, 480);
    ASSERT_NE(state, nullptr);
    state->showAudioWaves = 1;
    runLoop(0.6, [] { return false; });
    int peak = 0;
    EXPECT_NEAR(crossingsPerSecond(state, 8192, &peak), 880, 30);
    EXPECT_NEAR(peak, 16384, 800); // amplitude 0.5
    EXPECT_EQ(state->audioSampleRate, 44100);

    int first = state->audioStreamIndex;
    // The counter is read before the request. A change is then proof that this request was
    // handled, even if that happens before the loop first looks.
    unsigned done = state->streamCyclesDone;
    requestStreamCycle(state, AVMEDIA_TYPE_AUDIO);
    runLoop(3, [&] { return state->streamCyclesDone != done; });
    ASSERT_NE(state->audioStreamIndex, first);
    EXPECT_EQ(state->audioSampleRate, 48000);
    // Long enough for the 8192 frames measured next, about 0.17 s at 48 kHz, to come from the new
    // stream and not from the one before the switch.
    runLoop(0.6, [] { return false; });
    EXPECT_NEAR(crossingsPerSecond(state, 8192, &peak), 1760, 40);
    // Twice the tolerance of the PCM stream, since AAC is lossy and doesn't keep the peak of the
    // tone exactly.
    EXPECT_NEAR(peak, 16384, 1600);
}

TEST_F(Playback, ExternalClockStartsAtThePlaybackStartAndFollowsSeeks) {
    std::string path = writeFixture(audioVideoMovie(directory + "/av.mkv", 4));
    syncType = SYNC_EXTERNAL;
    startTime = 1000000;
    start(path);
    // The external clock is compared with the time since the open, so the moment of the open is
    // taken as closely as the loop allows. The start position of 1000000 microseconds is the 1.0
    // in the sum below.
    runLoop(3, [this] { return state->inputOpened != 0; });
    auto opened = std::chrono::steady_clock::now();
    runLoop(0.3, [] { return false; });
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_NEAR(getMasterClock(state), 1.0 + elapsed, 0.1);
    // Pictures are shown against it: the one on screen is near the clock.
    EXPECT_NEAR(state->shownPts, getMasterClock(state), 0.2);

    requestSeek(state, 3000000, false);
    runLoop(3, [this] { return !seekPending(state); });
    // The clock has to jump to the target when the seek is handled and not when the first picture
    // arrives. Only the few milliseconds since then may have passed.
    EXPECT_NEAR(getMasterClock(state), 3.0, 0.1);
}

TEST_F(Playback, BackwardSeekAfterTheEndPlaysAgain) {
    std::string path = writeFixture(videoOnlyMovie(directory + "/v.avi", 1));
    start(path);
    playToEnd(6);
    ASSERT_TRUE(playbackReachedEnd(state));
    // Remembers where the second run begins in the list, which is not cleared, so the pictures
    // after the seek can be told from those before.
    size_t firstRun = shownPictures.size();
    requestSeek(state, 0, true);
    runLoop(6, [&] { return shownPictures.size() >= firstRun + 5; });
    ASSERT_GE(shownPictures.size(), firstRun + 5);
    // The fifth picture after a seek to 0 belongs at 0.16 s. A value near the end of the
    // one-second movie would mean that old pictures were shown again.
    EXPECT_LT(shownPictures[firstRun + 4].pts, 0.5);
    EXPECT_FALSE(seekPending(state));
    // The end state must not survive the seek, otherwise the playToEnd below would return at once
    // and prove nothing.
    EXPECT_FALSE(playbackReachedEnd(state));
    playToEnd(6);
    EXPECT_TRUE(playbackReachedEnd(state));
}

TEST_F(Playback, SeekLandsNearItsTarget) {
    std::string path = writeFixture(audioVideoMovie(directory + "/av.mkv", 4));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    size_t before = shownPictures.size();
    requestSeek(state, 3000000, false);
    // Waits for four more pictures and looks at the fourth, which leaves room for pictures from
    // before the seek that were still to be shown.
    runLoop(5, [&] { return shownPictures.size() >= before + 4; });
    ASSERT_GE(shownPictures.size(), before + 4);
    // The demuxer seeks to a key frame at or after the target (a key frame every 12).
    EXPECT_GE(shownPictures[before + 3].pts, 2.5);
    EXPECT_LT(shownPictures[before + 3].pts, 4.0);
}

// A key frame every 5 s: each seek decodes from the key frame at or before its target
// and shows first the picture on screen at the target, then plays on from it, with the
// sound from the target too; paused, it shows that picture and stays paused.
TEST_F(Playback, SeeksBetweenSparseKeyFramesShowThePictureAtTheirTarget) {
    std::string path = writeFixture(sparseKeyFramesMovie(directory + "/sparse.mkv", 12));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    // The expected frame is the one on screen at the target, so the position in pictures is
    // rounded down: 3.3 s * 25 = 82.5 gives 82, and 4.99 s gives 124. A target on a picture's own
    // time gives that picture, 6.2 s is 155. Targets outside the movie end at its first picture,
    // 0, or its last, 299 of 300.
    const struct {
        const char *what;
        int64_t targetUs;
        bool paused;
        int frame; // the first picture shown
    } cases[] = {
        {"forward, between key frames", 3300000, false, 82},
        {"on a picture's own time", 6200000, false, 155},
        {"back across a key frame", 4990000, false, 124},
        {"past the last key frame", 11500000, false, 287},
        {"paused, forward", 8330000, true, 208},
        {"paused, back", 1010000, true, 25},
        {"paused, past the end", 20000000, true, 299},
        {"before the start", -600000, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: the flag first, then the external clock learns of it, and only when
        // playing are the picture clocks resumed. The rows run on one playback, so each starts
        // from the position and pause state the previous one left.
        state->paused = c.paused ? 1 : 0;
        notePauseChange(state);
        if (!c.paused) resumePictureClocks(state);
        size_t before = shownPictures.size();
        requestSeek(state, c.targetUs, false);
        // The first picture after the request need not belong to the seek, since one from the old
        // position may still be shown. The seekLanding mark tells them apart. The search starts at
        // `before` so that an earlier row's landing is not found again.
        auto landed = [&] {
            for (size_t i = before; i < shownPictures.size(); i++)
                if (shownPictures[i].seekLanding) return true;
            return false;
        };
        runLoop(5, landed);
        ASSERT_TRUE(landed());
        size_t at = before;
        while (!shownPictures[at].seekLanding) at++;
        EXPECT_EQ(shownPictures[at].frameIndex, c.frame);
        EXPECT_NEAR(shownPictures[at].pts, c.frame / 25.0, 0.001);
        EXPECT_NEAR(state->shownPts, c.frame / 25.0, 0.001);
        if (c.paused) {
            // Half a second would be about 12 pictures if playback went on. None may follow the
            // landing one, although decoding had to run from the key frame to the target while
            // paused.
            runLoop(0.5, [] { return false; });
            EXPECT_EQ(shownPictures.size(), at + 1) << "a picture after the target while paused";
            EXPECT_EQ(state->paused, 1);
            continue;
        }
        // The sound starts at the target as well (before the start: at the start).
        double targetSeconds = std::max<double>(c.targetUs, 0) / 1e6;
        runLoop(5, [&] { return shownPictures.size() >= at + 6; });
        ASSERT_GE(shownPictures.size(), at + 6);
        for (size_t i = at + 1; i < at + 6; i++)
            EXPECT_EQ(shownPictures[i].frameIndex, c.frame + static_cast<int>(i - at));
        // The sound must not begin at the key frame, which can lie seconds before the target. The
        // upper bound covers the five further pictures, 0.2 s, plus the time to get there.
        EXPECT_GE(getAudioClock(state), targetSeconds);
        EXPECT_LT(getAudioClock(state), targetSeconds + 0.8);
    }
}

TEST_F(Playback, StreamCycleSwitchesToTheOtherVideoStream) {
    std::string path = writeFixture(twoVideoStreamsMovie(directory + "/two.mkv", 3));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    ASSERT_GE(shownPictures.size(), 3u);
    EXPECT_EQ(shownPictures.back().width, 320);
    int first = state->videoStreamIndex;
    requestStreamCycle(state, AVMEDIA_TYPE_VIDEO);
    // The two video streams differ in width, 320 and 160, so the size of the shown pictures
    // reveals the switch without reading the engine's state.
    runLoop(5, [] { return !shownPictures.empty() && shownPictures.back().width == 160; });
    EXPECT_EQ(shownPictures.back().width, 160);
    EXPECT_NE(state->videoStreamIndex, first);
    EXPECT_FALSE(streamCyclePending(state));
    // Cycling the audio kind with one audio stream changes nothing.
    int audio = state->audioStreamIndex;
    unsigned done = state->streamCyclesDone;
    requestStreamCycle(state, AVMEDIA_TYPE_AUDIO);
    runLoop(3, [&] { return state->streamCyclesDone != done; });
    // A request that finds no other stream must still count as done, as whoever waits for the
    // counter would otherwise wait until the time is up.
    EXPECT_EQ(state->streamCyclesDone, done + 1);
    EXPECT_EQ(state->audioStreamIndex, audio);
}

TEST_F(Playback, SubtitleCycleRunsOnEveryStreamThenOff) {
    std::string path = writeFixture(subtitledMovie(directory + "/sub.mkv", 2));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 2; });
    ASSERT_EQ(state->subtitleStreamIndex, -1) << "no subtitle stream at start";
    std::vector<int> seen;
    // Four presses for three streams: the last one has to lead to "off", -1, and not straight back
    // to stream 2.
    for (int press = 0; press < 4; press++) {
        unsigned done = state->streamCyclesDone;
        requestStreamCycle(state, AVMEDIA_TYPE_SUBTITLE);
        runLoop(3, [&] { return state->streamCyclesDone != done; });
        seen.push_back(state->subtitleStreamIndex);
    }
    // Three subtitle streams after the video and audio: 2, 3, 4, off.
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, -1}));
}

TEST_F(Playback, BitmapSubtitlesReachTheSlotsAndExpire) {
    std::string path = writeFixture(subtitledMovie(directory + "/sub.mkv", 2));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 2; });
    requestStreamCycle(state, AVMEDIA_TYPE_SUBTITLE);
    int published = 0;
    double firstPts = -1;
    // The condition is also used to look at the subtitle slots, as it is asked on every turn of
    // the loop. Only the first subtitle is examined, firstPts being negative until then, and the
    // result ends the loop at the movie's end.
    runLoop(6, [&] {
        if (state->subtitleSlotCount > 0 && firstPts < 0) {
            const SubtitleSlot &slot = state->subtitleSlots[state->subtitleReadIndex];
            firstPts = slot.pts;
            published = static_cast<int>(slot.subtitle.num_rects);
            // Palette in YUVA: Y within the studio range.
            const uint32_t *palette =
                reinterpret_cast<const uint32_t *>(slot.subtitle.rects[0]->data[1]);
            for (int c = 0; c < slot.subtitle.rects[0]->nb_colors; c++) {
                // Y sits in bits 16 to 23, below alpha, which is the layout convertPaletteToYuva
                // produces. A palette left in RGB would have values such as 0 or 255 here.
                int y = (palette[c] >> 16) & 0xff;
                EXPECT_GE(y, 16);
                EXPECT_LE(y, 235);
            }
        }
        return playbackReachedEnd(state);
    });
    EXPECT_GE(published, 1);
    EXPECT_GE(firstPts, 0);
    // Every cue has ended by the end of the movie, so all were released.
    EXPECT_EQ(state->subtitleSlotCount, 0);
}

TEST_F(Playback, InitialSeekStartsAtTheGivenPosition) {
    std::string path = writeFixture(videoOnlyMovie(directory + "/v.avi", 3));
    startTime = 2000000;
    start(path);
    runLoop(5, [] { return !shownPictures.empty(); });
    ASSERT_FALSE(shownPictures.empty());
    // The movie lasts 3 s and starts at 2 s. Half a second is allowed for landing before the
    // target, but not a start from the beginning.
    EXPECT_GE(shownPictures.front().pts, 1.5);
}

TEST_F(Playback, InitialSeekThatCannotBeDoneIsReportedAndPlaybackStartsAtTheBeginning) {
    // The raw H.264 demuxer has neither time stamps nor an index to seek by.
    std::string path = writeFixture(noTimestampsMovie(directory + "/raw.h264", 1));
    startTime = 500000;
    // The capture begins before start, since the message can be printed by another thread as soon
    // as the playback exists.
    testing::internal::CaptureStderr();
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 2; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path + ": could not seek to position 0.500\n"), std::string::npos) << err;
    EXPECT_FALSE(quitReceived);
    ASSERT_GE(shownPictures.size(), 2u);
    EXPECT_EQ(shownPictures.front().frameIndex, 0);
}

TEST_F(Playback, TheStepPauseEventComesAfterTheThreeUserEvents) {
    // The types are expected as consecutive numbers in the order allocation, refresh, quit. The
    // step pause only has to come after them, not directly.
    EXPECT_EQ(refreshEventType, allocPictureEventType + 1);
    EXPECT_EQ(quitEventType, allocPictureEventType + 2);
    EXPECT_GT(stepPauseEventType, quitEventType);
}

TEST_F(Playback, StepModeAdvancesOnePacketPerStep) {
    std::string path = writeFixture(videoOnlyMovie(directory + "/v.avi", 2));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    state->paused = 1;
    runLoop(0.3, [] { return false; });
    size_t pausedAt = shownPictures.size();
    // While paused at most the one picture already decoded is shown.
    EXPECT_LE(pausedAt, 5u);
    stepFlag = 1;
    for (int press = 0; press < 3; press++) {
        // Each round stands for one press of the step key. The video thread asks for the pause by
        // an event, so `paused` returns to 1 only because runLoop dispatches it.
        state->paused = 0;
        runLoop(0.3, [] { return false; });
        EXPECT_EQ(state->paused, 1) << "paused again after one packet";
    }
    // Three packets decoded, plus the picture that was waiting at the pause.
    EXPECT_GE(shownPictures.size(), pausedAt + 2);
    EXPECT_LE(shownPictures.size(), pausedAt + 4);
    stepFlag = 0;
}

TEST_F(Playback, StopsQuicklyWhilePausedOrWithAPictureAllocationPending) {
    std::string path = writeFixture(audioVideoMovie(directory + "/av.mkv", 3));
    start(path);
    // The allocation request is never served.
    runLoop(
        0.5, [] { return false; }, false);
    EXPECT_GE(allocEvents, 1);
    // No one will answer the allocation request any more, so whichever thread waits for it has to
    // be woken by the stop itself.
    EXPECT_LT(stop(), 0.5);

    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    state->paused = 1;
    runLoop(0.3, [] { return false; });
    EXPECT_LT(stop(), 0.5);
}

TEST_F(Playback, StopsQuicklyWhileTheLibraryBlocksInARead) {
    // A server that accepts and never sends: the open blocks in its first read.
    int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    // Zeroed, so the port is 0 and the system picks a free one. getsockname then reads the chosen
    // port for the address the engine opens.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The system completes connections for a listening socket by itself, so the engine's connect
    // succeeds although accept is not called. It then waits for data that does not come.
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
    std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    start(url);
    runLoop(0.4, [] { return false; });
    EXPECT_FALSE(quitReceived);
    EXPECT_LT(stop(), 1.0);
    // The server is closed after the stop. Closing it earlier could end the blocked read and hide
    // whether the stop was able to interrupt it.
    close(server);
    // A stop is not an error: no QuitEvent was left behind.
    SDL_Event event;
    while (SDL_PollEvent(&event)) EXPECT_NE(event.type, quitEventType);
}

// forcedFormat has a default, so rows that let the format be detected leave it out. makeInput gets
// the test's directory only when the row is run, because the directory is new for each test.
struct OpenErrorCase {
    const char *name;
    std::function<std::string(const std::string &directory)> makeInput;
    const char *message;
    const char *forcedFormat = nullptr;
};

TEST_F(Playback, OpenErrorsPrintTheirMessageAndQuit) {
    auto corrupt = [](CorruptKind kind, const char *name) {
        // The inner function captures by value because it is called after the outer one has
        // returned. A reference to `kind` or `name` would be dangling by then.
        return [kind, name](const std::string &dir) {
            std::string path = dir + "/" + name;
            std::string error;
            EXPECT_TRUE(writeCorruptMovie(path, &error, kind)) << error;
            return path;
        };
    };
    const OpenErrorCase cases[] = {
        {"missing file", [](const std::string &dir) { return dir + "/missing.avi"; },
         ": I/O error occured\nUsually that means that input file is truncated and/or "
         "corrupted.\n"},
        {"text file", corrupt(CorruptKind::unknownFormat, "notes"), ": Unknown format\n"},
        {"text file named like a movie", corrupt(CorruptKind::unknownFormat, "notes.avi"),
         ": Unknown format\n"},
        {"header cut short", corrupt(CorruptKind::cutHeader, "cut.mkv"), ": I/O error occured\n"},
        {"damaged header",
         [](const std::string &dir) {
             // A WAVE file whose format chunk is too short to describe anything.
             std::string bytes("RIFF\x50\x00\x00\x00WAVEfmt \x02\x00\x00\x00\x01\x00"
                               "data\x40\x00\x00\x00",
                               30);
             // The data chunk announces 0x40 bytes and these are the 64 that follow. The bytes
             // before are given with an explicit length of 30, as the zeros among them would
             // otherwise end the string early.
             bytes.append(64, '\0');
             writeFile(dir + "/damaged.wav", bytes);
             return dir + "/damaged.wav";
         },
         ": Error while parsing header\n"},
        {"image sequence without a number",
         [](const std::string &dir) { return dir + "/still.png"; },
         ": Incorrect image filename syntax.\nUse '%d' to specify the image number:\n"
         "  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\n"
         "  for img001.jpg, img002.jpg, ..., use 'img%03d.jpg'.\n",
         "image2"},
        {"image sequence without images",
         [](const std::string &dir) { return dir + "/img%03d.png"; }, ": I/O error occured\n",
         "image2"},
    };
    for (const OpenErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.makeInput(directory);
        // Without this the quit of the previous row would end the loop at once, and the row would
        // pass the check on quitReceived without an event of its own.
        quitReceived = false;
        testing::internal::CaptureStderr();
        state = createPlayback(path.c_str(),
                               c.forcedFormat ? av_find_input_format(c.forcedFormat) : nullptr, 640,
                               480);
        ASSERT_NE(state, nullptr);
        // The condition is never true, so the loop ends with the QuitEvent, or after 5 s if none
        // comes, which the check below then reports.
        runLoop(5, [] { return false; });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(quitReceived);
        EXPECT_NE(err.find(path + c.message), std::string::npos) << err;
        stop();
    }
}

TEST_F(Playback, NoUsableStreamPrintsCouldNotOpenCodecs) {
    std::string path = writeFixture(audioVideoMovie(directory + "/av.mkv", 1));
    // Both kinds are switched off while the file itself is fine, so the open succeeds and the
    // failure comes from having nothing to play.
    audioDisable = videoDisable = 1;
    testing::internal::CaptureStderr();
    start(path);
    runLoop(5, [] { return false; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(quitReceived);
    EXPECT_NE(err.find(path + ": could not open codecs\n"), std::string::npos) << err;
}

TEST_F(Playback, StatsPrintTheContainerTags) {
    MovieSpec spec = videoOnlyMovie(directory + "/tags.mkv", 1);
    spec.format = "matroska";
    spec.metadata = {{"title", "A Title"}, {"artist", "Someone"}, {"date", "2014-05-01"}};
    std::string path = writeFixture(spec);
    showStatus = 1;
    testing::internal::CaptureStderr();
    start(path);
    runLoop(5, [] { return !shownPictures.empty(); });
    std::string err = testing::internal::GetCapturedStderr();
    // The three lines must follow each other in this order. The artist tag appears as the author,
    // and of the full date only the year is printed.
    EXPECT_NE(err.find("Title: A Title\nAuthor: Someone\nYear: 2014\n"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------
// Real-world recordings from the shared data folder

static std::string sharedMovie(const char *name) {
    return std::string(SHARED_DATA_DIR) + "/movies/" + name;
}

TEST_F(Playback, RealMoviesPlayToTheirEnd) {
    struct Case {
        const char *file;
        int minimumPictures;
        AVRational sampleAspect;
    };
    const Case cases[] = {
        {"avi__avc-aac.avi", 20, {4, 3}}, // video packets carry dts only
        {"mp4__avc-ac3.mp4", 20, {4, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = sharedMovie(c.file);
        // Skipping leaves the whole test, so a missing first recording also keeps the second from
        // being played.
        if (!fileExists(path)) GTEST_SKIP() << "shared data not present: " << path;
        shownPictures.clear();
        start(path);
        double seconds = playToEnd(6);
        EXPECT_TRUE(playbackReachedEnd(state));
        EXPECT_LT(seconds, 3.0);
        ASSERT_GE(static_cast<int>(shownPictures.size()), c.minimumPictures);
        for (size_t i = 1; i < shownPictures.size(); i++)
            EXPECT_GT(shownPictures[i].pts, shownPictures[i - 1].pts) << i;
        EXPECT_EQ(av_cmp_q(state->frameSlot.sampleAspect, c.sampleAspect), 0);
        EXPECT_EQ(state->audioChannels, 2);
        EXPECT_LT(stop(), 0.5);
    }
}

TEST_F(Playback, RealTransportStreamKeepsItsStartTimeAndMixesDown51) {
    std::string path = sharedMovie("hevc.ts");
    if (!fileExists(path)) GTEST_SKIP() << "shared data not present: " << path;
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    ASSERT_GE(shownPictures.size(), 3u);
    // The stream's own start, about 1.48 s in microseconds, is kept and not moved to 0. The
    // pictures carry the same offset, as the next check shows.
    EXPECT_EQ(getMovieStartTime(state), 1483333);
    EXPECT_GE(shownPictures.front().pts, 1.48);
    EXPECT_EQ(state->audioChannels, 2) << "AAC 5.1 plays on two channels";
    EXPECT_EQ(shownPictures.front().width, 1920);
}

TEST_F(Playback, RealAudioOnlyMovieCyclesBetweenItsTwoTracks) {
    std::string path = sharedMovie("multiple-aac-tracks.mp4");
    if (!fileExists(path)) GTEST_SKIP() << "shared data not present: " << path;
    start(path);
    runLoop(3, [this] { return state->inputOpened != 0; });
    ASSERT_EQ(state->audioStreamIndex, 0);
    // The main thread switches the wave display on at its first refresh after the open.
    runLoop(0.5, [this] { return state->showAudioWaves != 0; });
    EXPECT_EQ(state->showAudioWaves, 1);
    requestStreamCycle(state, AVMEDIA_TYPE_AUDIO);
    // The counter starts at 0 for a new playback, so 1 and 2 stand for the first and the second
    // request handled.
    runLoop(3, [this] { return state->streamCyclesDone == 1; });
    EXPECT_EQ(state->audioStreamIndex, 1);
    requestStreamCycle(state, AVMEDIA_TYPE_AUDIO);
    runLoop(3, [this] { return state->streamCyclesDone == 2; });
    EXPECT_EQ(state->audioStreamIndex, 0) << "the cycle wraps to the first track";
    // The reopened track plays on.
    runLoop(0.4, [] { return false; });
    EXPECT_GT(getAudioClock(state), 0.2);
}

TEST_F(Playback, RealSubtitleOnlyStreamHasNothingToPlay) {
    std::string path = std::string(SHARED_DATA_DIR) + "/subtitles/lostillusions.first100.en.sup";
    if (!fileExists(path)) GTEST_SKIP() << "shared data not present: " << path;
    testing::internal::CaptureStderr();
    start(path);
    runLoop(5, [] { return false; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(quitReceived);
    EXPECT_NE(err.find(path + ": could not open codecs\n"), std::string::npos) << err;
}

TEST_F(Playback, LongMovieNameIsCutAndStillEndsInAMessage) {
    std::string name = directory + "/" + std::string(2000, 'm') + ".avi";
    testing::internal::CaptureStderr();
    start(name);
    // One place of the buffer is kept for the terminating zero. The playback works with the cut
    // name, so the message further down also shows the cut one.
    EXPECT_EQ(strlen(state->fileName), static_cast<size_t>(PLAYBACK_FILE_NAME_SIZE - 1));
    EXPECT_EQ(std::string(state->fileName), name.substr(0, PLAYBACK_FILE_NAME_SIZE - 1));
    runLoop(5, [] { return false; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(quitReceived);
    EXPECT_NE(err.find(name.substr(0, PLAYBACK_FILE_NAME_SIZE - 1) + ": "), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Picture turns

struct TurnCase {
    const char *name;
    // A pixel at (x, y) moves to (a * x + c * y, b * x + d * y), apart from the shift back into
    // the picture. For "clockwise" that is (-y, x), in line with the formula h - 1 - y, x of its
    // row.
    int32_t a, b, c, d; // the display matrix's 2 by 2 part, in whole units
    bool swaps;
    // Where stored pixel (x, y) of a w × h picture is seen, worked out by hand from
    // what the turn looks like.
    void (*seen)(int w, int h, int x, int y, int *sx, int *sy);
};

const TurnCase turnCases[] = {
    {"identity", 1, 0, 0, 1, false,
     [](int, int, int x, int y, int *sx, int *sy) { *sx = x, *sy = y; }},
    // The phone's -90: a quarter clockwise, the top-left corner goes to the top right.
    {"clockwise", 0, 1, -1, 0, true,
     [](int, int h, int x, int y, int *sx, int *sy) { *sx = h - 1 - y, *sy = x; }},
    {"counterClockwise", 0, -1, 1, 0, true,
     [](int w, int, int x, int y, int *sx, int *sy) { *sx = y, *sy = w - 1 - x; }},
    {"halfTurn", -1, 0, 0, -1, false,
     [](int w, int h, int x, int y, int *sx, int *sy) { *sx = w - 1 - x, *sy = h - 1 - y; }},
    {"mirrorLeftRight", -1, 0, 0, 1, false,
     [](int w, int, int x, int y, int *sx, int *sy) { *sx = w - 1 - x, *sy = y; }},
    {"mirrorUpDown", 1, 0, 0, -1, false,
     [](int, int h, int x, int y, int *sx, int *sy) { *sx = x, *sy = h - 1 - y; }},
    // Mirrored quarter turns: across the main diagonal, and across the other one.
    {"transpose", 0, 1, 1, 0, true,
     [](int, int, int x, int y, int *sx, int *sy) { *sx = y, *sy = x; }},
    {"antiTranspose", 0, -1, -1, 0, true,
     [](int w, int h, int x, int y, int *sx, int *sy) { *sx = h - 1 - y, *sy = w - 1 - x; }},
};

// GoogleTest finds this function by the argument's type and uses it to name the parameter in
// messages. Without it the struct would be printed as raw bytes.
void PrintTo(const TurnCase &c, std::ostream *os) {
    *os << c.name;
}

class TurnTest : public ::testing::TestWithParam<TurnCase> {};

static std::vector<int32_t> matrixOf(const TurnCase &c, int32_t unit = 65536) {
    // A display matrix has nine numbers in rows of three. The 2 by 2 part is in 16.16 fixed point,
    // so 65536 is 1.0, while the last number has 30 fraction bits and is 1.0 as 1 << 30.
    return {c.a * unit, c.b * unit, 0, c.c * unit, c.d * unit, 0, 0, 0, 1 << 30};
}

// Plane values differ along every row and column and between planes, so a misplaced
// sample shows.
static uint8_t planeValue(int plane, int x, int y) {
    // The value wraps at 256. Within a plane 37 pixels wide, y * 37 + x simply numbers the pixels,
    // so equal values are 256 pixels apart and a shift by a few rows or columns can't go
    // unnoticed.
    return static_cast<uint8_t>(plane * 101 + y * 37 + x);
}

TEST_P(TurnTest, EveryPixelLandsWhereTheTurnShowsIt) {
    const TurnCase &c = GetParam();
    std::vector<int32_t> matrix = matrixOf(c);
    PictureTurn turn = pictureTurnOfMatrix(matrix.data());
    EXPECT_EQ(turnSwapsSides(turn), c.swaps);
    EXPECT_EQ(isIdentityTurn(turn), std::string(c.name) == "identity");

    // Not square, so a swap of the sides cannot hide: a small even picture, and one
    // with odd sides (chroma 19 × 11), wider than a tile of the turn.
    const struct { int w, h; } sizes[] = {{6, 4}, {37, 21}};
    for (const auto &size : sizes) {
        const int w = size.w, h = size.h;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        AVFrame *stored = av_frame_alloc();
        AVFrame *seen = av_frame_alloc();
        ASSERT_TRUE(stored && seen);
        stored->format = seen->format = AV_PIX_FMT_YUV420P;
        stored->width = w;
        stored->height = h;
        // The target's size comes from the turn and has to be set, like the format, before its
        // buffer is allocated. turnPicture writes into the frame given and needs it in the turned
        // size.
        turnedSize(turn, w, h, &seen->width, &seen->height);
        EXPECT_EQ(seen->width, c.swaps ? h : w);
        EXPECT_EQ(seen->height, c.swaps ? w : h);
        ASSERT_GE(av_frame_get_buffer(stored, 0), 0);
        ASSERT_GE(av_frame_get_buffer(seen, 0), 0);
        for (int plane = 0; plane < 3; plane++) {
            // Chroma planes have half the size, rounded up: 37 by 21 gives 19 by 11. Rounding down
            // would leave the last column and row of an odd picture unchecked.
            int pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++)
                    stored->data[plane][y * stored->linesize[plane] + x] = planeValue(plane, x, y);
        }
        ASSERT_EQ(turnPicture(stored, seen, turn), 0);
        int misplaced = 0;
        for (int plane = 0; plane < 3; plane++) {
            int pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    int sx = 0, sy = 0;
                    // The plane's own width and height are passed, so one formula serves luma and
                    // chroma. Clockwise in the 6 by 4 picture, luma pixel (0, 0) is expected at
                    // (3, 0), the top right corner of the 4 by 6 result.
                    c.seen(pw, ph, x, y, &sx, &sy);
                    // The counter is raised only for a wrong pixel, as the second half of the
                    // condition isn't evaluated otherwise. It keeps counting after the fifth, so
                    // the total is right while the output stays short.
                    if (seen->data[plane][sy * seen->linesize[plane] + sx] !=
                            planeValue(plane, x, y) &&
                        misplaced++ < 5)
                        ADD_FAILURE() << "plane " << plane << " stored (" << x << ", " << y
                                      << ") not at (" << sx << ", " << sy << ")";
                }
        }
        EXPECT_EQ(misplaced, 0);
        av_frame_free(&stored);
        av_frame_free(&seen);
    }
}

TEST_P(TurnTest, ScaledOrNoisyMatricesNameTheSameTurn) {
    const TurnCase &c = GetParam();
    PictureTurn exact = pictureTurnOfMatrix(matrixOf(c).data());
    // Twice the size (a scaling matrix) and a rounding error in the zeros.
    std::vector<int32_t> scaled = matrixOf(c, 2 * 65536);
    std::vector<int32_t> noisy = matrixOf(c);
    // Indices 0, 1, 3 and 4 are the 2 by 2 part. A 3 in place of a 0 is 3/65536, the size of error
    // that rounding a sine or cosine leaves, and it must not turn a plain quarter turn into "no
    // turn".
    for (int i : {0, 1, 3, 4})
        if (noisy[i] == 0) noisy[i] = 3;
    for (const std::vector<int32_t> &m : {scaled, noisy}) {
        PictureTurn turn = pictureTurnOfMatrix(m.data());
        EXPECT_EQ(turn.xByX, exact.xByX);
        EXPECT_EQ(turn.xByY, exact.xByY);
        EXPECT_EQ(turn.yByX, exact.yByX);
        EXPECT_EQ(turn.yByY, exact.yByY);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so the cases above are
// named without spaces.
INSTANTIATE_TEST_SUITE_P(Turns, TurnTest, ::testing::ValuesIn(turnCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Matrices that are no turn of the pixel grid show the picture as stored.
TEST(PictureTurnOfMatrix, OtherMatricesShowThePictureAsStored) {
    // 46341 is 65536 times the cosine of 45 degrees, a real rotation but not one that maps pixels
    // onto pixels. The shear and the all-zero matrix don't do so either, and a null pointer stands
    // for a stream without a matrix.
    int32_t slant45[9] = {46341, 46341, 0, -46341, 46341, 0, 0, 0, 1 << 30};
    int32_t zeros[9] = {};
    int32_t shear[9] = {65536, 65536, 0, 0, 65536, 0, 0, 0, 1 << 30};
    for (const int32_t *m :
         {static_cast<const int32_t *>(slant45), static_cast<const int32_t *>(zeros),
          static_cast<const int32_t *>(shear), static_cast<const int32_t *>(nullptr)})
        EXPECT_TRUE(isIdentityTurn(pictureTurnOfMatrix(m)));
}

TEST(PictureTurn, SampleAspectTurnsWithThePicture) {
    // The order is xByX, xByY, yByX, yByY: the second number says how the stored y enters the seen
    // x. It is therefore the transposed order of the display matrix, where clockwise reads 0, 1,
    // -1, 0.
    PictureTurn quarter = {0, -1, 1, 0}, half = {-1, 0, 0, -1};
    AVRational wide = {2, 1};
    AVRational turned = turnedSampleAspect(quarter, wide);
    // A quarter turn swaps the sides of a pixel, so 2:1 becomes 1:2. The half turn leaves them,
    // and 0:1, which stands for unknown, must not become 1:0.
    EXPECT_EQ(turned.num, 1);
    EXPECT_EQ(turned.den, 2);
    EXPECT_EQ(av_cmp_q(turnedSampleAspect(half, wide), wide), 0);
    // Unknown stays unknown.
    AVRational unknown = turnedSampleAspect(quarter, AVRational{0, 1});
    EXPECT_EQ(unknown.num, 0);
}

// The turn takes any size and format it says it takes; 4:2:2 is not one (a quarter
// turn would make it 4:4:0).
TEST(PictureTurn, OddSizesAndOtherFormats) {
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_YUV420P));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_YUVJ420P));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_YUV420P10LE));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_NV12));
    EXPECT_TRUE(canTurnPixelFormat(AV_PIX_FMT_RGB24));
    EXPECT_FALSE(canTurnPixelFormat(AV_PIX_FMT_YUV422P));
    EXPECT_FALSE(canTurnPixelFormat(AV_PIX_FMT_YUYV422));
    EXPECT_FALSE(canTurnPixelFormat(AV_PIX_FMT_PAL8));

    // A 5 × 3 NV12 picture (chroma pairs 3 × 2) turned clockwise: 3 × 5, chroma 2 × 3.
    PictureTurn clockwise = {0, -1, 1, 0};
    AVFrame *stored = av_frame_alloc();
    AVFrame *seen = av_frame_alloc();
    stored->format = seen->format = AV_PIX_FMT_NV12;
    stored->width = 5;
    stored->height = 3;
    seen->width = 3;
    seen->height = 5;
    ASSERT_GE(av_frame_get_buffer(stored, 0), 0);
    ASSERT_GE(av_frame_get_buffer(seen, 0), 0);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            stored->data[0][y * stored->linesize[0] + x] = planeValue(0, x, y);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
            // NV12 keeps U and V side by side in its second plane, so pair x starts at byte 2 * x.
            // They get the values of plane 1 and plane 2, which makes a swap within a pair
            // visible.
            stored->data[1][y * stored->linesize[1] + 2 * x] = planeValue(1, x, y);
            stored->data[1][y * stored->linesize[1] + 2 * x + 1] = planeValue(2, x, y);
        }
    ASSERT_EQ(turnPicture(stored, seen, clockwise), 0);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(seen->data[0][x * seen->linesize[0] + (2 - y)], planeValue(0, x, y));
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
            // Stored pair (x, y) is expected in row x and column 1 - y, since the chroma plane is
            // 2 pairs high. For luma above the same rule reads 2 - y with its 3 rows.
            const uint8_t *pair = seen->data[1] + x * seen->linesize[1] + 2 * (1 - y);
            EXPECT_EQ(pair[0], planeValue(1, x, y)); // the U and V of a pair stay together
            EXPECT_EQ(pair[1], planeValue(2, x, y));
        }
    // The wrong target size is refused, not written past.
    seen->width = 5;
    seen->height = 3;
    EXPECT_EQ(turnPicture(stored, seen, clockwise), -1);
    av_frame_free(&stored);
    av_frame_free(&seen);
}

TEST(InputStreams, TheFirstVideoAndAudioStreamUnderTheCallersRules) {
    // Streams by kind: V video, A audio, C cover art (a video stream holding one attached
    // picture), S subtitle.
    struct Case {
        const char *name;
        const char *streams;
        bool skipAttachedPictures, noVideo, noAudio;
        int video, audio;
    };
    // -1 means that no stream of the kind was chosen. In "CAV" the cover art is stream 0 and a
    // video stream by type, so it wins unless attached pictures are skipped, in which case the
    // search goes on to stream 2.
    const Case cases[] = {
        {"audio before video", "SAV", false, false, false, 2, 1},
        {"the first of each kind", "VVAA", false, false, false, 0, 2},
        {"cover art first counts as the video", "CAV", false, false, false, 0, 1},
        {"cover art first is passed over", "CAV", true, false, false, 2, 1},
        {"cover art alone leaves no video", "AC", true, false, false, -1, 0},
        {"-vn", "VA", false, true, false, -1, 1},
        {"-an", "VA", true, false, true, 0, -1},
        {"subtitles only", "S", false, false, false, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AVFormatContext *input = avformat_alloc_context();
        ASSERT_NE(input, nullptr);
        // Streams are numbered in the order they are added, so a letter's place in the string is
        // the index the case expects.
        for (const char *kind = c.streams; *kind; kind++) {
            AVStream *stream = avformat_new_stream(input, nullptr);
            ASSERT_NE(stream, nullptr);
            stream->codecpar->codec_type = *kind == 'A'   ? AVMEDIA_TYPE_AUDIO
                                           : *kind == 'S' ? AVMEDIA_TYPE_SUBTITLE
                                                          : AVMEDIA_TYPE_VIDEO;
            // Cover art has the video type like a real video stream. Only this flag tells the two
            // apart, so the choice can't be made by type alone.
            if (*kind == 'C') stream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
        }
        InputOpenRules rules;
        rules.skipAttachedPictures = c.skipAttachedPictures;
        rules.noVideo = c.noVideo;
        rules.noAudio = c.noAudio;
        InputStreams chosen = chooseInputStreams(input, rules);
        EXPECT_EQ(chosen.video, c.video);
        EXPECT_EQ(chosen.audio, c.audio);
        // Nothing was opened, so freeing the context is enough; it takes the streams added above
        // with it.
        avformat_free_context(input);
    }
}

TEST(InputStreams, OpensAMovieAndSaysWhyAnInputDoesNot) {
    std::string dir = makeTempDir();
    std::string movie = dir + "/movie.mkv", notes = dir + "/notes.avi";
    std::string error;
    ASSERT_TRUE(writeMovie(audioVideoMovie(movie, 0.5), &error)) << error;
    writeFile(notes, "not a movie\n");
    struct Case {
        std::string fileName;
        bool exactOpenErrors;
        std::string message; // empty: opens
    };
    const Case cases[] = {
        {movie, false, ""},
        {dir + "/missing.mkv", false,
         dir + "/missing.mkv: I/O error occured\nUsually that means that input file is "
               "truncated and/or corrupted.\n"},
        // A text file its name calls a movie: the precise message only when asked for.
        {notes, true, notes + ": Unknown format\n"},
        {notes, false, notes + ": Error while parsing header\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName + (c.exactOpenErrors ? " (exact)" : ""));
        InputOpenRules rules;
        rules.exactOpenErrors = c.exactOpenErrors;
        InputStreams streams;
        // A value that neither outcome expects. On a failure the indices have to be set to -1, and
        // this shows that they are written and not just left at a default.
        streams.video = 7;
        // Only our messages: the library's own notes (a weak probe) are not asked about.
        int level = av_log_get_level();
        av_log_set_level(AV_LOG_QUIET);
        testing::internal::CaptureStderr();
        AVFormatContext *input = openInputStreams(c.fileName.c_str(), nullptr, rules, &streams);
        std::string printed = testing::internal::GetCapturedStderr();
        av_log_set_level(level);
        // The whole output is compared, so a successful open must print nothing, and a failed one
        // nothing beyond its message.
        EXPECT_EQ(printed, c.message);
        EXPECT_EQ(input != nullptr, c.message.empty());
        if (input) {
            // The fixture's video comes first, its audio second.
            EXPECT_EQ(streams.video, 0);
            EXPECT_EQ(streams.audio, 1);
            EXPECT_EQ(input->streams[streams.video]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
        } else {
            EXPECT_EQ(streams.video, -1);
            EXPECT_EQ(streams.audio, -1);
        }
        // Also reached after a failed open, where the pointer is null and the call does nothing.
        avformat_close_input(&input);
    }
    removeTree(dir);
}
