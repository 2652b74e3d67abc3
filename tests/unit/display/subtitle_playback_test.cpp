// Subtitles during real playbacks: the engine and the display on a dummy window, bitmap
// and text streams switched with t, and a real PGS stream over a fixture video.
#include "display/display.h"

#include <ass/ass.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "engine/engine.h"
#include "fixtures/movie_fixture.h"
#include "options/options.h"

#include <chrono>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "support/run_program.h"

#include "unit/display/display_fixture.h"

namespace {

// --- bitmap subtitles during playback: the engine and the display on a dummy window ---

// What one shown picture held at the probe point of each bitmap variant, in the slot
// before and after showPicture, and on the window afterwards.
struct ShownFrame {
    double pts;
    int subtitleStream;
    uint8_t before[2][3], after[2][3];
    Rgb screen[2];
};
static std::vector<ShownFrame> shownFrames;

// A point inside the rectangle of the cue of `variant` shown around `pts` (see
// subtitleCues), away from the picture's cell edges so the codec leaves it clean.
static PixelPoint probeFor(int variant, double pts) {
    if (variant == 1) return {260, 44};
    int k = static_cast<int>(pts);
    return {k % 4 == 3 ? 100 : 60, 180};
}

static void readSlotYuv(const AVFrame *picture, PixelPoint p, uint8_t yuv[3]) {
    yuv[0] = picture->data[0][p.y * picture->linesize[0] + p.x];
    yuv[1] = picture->data[1][p.y / 2 * picture->linesize[1] + p.x / 2];
    yuv[2] = picture->data[2][p.y / 2 * picture->linesize[2] + p.x / 2];
}

static void showAndRecord(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    if (!slot.picture) return showPicture(state);
    ShownFrame shown = {};
    shown.pts = slot.pts;
    shown.subtitleStream = state->subtitleStreamIndex;
    for (int v = 0; v < 2; v++) readSlotYuv(slot.picture, probeFor(v, slot.pts), shown.before[v]);
    showPicture(state);
    for (int v = 0; v < 2; v++) {
        PixelPoint p = probeFor(v, slot.pts);
        readSlotYuv(slot.picture, p, shown.after[v]);
        // The window is the movie's size: the picture lands on it pixel for pixel.
        shown.screen[v] = readPixel(screenSurface, p.x, p.y);
    }
    shownFrames.push_back(shown);
}

// Studio-range BT.601 back to RGB, for what the window should show.
static Rgb rgbOfYuv(const uint8_t yuv[3]) {
    double y = 1.164 * (yuv[0] - 16), u = yuv[1] - 128, v = yuv[2] - 128;
    auto clamp = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 255.0))); };
    return {clamp(y + 1.596 * v), clamp(y - 0.813 * v - 0.391 * u), clamp(y + 2.018 * u)};
}

// One press of t and what follows it: from `pressAt` (movie seconds) the subtitle
// stream `stream` is open; pictures from `checkFrom` to the next press show the cues of
// bitmap `variant` (-1: none) and nothing else.
struct SubtitlePhase {
    double pressAt;
    int stream;
    int variant;
    double checkFrom;
};

struct SubtitlePlaybackCase {
    const char *name;
    MovieSpec (*movie)(const std::string &path, double seconds);
    double seconds;
    std::vector<SubtitlePhase> phases;
};

void PrintTo(const SubtitlePlaybackCase &c, std::ostream *os) {
    *os << c.name;
}

static MovieSpec oneBitmapStreamMovie(const std::string &path, double seconds) {
    MovieSpec spec = audioVideoMovie(path, seconds);
    SubtitleTrack track;
    track.cues = subtitleCues(seconds, 0);
    spec.subtitles = {track};
    return spec;
}

