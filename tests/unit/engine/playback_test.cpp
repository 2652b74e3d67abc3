// Whole playbacks of fixture movies and of the real ones in the shared data folder.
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
// Whole playbacks

struct ShownPicture {
    // The slot's time in seconds; in a 25 fps fixture picture k belongs at k * 0.04.
    double pts;
    // The number read back out of the picture's own pixels, so that a dropped, repeated or
    // misplaced picture is noticed whatever its time says; -1 if the slot held no picture.
    int frameIndex;
    int width, height;
    // When the hook ran, in microseconds. Spans of it are compared with spans of pts to see that
    // playback keeps real time.
    int64_t wallUs;
    bool ownBuffer; // the slot's picture is YUV 4:2:0 in a buffer no one else holds
    // Copied from the slot; the seek test looks for it to tell the picture a seek landed on from
    // older ones still being shown.
    bool seekLanding;
};

// The hooks receive only the playback record, so what they see is gathered in these file-level
// variables. SetUp clears them for each test; a test that plays several movies and counts pictures
// from zero clears the list itself between them.
static std::vector<ShownPicture> shownPictures;
static int waveCalls = 0;
static int statusCalls = 0;

// Reads the frame number drawn into the slot's picture: converts the planes to packed RGB and lets
// frameIndexFromPicture decode the result.
static int frameIndexOfSlot(const FrameSlot &slot) {
    if (!slot.picture) return -1;
    std::vector<uint8_t> rgb(static_cast<size_t>(slot.width) * slot.height * 3);
    // Source and target have the same size, so only the colours are converted. The source format
    // is fixed as YUV 4:2:0, which is what a slot is expected to hold.
    SwsContext *scaler =
        sws_getContext(slot.width, slot.height, AV_PIX_FMT_YUV420P, slot.width, slot.height,
                       AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t *planes[1] = {rgb.data()};
    // Rows are packed without padding, three bytes a pixel: 960 bytes for a picture 320 wide. The
    // buffer above is sized to match.
    int linesize[1] = {slot.width * 3};
    sws_scale(scaler, slot.picture->data, slot.picture->linesize, 0, slot.height, planes, linesize);
    sws_freeContext(scaler);
    return frameIndexFromPicture(rgb.data(), linesize[0], slot.width, slot.height);
}

static void recordPicture(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    // The null check comes first because the other two read the picture. av_frame_is_writable
    // holds only when this frame has the sole reference to its buffers, so a picture still shared
    // with the decoder gives false.
    bool ownBuffer = slot.picture && slot.picture->format == AV_PIX_FMT_YUV420P &&
                     av_frame_is_writable(slot.picture);
    // The values are matched by position, so their order must follow the fields of ShownPicture.
    shownPictures.push_back({slot.pts, frameIndexOfSlot(slot), slot.width, slot.height,
                             av_gettime(), ownBuffer, slot.seekLanding != 0});
}
static void countWaves(PlaybackState *) {
    waveCalls++;
}
static void countStatus(PlaybackState *) {
    statusCalls++;
}

class Playback : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The last argument, 0, keeps a driver already set in the environment; the dummy one is
        // only a default for machines without sound or screen.
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS), 0) << SDL_GetError();
        // Must come before the first runLoop, which compares incoming events with the types
        // registered here. Once is enough for the whole suite.
        ASSERT_EQ(registerPlaybackEvents(), 0);
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        directory = makeTempDir();
        shownPictures.clear();
        waveCalls = statusCalls = 0;
        settings = EngineSettings{};
        settings.displayWidth = 640;
        settings.displayHeight = 480;
        settings.hooks = {recordPicture, countWaves, countStatus};
        // stepFlag is global to the process and not part of the playback record, so a test that
        // ended early could otherwise leave step mode on for the next.
        stepFlag = 0;
        // Events carry a PlaybackState pointer in user.data1. One left from the previous test
        // would make runLoop use a record that has been destroyed, so the queue is emptied first.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        // Ends a playback that a test left running or that a failed ASSERT cut short, before the
        // folder with its movie is removed.
        if (state) stop();
        removeTree(directory);
    }

    std::string writeFixture(const MovieSpec &spec) {
        std::string error;
        EXPECT_TRUE(writeMovie(spec, &error)) << error;
        return spec.path;
    }

    // A failed ASSERT here leaves only this helper, not the calling test.
    void start(const std::string &path) {
        state = createPlayback(settingsFor(path));
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(currentPlayback, state);
    }

    // Returns the seconds destroyPlayback took.
    double stop() {
        auto begin = std::chrono::steady_clock::now();
        destroyPlayback(state);
        // Cleared so that TearDown does not destroy the same record a second time.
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
        // quitReceived stays set once a QuitEvent has come, so later loops of the same test return
        // at once unless the test clears it.
        while (elapsed() < timeoutSeconds && !quitReceived && !done()) {
            SDL_Event event;
            // The wait of at most 5 ms also sets how late `done` or the time limit is noticed when
            // no event comes.
            if (!SDL_WaitEventTimeout(&event, 5)) continue;
            if (event.type == allocPictureEventType) {
                // Counted even when the request is not served, so that a test can leave an
                // allocation pending and still see that it was asked for.
                allocEvents++;
                if (allocatePictures)
                    handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
            } else if (event.type == refreshEventType) {
                refreshEvents++;
                handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
            } else if (event.type == quitEventType) {
                quitReceived = true;
                // The event must name the playback under test, not an earlier one.
                EXPECT_EQ(event.user.data1, state);
            } else if (event.type == stepPauseEventType) {
                handleStepPauseEvent(static_cast<PlaybackState *>(event.user.data1));
            }
        }
        return elapsed();
    }

    // Also returns when the time is up or a QuitEvent arrives, so callers check playbackReachedEnd
    // themselves.
    double playToEnd(double timeoutSeconds) {
        return runLoop(timeoutSeconds, [this] { return playbackReachedEnd(state); });
    }

    // The test's settings: a 640 by 480 window and the hooks above; what a test changes
    // holds for its next playbacks.
    EngineSettings settings;
    // Works on a copy, so the shared settings keep no file name or format. The copy only borrows
    // the path's characters: the string must live at least until createPlayback has returned.
    EngineSettings settingsFor(const std::string &path, const AVInputFormat *format = nullptr) {
        EngineSettings playback = settings;
        playback.fileName = path.c_str();
        playback.inputFormat = format;
        return playback;
    }

    std::string directory;
    PlaybackState *state = nullptr;
    bool quitReceived = false;
    // Not reset by stop or start: a test that expects a count for each of several movies has to
    // clear it.
    int allocEvents = 0;
    int refreshEvents = 0;
};

