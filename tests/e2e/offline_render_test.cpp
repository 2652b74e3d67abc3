// gazeburn -offline end to end: the rendered file read back through the libraries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "render/render.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

// The audio stream of a file: codec, rate, channels and the span its packets cover.
struct AudioFacts {
    bool present = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
    double seconds = 0;
    double firstSeconds = 0; // time of the first packet
};

AudioFacts readAudio(const std::string &path) {
    AudioFacts facts;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return facts;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        int index = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index >= 0) {
            AVStream *stream = input->streams[index];
            facts.present = true;
            facts.codec = stream->codecpar->codec_id;
            facts.sampleRate = stream->codecpar->sample_rate;
            facts.channels = stream->codecpar->ch_layout.nb_channels;
            int64_t first = INT64_MAX, last = INT64_MIN;
            AVPacket *packet = av_packet_alloc();
            while (av_read_frame(input, packet) >= 0) {
                if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE) {
                    first = std::min(first, packet->pts);
                    last = std::max(last, packet->pts + packet->duration);
                }
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
            if (last > first) facts.seconds = (last - first) * av_q2d(stream->time_base);
            if (first != INT64_MAX) facts.firstSeconds = first * av_q2d(stream->time_base);
        }
    }
    avformat_close_input(&input);
    return facts;
}

// The sample aspect ratio the file's first video stream declares.
AVRational sampleAspectOf(const std::string &path) {
    AVRational sar = {0, 1};
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return sar;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) sar = av_guess_sample_aspect_ratio(input, input->streams[index], nullptr);
    }
    avformat_close_input(&input);
    return sar;
}

int frameIndexOf(const DecodedMovie &movie, int frame, int left = 0, int width = -1) {
    if (width < 0) width = movie.width;
    return frameIndexFromPicture(movie.frames[frame].data() + left * 3, movie.width * 3, width,
                                 movie.height);
}

const uint8_t *pixelOf(const DecodedMovie &movie, int frame, int x, int y) {
    return movie.frames[frame].data() + (static_cast<size_t>(y) * movie.width + x) * 3;
}

// BT.601 luma of pixel (x, y), mean of the 2 by 2 pixels from there.
double lumaAt(const DecodedMovie &movie, int frame, int x, int y) {
    double sum = 0;
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
            const uint8_t *p =
                movie.frames[frame].data() + (static_cast<size_t>(y + j) * movie.width + x + i) * 3;
            sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        }
    return sum / 4;
}

int channelDifference(const uint8_t *a, const uint8_t *b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Where two renders of one input differ by more than codec noise: the bounding box of
// the pixels that differ clearly together with at least two of their four neighbours
// (a lone pixel is the codec's), empty (w = 0) when they agree.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    double centreX() const { return x + w / 2.0; }
    double centreY() const { return y + h / 2.0; }
};

Box differingBox(const DecodedMovie &a, const DecodedMovie &b, int frame) {
    auto differs = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= a.width || y >= a.height) return false;
        return channelDifference(pixelOf(a, frame, x, y), pixelOf(b, frame, x, y)) > 60;
    };
    int minX = INT_MAX, minY = INT_MAX, maxX = -1, maxY = -1;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            if (differs(x, y) &&
                differs(x - 1, y) + differs(x + 1, y) + differs(x, y - 1) + differs(x, y + 1) >=
                    2) {
                minX = std::min(minX, x);
                minY = std::min(minY, y);
                maxX = std::max(maxX, x);
                maxY = std::max(maxY, y);
            }
    if (maxX < 0) return {};
    return {minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// Mean absolute difference per channel over the pixels outside `box`.
double meanDifferenceOutside(const DecodedMovie &a, const DecodedMovie &b, int frameA, int frameB,
                             const Box &box) {
    double sum = 0;
    long count = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            if (x >= box.x - 2 && x < box.x + box.w + 2 && y >= box.y - 2 && y < box.y + box.h + 2)
                continue;
            sum += channelDifference(pixelOf(a, frameA, x, y), pixelOf(b, frameB, x, y));
            count++;
        }
    return count ? sum / count / 3 : 0;
}

// The gaze path of the fixture recording, movie pixels at `ms` of movie time: it moves
// every frame (one step per 40 ms picture, the step taken half a picture early, so that
// a time cut a hair short of a picture's own still finds that picture's position).
// Lost samples (a blink) before 190 ms: no gaze is known yet. From 1590 to 1789 ms the
// gaze is off the picture (x 400), which is no usable gaze either.
enum class Sample { lost, inside, outside };
Sample gazeAt(int ms, int *x, int *y) {
    if (ms < 190) return Sample::lost;
    int step = (ms + 20) / 40;
    *x = ms >= 1590 && ms < 1790 ? 400 : 60 + 2 * step;
    *y = 60 + step;
    return *x < 320 ? Sample::inside : Sample::outside;
}

// The offset in force: none, then (+30, -20) from 1220 ms of movie time on.
void offsetAt(int ms, int *dx, int *dy) {
    *dx = ms > 1220 ? 30 : 0;
    *dy = ms > 1220 ? -20 : 0;
}

// Where the marker of picture `frame` (25 fps from 0) is centred: at the corrected gaze,
// kept while the gaze is off the picture, at the picture's centre before the first
// sample.
void expectedCentre(int frame, int width, int height, int *x, int *y) {
    *x = width / 2;
    *y = height / 2;
    for (int k = 0; k <= frame; k++) {
        int ms = 40 * k, gx, gy, dx, dy;
        if (gazeAt(ms, &gx, &gy) != Sample::inside) continue;
        offsetAt(ms, &dx, &dy);
        *x = gx + dx;
        *y = gy + dy;
    }
}

// `frames` raw YUV 4:2:0 pictures of width × height: dark left of x = 160, bright from
// there on; picture i at pts[i] (1/25 s ticks), or at i when `pts` is empty.
bool writeRawVideo(const std::string &path, int width, int height, int frames,
                   const std::vector<int64_t> &pts = {}) {
    AVFormatContext *output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()) < 0) return false;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
    AVCodecContext *encoder = avcodec_alloc_context3(codec);
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, 25};
    AVStream *stream = avformat_new_stream(output, nullptr);
    bool ok = avcodec_open2(encoder, codec, nullptr) >= 0 &&
              avcodec_parameters_from_context(stream->codecpar, encoder) >= 0;
    stream->time_base = encoder->time_base;
    ok = ok && avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(output, nullptr) >= 0;
    AVFrame *picture = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    ok = ok && av_frame_get_buffer(picture, 0) >= 0;
    for (int i = 0; ok && i <= frames; i++) {
        if (i < frames) {
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    picture->data[0][y * picture->linesize[0] + x] = x < 160 ? 30 : 220;
            for (int p = 1; p < 3; p++)
                for (int y = 0; y < (height + 1) / 2; y++)
                    memset(picture->data[p] + y * picture->linesize[p], 128, (width + 1) / 2);
            picture->pts = pts.empty() ? i : pts[i];
        }
        ok = avcodec_send_frame(encoder, i < frames ? picture : nullptr) >= 0;
        while (ok && avcodec_receive_packet(encoder, packet) >= 0) {
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            ok = av_interleaved_write_frame(output, packet) >= 0;
        }
    }
    ok = ok && av_write_trailer(output) >= 0;
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&encoder);
    avio_closep(&output->pb);
    avformat_free_context(output);
    return ok;
}

class OfflineRenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        movie = dir + "/rec.mkv";
        spec = audioVideoMovie(movie, 3);
        ASSERT_TRUE(writeMovie(spec, nullptr));
        AscFixture asc;
        asc.header("DATE: Wed Aug 20 07:17:25 2014").syncTime(1000);
        for (int ms = 0; ms < 3200; ms++) {
            int x, y;
            if (gazeAt(ms, &x, &y) == Sample::lost)
                asc.blink(1000 + ms);
            else
                asc.sample(1000 + ms, x, y);
        }
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
        offsets = "Time x y\n1000 0 0\n2220 30 -20\n";
        writeFile(dir + "/rec.driftoffsets", offsets);
    }
    void TearDown() override {
        if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
        removeTree(dir);
    }

    // gazeburn -offline on `input` into `output` with `extra` options; no display, no
    // SDL drivers: the render must not need them.
    RunResult render(const std::string &output, std::vector<std::string> extra = {},
                     const std::string &input = "") {
        std::vector<std::string> args = {
            "-offline", "-ascfile", dir + "/rec.asc", "-offfile", dir + "/rec.driftoffsets",
            "-outfile", output};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input.empty() ? movie : input);
        RunOptions options;
        options.timeoutSeconds = 120;
        options.unsetEnv = {"SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "DISPLAY", "WAYLAND_DISPLAY"};
        return runProgram(GAZEBURN_PATH, args, options);
    }

    void readBack(const std::string &path, DecodedMovie *decoded) {
        std::string error;
        ASSERT_TRUE(readMovie(path, decoded, &error)) << path << ": " << error;
    }

    // Every output picture at the same time as its input picture, less one shift.
    void expectSameTimes(const DecodedMovie &in, const DecodedMovie &out) {
        ASSERT_EQ(out.pts.size(), in.pts.size());
        ASSERT_FALSE(in.pts.empty());
        double tick = av_q2d(out.timeBase);
        double shift = out.pts[0] * tick - in.pts[0] * av_q2d(in.timeBase);
        for (size_t i = 0; i < in.pts.size(); i++)
            ASSERT_NEAR(out.pts[i] * tick - in.pts[i] * av_q2d(in.timeBase), shift, tick * 1.01)
                << "picture " << i;
    }

    std::string dir, movie, offsets, mountPoint;
    MovieSpec spec;
};

TEST_F(OfflineRenderTest, EveryPictureOnceAtItsTimeWithTheMarkerAtItsOwnGaze) {
    std::string marked = dir + "/marked.mp4", plain = dir + "/plain.mp4";
    // An opaque marker stands out of any background; alpha 0 is the same render without.
    // Held where the gaze is missing, so that every picture shows where the marker is.
    RunResult result =
        render(marked, {"-markersize", "12", "-markeralpha", "255", "-gazegaps", "hold"});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(render(plain, {"-markersize", "12", "-markeralpha", "0"}).status, 0);
    EXPECT_NE(result.err.find("Rendered " + marked + ": 75 frames"), std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(dir + "/rec.driftoffsets"), offsets) << "-offline never saves offsets";
    // Not a terminal: a plain progress line at every 5 %, the last at 100 %.
    std::vector<double> percents;
    for (size_t start = 0, end; start < result.err.size(); start = end + 1) {
        end = result.err.find('\n', start);
        if (end == std::string::npos) end = result.err.size();
        std::string line = result.err.substr(start, end - start);
        if (line.find("/75 frames") != std::string::npos && line.find(" left") != std::string::npos)
            percents.push_back(atof(line.c_str()));
    }
    ASSERT_GE(percents.size(), 10u) << result.err;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100.0);
    EXPECT_NE(result.err.find("75/75 frames"), std::string::npos);
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no in-place updates";

    DecodedMovie in, out, without;
    ASSERT_NO_FATAL_FAILURE(readBack(movie, &in));
    ASSERT_NO_FATAL_FAILURE(readBack(marked, &out));
    ASSERT_NO_FATAL_FAILURE(readBack(plain, &without));
    EXPECT_EQ(out.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(out.width, 320);
    EXPECT_EQ(out.height, 240);
    ASSERT_NO_FATAL_FAILURE(expectSameTimes(in, out));
    ASSERT_EQ(without.frames.size(), out.frames.size());

    for (size_t i = 0; i < out.frames.size(); i++) {
        int frame = static_cast<int>(i);
        ASSERT_EQ(frameIndexOf(out, frame), frame) << "each frame shows its own picture";
        int cx, cy;
        expectedCentre(frame, 320, 240, &cx, &cy);
        Box box = differingBox(out, without, frame);
        // The square's top left is at centre − 6; the codec may soften one pixel.
        EXPECT_NEAR(box.x, cx - 6, 1) << "picture " << frame;
        EXPECT_NEAR(box.y, cy - 6, 1) << "picture " << frame;
        EXPECT_NEAR(box.w, 12, 2) << "picture " << frame;
        EXPECT_NEAR(box.h, 12, 2) << "picture " << frame;
        // Outside the marker, the input's picture within the codec's error.
        EXPECT_LT(meanDifferenceOutside(out, in, frame, frame, box), 2.5) << "picture " << frame;
        EXPECT_LT(meanDifferenceOutside(without, in, frame, frame, {}), 2.5) << "picture " << frame;
    }
}

