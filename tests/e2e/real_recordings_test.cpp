// The real EyeLink recordings load with the numbers that a plain reading of the
// loading rules gives for each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

struct Expected {
    long datapoints = 0; // index of the last stored sample
    long sync = -1;
    std::vector<long> trialStarts;
};

// Deliberately simple: sscanf per line, no attention to speed.
Expected readByTheRules(const std::string &content) {
    Expected e;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        long t;
        float x, y;
        if (sscanf(line.c_str(), "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) &&
            std::isfinite(y)) {
            if (t < 0 || e.sync < 0 || (unsigned long)t < (unsigned long)e.sync) continue;
            if (t - e.sync >= 86400000) continue;
            e.datapoints = t - e.sync;
        } else if (line.find("SYNCTIME") != std::string::npos &&
                   sscanf(line.c_str(), "MSG %ld", &t) == 1) {
            // "MSG 12605391 -7 SYNCTIME": the event was 7 ms after the stamp.
            long delay = 0;
            char word[9] = "";
            if (sscanf(line.c_str(), "MSG %*d %ld %8s", &delay, word) == 2 &&
                strcmp(word, "SYNCTIME") == 0)
                t -= delay;
            if (e.sync < 0) e.sync = t;
            e.trialStarts.push_back(t - e.sync);
        }
    }
    return e;
}

std::vector<std::string> recordings() {
    std::vector<std::string> names;
    std::string dir = std::string(SHARED_DATA_DIR) + "/asc";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d))
            if (strstr(entry->d_name, ".asc.gz")) names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RealRecordings, LoadAsTheRulesSay) {
    std::vector<std::string> names = recordings();
    if (names.empty()) GTEST_SKIP() << "no recordings in " << SHARED_DATA_DIR << "/asc";
    std::string dir = makeTempDir();
    int withTrials = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string content = readGzipFile(std::string(SHARED_DATA_DIR) + "/asc/" + name);
        ASSERT_FALSE(content.empty());
        std::string asc = dir + "/" + name.substr(0, name.size() - 3);
        std::string offsets = asc + ".driftoffsets";
        writeFile(asc, content);
        Expected e = readByTheRules(content);
        if (!e.trialStarts.empty()) withTrials++;

        RunResult result =
            runProgram(VISTRUE_PATH, {"-ascfile", asc, "-offfile", offsets, "movie.avi"});
        EXPECT_EQ(result.status, 0);
        char loaded[128];
        snprintf(loaded, sizeof loaded, "Loaded eye trace data (%ld datapoints), sync = %ld.\n",
                 e.datapoints, e.sync);
        EXPECT_NE(result.out.find(loaded), std::string::npos) << result.out;

        // Without an offsets file every trial start gets a zero offset, saved at exit.
        std::string expectedFile;
        if (!e.trialStarts.empty()) {
            expectedFile = "Time x y\n";
            for (long start : e.trialStarts)
                expectedFile += std::to_string(e.sync + start) + " 0 0\n";
        }
        EXPECT_EQ(fileExists(offsets) ? readFile(offsets) : "", expectedFile);
    }
    EXPECT_GT(withTrials, 0) << "some recordings have SYNCTIME messages";
    removeTree(dir);
}

// The remote-mode recordings stamp their SYNCTIME messages ahead of the event
// ("MSG 12605391 -7 SYNCTIME"): the sync is the event's time.
TEST(RealRecordings, RemoteSyncTimesAreTheEventsTimes) {
    const struct {
        const char *name;
        long sync;
    } cases[] = {{"binoRemote250", 12605398}, {"monoRemote250", 12976271}};
    std::string dir = makeTempDir();
    int loaded = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = std::string(SHARED_DATA_DIR) + "/asc/" + c.name + ".asc.gz";
        if (!fileExists(source)) continue;
        std::string asc = dir + "/" + c.name + ".asc";
        writeFile(asc, readGzipFile(source));
        RunResult result = runProgram(
            VISTRUE_PATH, {"-ascfile", asc, "-offfile", dir + "/o.driftoffsets", "movie.avi"});
        EXPECT_NE(result.out.find("), sync = " + std::to_string(c.sync) + ".\n"), std::string::npos)
            << result.out;
        EXPECT_EQ(readFile(dir + "/o.driftoffsets")
                      .rfind("Time x y\n" + std::to_string(c.sync) + " 0 0\n", 0),
                  0u);
        unlink((dir + "/o.driftoffsets").c_str());
        loaded++;
    }
    removeTree(dir);
    if (loaded == 0) GTEST_SKIP() << "no remote recordings in " << SHARED_DATA_DIR;
}