// Every picture, in order, none dropped, at about real time.
static void expectAllPicturesInOrder(int expectedCount) {
    // Has to be an ASSERT: the loop below indexes the list up to expectedCount.
    ASSERT_EQ(static_cast<int>(shownPictures.size()), expectedCount);
    for (int i = 0; i < expectedCount; i++) {
        // Number equal to position for the whole list rules out a dropped, a repeated and a
        // swapped picture in one check.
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
    // 2 s at 25 pictures a second. The last of the 50 starts at 49 * 0.04 = 1.96 s, which is also
    // the span from the first to the last picture.
    expectAllPicturesInOrder(50);
    EXPECT_NEAR(shownPictures.back().pts, 49 * 0.04, 1e-6);
    // Microseconds to seconds. This measures only the time between pictures, so a slow open does
    // not count against real-time playback.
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

struct FixtureCase {
    const char *name;
    // Each case names the function that builds its movie, so one loop can write and play them all.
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
        // The last picture of a 1 s movie is due at 0.96 s, so a run under 0.8 s would mean the
        // pictures were not paced.
        EXPECT_GT(seconds, 0.8);
        EXPECT_LT(seconds, 2.5);
        // Without an audio stream the channel count says nothing, so it is taken as 0 to match the
        // table.
        EXPECT_EQ(state->audioStreamIndex >= 0 ? state->audioChannels.load() : 0, c.audioChannels);
        const FrameSlot &slot = state->frameSlot;
        // av_cmp_q compares by value, so an equal ratio in other terms, such as 32/30 for 16/15,
        // passes too.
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
    // This is what separates decode order from display order, so a packet's decode time is no
    // longer the time of the picture that comes out with it.
    spec.video[0].bFrames = 2;
    start(writeFixture(spec));
    playToEnd(6);
    EXPECT_TRUE(playbackReachedEnd(state));
    expectAllPicturesInOrder(25);
    // The expected time comes from the number in the picture: picture 7 must be shown at 0.28 s,
    // whatever packet released it.
    for (const auto &shown : shownPictures)
        EXPECT_NEAR(shown.pts, shown.frameIndex * 0.04, 1e-3) << "picture " << shown.frameIndex;
    EXPECT_LT(stop(), 0.5);
}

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
    // The last row repeats the codec and format of the first with motion vectors on, so the
    // drawing alone makes an own buffer necessary. A false in the last column means the buffer is
    // not checked, not that it must be shared.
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
        // The check at the end of the loop expects one allocation for each movie, not one for all
        // six.
        allocEvents = 0;
        settings.decoder.motionVectors = c.motionVectors;
        MovieSpec spec = videoOnlyMovie(directory + "/" + c.fileName, 1);
        spec.format.clear(); // from the file name
        spec.video[0].codec = c.codec;
        spec.video[0].pixelFormat = c.pixelFormat;
        start(writeFixture(spec));
        playToEnd(6);
        // Back to the default before the checks, since an ASSERT among them may leave the test.
        settings.decoder.motionVectors = 0;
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
    // How many pictures survive depends on where the file was cut, so the count is only bounded;
    // the ones shown must still be numbered 0, 1, 2 and so on without a gap.
    ASSERT_GT(shownPictures.size(), 5u);
    EXPECT_LT(shownPictures.size(), 50u);
    for (size_t i = 0; i < shownPictures.size(); i++)
        EXPECT_EQ(shownPictures[i].frameIndex, static_cast<int>(i));
}

// Zero crossings per second of channel 0 over the latest `frames` sample frames of the
// wave ring: twice the tone's frequency.
static double crossingsPerSecond(PlaybackState *state, int frames, int *peak) {
    int channels = state->audioChannels;
    std::vector<int16_t> samples;
    // The samples are copied under the mutex, since playback goes on filling the ring; the
    // counting is done after it is released.
    SDL_LockMutex(state->waveSamplesMutex);
    int end = state->waveSampleIndex;
    // Walks from the oldest wanted frame to the newest in steps of one frame, which stays on
    // channel 0. Adding WAVE_SAMPLE_COUNT keeps the index from going negative when the span
    // crosses the ring's start, provided frames * channels is no larger than the ring.
    for (int i = frames * channels; i > 0; i -= channels)
        samples.push_back(state->waveSamples[(end - i + WAVE_SAMPLE_COUNT) % WAVE_SAMPLE_COUNT]);
    SDL_UnlockMutex(state->waveSamplesMutex);
    int crossings = 0;
    *peak = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        *peak = std::max(*peak, std::abs(static_cast<int>(samples[i])));
        // A change of sign between neighbours is one crossing; a zero sample counts as positive.
        if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) crossings++;
    }
    // 8192 frames at 44100 Hz last about 0.186 s, in which a 440 Hz tone crosses zero some 163
    // times, or 880 a second. One crossing more or less shifts the result by about 5, well inside
    // the tolerance of the tests.
    return crossings / (static_cast<double>(frames) / state->audioSampleRate);
}