// A transport stream seldom starts on a whole second (1.48 s here): the fraction
// counts too, so each picture's marker is at the gaze of its own time after the start
// (the pictures' movie times are 40 ms apart from 0, as in the fixture's gaze path). A
// whole-second start behaves the same.
TEST_F(OfflineRenderTest, TransportStreamStartTimeMarksEachPictureAtItsOwnGaze) {
    struct Case {
        const char *what;
        double startSeconds;
        bool wholeSecond;
    } cases[] = {{"a start of some seconds and a fraction", 1.48, false},
                 {"a start on a whole second", 2.0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MovieSpec ts = transportStreamMovie(dir + "/movie.ts", 3, c.startSeconds);
        std::string error;
        ASSERT_TRUE(writeMovie(ts, &error)) << error;
        int64_t startUs = inputStartUs(ts.path);
        ASSERT_GT(startUs, 1000000);
        ASSERT_EQ(startUs % 1000000 == 0, c.wholeSecond) << startUs;
        std::string marked = dir + "/marked.mp4", plain = dir + "/plain.mp4";
        RunResult result = render(marked, {"-markersize", "12", "-markeralpha", "255"}, ts.path);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(render(plain, {"-markersize", "12", "-markeralpha", "0"}, ts.path).status, 0);
        DecodedMovie in, out, without;
        ASSERT_NO_FATAL_FAILURE(readBack(ts.path, &in));
        ASSERT_NO_FATAL_FAILURE(readBack(marked, &out));
        ASSERT_NO_FATAL_FAILURE(readBack(plain, &without));
        ASSERT_EQ(out.frames.size(), 75u);
        ASSERT_EQ(without.frames.size(), out.frames.size());
        ASSERT_EQ(in.pts.size(), out.frames.size());
        int checked = 0;
        for (size_t i = 0; i < out.frames.size(); i++) {
            int frame = static_cast<int>(i);
            ASSERT_EQ(frameIndexOf(out, frame), frame);
            // The picture's own time after the start, as the fixture stamped it.
            double ms = (in.pts[i] * av_q2d(in.timeBase) - startUs / 1e6) * 1000;
            ASSERT_NEAR(ms, 40.0 * frame, 0.5) << "picture " << frame;
            int gx, gy;
            // Only pictures with a usable gaze of their own: elsewhere the marker rule
            // is another matter.
            if (gazeAt(40 * frame, &gx, &gy) != Sample::inside) continue;
            int cx, cy;
            expectedCentre(frame, 320, 240, &cx, &cy);
            Box box = differingBox(out, without, frame);
            EXPECT_NEAR(box.x, cx - 6, 1) << "picture " << frame;
            EXPECT_NEAR(box.y, cy - 6, 1) << "picture " << frame;
            checked++;
        }
        EXPECT_GT(checked, 50);
    }
}

// -subtitles draws the chosen stream's cues into the pictures of their times, and only
// there; without it nothing is drawn. Each case renders with and without the option
// (an invisible marker in both) and compares them picture by picture.
TEST_F(OfflineRenderTest, SubtitlesAreDrawnOnlyWhenAskedAndAtTheirTimes) {
    struct Case {
        const char *what;
        MovieSpec (*make)(const std::string &path, double seconds);
        const char *file;
        std::vector<std::string> options;
        int variant; // the cues drawn (see subtitleCues); -1: none
        bool bitmap;
    };
    const Case cases[] = {
        {"SubRip, the first stream", textSubtitledMovie, "text.mkv", {"-subtitles"}, 0, false},
        {"ASS, chosen with -sst 1", textSubtitledMovie, "text.mkv", {"-sst", "1"}, 1, false},
        {"mov_text", movTextMovie, "text.mp4", {"-subtitles"}, 0, false},
        {"DVD bitmaps", subtitledMovie, "bitmap.mkv", {"-subtitles"}, 0, true},
        {"the option left out", textSubtitledMovie, "text.mkv", {}, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = dir + "/" + c.file;
        ASSERT_TRUE(writeMovie(c.make(input, 3), nullptr));
        std::string with = dir + "/with.mp4", without = dir + "/without.mp4";
        std::vector<std::string> options = {"-markeralpha", "0"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunResult result = render(with, options, input);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(render(without, {"-markeralpha", "0"}, input).status, 0);
        DecodedMovie drawn, plain;
        ASSERT_NO_FATAL_FAILURE(readBack(with, &drawn));
        ASSERT_NO_FATAL_FAILURE(readBack(without, &plain));
        ASSERT_EQ(drawn.frames.size(), 75u);
        ASSERT_EQ(plain.frames.size(), drawn.frames.size());

        std::vector<SubtitleCue> cues = subtitleCues(3, c.variant < 0 ? 0 : c.variant);
        int shown = 0;
        for (int frame = 0; frame < 75; frame++) {
            SCOPED_TRACE(testing::Message() << "picture " << frame);
            double seconds = frame / 25.0;
            const SubtitleCue *cue = nullptr;
            for (const SubtitleCue &candidate : cues)
                if (c.variant >= 0 && seconds >= candidate.startSeconds - 1e-6 &&
                    seconds < candidate.endSeconds)
                    cue = &candidate;
            Box box = differingBox(drawn, plain, frame);
            if (!cue) {
                EXPECT_EQ(box.w, 0) << "drawn at " << box.x << ", " << box.y;
                continue;
            }
            shown++;
            ASSERT_GT(box.w, 0) << "the cue is missing";
            if (c.bitmap) {
                EXPECT_NEAR(box.x, cue->x, 2);
                EXPECT_NEAR(box.y, cue->y, 2);
                EXPECT_NEAR(box.w, cue->width, 3);
                EXPECT_NEAR(box.h, cue->height, 3);
            } else {
                // A line of text at the bottom, about the middle.
                EXPECT_GE(box.y, 150);
                EXPECT_GT(box.w, 20);
                EXPECT_NEAR(box.centreX(), 160, 30);
            }
        }
        if (c.variant >= 0) {
            EXPECT_GE(shown, 20);
        }
    }

    // A stream that is not there: said, and the render goes on without subtitles.
    for (const char *number : {"2", "0"}) {
        SCOPED_TRACE(number);
        std::string input = dir + (number[0] == '2' ? "/text.mkv" : "/rec.mkv");
        RunResult result = render(dir + "/none.mp4", {"-sst", number}, input);
        EXPECT_EQ(result.status, 0) << result.err;
        const char *message = number[0] == '2'
                                  ? "no subtitle stream 2 (-sst counts from 0; there are 2)"
                                  : "no subtitle stream; the render goes on without";
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }

    // No font at all (a fontconfig set-up without font folders): said once, and the
    // pictures come out without text.
    writeFile(dir + "/nofonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" + dir +
                                         "/fontcache</cachedir></fontconfig>\n");
    std::vector<std::string> args = {"-offline",
                                     "-ascfile",
                                     dir + "/rec.asc",
                                     "-offfile",
                                     dir + "/rec.driftoffsets",
                                     "-markeralpha",
                                     "0",
                                     "-sst",
                                     "1",
                                     "-outfile",
                                     dir + "/nofonts.mp4",
                                     dir + "/text.mkv"};
    RunOptions options;
    options.env = {"FONTCONFIG_FILE=" + dir + "/nofonts.conf"};
    options.unsetEnv = {"SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "DISPLAY", "WAYLAND_DISPLAY"};
    RunResult result = runProgram(GAZEBURN_PATH, args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string message = "no fonts are installed (install a font package such as "
                                "fonts-dejavu-core)";
    size_t at = result.err.find(message);
    EXPECT_NE(at, std::string::npos) << result.err;
    if (at != std::string::npos) {
        EXPECT_EQ(result.err.find(message, at + 1), std::string::npos) << "said once";
    }
    DecodedMovie plain, bare;
    ASSERT_NO_FATAL_FAILURE(readBack(dir + "/without.mp4", &plain));
    ASSERT_NO_FATAL_FAILURE(readBack(dir + "/nofonts.mp4", &bare));
    ASSERT_EQ(bare.frames.size(), plain.frames.size());
    for (int frame = 0; frame < static_cast<int>(bare.frames.size()); frame += 5)
        EXPECT_EQ(differingBox(bare, plain, frame).w, 0) << "picture " << frame;
}

TEST_F(OfflineRenderTest, DefaultMarkerBlendsLikeTheWindowAndSizeAndAlphaChangeOnlyIt) {
    std::string standard = dir + "/standard.mp4", large = dir + "/large.mp4",
                plain = dir + "/plain.mp4";
    // Held where the gaze is missing, so that every picture has a marker to look at.
    ASSERT_EQ(render(standard, {"-gazegaps", "hold"}).status, 0);
    ASSERT_EQ(render(large, {"-markersize", "20", "-gazegaps", "hold"}).status, 0);
    ASSERT_EQ(render(plain, {"-markeralpha", "0"}).status, 0);
    DecodedMovie a, b, none;
    ASSERT_NO_FATAL_FAILURE(readBack(standard, &a));
    ASSERT_NO_FATAL_FAILURE(readBack(large, &b));
    ASSERT_NO_FATAL_FAILURE(readBack(plain, &none));
    ASSERT_EQ(a.frames.size(), 75u);
    ASSERT_EQ(b.frames.size(), 75u);
    ASSERT_EQ(none.frames.size(), 75u);

    for (int frame = 0; frame < 75; frame++) {
        int cx, cy;
        expectedCentre(frame, 320, 240, &cx, &cy);
        // Inner square of the 10-pixel marker: (2, 2, 5, 5) from centre − 5, white at
        // 76/255; its outer ring grey 127 at 76/255. Compared in luma, which the chroma
        // of the neighbouring background (smeared in by the reader's upsampling) leaves
        // alone.
        struct Probe {
            const DecodedMovie *render;
            int x, y;
            double fill; // the fill's luma, or -1: the picture untouched
        } probes[] = {
            {&a, cx - 1, cy - 1, 255},
            {&a, cx - 4, cy + 3, 127},
            {&a, cx + 6, cy + 6, -1},
            // The 20-pixel marker: inner square from centre − 6, 10 wide; its ring
            // reaches past the small marker.
            {&b, cx - 2, cy - 2, 255},
            {&b, cx - 9, cy + 8, 127},
            {&b, cx + 5, cy + 5, 127},
            {&b, cx + 11, cy, -1},
        };
        for (const Probe &p : probes) {
            double under = lumaAt(none, frame, p.x, p.y);
            double expected = p.fill < 0 ? under : under + (p.fill - under) * 76 / 255;
            EXPECT_NEAR(lumaAt(*p.render, frame, p.x, p.y), expected, 6)
                << "picture " << frame << " at " << p.x - cx << ", " << p.y - cy;
        }
        // Nothing else changes: away from both markers the three renders agree.
        Box around = {cx - 12, cy - 12, 24, 24};
        EXPECT_LT(meanDifferenceOutside(a, none, frame, frame, around), 0.5) << frame;
        EXPECT_LT(meanDifferenceOutside(b, none, frame, frame, around), 0.5) << frame;
    }
}

TEST_F(OfflineRenderTest, WindowSizeLaysThePictureOutInItsAspectRectangle) {
    // 4:3 into 480 by 240: a 320 by 240 rectangle at x = 80 between black bars.
    std::string marked = dir + "/window.mp4", plain = dir + "/window-plain.mp4";
    std::vector<std::string> window = {"-x",        "480",  "-y",           "240",
                                       "-gazegaps", "hold", "-markeralpha", "255"};
    ASSERT_EQ(render(marked, window).status, 0);
    window.back() = "0";
    ASSERT_EQ(render(plain, window).status, 0);
    DecodedMovie out, without;
    ASSERT_NO_FATAL_FAILURE(readBack(marked, &out));
    ASSERT_NO_FATAL_FAILURE(readBack(plain, &without));
    ASSERT_EQ(out.width, 480);
    ASSERT_EQ(out.height, 240);
    ASSERT_EQ(out.frames.size(), 75u);
    EXPECT_EQ(sampleAspectOf(marked).num, sampleAspectOf(marked).den);
    for (int frame = 0; frame < 75; frame += 7) {
        EXPECT_EQ(frameIndexOf(out, frame, 80, 320), frame);
        for (int y = 0; y < 240; y += 20) {
            EXPECT_LT(brightnessAt(out, frame, 40, y), 24) << "left bar";
            EXPECT_LT(brightnessAt(out, frame, 440, y), 24) << "right bar";
        }
        int cx, cy;
        // Before the first sample: the window's centre.
        expectedCentre(frame, 320, 240, &cx, &cy);
        if (frame >= 5)
            cx += 80;
        else
            cx = 240;
        Box box = differingBox(out, without, frame);
        EXPECT_NEAR(box.centreX(), cx, 1.5) << frame;
        EXPECT_NEAR(box.centreY(), cy, 1.5) << frame;
        EXPECT_NEAR(box.w, 10, 2) << frame;
    }
}

// A recording with no gaze at the start (the first sample 110 ms after the sync), a
// blink from 810 to 1010 ms (dots, the position carried over them in the store) and an
// end at 2010 ms, a second before the movie's: whether a picture has a marker, and where.
TEST_F(OfflineRenderTest, GazeGapsHideTheMarkerByDefaultOrHoldIt) {
    auto gazeOf = [](int ms, int *x, int *y) {
        int step = (ms + 20) / 40;
        *x = 60 + 2 * step;
        *y = 60 + step;
    };
    auto recorded = [](int ms) { return ms >= 110 && ms <= 2010 && !(ms >= 810 && ms < 1010); };
    AscFixture asc;
    asc.syncTime(1000);
    for (int ms = 110; ms <= 2010; ms++) {
        int x, y;
        gazeOf(ms, &x, &y);
        if (recorded(ms))
            asc.sample(1000 + ms, x, y);
        else
            asc.blink(1000 + ms);
    }
    ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
    writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n");
    std::string plain = dir + "/plain.mp4";
    ASSERT_EQ(render(plain, {"-markersize", "12", "-markeralpha", "0"}).status, 0);
    DecodedMovie without;
    ASSERT_NO_FATAL_FAILURE(readBack(plain, &without));
    ASSERT_EQ(without.frames.size(), 75u);

    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool hold;
    } cases[] = {
        {"default", {}, false},
        {"hide", {"-gazegaps", "hide"}, false},
        {"hold", {"-gazegaps", "hold"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string marked = dir + "/" + c.name + ".mp4";
        std::vector<std::string> options = {"-markersize", "12", "-markeralpha", "255"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunResult result = render(marked, options);
        ASSERT_EQ(result.status, 0) << result.err;
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(marked, &out));
        ASSERT_EQ(out.frames.size(), 75u);
        int heldX = 160, heldY = 120; // the picture's centre before any gaze
        int drawn = 0;
        for (int frame = 0; frame < 75; frame++) {
            int ms = 40 * frame;
            Box box = differingBox(out, without, frame);
            if (recorded(ms)) gazeOf(ms, &heldX, &heldY);
            if (!recorded(ms) && !c.hold) {
                EXPECT_EQ(box.w, 0) << "no marker on picture " << frame;
                continue;
            }
            drawn++;
            // Never at the corner the store's zeros after the data would give.
            EXPECT_NEAR(box.x, heldX - 6, 1) << "picture " << frame;
            EXPECT_NEAR(box.y, heldY - 6, 1) << "picture " << frame;
            EXPECT_NEAR(box.w, 12, 2) << "picture " << frame;
        }
        // Pictures 3 to 20 and 26 to 50 have gaze of their own.
        EXPECT_EQ(drawn, c.hold ? 75 : 43);
    }
}

TEST_F(OfflineRenderTest, AudioIsCopiedWhereTheContainerTakesItElseEncoded) {
    // The fixture's audio is 16-bit PCM, 44.1 kHz stereo, 3 s.
    struct Case {
        const char *extension;
        AVCodecID codec;
        bool constantRate;
    } cases[] = {
        {".mp4", AV_CODEC_ID_AAC, false},       {".mov", AV_CODEC_ID_PCM_S16LE, false},
        {".mkv", AV_CODEC_ID_PCM_S16LE, false}, {".avi", AV_CODEC_ID_PCM_S16LE, true},
        {".mpg", AV_CODEC_ID_MP2, true},        {".3gp", AV_CODEC_ID_AAC, false},
    };
    DecodedMovie in;
    ASSERT_NO_FATAL_FAILURE(readBack(movie, &in));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extension);
        std::string output = dir + "/out" + c.extension;
        RunResult result = render(output);
        ASSERT_EQ(result.status, 0) << result.err;
        AudioFacts audio = readAudio(output);
        ASSERT_TRUE(audio.present);
        EXPECT_EQ(audio.codec, c.codec);
        EXPECT_EQ(audio.sampleRate, 44100);
        EXPECT_EQ(audio.channels, 2);
        EXPECT_NEAR(audio.seconds, 3.0, 0.1);
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
        ASSERT_EQ(out.frames.size(), 75u);
        for (int frame = 0; frame < 75; frame += 5) EXPECT_EQ(frameIndexOf(out, frame), frame);
        if (c.constantRate)
            EXPECT_EQ(av_cmp_q(out.frameRate, AVRational{25, 1}), 0);
        else
            expectSameTimes(in, out);
        EXPECT_EQ(result.err.find("not exact"), std::string::npos) << "a constant input";
    }

    std::string silent = dir + "/silent.mp4";
    ASSERT_EQ(render(silent, {"-an"}).status, 0);
    EXPECT_FALSE(readAudio(silent).present);
}

TEST_F(OfflineRenderTest, SurroundKeepsItsChannelsWhereTheCodecHoldsThemElseStereo) {
    // Six channels of PCM: the MPEG program stream's MP2 holds two.
    std::string input = dir + "/surround.mkv";
    MovieSpec surround = audioVideoMovie(input, 2);
    surround.audio[0].channels = 6;
    surround.audio[0].sampleRate = 48000;
    ASSERT_TRUE(writeMovie(surround, nullptr));
    RunResult mpg = render(dir + "/surround.mpg", {}, input);
    ASSERT_EQ(mpg.status, 0) << mpg.err;
    AudioFacts audio = readAudio(dir + "/surround.mpg");
    EXPECT_EQ(audio.codec, AV_CODEC_ID_MP2);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_NE(mpg.err.find("mixed down to stereo"), std::string::npos) << mpg.err;

    // AC-3 5.1 is copied as it is.
    std::string ac3 = dir + "/ac3.mov";
    ASSERT_TRUE(writeMovie(surroundAudioMovie(ac3, 2), nullptr));
    ASSERT_EQ(render(dir + "/ac3.mpg", {}, ac3).status, 0);
    audio = readAudio(dir + "/ac3.mpg");
    EXPECT_EQ(audio.codec, AV_CODEC_ID_AC3);
    EXPECT_EQ(audio.channels, 6);
    EXPECT_NEAR(audio.seconds, 2.0, 0.1);
}

TEST_F(OfflineRenderTest, RefusesWhatItCannotRenderWithoutWritingAFile) {
    std::string wav = dir + "/tone.wav";
    ASSERT_TRUE(writeMovie(audioOnlyMovie(wav, 1), nullptr));
    writeFile(dir + "/nosync.asc", "** DATE\n2000\t10.0\t10.0\t1100.0\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"no video",
         {"-offline", "-ascfile", dir + "/rec.asc", "-outfile", dir + "/o.mp4", wav},
         "no video stream"},
        {"no ASC file",
         {"-offline", "-ascfile", dir + "/missing.asc", "-outfile", dir + "/o.mp4", movie},
         "no eye data"},
        {"no SYNCTIME",
         {"-offline", "-ascfile", dir + "/nosync.asc", "-outfile", dir + "/o.mp4", movie},
         "no eye data"},
        {"bad marker size",
         {"-offline", "-markersize", "0", "-outfile", dir + "/o.mp4", movie},
         "-markersize 0"},
        {"bad alpha",
         {"-offline", "-markeralpha", "300", "-outfile", dir + "/o.mp4", movie},
         "-markeralpha 300"},
        {"bad bit rate",
         {"-offline", "-vb", "fast", "-outfile", dir + "/o.mp4", movie},
         "-vb fast"},
        {"bad subtitle stream",
         {"-offline", "-sst", "-1", "-outfile", dir + "/o.mp4", movie},
         "-sst -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = runProgram(GAZEBURN_PATH, c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fileExists(dir + "/o.mp4"));
    }
}

TEST_F(OfflineRenderTest, OddPictureSizeLosesOneColumnAndRowAndSaysSo) {
    // The fixture writer only makes even sizes; raw pictures can have any.
    std::string input = dir + "/odd.nut";
    ASSERT_TRUE(writeRawVideo(input, 321, 241, 10));
    std::string output = dir + "/odd.mp4";
    RunResult result = render(output, {}, input);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("column and row of the 321x241 picture are cropped (320x240)"),
              std::string::npos)
        << result.err;
    DecodedMovie out;
    ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
    EXPECT_EQ(out.width, 320);
    EXPECT_EQ(out.height, 240);
    ASSERT_EQ(out.frames.size(), 10u);
    // The picture is kept, not scaled: the bright right half starts where it did.
    EXPECT_LT(brightnessAt(out, 5, 157, 100), 60);
    EXPECT_GT(brightnessAt(out, 5, 163, 100), 180);
}

TEST_F(OfflineRenderTest, QualityIsConstantUnlessABitRateIsGiven) {
    // A detailed picture: at 80 kbit/s (H.264) or 100 kbit/s (MPEG-4) it must come out
    // far smaller than at constant quality.
    std::string input = dir + "/detail.mkv";
    MovieSpec detailed = videoOnlyMovie(input, 2);
    detailed.format = "matroska";
    detailed.video[0].detail = true;
    ASSERT_TRUE(writeMovie(detailed, nullptr));
    ASSERT_EQ(render(dir + "/q.mp4", {}, input).status, 0);
    ASSERT_EQ(render(dir + "/r.mp4", {"-vb", "80k"}, input).status, 0);
    ASSERT_EQ(render(dir + "/q.avi", {}, input).status, 0);
    ASSERT_EQ(render(dir + "/r.avi", {"-vb", "0.1M"}, input).status, 0);
    struct stat q = {}, r = {}, qa = {}, ra = {};
    ASSERT_EQ(stat((dir + "/q.mp4").c_str(), &q), 0);
    ASSERT_EQ(stat((dir + "/r.mp4").c_str(), &r), 0);
    ASSERT_EQ(stat((dir + "/q.avi").c_str(), &qa), 0);
    ASSERT_EQ(stat((dir + "/r.avi").c_str(), &ra), 0);
    // 80 kbit/s for 2 s is about 20 kB, 100 kbit/s about 25 kB.
    EXPECT_LT(r.st_size, 48000);
    EXPECT_GT(q.st_size, 2 * r.st_size);
    EXPECT_LT(ra.st_size, 120000);
    EXPECT_GT(qa.st_size, 2 * ra.st_size);
}

// A number from the settings line libx264 writes into its stream ("... threads=8
// lookahead_threads=3 ... rc_lookahead=5 ..."); -1 when it is not there.
static int x264Setting(const std::string &stream, const std::string &name) {
    size_t at = stream.find(" " + name + "=");
    return at == std::string::npos ? -1 : atoi(stream.c_str() + at + name.size() + 2);
}

TEST_F(OfflineRenderTest, EncoderFrameThreadsStayWithinTheCoresAndTheMemoryBudget) {
    // The choice itself is tested as a function (offline_threads_test); here the program
    // must apply it to the movie's size on this machine, and -threads over it. The
    // settings line is written before the first picture: two pictures do.
    OfflineMachine machine = probeOfflineMachine();
    int64_t budget = offlineMemoryBudget(machine, 0);
    auto planned = [&](int width, int height) {
        return planOfflineEncoder(machine.cores, budget,
                                  offlineDecoderThreads(machine.cores, width, height), width,
                                  height, width, height);
    };
    std::string small = dir + "/small.mp4", film = dir + "/film.mp4";
    ASSERT_TRUE(writeMovie(largeMovie(small, 0.08, 640, 360, 25, AV_CODEC_ID_H264), nullptr));
    ASSERT_TRUE(writeMovie(largeMovie(film, 0.08, 1920, 1080, 25, AV_CODEC_ID_H264), nullptr));
    OfflineEncoderPlan smallPlan = planned(640, 360), filmPlan = planned(1920, 1080);
    struct Case {
        const char *what;
        std::string input;
        std::vector<std::string> extra;
        int threads, lookaheadThreads;
    } cases[] = {
        {"a small picture: few rows, few frame threads",
         small,
         {},
         smallPlan.frameThreads,
         smallPlan.lookaheadThreads},
        {"1080p: a thread per 96 rows within the cores and the memory budget",
         film,
         {},
         filmPlan.frameThreads,
         filmPlan.lookaheadThreads},
        {"-threads N: N, whatever the size",
         film,
         {"-threads", "3"},
         3,
         std::clamp(machine.cores / 4, 1, 3)},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string output = dir + "/threads" + std::to_string(n++) + ".mp4";
        RunResult result = render(output, c.extra, c.input);
        ASSERT_EQ(result.status, 0) << result.err;
        std::string stream = readFile(output);
        EXPECT_EQ(x264Setting(stream, "threads"), c.threads);
        EXPECT_EQ(x264Setting(stream, "lookahead_threads"), c.lookaheadThreads);
        // Five look-ahead pictures in place of the preset's 30, at the same quality.
        EXPECT_EQ(x264Setting(stream, "rc_lookahead"), 5);
        EXPECT_EQ(x264Setting(stream, "crf"), 18);
    }
}

TEST_F(OfflineRenderTest, SigtermAndCtrlCFinishAPlayableFile) {
    std::string input = dir + "/long.mp4";
    ASSERT_TRUE(writeMovie(largeMovie(input, 12, 1280, 720, 25, AV_CODEC_ID_H264), nullptr));
    struct Case {
        int signalNumber;
        std::string name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "Ctrl-C"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = dir + "/partial-" + std::to_string(c.signalNumber) + ".mp4";
        std::vector<std::string> args = {"-offline",
                                         "-threads",
                                         "1",
                                         "-ascfile",
                                         dir + "/rec.asc",
                                         "-offfile",
                                         dir + "/rec.driftoffsets",
                                         "-outfile",
                                         output,
                                         input};
        RunOptions options;
        options.signalAfterSeconds = 2;
        options.signalNumber = c.signalNumber;
        options.timeoutSeconds = 120;
        RunResult result = runProgram(GAZEBURN_PATH, args, options);
        ASSERT_EQ(result.status, 1) << result.err;
        std::string said = "Stopped by " + c.name + ": " + output + " holds the first ";
        size_t at = result.err.find(said);
        ASSERT_NE(at, std::string::npos) << result.err;
        long told = atol(result.err.c_str() + at + said.size());
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
        EXPECT_GT(out.frames.size(), 0u);
        EXPECT_LT(out.frames.size(), 300u) << "stopped halfway";
        EXPECT_EQ(static_cast<long>(out.frames.size()), told);
        EXPECT_EQ(readFile(dir + "/rec.driftoffsets"), offsets);
    }
}

// Where the first picture from packet `from` on that is stored after a later one (a
// B-frame) begins in the file, or -1.
int64_t positionOfFirstStoredLate(const std::string &path, int from) {
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return -1;
    int64_t position = -1, latest = INT64_MIN;
    AVPacket *packet = av_packet_alloc();
    for (int index = 0; position < 0 && av_read_frame(input, packet) >= 0; index++) {
        if (index >= from && packet->pts < latest) position = packet->pos;
        latest = std::max(latest, packet->pts);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return position;
}

// The render reads its movie from a pipe that holds the file up to a picture stored
// after a later one, waits there, and is stopped: the decoder then holds that later
// picture. The file holds every picture from the first, without a gap, however far the
// render had got.
TEST_F(OfflineRenderTest, StoppedRenderHoldsAnUnbrokenRunFromTheFirstPicture) {
    MovieSpec spec = videoOnlyMovie(dir + "/reordered.mkv", 4);
    spec.format = "matroska";
    spec.video[0].codec = AV_CODEC_ID_H264;
    spec.video[0].bFrames = 2;
    ASSERT_TRUE(writeMovie(spec, nullptr));
    std::string bytes = readFile(spec.path);
    int64_t cut = positionOfFirstStoredLate(spec.path, 40);
    ASSERT_GT(cut, 0) << "the fixture has no B-frames";

    std::string pipePath = dir + "/pipe.mkv";
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0) << strerror(errno);
    // Read and write, so that opening it waits for nobody; never closed while the render
    // runs, so it never reads an end.
    int pipeFd = open(pipePath.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0) << strerror(errno);
    std::atomic<bool> fed{false}, done{false};
    std::thread feeder([&] {
        int64_t written = 0;
        while (written < cut && !done) {
            ssize_t n = write(pipeFd, bytes.data() + written, static_cast<size_t>(cut - written));
            if (n > 0)
                written += n;
            else
                poll(nullptr, 0, 5);
        }
        fed = written == cut;
    });

    // Stopped once the pipe is read to the cut and the render has gone idle there.
    double lastCpu = -1;
    int stillTicks = 0;
    RunOptions options;
    options.timeoutSeconds = 120;
    options.signalNumber = SIGTERM;
    options.signalWhen = [&](int pid) {
        int unread = 0;
        if (!fed || ioctl(pipeFd, FIONREAD, &unread) != 0 || unread > 0) return false;
        double cpu = processCpuSeconds(pid);
        if (cpu != lastCpu) {
            lastCpu = cpu;
            stillTicks = 0;
            return false;
        }
        return ++stillTicks >= 10;
    };
    std::string output = dir + "/stopped.mp4";
    RunResult result = runProgram(GAZEBURN_PATH,
                                  {"-offline", "-ascfile", dir + "/rec.asc", "-offfile",
                                   dir + "/rec.driftoffsets", "-outfile", output, pipePath},
                                  options);
    done = true;
    feeder.join();
    close(pipeFd);
    ASSERT_FALSE(result.timedOut) << result.err;
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("Stopped by SIGTERM"), std::string::npos) << result.err;

    DecodedMovie out;
    ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
    ASSERT_GE(out.frames.size(), 20u) << "the render had got past its first pictures";
    EXPECT_LT(out.frames.size(), 100u);
    for (size_t i = 0; i < out.frames.size(); i++)
        ASSERT_EQ(frameIndexOf(out, static_cast<int>(i)), static_cast<int>(i)) << "picture " << i;
}

TEST_F(OfflineRenderTest, FullDiskSaysSoAndLeavesTheOffsetsAlone) {
    std::string point = dir + "/disk";
    ASSERT_EQ(mkdir(point.c_str(), 0777), 0);
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=16k,mode=0777") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << strerror(errno);
    mountPoint = point;
    RunResult result = render(point + "/out.mp4");
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("Error while writing " + point + "/out.mp4"), std::string::npos)
        << result.err;
    EXPECT_EQ(readFile(dir + "/rec.driftoffsets"), offsets);
}

TEST_F(OfflineRenderTest, VariableTimingStaysWhereTheContainerKeepsIt) {
    // Pictures 1/25 s apart, with gaps of two and three ticks now and then.
    std::vector<int64_t> pts;
    for (int64_t i = 0, t = 0; i < 30; i++, t += i % 7 == 0 ? 3 : i % 5 == 0 ? 2 : 1)
        pts.push_back(t);
    std::string input = dir + "/vfr.nut";
    ASSERT_TRUE(writeRawVideo(input, 160, 120, 30, pts));
    DecodedMovie in;
    ASSERT_NO_FATAL_FAILURE(readBack(input, &in));
    ASSERT_EQ(in.frames.size(), 30u);
    for (const char *extension : {".mp4", ".mkv", ".mov"}) {
        SCOPED_TRACE(extension);
        RunResult result = render(dir + "/vfr" + extension, {}, input);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("not exact"), std::string::npos);
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(dir + "/vfr" + extension, &out));
        expectSameTimes(in, out);
    }
    for (const char *extension : {".avi", ".mpg"}) {
        SCOPED_TRACE(extension);
        RunResult result = render(dir + "/vfr" + extension, {}, input);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("its timing is not exact"), std::string::npos) << result.err;
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(dir + "/vfr" + extension, &out));
        EXPECT_EQ(out.frames.size(), 30u) << "every picture once";
    }
}