// The pictures' time stamps of the first video stream, in presentation order.
std::vector<int64_t> picturePts(const std::string &path, AVRational *timeBase) {
    std::vector<int64_t> pts;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return pts;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            *timeBase = input->streams[index]->time_base;
            AVPacket *packet = av_packet_alloc();
            while (av_read_frame(input, packet) >= 0) {
                if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE)
                    pts.push_back(packet->pts);
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
    }
    avformat_close_input(&input);
    std::sort(pts.begin(), pts.end());
    return pts;
}

// The recorded gaze at each millisecond after the sync, as the recording's lines say:
// the latest sample with a position at or before it; x < 0 before the first.
struct GazePoint {
    double x = -1, y = -1;
};
std::vector<GazePoint> gazeByMillisecond(const std::string &content, long *sync, size_t length) {
    std::vector<GazePoint> gaze(length);
    std::istringstream in(content);
    std::string line;
    *sync = -1;
    GazePoint last;
    size_t filled = 0;
    while (std::getline(in, line)) {
        long t;
        float x, y;
        if (sscanf(line.c_str(), "%ld %f %f", &t, &x, &y) == 3) {
            if (*sync < 0 || t < *sync) continue;
            for (; filled < length && filled < (size_t)(t - *sync); filled++) gaze[filled] = last;
            last = {x, y};
        } else if (*sync < 0 && line.find("SYNCTIME") != std::string::npos) {
            long stamp = 0, delay = 0;
            char word[9] = "";
            if (sscanf(line.c_str(), "MSG %ld %ld %8s", &stamp, &delay, word) == 3 &&
                strcmp(word, "SYNCTIME") == 0)
                *sync = stamp - delay;
        }
    }
    for (; filled < length; filled++) gaze[filled] = last;
    return gaze;
}

// Where two renders differ by more than codec noise: the centre of the bounding box of
// the pixels that differ clearly together with two of their neighbours; false if none.
bool differingCentre(const DecodedMovie &a, const DecodedMovie &b, size_t frame, double *x,
                     double *y) {
    auto differs = [&](int px, int py) {
        if (px < 0 || py < 0 || px >= a.width || py >= a.height) return false;
        const uint8_t *p = &a.frames[frame][((size_t)py * a.width + px) * 3];
        const uint8_t *q = &b.frames[frame][((size_t)py * a.width + px) * 3];
        return std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 60;
    };
    int minX = INT_MAX, minY = INT_MAX, maxX = -1, maxY = -1;
    for (int py = 0; py < a.height; py++)
        for (int px = 0; px < a.width; px++)
            if (differs(px, py) && differs(px - 1, py) + differs(px + 1, py) + differs(px, py - 1) +
                                           differs(px, py + 1) >=
                                       2) {
                minX = std::min(minX, px);
                minY = std::min(minY, py);
                maxX = std::max(maxX, px);
                maxY = std::max(maxY, py);
            }
    if (maxX < 0) return false;
    *x = (minX + maxX + 1) / 2.0;
    *y = (minY + maxY + 1) / 2.0;
    return true;
}