class SubtitlePlayback : public testing::TestWithParam<SubtitlePlaybackCase> {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS), 0)
            << SDL_GetError();
        ASSERT_EQ(registerPlaybackEvents(), 0);
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        directory = makeTempDir();
        shownFrames.clear();
        hooks = {showAndRecord, nullptr, nullptr};
        programProfile = nullptr;
        stepFlag = 0;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        if (state) destroyPlayback(state);
        state = nullptr;
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
        removeTree(directory);
    }

    void start(const std::string &path, int width, int height) {
        mainWindow = SDL_CreateWindow("subtitles", 0, 0, width, height, 0);
        ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
        screenSurface = SDL_GetWindowSurface(mainWindow);
        ASSERT_NE(screenSurface, nullptr) << SDL_GetError();
        EngineSettings settings;
        settings.fileName = path.c_str();
        settings.displayWidth = width;
        settings.displayHeight = height;
        settings.hooks = hooks;
        state = createPlayback(settings);
        ASSERT_NE(state, nullptr);
    }
    EngineHooks hooks; // what the next start's refresh shows

    // Dispatches the engine's events, as the program's loop does, until `done` holds,
    // a QuitEvent arrives or the time is up.
    void runLoop(double timeoutSeconds, const std::function<bool()> &done) {
        auto begin = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() <
                   timeoutSeconds &&
               !quitReceived && !done()) {
            SDL_Event event;
            if (!SDL_WaitEventTimeout(&event, 5)) continue;
            if (event.type == allocPictureEventType)
                handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
            else if (event.type == refreshEventType)
                handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
            else if (event.type == quitEventType)
                quitReceived = true;
        }
    }

    // The t key: a switch request, carried out by the demultiplexing thread.
    void pressT() {
        unsigned done = state->streamCyclesDone;
        requestStreamCycle(state, AVMEDIA_TYPE_SUBTITLE);
        runLoop(3, [&] { return state->streamCyclesDone != done; });
        ASSERT_NE(state->streamCyclesDone, done) << "the switch was not carried out";
    }

    double lastShownPts() const { return shownFrames.empty() ? -1 : shownFrames.back().pts; }

    std::string directory;
    PlaybackState *state = nullptr;
    bool quitReceived = false;
};

static bool cueVisible(const std::vector<SubtitleCue> &cues, double pts) {
    for (const SubtitleCue &cue : cues)
        if (pts >= cue.startSeconds - 1e-6 && pts < cue.endSeconds) return true;
    return false;
}

// The probe's slot colour after the blend of an opaque-in-the-middle cue of `rgba` over
// `before`: every chroma group at the probe lies wholly inside the rectangle.
static void blendedYuv(const uint8_t before[3], const uint8_t rgba[4], uint8_t out[3]) {
    uint32_t entry = convertPaletteToYuva(uint32_t(rgba[3]) << 24 | uint32_t(rgba[0]) << 16 |
                                          uint32_t(rgba[1]) << 8 | rgba[2]);
    int a = static_cast<int>(entry >> 24);
    int sub[3] = {int(entry >> 16 & 0xff), int(entry >> 8 & 0xff), int(entry & 0xff)};
    out[0] = static_cast<uint8_t>((before[0] * (255 - a) + sub[0] * a) / 255);
    for (int c = 1; c < 3; c++)
        out[c] = static_cast<uint8_t>((before[c] * 4 * (255 - a) + 4 * sub[c] * a) / 1020);
}

TEST_P(SubtitlePlayback, TCyclesTheStreamsAndCuesShowFromStartToEnd) {
    const SubtitlePlaybackCase &c = GetParam();
    std::string path = directory + "/movie.mkv";
    std::string error;
    MovieSpec spec = c.movie(path, c.seconds);
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    ASSERT_EQ(spec.video.size(), 1u);
    start(path, spec.video[0].width, spec.video[0].height);
    ASSERT_EQ(state->subtitleStreamIndex, -1) << "no subtitle stream is open at start";

    std::vector<size_t> phaseStarts;
    for (const SubtitlePhase &phase : c.phases) {
        runLoop(c.seconds + 3, [&] { return lastShownPts() >= phase.pressAt; });
        ASSERT_GE(lastShownPts(), phase.pressAt);
        pressT();
        EXPECT_EQ(state->subtitleStreamIndex, phase.stream) << "press at " << phase.pressAt;
        phaseStarts.push_back(shownFrames.size());
    }
    runLoop(c.seconds + 3, [&] { return playbackReachedEnd(state); });
    EXPECT_FALSE(quitReceived);

    const std::vector<SubtitleCue> cues[2] = {subtitleCues(c.seconds, 0),
                                              subtitleCues(c.seconds, 1)};
    for (size_t p = 0; p < c.phases.size(); p++) {
        const SubtitlePhase &phase = c.phases[p];
        double until = p + 1 < c.phases.size() ? c.phases[p + 1].pressAt : c.seconds;
        int checked = 0, visible = 0;
        for (size_t i = phaseStarts[p]; i < shownFrames.size(); i++) {
            const ShownFrame &f = shownFrames[i];
            if (f.pts < phase.checkFrom || f.pts >= until) continue;
            SCOPED_TRACE(testing::Message() << "picture at " << f.pts << " s, phase " << p);
            EXPECT_EQ(f.subtitleStream, phase.stream);
            checked++;
            for (int v = 0; v < 2; v++) {
                uint8_t expected[3];
                bool shows = v == phase.variant && cueVisible(cues[v], f.pts);
                if (shows)
                    blendedYuv(f.before[v], cues[v][0].rgba, expected);
                else
                    memcpy(expected, f.before[v], 3);
                visible += shows;
                for (int k = 0; k < 3; k++)
                    EXPECT_EQ(f.after[v][k], expected[k]) << "variant " << v << " plane " << k;
                Rgb want = rgbOfYuv(expected);
                EXPECT_NEAR(f.screen[v].r, want.r, 10) << "variant " << v;
                EXPECT_NEAR(f.screen[v].g, want.g, 10) << "variant " << v;
                EXPECT_NEAR(f.screen[v].b, want.b, 10) << "variant " << v;
            }
        }
        EXPECT_GE(checked, 10) << "phase " << p;
        if (phase.variant >= 0) {
            EXPECT_GE(visible, 5) << "phase " << p;
        }
    }
}

