// offline_bench: gazeburn -offline against the decode and encode it cannot avoid.
// Run by hand (see bench/README.md):
//
//   build/bench/offline_bench [--movie PATH] [--rounds N] [--realtime]
//
// The movie is a 60 s 1920x1080 25 fps H.264 (libx264 "medium", as films are encoded)
// + 48 kHz AAC MP4, made once at PATH by the test fixtures. For .mp4 and .avi, rounds
// alternate between
//   - gazeburn -offline (its default threads, constant quality, the audio copied), and
//   - the floor: a plain decode of the same input and a plain encode of every picture
//     with the same encoder, settings and thread counts into the same container, the
//     audio copied the same way, in one loop without any pipeline of its own (the
//     settings line libx264 writes into each file shows they are the same);
// each in a child process of its own, so wall time, CPU time (user + system) and peak
// resident memory are the child's. The best round of each counts (the machine may be
// shared). Goals: wall and CPU at most 1.15 x the floor's, peak memory below 500 MB
// (half of what libx264's own thread and look-ahead counts take at 1080p on 15 cores),
// and at least 3 x real time for .mp4 where the floor is well above that.
// --realtime also runs the real-time mode once (-x 1920 -y 1080, dummy drivers) for
// comparison. Exit status 0 when every goal is met.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "plain_transcode.h"
#include "render/render.h"
#include "support/run_program.h"

namespace {

constexpr double MOVIE_SECONDS = 60;

// -offline's default thread counts and look-ahead (render/render.h), so that the floor
// encodes with the same settings; the x264 settings each output file records are
// compared afterwards.
constexpr int OFFLINE_X264_LOOKAHEAD = 5;

int cores() {
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

int decoderThreadsFor(int width, int height) {
    return ::offlineDecoderThreads(probeOfflineMachine().cores, width, height);
}

OfflineEncoderPlan offlineX264Plan(int width, int height) {
    OfflineMachine machine = probeOfflineMachine();
    int decoderThreads = decoderThreadsFor(width, height);
    return planOfflineEncoder(machine.cores, offlineMemoryBudget(machine, 0), decoderThreads, width,
                              height, width, height);
}

struct Figures {
    double wall = 0, cpu = 0, peakMb = 0;
    bool ok = false;
};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double cpuOf(const rusage &usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits for `pid` and takes its figures; ok when it exited with status `wanted`.
Figures collect(pid_t pid, double start, int wanted) {
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    Figures figures;
    figures.wall = now() - start;
    figures.cpu = cpuOf(usage);
    figures.peakMb = usage.ru_maxrss / 1024.0;
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == wanted;
    return figures;
}

Figures runGazeburn(const std::vector<std::string> &args, bool headless) {
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (headless) {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
        }
        std::vector<char *> argv = {const_cast<char *>(GAZEBURN_PATH)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(GAZEBURN_PATH, argv.data());
        _exit(127);
    }
    return collect(pid, start, 0);
}

// The floor, in this (child) process: decode every picture, encode it with -offline's
// encoder and settings, copy the audio, write the container. 0 when done.
int decodeAndEncode(const std::string &input, const std::string &output) {
    PlainTranscode how;
    how.decoderThreads = decoderThreadsFor;
    how.setUpEncoder = [](AVCodecContext *encoder, AVDictionary **options) {
        bool x264 = strcmp(encoder->codec->name, "libx264") == 0;
        OfflineEncoderPlan plan = offlineX264Plan(encoder->width, encoder->height);
        encoder->thread_count = x264 ? plan.frameThreads : cores();
        if (x264) {
            av_dict_set(options, "preset", "fast", 0);
            av_dict_set(options, "crf", "18", 0);
            av_dict_set_int(options, "rc-lookahead", OFFLINE_X264_LOOKAHEAD, 0);
            std::string params =
                "sync-lookahead=1:lookahead-threads=" + std::to_string(plan.lookaheadThreads);
            av_dict_set(options, "x264-params", params.c_str(), 0);
        } else {
            encoder->gop_size = 12;
            encoder->flags |= AV_CODEC_FLAG_QSCALE;
            encoder->global_quality = FF_QP2LAMBDA * 2;
        }
    };
    return plainTranscode(input, output, how);
}

Figures runFloor(const std::string &input, const std::string &output) {
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        _exit(decodeAndEncode(input, output));
    }
    return collect(pid, start, 0);
}

void keepBest(Figures *best, const Figures &round) {
    if (!round.ok) return;
    if (!best->ok) {
        *best = round;
        return;
    }
    best->wall = std::min(best->wall, round.wall);
    best->cpu = std::min(best->cpu, round.cpu);
    best->peakMb = std::min(best->peakMb, round.peakMb);
}

} // namespace

int main(int argc, char **argv) {
    std::string movie = "/tmp/offline_bench_1080p25_h264_medium_60s.mp4";
    int rounds = 3;
    bool realtime = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--movie") && i + 1 < argc)
            movie = argv[++i];
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--realtime"))
            realtime = true;
        else {
            fprintf(stderr, "usage: %s [--movie PATH] [--rounds N] [--realtime]\n", argv[0]);
            return 2;
        }
    }
    struct stat info = {};
    if (stat(movie.c_str(), &info) != 0) {
        printf("writing %s (60 s 1920x1080 25 fps H.264 medium + AAC) ...\n", movie.c_str());
        fflush(stdout);
        MovieSpec spec = largeMovie(movie, MOVIE_SECONDS, 1920, 1080, 25, AV_CODEC_ID_H264);
        spec.video[0].encoderPreset = "medium";
        std::string error;
        if (!writeMovie(spec, &error)) {
            fprintf(stderr, "offline_bench: %s\n", error.c_str());
            return 1;
        }
    }
    std::string dir = makeTempDir();
    // Gaze circling the centre at 1000 Hz, so the marker moves on every picture.
    AscFixture asc;
    asc.header("DATE: Wed Aug 20 07:17:25 2014").syncTime(1000);
    for (int ms = 0; ms <= MOVIE_SECONDS * 1000; ms++)
        asc.sample(1000 + ms, 960 + 400 * cos(ms / 1000.0), 540 + 300 * sin(ms / 1000.0));
    if (!writeAscFile(asc, dir + "/film.asc")) return 1;
    // -offline only reads a named offsets file, which must be there: none yet.
    writeFile(dir + "/film.driftoffsets", "Time x y\n");

