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

// The settings line libx264 writes into its stream ("cabac=1 ref=2 ... threads=8 ..."),
// read from the first megabyte of `path`; empty when there is none.
std::string x264Settings(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return "";
    std::string head(1 << 20, '\0');
    head.resize(fread(&head[0], 1, head.size(), file));
    fclose(file);
    size_t start = head.find("options: ");
    if (start == std::string::npos) return "";
    start += 9;
    size_t end = head.find('\0', start);
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, input.c_str(), nullptr, nullptr) < 0) return 1;
    avformat_find_stream_info(in, nullptr);
    int videoIndex = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int audioIndex = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVStream *videoIn = in->streams[videoIndex];
    const AVCodec *decoderCodec = avcodec_find_decoder(videoIn->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(decoderCodec);
    avcodec_parameters_to_context(decoder, videoIn->codecpar);
    decoder->pkt_timebase = videoIn->time_base;
    decoder->thread_count = decoderThreadsFor(decoder->width, decoder->height);
    if (avcodec_open2(decoder, decoderCodec, nullptr) < 0) return 1;

    AVFormatContext *out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, nullptr, output.c_str());
    const AVCodec *encoderCodec = avcodec_find_encoder(out->oformat->video_codec);
    AVCodecContext *encoder = avcodec_alloc_context3(encoderCodec);
    bool pictureTimes = strcmp(out->oformat->name, "avi") != 0;
    encoder->width = decoder->width;
    encoder->height = decoder->height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = pictureTimes ? videoIn->time_base : av_inv_q(videoIn->avg_frame_rate);
    encoder->framerate = videoIn->avg_frame_rate;
    encoder->sample_aspect_ratio = {1, 1};
    bool x264 = strcmp(encoderCodec->name, "libx264") == 0;
    OfflineEncoderPlan plan = offlineX264Plan(encoder->width, encoder->height);
    encoder->thread_count = x264 ? plan.frameThreads : cores();
    if (out->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *options = nullptr;
    if (x264) {
        av_dict_set(&options, "preset", "fast", 0);
        av_dict_set(&options, "crf", "18", 0);
        av_dict_set_int(&options, "rc-lookahead", OFFLINE_X264_LOOKAHEAD, 0);
        std::string params =
            "sync-lookahead=1:lookahead-threads=" + std::to_string(plan.lookaheadThreads);
        av_dict_set(&options, "x264-params", params.c_str(), 0);
    } else {
        encoder->gop_size = 12;
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = FF_QP2LAMBDA * 2;
    }
    if (avcodec_open2(encoder, encoderCodec, &options) < 0) return 1;
    av_dict_free(&options);
    AVStream *videoOut = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(videoOut->codecpar, encoder);
    videoOut->time_base = encoder->time_base;
    AVStream *audioOut = nullptr;
    if (audioIndex >= 0) {
        audioOut = avformat_new_stream(out, nullptr);
        avcodec_parameters_copy(audioOut->codecpar, in->streams[audioIndex]->codecpar);
        audioOut->codecpar->codec_tag = 0;
        audioOut->time_base = in->streams[audioIndex]->time_base;
    }
    if (avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out, nullptr) < 0)
        return 1;

    AVPacket *packet = av_packet_alloc();
    AVPacket *encoded = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int64_t frames = 0;
    auto encode = [&](AVFrame *f) {
        avcodec_send_frame(encoder, f);
        while (avcodec_receive_packet(encoder, encoded) == 0) {
            av_packet_rescale_ts(encoded, encoder->time_base, videoOut->time_base);
            encoded->stream_index = videoOut->index;
            av_interleaved_write_frame(out, encoded);
        }
    };
    auto drain = [&]() {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            frame->pts = pictureTimes ? frame->best_effort_timestamp : frames;
            frame->pict_type = AV_PICTURE_TYPE_NONE;
            frames++;
            encode(frame);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(in, packet) >= 0) {
        if (packet->stream_index == videoIndex) {
            avcodec_send_packet(decoder, packet);
            drain();
        } else if (audioOut && packet->stream_index == audioIndex) {
            av_packet_rescale_ts(packet, in->streams[audioIndex]->time_base, audioOut->time_base);
            packet->stream_index = audioOut->index;
            packet->pos = -1;
            av_interleaved_write_frame(out, packet);
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
    encode(nullptr);
    av_write_trailer(out);
    avio_closep(&out->pb);
    return frames > 0 ? 0 : 1;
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