TEST_F(Playback, AudioOnlyMovieShowsTheWaveDisplayAndEnds) {
    std::string path = writeFixture(audioOnlyMovie(directory + "/a.wav", 1));
    start(path);
    double seconds = playToEnd(6);
    ASSERT_TRUE(playbackReachedEnd(state));
    // The test never sets this itself: the engine has to switch the display on when there is no
    // video.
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
    state = createPlayback(settingsFor(path));
    ASSERT_NE(state, nullptr);
    state->showAudioWaves = 1;
    // Plays well past the 0.19 s that 8192 frames cover, so the samples examined are all tone and
    // no initial silence.
    runLoop(0.6, [] { return false; });
    int peak = 0;
    EXPECT_NEAR(crossingsPerSecond(state, 8192, &peak), 880, 30);
    EXPECT_NEAR(peak, 16384, 800); // amplitude 0.5
    EXPECT_EQ(state->audioSampleRate, 44100);

    int first = state->audioStreamIndex;
    // Read before the request, so the loop below can wait for the counter to move; that shows the
    // request was handled, whichever stream came of it.
    unsigned done = state->streamCyclesDone;
    requestStreamCycle(state, AVMEDIA_TYPE_AUDIO);
    runLoop(3, [&] { return state->streamCyclesDone != done; });
    ASSERT_NE(state->audioStreamIndex, first);
    // The two streams differ in sample rate, so the new rate shows that the audio was really
    // reopened for the second one.
    EXPECT_EQ(state->audioSampleRate, 48000);
    runLoop(0.6, [] { return false; });
    // Twice 880 Hz. The peak below has a wider tolerance because AAC is lossy.
    EXPECT_NEAR(crossingsPerSecond(state, 8192, &peak), 1760, 40);
    EXPECT_NEAR(peak, 16384, 1600);
}