// The remote recordings against the transport stream of the shared data, which starts
// at 1.483 s: -offline puts each picture's marker on the sample recorded at the
// picture's exact time after that start (the picture at 1.483 s is at the sync).
TEST(RealRecordings, OfflineMarksTheTransportStreamAtEachPicturesExactTime) {
    std::string movie = std::string(SHARED_DATA_DIR) + "/movies/hevc.ts";
    if (!fileExists(movie)) GTEST_SKIP() << movie << " is absent";
    int64_t startUs = inputStartUs(movie);
    ASSERT_NEAR(startUs, 1483000, 1000); // as the demuxer reports it: 1483333
    const int64_t fractionMs = startUs % 1000000 / 1000;
    AVRational timeBase = {0, 1};
    std::vector<int64_t> pts = picturePts(movie, &timeBase);
    ASSERT_GT(pts.size(), 100u);

    std::string dir = makeTempDir();
    int recordings = 0, checked = 0, elsewhereUnderWholeSeconds = 0;
    for (const char *name : {"monoRemote250", "monoRemote500", "binoRemote250", "binoRemote500"}) {
        SCOPED_TRACE(name);
        std::string source = std::string(SHARED_DATA_DIR) + "/asc/" + name + ".asc.gz";
        if (!fileExists(source)) continue;
        std::string content = readGzipFile(source);
        writeFile(dir + "/rec.asc", content);
        long sync = -1;
        std::vector<GazePoint> gaze = gazeByMillisecond(content, &sync, 10000);
        ASSERT_GT(sync, 0);
        // No correction, as a player saves it: -offline refuses a named file that is not
        // there.
        writeFile(dir + "/rec.driftoffsets", "Time x y\n" + std::to_string(sync) + " 0 0\n");

        // A quarter of the picture's size, so that the pictures read back are small.
        auto render = [&](const std::string &output, const char *alpha) {
            return runProgram(GAZEBURN_PATH,
                              {"-offline", "-x", "480", "-y", "270", "-markersize", "12",
                               "-markeralpha", alpha, "-ascfile", dir + "/rec.asc", "-offfile",
                               dir + "/rec.driftoffsets", "-outfile", output, movie});
        };
        RunResult marked = render(dir + "/marked.mp4", "255");
        ASSERT_EQ(marked.status, 0) << marked.err;
        ASSERT_EQ(render(dir + "/plain.mp4", "0").status, 0);
        DecodedMovie out, without;
        std::string error;
        ASSERT_TRUE(readMovie(dir + "/marked.mp4", &out, &error)) << error;
        ASSERT_TRUE(readMovie(dir + "/plain.mp4", &without, &error)) << error;
        ASSERT_EQ(out.frames.size(), pts.size());
        ASSERT_EQ(without.frames.size(), pts.size());

        for (size_t i = 0; i < pts.size(); i++) {
            // The picture's time after the exact start, to the microsecond, cut to the ms.
            int64_t ms = (av_rescale_q(pts[i], timeBase, {1, 1000000}) - startUs) / 1000;
            ASSERT_GE(ms, 0);
            ASSERT_LT(ms + fractionMs, (int64_t)gaze.size());
            const GazePoint &g = gaze[ms];
            if (g.x < 0 || g.y < 0 || g.x >= 1920 || g.y >= 1080) continue;
            double x = 0, y = 0;
            ASSERT_TRUE(differingCentre(out, without, i, &x, &y)) << "no marker on picture " << i;
            EXPECT_NEAR(x, (int)g.x / 4, 2) << "picture " << i << " at " << ms << " ms";
            EXPECT_NEAR(y, (int)g.y / 4, 2) << "picture " << i << " at " << ms << " ms";
            checked++;
            // The start in whole seconds would have shown the gaze of 483 ms later.
            const GazePoint &later = gaze[ms + fractionMs];
            if (std::abs(later.x - g.x) > 16 || std::abs(later.y - g.y) > 16)
                elsewhereUnderWholeSeconds++;
        }
        recordings++;
    }
    removeTree(dir);
    if (recordings == 0) GTEST_SKIP() << "no remote recordings in " << SHARED_DATA_DIR;
    EXPECT_GT(checked, 60 * recordings);
    EXPECT_GT(elsewhereUnderWholeSeconds, 10) << "the recordings move enough to tell";
}

// The real-time render of the same stream and recording runs to the stream's last
// picture: the movie ends when its time after the exact start reaches the duration,
// not the fraction of a second before.
TEST(RealRecordings, TheRealTimeRenderOfTheTransportStreamKeepsEveryPicture) {
    std::string movie = std::string(SHARED_DATA_DIR) + "/movies/hevc.ts";
    std::string source = std::string(SHARED_DATA_DIR) + "/asc/monoRemote250.asc.gz";
    if (!fileExists(movie) || !fileExists(source))
        GTEST_SKIP() << "hevc.ts or monoRemote250 is absent from " << SHARED_DATA_DIR;
    AVRational timeBase = {0, 1};
    size_t pictures = picturePts(movie, &timeBase).size();
    ASSERT_GT(pictures, 100u);
    std::string dir = makeTempDir();
    writeFile(dir + "/rec.asc", readGzipFile(source));
    RunResult run = runProgram(GAZEBURN_PATH,
                               {"-x", "480", "-y", "270", "-ascfile", dir + "/rec.asc", "-offfile",
                                dir + "/rec.driftoffsets", "-outfile", dir + "/out.mkv", movie});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Current time: End of file."), std::string::npos);
    DecodedMovie out;
    std::string error;
    ASSERT_TRUE(readMovie(dir + "/out.mkv", &out, &error)) << error;
    EXPECT_EQ(out.frames.size(), pictures);
    removeTree(dir);
}

} // namespace