    bool met = true;
    printf("%d cores; best of %d interleaved rounds\n",
           static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), rounds);
    for (const char *extension : {".mp4", ".avi"}) {
        std::string output = dir + "/offline" + extension, floorOutput = dir + "/floor" + extension;
        Figures render, floor;
        for (int round = 0; round < rounds; round++) {
            keepBest(&floor, runFloor(movie, floorOutput));
            keepBest(&render, runGazeburn({"-offline", "-ascfile", dir + "/film.asc", "-offfile",
                                           dir + "/film.driftoffsets", "-outfile", output, movie},
                                          false));
        }
        if (!render.ok || !floor.ok) {
            fprintf(stderr, "%s: a run failed\n", extension);
            return 1;
        }
        double wallRatio = render.wall / floor.wall, cpuRatio = render.cpu / floor.cpu;
        double speed = MOVIE_SECONDS / render.wall, floorSpeed = MOVIE_SECONDS / floor.wall;
        bool speedMet = strcmp(extension, ".mp4") != 0 || floorSpeed < 4 || speed >= 3;
        bool ok = wallRatio <= 1.15 && cpuRatio <= 1.15 && render.peakMb < 500 && speedMet;
        printf("%s  -offline: wall %.1f s (%.1fx real time), CPU %.1f s, peak %.0f MB\n"
               "      floor:    wall %.1f s (%.1fx real time), CPU %.1f s, peak %.0f MB\n"
               "      ratios:   wall %.3f, CPU %.3f (goal <= 1.15); memory goal < 500 MB: %s\n",
               extension, render.wall, speed, render.cpu, render.peakMb, floor.wall, floorSpeed,
               floor.cpu, floor.peakMb, wallRatio, cpuRatio,
               render.peakMb < 500 ? "met" : "missed");
        if (strcmp(extension, ".mp4") == 0) {
            // The same encoder settings on both sides, thread counts included.
            std::string mine = x264Settings(output), floors = x264Settings(floorOutput);
            bool same = !mine.empty() && mine == floors;
            printf("      x264 settings %s: %s\n", same ? "the same" : "DIFFER",
                   same ? mine.c_str() : (mine + " | floor: " + floors).c_str());
            ok = ok && same;
        }
        met = met && ok;
    }
    if (realtime) {
        Figures live =
            runGazeburn({"-x", "1920", "-y", "1080", "-ascfile", dir + "/film.asc", "-offfile",
                         dir + "/live.driftoffsets", "-outfile", dir + "/live.mp4", movie},
                        true);
        printf("real-time mode (.mp4, 1920x1080 window): wall %.1f s (%.2fx real time), CPU %.1f "
               "s, peak %.0f MB%s\n",
               live.wall, MOVIE_SECONDS / live.wall, live.cpu, live.peakMb,
               live.ok ? "" : " (did not end normally)");
    }
    removeTree(dir);
    printf("%s\n", met ? "all goals met" : "a goal was missed");
    return met ? 0 : 1;
}