TEST_F(Playback, ExternalClockStartsAtThePlaybackStartAndFollowsSeeks) {
    std::string path = writeFixture(audioVideoMovie(directory + "/av.mkv", 4));
    settings.syncMode = SYNC_EXTERNAL;
    settings.startTimeUs = 1000000;
    start(path);
    runLoop(3, [this] { return state->inputOpened != 0; });
    // The time since the open is measured and not assumed to be 0.3 s, so a slow machine does not
    // upset the comparison.
    auto opened = std::chrono::steady_clock::now();
    runLoop(0.3, [] { return false; });
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    // The clock starts at startTimeUs, 1 s into the movie, and runs on from there with the wall
    // clock.
    EXPECT_NEAR(getMasterClock(state), 1.0 + elapsed, 0.1);
    // Pictures are shown against it: the one on screen is near the clock.
    EXPECT_NEAR(state->shownPts, getMasterClock(state), 0.2);

    requestSeek(state, 3000000, false);
    // Ends as soon as the seek has been handled, so the clock has had no time to move far from the
    // 3 s asked for.
    runLoop(3, [this] { return !seekPending(state); });
    EXPECT_NEAR(getMasterClock(state), 3.0, 0.1);
}

TEST_F(Playback, BackwardSeekAfterTheEndPlaysAgain) {
    std::string path = writeFixture(videoOnlyMovie(directory + "/v.avi", 1));
    start(path);
    playToEnd(6);
    ASSERT_TRUE(playbackReachedEnd(state));
    // Pictures from this index on belong to the run after the seek.
    size_t firstRun = shownPictures.size();
    requestSeek(state, 0, true);
    runLoop(6, [&] { return shownPictures.size() >= firstRun + 5; });
    ASSERT_GE(shownPictures.size(), firstRun + 5);
    // The fifth picture of a replay from the start is due at 0.16 s; a time of 0.5 s or more would
    // mean it did not go back to the beginning.
    EXPECT_LT(shownPictures[firstRun + 4].pts, 0.5);
    EXPECT_FALSE(seekPending(state));
    // The seek must clear the end condition, or the second playToEnd would return at once without
    // playing anything.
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
    // Waits for four pictures and looks at the last, which leaves room for pictures of the old
    // position that were already on their way.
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
    // 12 s at 25 pictures a second: 300 pictures, with key frames at 0, 125 and 250.
    std::string path = writeFixture(sparseKeyFramesMovie(directory + "/sparse.mkv", 12));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    // The expected picture is the target times 25, rounded down: 3.3 s gives 82.5, so 82, and 4.99
    // s gives 124.75, so 124, the last one before the key frame at 125. Targets outside the movie
    // are held to its ends, pictures 0 and 299.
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
        // The cases run one after another on the same playback, so each sets its own pause state.
        // The flag comes first, then the two calls that adjust the clocks to it.
        state->paused = c.paused ? 1 : 0;
        notePauseChange(state);
        if (!c.paused) resumePictureClocks(state);
        size_t before = shownPictures.size();
        requestSeek(state, c.targetUs, false);
        // Looks only at pictures shown since the request; the landings of earlier cases stay in
        // the list.
        auto landed = [&] {
            for (size_t i = before; i < shownPictures.size(); i++)
                if (shownPictures[i].seekLanding) return true;
            return false;
        };
        runLoop(5, landed);
        ASSERT_TRUE(landed());
        // Index of the landing picture. Anything between `before` and it was still shown from the
        // old position and is passed over.
        size_t at = before;
        while (!shownPictures[at].seekLanding) at++;
        EXPECT_EQ(shownPictures[at].frameIndex, c.frame);
        EXPECT_NEAR(shownPictures[at].pts, c.frame / 25.0, 0.001);
        EXPECT_NEAR(state->shownPts, c.frame / 25.0, 0.001);
        if (c.paused) {
            // Keeps the event loop running for half a second while paused: the landing picture
            // must remain the last one shown.
            runLoop(0.5, [] { return false; });
            EXPECT_EQ(shownPictures.size(), at + 1) << "a picture after the target while paused";
            EXPECT_EQ(state->paused, 1);
            continue;
        }
        // The sound starts at the target as well (before the start: at the start).
        double targetSeconds = std::max<double>(c.targetUs, 0) / 1e6;
        // The landing picture and five more, which must follow it one by one without a gap.
        runLoop(5, [&] { return shownPictures.size() >= at + 6; });
        ASSERT_GE(shownPictures.size(), at + 6);
        for (size_t i = at + 1; i < at + 6; i++)
            EXPECT_EQ(shownPictures[i].frameIndex, c.frame + static_cast<int>(i - at));
        // Sound from the key frame would put the clock below the target. The five pictures take
        // 0.2 s, and the rest of the 0.8 s is slack.
        EXPECT_GE(getAudioClock(state), targetSeconds);
        EXPECT_LT(getAudioClock(state), targetSeconds + 0.8);
    }
}