// The length a player shows for a file: its container's duration, seconds.
double containerSeconds(const std::string &path) {
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return -1;
    double seconds = -1;
    if (avformat_find_stream_info(input, nullptr) >= 0 && input->duration > 0)
        seconds = input->duration / 1e6;
    avformat_close_input(&input);
    return seconds;
}

// 25 pictures 1/25 s apart, the last of which stays for 1.4 s: the render keeps that,
// whether the input says it as the last packet's duration (MP4) or only as the
// container's end (Matroska).
TEST_F(OfflineRenderTest, LastPictureKeepsItsOwnDuration) {
    for (const char *format : {"mp4", "matroska"}) {
        SCOPED_TRACE(format);
        MovieSpec spec = videoOnlyMovie(dir + "/held." + format, 1);
        spec.format = format;
        spec.video[0].codec = AV_CODEC_ID_H264;
        spec.video[0].lastPictureFrames = 35;
        ASSERT_TRUE(writeMovie(spec, nullptr));
        ASSERT_NEAR(containerSeconds(spec.path), 0.96 + 1.4, 0.002);
        DecodedMovie in;
        ASSERT_NO_FATAL_FAILURE(readBack(spec.path, &in));
        for (const char *extension : {".mp4", ".mkv", ".mov"}) {
            SCOPED_TRACE(extension);
            std::string output = dir + "/out" + extension;
            RunResult result = render(output, {}, spec.path);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_NEAR(containerSeconds(output), 2.36, 0.002);
            DecodedMovie out;
            ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
            expectSameTimes(in, out);
        }
    }
}