// Streams: video 0, audio 1, then the subtitle tracks from 2. A switch needs about
// half a second before its cues arrive (the packets read ahead were not kept for it),
// so each check starts that much after its press.
INSTANTIATE_TEST_SUITE_P(
    Movies, SubtitlePlayback,
    testing::Values(
        SubtitlePlaybackCase{
            "OneBitmapStream", oneBitmapStreamMovie, 3.0, {{0.0, 2, 0, 0.7}, {1.8, -1, -1, 1.9}}},
        // Second bitmap, then the text track (its letters lie below both probes), then
        // off; the second's press falls while cue 2 of the first is already queued: it
        // must go.
        SubtitlePlaybackCase{
            "TwoBitmapStreamsAndText",
            subtitledMovie,
            4.2,
            {{0.0, 2, 0, 0.7}, {1.8, 3, 1, 2.4}, {3.0, 4, -1, 3.1}, {3.5, -1, -1, 3.6}}},
        SubtitlePlaybackCase{"NoSubtitleStream", audioVideoMovie, 1.2, {{0.0, -1, -1, 0.0}}}),
    [](const testing::TestParamInfo<SubtitlePlaybackCase> &info) { return info.param.name; });

// The luma plane of `picture`, row after row without the padding.
static std::vector<uint8_t> lumaRows(const AVFrame *picture) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < picture->height; y++)
        rows.insert(rows.end(), picture->data[0] + y * picture->linesize[0],
                    picture->data[0] + y * picture->linesize[0] + picture->width);
    return rows;
}

// What showPicture drew into one picture of a text stream: the luma pixels it changed in
// the lower part (where the cues sit) and elsewhere, how many of them took the cue
// style's colour (yellow, or white), and the window at the text's place.
struct TextShown {
    double pts;
    int stream;
    int changedBelow, changedAbove, yellow, white;
    int screenChanged; // window pixels of the lower part that differ from the picture
};
static std::vector<TextShown> textShown;

static void showAndCountText(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    if (!slot.picture) return showPicture(state);
    const AVFrame *picture = slot.picture;
    // showPicture may give the picture buffers of its own, with other line sizes.
    std::vector<uint8_t> before = lumaRows(picture);
    showPicture(state);
    TextShown shown = {slot.pts, state->subtitleStreamIndex, 0, 0, 0, 0, 0};
    for (int y = 0; y < picture->height; y++)
        for (int x = 0; x < picture->width; x++) {
            uint8_t now = picture->data[0][y * picture->linesize[0] + x];
            if (now == before[y * picture->width + x]) continue;
            (y >= 150 ? shown.changedBelow : shown.changedAbove)++;
            uint8_t u = picture->data[1][y / 2 * picture->linesize[1] + x / 2];
            uint8_t v = picture->data[2][y / 2 * picture->linesize[2] + x / 2];
            if (now == 210 && u == 16 && v == 146) shown.yellow++;
            // White letters with a black outline: chroma stays near grey.
            if (now >= 200 && std::abs(u - 128) < 20 && std::abs(v - 128) < 20) shown.white++;
            // The window has the picture's size: the text reaches it pixel for pixel.
            if (y >= 150) {
                Rgb screen = readPixel(screenSurface, x, y);
                shown.screenChanged += screen.r > 200 && screen.g > 200;
            }
        }
    textShown.push_back(shown);
}