TEST_F(Playback, StreamCycleSwitchesToTheOtherVideoStream) {
    std::string path = writeFixture(twoVideoStreamsMovie(directory + "/two.mkv", 3));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 3; });
    ASSERT_GE(shownPictures.size(), 3u);
    // The two video streams differ in width, 320 and 160, so the width of a shown picture tells
    // which stream it came from.
    EXPECT_EQ(shownPictures.back().width, 320);
    int first = state->videoStreamIndex;
    requestStreamCycle(state, AVMEDIA_TYPE_VIDEO);
    runLoop(5, [] { return !shownPictures.empty() && shownPictures.back().width == 160; });
    EXPECT_EQ(shownPictures.back().width, 160);
    EXPECT_NE(state->videoStreamIndex, first);
    EXPECT_FALSE(streamCyclePending(state));
    // Cycling the audio kind with one audio stream changes nothing.
    int audio = state->audioStreamIndex;
    unsigned done = state->streamCyclesDone;
    requestStreamCycle(state, AVMEDIA_TYPE_AUDIO);
    runLoop(3, [&] { return state->streamCyclesDone != done; });
    // A request that finds no other stream is still counted as done, which is why the loop waits
    // for the counter and not for a new index.
    EXPECT_EQ(state->streamCyclesDone, done + 1);
    EXPECT_EQ(state->audioStreamIndex, audio);
}