TEST_F(OfflineRenderTest, StartPositionRendersFromThePictureAtIt) {
    std::string output = dir + "/late.mp4";
    RunResult result = render(output, {"-ss", "1.5", "-markeralpha", "255", "-markersize", "12"});
    ASSERT_EQ(result.status, 0) << result.err;
    DecodedMovie out;
    ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
    ASSERT_FALSE(out.frames.empty());
    int first = frameIndexOf(out, 0);
    // Key frames every 12 pictures: 1.5 s is decoded from picture 36, and picture 37
    // (1.48 s) is the one on screen at 1.5 s.
    EXPECT_EQ(first, 37);
    ASSERT_EQ(static_cast<int>(out.frames.size()), 75 - first);
    for (int frame = 0; frame < static_cast<int>(out.frames.size()); frame++)
        ASSERT_EQ(frameIndexOf(out, frame), first + frame);
    EXPECT_NEAR(out.pts[0] * av_q2d(out.timeBase), 1.48, 0.01) << "pictures keep their times";
}

// A key frame every 5 s: each start position renders from the picture on screen at it
// (the last picture at or before it), with the audio from there too, also past the last
// key frame and in the last picture. (Past the end there is nothing to render: status 1.)
TEST_F(OfflineRenderTest, StartPositionsBetweenSparseKeyFramesStartAtTheirPicture) {
    std::string input = dir + "/sparse.mkv";
    ASSERT_TRUE(writeMovie(sparseKeyFramesMovie(input, 15), nullptr));
    const struct {
        const char *what;
        const char *position;
        int firstFrame;
        const char *extension = ".mkv"; // the sound copied; .mp4: encoded
    } cases[] = {
        {"between the first key frames", "3.3", 82},
        {"just before a key frame", "9.99", 249},
        {"on a picture's own time", "6.2", 155},
        {"past the last key frame", "13.82", 345},
        {"past the last key frame, the sound encoded", "13.82", 345, ".mp4"},
        {"in the last picture", "14.97", 374},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string output = dir + "/from" + c.position + c.extension;
        RunResult result = render(output, {"-ss", c.position}, input);
        ASSERT_EQ(result.status, 0) << result.err;
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
        ASSERT_FALSE(out.frames.empty());
        EXPECT_EQ(frameIndexOf(out, 0), c.firstFrame);
        EXPECT_EQ(static_cast<int>(out.frames.size()), 375 - c.firstFrame);
        double firstPicture = out.pts[0] * av_q2d(out.timeBase);
        EXPECT_NEAR(firstPicture, c.firstFrame / 25.0, 0.002);
        AudioFacts audio = readAudio(output);
        ASSERT_TRUE(audio.present);
        EXPECT_EQ(audio.codec == AV_CODEC_ID_PCM_S16LE, std::string(c.extension) == ".mkv");
        // The sound starts at the position asked for, not at the key frame before it.
        double position = atof(c.position);
        if (position < 15.0) {
            EXPECT_NEAR(audio.firstSeconds, position, 0.03);
        }
    }
}