class TextSubtitlePlayback : public SubtitlePlayback {};

// After t selects a text stream, every picture inside a cue's time has the cue's text
// drawn in the lower part of the picture and the window, in the stream's style; every
// other picture is left as it was decoded.
TEST_P(TextSubtitlePlayback, CuesAreDrawnAtTheirTimesOnly) {
    const SubtitlePlaybackCase &c = GetParam();
    std::string path = directory + "/movie";
    std::string error;
    MovieSpec spec = c.movie(path, c.seconds);
    spec.path += spec.format == "mp4" ? ".mp4" : ".mkv";
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    textShown.clear();
    hooks = {showAndCountText, nullptr, nullptr};
    start(spec.path, spec.video[0].width, spec.video[0].height);
    for (const SubtitlePhase &phase : c.phases) {
        runLoop(c.seconds + 3,
                [&] { return !textShown.empty() && textShown.back().pts >= phase.pressAt; });
        pressT();
        EXPECT_EQ(state->subtitleStreamIndex, phase.stream);
    }
    // The demultiplexer has read this small a movie to its end before the press, and
    // packets read before a stream opens are not kept: a seek back reads them again.
    size_t beforeSeek = textShown.size();
    requestSeek(state, 0, true);
    auto backAtStart = [&] {
        for (size_t i = beforeSeek; i < textShown.size(); i++)
            if (textShown[i].pts < 0.3) return i;
        return textShown.size();
    };
    runLoop(c.seconds + 3, [&] { return backAtStart() < textShown.size(); });
    size_t from = backAtStart();
    ASSERT_LT(from, textShown.size()) << "the seek back was not carried out";
    runLoop(c.seconds + 3, [&] { return playbackReachedEnd(state); });

    const SubtitlePhase &phase = c.phases.back();
    std::vector<SubtitleCue> cues = subtitleCues(c.seconds, phase.variant);
    int inside = 0, outside = 0;
    for (size_t i = from; i < textShown.size(); i++) {
        const TextShown &f = textShown[i];
        if (f.pts < phase.checkFrom || f.stream != phase.stream) continue;
        SCOPED_TRACE(testing::Message() << "picture at " << f.pts << " s");
        EXPECT_EQ(f.changedAbove, 0);
        if (cueVisible(cues, f.pts)) {
            inside++;
            EXPECT_GT(f.changedBelow, 40);
            EXPECT_GT(f.screenChanged, 20);
            // ASS and mov_text carry the fixture's yellow style; SubRip the default white.
            if (phase.stream == 1 && spec.subtitles[0].codec == AV_CODEC_ID_SUBRIP) {
                EXPECT_GT(f.white, 5);
                EXPECT_EQ(f.yellow, 0);
            } else {
                EXPECT_GT(f.yellow, 20);
            }
        } else {
            outside++;
            EXPECT_EQ(f.changedBelow, 0);
        }
    }
    EXPECT_GE(inside, 8);
    EXPECT_GE(outside, 8);
}

// Streams: video 0, then the text tracks. The checks run from the seek back to the
// start after the last press.
INSTANTIATE_TEST_SUITE_P(
    Movies, TextSubtitlePlayback,
    testing::Values(SubtitlePlaybackCase{"SubRip", textSubtitledMovie, 3.0, {{0.0, 1, 0, 0.0}}},
                    SubtitlePlaybackCase{"AssAfterSubRip",
                                         textSubtitledMovie,
                                         3.2,
                                         {{0.0, 1, 0, 0.0}, {0.8, 2, 1, 0.0}}},
                    SubtitlePlaybackCase{"MovText", movTextMovie, 3.0, {{0.0, 1, 0, 0.0}}}),
    [](const testing::TestParamInfo<SubtitlePlaybackCase> &info) { return info.param.name; });

// --- a real PGS stream over a fixture video ---