TEST_F(Playback, SubtitleCycleRunsOnEveryStreamThenOff) {
    std::string path = writeFixture(subtitledMovie(directory + "/sub.mkv", 2));
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 2; });
    ASSERT_EQ(state->subtitleStreamIndex, -1) << "no subtitle stream at start";
    std::vector<int> seen;
    // One press more than there are subtitle streams, so the last one reaches the off position.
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
    // The end condition also serves as a probe: it runs between events and looks at the first
    // published slot while it is still there. firstPts leaves its -1 at that moment, so later
    // slots are not examined.
    runLoop(6, [&] {
        if (state->subtitleSlotCount > 0 && firstPts < 0) {
            const SubtitleSlot &slot = state->subtitleSlots[state->subtitleReadIndex];
            firstPts = slot.pts;
            published = static_cast<int>(slot.subtitle.num_rects);
            // Palette in YUVA: Y within the studio range.
            const uint32_t *palette =
                reinterpret_cast<const uint32_t *>(slot.subtitle.rects[0]->data[1]);
            for (int c = 0; c < slot.subtitle.rects[0]->nb_colors; c++) {
                // Y is in bits 16 to 23 of a palette entry. An RGB white left unconverted would
                // have 255 there and fail the upper bound.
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
    settings.startTimeUs = 2000000;
    start(path);
    runLoop(5, [] { return !shownPictures.empty(); });
    ASSERT_FALSE(shownPictures.empty());
    // Lower than the 2 s asked for, since the seek may land on a key frame before the target, but
    // far from the start of the movie.
    EXPECT_GE(shownPictures.front().pts, 1.5);
}

TEST_F(Playback, InitialSeekThatCannotBeDoneIsReportedAndPlaybackStartsAtTheBeginning) {
    // The raw H.264 demuxer has neither time stamps nor an index to seek by.
    std::string path = writeFixture(noTimestampsMovie(directory + "/raw.h264", 1));
    settings.startTimeUs = 500000;
    // Capturing begins before the playback is created, because the message may be printed as soon
    // as its threads run.
    testing::internal::CaptureStderr();
    start(path);
    runLoop(5, [] { return shownPictures.size() >= 2; });
    std::string err = testing::internal::GetCapturedStderr();
    // The 500000 microseconds of startTimeUs appear as seconds with three decimals.
    EXPECT_NE(err.find(path + ": could not seek to position 0.500\n"), std::string::npos) << err;
    EXPECT_FALSE(quitReceived);
    ASSERT_GE(shownPictures.size(), 2u);
    EXPECT_EQ(shownPictures.front().frameIndex, 0);
}

TEST_F(Playback, TheStepPauseEventComesAfterTheThreeUserEvents) {
    // The three types are consecutive, in the order allocation, refresh, quit; the step event only
    // has to lie somewhere above them.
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
    // Set only after the pause has settled and pausedAt has been taken, so the pictures counted
    // below come from the steps.
    stepFlag = 1;
    for (int press = 0; press < 3; press++) {
        // Releasing the pause is the whole step: with stepFlag set, the engine is expected to
        // pause itself again after one packet.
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
    // The picture that asked for the allocation will never get it, so the stop has to end that
    // wait itself.
    EXPECT_LT(stop(), 0.5);

    // A second playback in the same test, this time stopped from a settled pause.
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
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The port is left at 0 by the initialisation above, so the system picks a free one;
    // getsockname reads it back for the URL.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Listening is enough: the system completes the connection by itself, so the client connects
    // and then waits for data without any call to accept.
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
    std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    start(url);
    runLoop(0.4, [] { return false; });
    // The open must still be waiting at this point; a QuitEvent would mean it had already failed
    // and that the stop below tested nothing.
    EXPECT_FALSE(quitReceived);
    EXPECT_LT(stop(), 1.0);
    close(server);
    // A stop is not an error: no QuitEvent was left behind.
    SDL_Event event;
    while (SDL_PollEvent(&event)) EXPECT_NE(event.type, quitEventType);
}

struct OpenErrorCase {
    const char *name;
    // Creates the input in the test's folder where one is needed and returns its path; several
    // cases only name a file that does not exist.
    std::function<std::string(const std::string &directory)> makeInput;
    // The text expected directly after the path on standard error.
    const char *message;
    // Name of the demuxer to force; null leaves the choice to the library.
    const char *forcedFormat = nullptr;
};

TEST_F(Playback, OpenErrorsPrintTheirMessageAndQuit) {
    auto corrupt = [](CorruptKind kind, const char *name) {
        // Captures by value, because the inner function is called long after the arguments of the
        // outer one are gone.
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
             // The 64 bytes the data chunk announces (0x40). The header above is built with an
             // explicit length of 30, since it contains zero bytes that would otherwise end the
             // string.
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
        // Without this the loop below would return at once from the second case on, still holding
        // the previous case's QuitEvent.
        quitReceived = false;
        testing::internal::CaptureStderr();
        // Calls createPlayback directly because start has no way to pass a forced format.
        state = createPlayback(
            settingsFor(path, c.forcedFormat ? av_find_input_format(c.forcedFormat) : nullptr));
        ASSERT_NE(state, nullptr);
        // The condition never holds, so the loop ends with the QuitEvent or, if none comes, after
        // 5 s and a failed check.
        runLoop(5, [] { return false; });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(quitReceived);
        EXPECT_NE(err.find(path + c.message), std::string::npos) << err;
        stop();
    }
}

TEST_F(Playback, NoUsableStreamPrintsCouldNotOpenCodecs) {
    std::string path = writeFixture(audioVideoMovie(directory + "/av.mkv", 1));
    // The file itself is sound; with both kinds switched off there is simply no stream left to
    // open.
    settings.noAudio = settings.noVideo = 1;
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
    // The tags come out under other names: artist is printed as Author, and of the date only the
    // year is kept.
    spec.metadata = {{"title", "A Title"}, {"artist", "Someone"}, {"date", "2014-05-01"}};
    std::string path = writeFixture(spec);
    settings.showStatus = 1;
    testing::internal::CaptureStderr();
    start(path);
    runLoop(5, [] { return !shownPictures.empty(); });
    std::string err = testing::internal::GetCapturedStderr();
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
        // The skip leaves the whole test, so the cases after a missing file are not run either.
        if (!fileExists(path)) GTEST_SKIP() << "shared data not present: " << path;
        shownPictures.clear();
        start(path);
        double seconds = playToEnd(6);
        EXPECT_TRUE(playbackReachedEnd(state));
        EXPECT_LT(seconds, 3.0);
        ASSERT_GE(static_cast<int>(shownPictures.size()), c.minimumPictures);
        // These recordings carry no drawn frame numbers, so only the rising times can show that
        // the order is right.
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
    // In microseconds. The first picture's time is checked against the same 1.48 s, which shows
    // that times are not shifted to begin at zero.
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
    // A new playback has done no cycles, so the counter can be compared with 1 and then 2
    // directly.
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
    // Subtitles alone do not make an input playable: the file opens, but without video or audio
    // the playback quits with a message.
    EXPECT_TRUE(quitReceived);
    EXPECT_NE(err.find(path + ": could not open codecs\n"), std::string::npos) << err;
}

TEST_F(Playback, LongMovieNameIsCutAndStillEndsInAMessage) {
    std::string name = directory + "/" + std::string(2000, 'm') + ".avi";
    testing::internal::CaptureStderr();
    start(name);
    // One less than the buffer, which keeps room for the terminating zero.
    EXPECT_EQ(strlen(state->fileName), static_cast<size_t>(PLAYBACK_FILE_NAME_SIZE - 1));
    EXPECT_EQ(std::string(state->fileName), name.substr(0, PLAYBACK_FILE_NAME_SIZE - 1));
    runLoop(5, [] { return false; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(quitReceived);
    // The message shows the shortened name, and the ": " after it proves that the long name did
    // not push the error text out.
    EXPECT_NE(err.find(name.substr(0, PLAYBACK_FILE_NAME_SIZE - 1) + ": "), std::string::npos);
}