// When the first packet of the file's first stream of `kind` is due, seconds.
double firstPacketSeconds(const std::string &path, AVMediaType kind) {
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return NAN;
    double seconds = NAN;
    int index = avformat_find_stream_info(input, nullptr) >= 0
                    ? av_find_best_stream(input, kind, -1, -1, nullptr, 0)
                    : -1;
    AVPacket *packet = av_packet_alloc();
    for (int read = 0; index >= 0 && read < 200 && av_read_frame(input, packet) >= 0; read++) {
        int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (packet->stream_index == index && pts != AV_NOPTS_VALUE) {
            double t = pts * av_q2d(input->streams[index]->time_base);
            if (std::isnan(seconds) || t < seconds) seconds = t;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return seconds;
}

// H.264 with B-frames in AVI: no packet has a presentation time, and the decoder holds
// two pictures back. Picture k is at k / 25 s, with the sound, as in the input.
TEST_F(OfflineRenderTest, DecodeTimesOnlyKeepThePicturesWithTheSound) {
    MovieSpec spec = dtsOnlyMovie(dir + "/dts.avi", 2);
    spec.video[0].bFrames = 2;
    ASSERT_TRUE(writeMovie(spec, nullptr));
    for (const char *extension : {".mkv", ".mov", ".mp4"}) {
        SCOPED_TRACE(extension);
        std::string output = dir + "/dts" + extension;
        RunResult result = render(output, {}, spec.path);
        ASSERT_EQ(result.status, 0) << result.err;
        DecodedMovie out;
        ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
        ASSERT_EQ(out.frames.size(), 50u);
        double tick = av_q2d(out.timeBase);
        for (int i = 0; i < 50; i++) {
            ASSERT_EQ(frameIndexOf(out, i), i);
            ASSERT_NEAR(out.pts[i] * tick, i * 0.04, tick * 1.01) << "picture " << i;
        }
        // The AAC of .mp4 starts with the encoder's priming samples, which the player skips.
        double sound = firstPacketSeconds(output, AVMEDIA_TYPE_AUDIO);
        EXPECT_NEAR(sound, strcmp(extension, ".mp4") == 0 ? -1024 / 44100.0 : 0, 0.001);
    }
}

// The real AVI whose packets carry decode times only: its first picture comes with its
// sound (both at 0 in the input).
TEST_F(OfflineRenderTest, RealDecodeTimesOnlyMovieStartsWithItsSound) {
    std::string input = SHARED_DATA_DIR "/movies/avi__avc-aac.avi";
    if (!fileExists(input)) GTEST_SKIP() << input << " is absent";
    ASSERT_NEAR(firstPacketSeconds(input, AVMEDIA_TYPE_AUDIO), 0, 1e-6);
    std::string output = dir + "/avi.mkv";
    RunResult result = render(output, {}, input);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NEAR(firstPacketSeconds(output, AVMEDIA_TYPE_VIDEO), 0, 0.001);
    EXPECT_NEAR(firstPacketSeconds(output, AVMEDIA_TYPE_AUDIO), 0, 0.001);
    DecodedMovie out;
    ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
    EXPECT_EQ(out.frames.size(), 25u);
}

// The movies of the shared data: non-square pixels, an edit list, a transport stream
// with a start offset. Every picture of a plain decode, at its time.
TEST_F(OfflineRenderTest, RealMoviesKeepEveryPictureAndItsTime) {
    std::string data = SHARED_DATA_DIR "/movies";
    struct Case {
        const char *file;
        AVRational sampleAspect;
    } cases[] = {{"sar_2x1.mp4", {2, 1}}, {"edts.mp4", {0, 0}}, {"hevc.ts", {0, 0}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string input = data + "/" + c.file;
        if (!fileExists(input)) GTEST_SKIP() << input << " is absent";
        std::string output = dir + "/" + c.file + ".mp4";
        RunResult result = render(output, {}, input);
        ASSERT_EQ(result.status, 0) << result.err;
        DecodedMovie in, out;
        ASSERT_NO_FATAL_FAILURE(readBack(input, &in));
        ASSERT_NO_FATAL_FAILURE(readBack(output, &out));
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        ASSERT_NO_FATAL_FAILURE(expectSameTimes(in, out));
        if (c.sampleAspect.num) {
            AVRational sar = sampleAspectOf(output);
            EXPECT_EQ(av_cmp_q(sar, c.sampleAspect), 0) << sar.num << ":" << sar.den;
        }
    }
}

} // namespace

namespace {

// The README's GNU parallel line, as a user copies it, on a folder of three recordings.
TEST(RenderingManyRecordings, TheReadmesParallelLineRendersEachRecording) {
    if (system("command -v parallel > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps installs it)";
    std::string readme = readFile(GOLDEN_DIR "/../../README.md");
    size_t at = readme.find("\n    parallel ");
    ASSERT_NE(at, std::string::npos) << "the README shows no parallel line";
    std::string line = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);

    std::string dir = makeTempDir();
    const char *names[] = {"p01", "p02", "p03"};
    for (const char *name : names) {
        std::string base = dir + "/" + name;
        ASSERT_TRUE(writeMovie(audioVideoMovie(base + ".mkv", 1), nullptr));
        AscFixture asc;
        asc.header("DATE: Wed Aug 20 07:17:25 2014").syncTime(1000).samples(1000, 2000, 1, 100, 80);
        ASSERT_TRUE(writeAscFile(asc, base + ".asc"));
        writeFile(base + ".driftoffsets", "Time x y\n1000 10 10\n");
    }
    RunOptions options;
    options.workingDirectory = dir;
    options.timeoutSeconds = 120;
    std::string program = GAZEBURN_PATH;
    options.env = {"PATH=" + program.substr(0, program.rfind('/')) + ":" + getenv("PATH")};
    RunResult result = runProgram("/bin/bash", {"-c", line}, options);
    EXPECT_EQ(result.status, 0) << line << "\n" << result.err;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        DecodedMovie out;
        std::string error;
        ASSERT_TRUE(readMovie(dir + "/" + name + "-gaze.mp4", &out, &error)) << error;
        EXPECT_EQ(out.frames.size(), 25u);
        EXPECT_TRUE(readAudio(dir + "/" + name + "-gaze.mp4").present);
        EXPECT_EQ(readFile(dir + "/" + name + ".driftoffsets"), "Time x y\n1000 10 10\n");
    }
    removeTree(dir);
}

} // namespace