// Writes `outPath` (Matroska): the streams of `videoPath`, then the first
// `displaySets` display sets of the PGS file `supPath`, each set's segments in one
// packet, retimed to `firstSeconds` + i × `spacingSeconds`.
static bool muxPgsWithVideo(const std::string &videoPath, const std::string &supPath,
                            const std::string &outPath, int displaySets, double firstSeconds,
                            double spacingSeconds, std::string *error) {
    AVFormatContext *video = nullptr, *sup = nullptr, *out = nullptr;
    AVPacket *packet = av_packet_alloc();
    bool ok = false;
    auto fail = [&](const char *what) {
        *error = what;
        return false;
    };
    auto run = [&]() -> bool {
        if (!packet) return fail("out of memory");
        if (avformat_open_input(&video, videoPath.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(video, nullptr) < 0)
            return fail("cannot open the video");
        if (avformat_open_input(&sup, supPath.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(sup, nullptr) < 0 || sup->nb_streams != 1)
            return fail("cannot open the PGS file");
        if (avformat_alloc_output_context2(&out, nullptr, "matroska", outPath.c_str()) < 0)
            return fail("no Matroska muxer");
        for (unsigned i = 0; i < video->nb_streams; i++) {
            AVStream *copy = avformat_new_stream(out, nullptr);
            if (!copy || avcodec_parameters_copy(copy->codecpar, video->streams[i]->codecpar) < 0)
                return fail("cannot add the movie's streams");
            copy->codecpar->codec_tag = 0;
            copy->time_base = video->streams[i]->time_base;
        }
        AVStream *outSub = avformat_new_stream(out, nullptr);
        if (!outSub || avcodec_parameters_copy(outSub->codecpar, sup->streams[0]->codecpar) < 0)
            return fail("cannot add the subtitle stream");
        outSub->time_base = {1, 1000};
        if (avio_open(&out->pb, outPath.c_str(), AVIO_FLAG_WRITE) < 0 ||
            avformat_write_header(out, nullptr) < 0)
            return fail("cannot write the header");

        while (av_read_frame(video, packet) >= 0) {
            int index = packet->stream_index;
            av_packet_rescale_ts(packet, video->streams[index]->time_base,
                                 out->streams[index]->time_base);
            packet->pos = -1;
            if (av_interleaved_write_frame(out, packet) < 0) return fail("movie write failed");
        }

        std::vector<uint8_t> set;
        int64_t setPts = AV_NOPTS_VALUE;
        int written = 0;
        auto flushSet = [&]() -> bool {
            if (set.empty()) return true;
            AVPacket *p = av_packet_alloc();
            if (!p || av_new_packet(p, static_cast<int>(set.size())) < 0) {
                av_packet_free(&p);
                return fail("out of memory");
            }
            memcpy(p->data, set.data(), set.size());
            p->pts = p->dts = std::llround((firstSeconds + written * spacingSeconds) * 1000);
            av_packet_rescale_ts(p, {1, 1000}, outSub->time_base);
            p->stream_index = outSub->index;
            int result = av_interleaved_write_frame(out, p);
            av_packet_free(&p);
            set.clear();
            written++;
            return result >= 0 || fail("subtitle write failed");
        };
        while (written < displaySets && av_read_frame(sup, packet) >= 0) {
            if (packet->pts != setPts && !flushSet()) return false;
            setPts = packet->pts;
            if (written < displaySets)
                set.insert(set.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        if (written < displaySets && !flushSet()) return false;
        return av_write_trailer(out) >= 0 || fail("cannot write the trailer");
    };
    ok = run();
    av_packet_free(&packet);
    avformat_close_input(&video);
    avformat_close_input(&sup);
    if (out) {
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    return ok;
}

// Pictures shown, and which of them showPicture changed (a subtitle blended in).
static std::vector<bool> pictureChanged;

static void showAndCompare(PlaybackState *state) {
    const FrameSlot &slot = state->frameSlot;
    if (!slot.picture) return showPicture(state);
    const AVFrame *picture = slot.picture;
    std::vector<uint8_t> before = lumaRows(picture);
    showPicture(state);
    bool changed = false;
    for (int y = 0; y < picture->height && !changed; y++)
        changed = memcmp(before.data() + static_cast<size_t>(y) * picture->width,
                         picture->data[0] + y * picture->linesize[0], picture->width) != 0;
    pictureChanged.push_back(changed);
}

struct PgsCase {
    const char *name;
    int width, height;
    bool shows; // the cues lie inside the picture
};

void PrintTo(const PgsCase &c, std::ostream *os) {
    *os << c.name;
}

class PgsPlayback : public testing::TestWithParam<PgsCase> {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_TIMER | SDL_INIT_EVENTS), 0)
            << SDL_GetError();
        ASSERT_EQ(registerPlaybackEvents(), 0);
        av_log_set_level(AV_LOG_QUIET);
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void TearDown() override {
        if (state) destroyPlayback(state);
        if (mainWindow) SDL_DestroyWindow(mainWindow);
        mainWindow = nullptr;
        screenSurface = nullptr;
        if (!directory.empty()) removeTree(directory);
    }
    std::string directory;
    PlaybackState *state = nullptr;
};

// Bitmap events alternate with empty "clear" events: each picture is blended in from
// its start until the clear that follows it has started.
TEST_P(PgsPlayback, RealPgsCuesShowAndClear) {
    const PgsCase &c = GetParam();
    std::string sup = std::string(SHARED_DATA_DIR) + "/subtitles/lostillusions.first100.en.sup";
    if (!fileExists(sup)) GTEST_SKIP() << "shared data not present: " << sup;
    directory = makeTempDir();
    std::string error;
    MovieSpec spec;
    spec.path = directory + "/video.mkv";
    spec.format = "matroska";
    spec.seconds = 3.3;
    VideoTrack track;
    track.width = c.width;
    track.height = c.height;
    track.frameRate = {10, 1};
    spec.video = {track};
    // The audio queue's limit keeps the reader about half a second ahead, so the cues
    // are still unread when t opens their stream (packets read before are not kept).
    spec.audio = {AudioTrack{}};
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    std::string movie = directory + "/pgs.mkv";
    // Four cues and their clears: shown at 0.8, 1.4, 2.0, 2.6 s, cleared 0.3 s later.
    ASSERT_TRUE(muxPgsWithVideo(spec.path, sup, movie, 8, 0.8, 0.3, &error)) << error;

    pictureChanged.clear();
    programProfile = nullptr;
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    mainWindow = SDL_CreateWindow("pgs", 0, 0, 480, 270, 0);
    ASSERT_NE(mainWindow, nullptr) << SDL_GetError();
    screenSurface = SDL_GetWindowSurface(mainWindow);
    EngineSettings settings;
    settings.fileName = movie.c_str();
    settings.displayWidth = 480;
    settings.displayHeight = 270;
    settings.hooks = {showAndCompare, nullptr, nullptr};
    state = createPlayback(settings);
    ASSERT_NE(state, nullptr);

    bool quit = false, pressed = false;
    unsigned cyclesBefore = 0;
    auto begin = std::chrono::steady_clock::now();
    while (!quit && !playbackReachedEnd(state) &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
        // t as soon as the input is open, before the first cue is read.
        if (!pressed && state->inputOpened) {
            cyclesBefore = state->streamCyclesDone;
            requestStreamCycle(state, AVMEDIA_TYPE_SUBTITLE);
            pressed = true;
        }
        SDL_Event event;
        if (!SDL_WaitEventTimeout(&event, 5)) continue;
        if (event.type == allocPictureEventType)
            handleAllocPictureEvent(static_cast<PlaybackState *>(event.user.data1));
        else if (event.type == refreshEventType)
            handleRefreshEvent(static_cast<PlaybackState *>(event.user.data1));
        else if (event.type == quitEventType)
            quit = true;
    }
    EXPECT_FALSE(quit);
    EXPECT_TRUE(playbackReachedEnd(state));
    EXPECT_NE(state->streamCyclesDone, cyclesBefore);
    EXPECT_EQ(state->subtitleStreamIndex, 2); // after the video and the audio
    EXPECT_GE(pictureChanged.size(), 30u);

    // Runs of blended pictures, separated by plain ones.
    int runs = 0, blended = 0;
    for (size_t i = 0; i < pictureChanged.size(); i++) {
        blended += pictureChanged[i];
        if (pictureChanged[i] && (i == 0 || !pictureChanged[i - 1])) runs++;
    }
    if (c.shows) {
        EXPECT_EQ(runs, 4) << blended << " pictures blended";
        EXPECT_GE(blended, 8);
        EXPECT_LE(blended, 16);
    } else {
        EXPECT_EQ(blended, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PgsPlayback,
    testing::Values(PgsCase{"FullSize", 1920, 1080, true},
                    // The cues lie near the bottom of a 1920x1080 picture: clipped away.
                    PgsCase{"SmallerThanTheCues", 640, 360, false}),
    [](const testing::TestParamInfo<PgsCase> &info) { return info.param.name; });

} // namespace
