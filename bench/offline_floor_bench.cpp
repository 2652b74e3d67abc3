// offline_floor_bench: gazeburn -offline at 720p, 1080p and 2160p against the floor, a
// plain decode and encode with the encoder left to its own default threads.
// Run by hand (see bench/README.md):
//
//   build/bench/offline_floor_bench [--sizes 720,1080,2160] [--seconds S] [--rounds N]
//                                   [--gazeburn PATH]... [--movies DIR] [--ssim-step K]
//
// For each size a S-second (default 30) 25 fps H.264 (libx264 "medium", as films are
// encoded) + 48 kHz AAC MP4 is made once by the test fixtures in DIR (default /tmp)
// and kept. Then, N rounds (default 2), alternating in one run:
//   - the floor: one loop that decodes every picture (the decoder's automatic threads)
//     and encodes it with libx264 preset "fast", CRF 18 and the library's own thread and
//     look-ahead counts into MP4, the audio copied;
//   - each gazeburn given (default: this build's) with -offline, its default choice.
// Each run is a child process of its own: wall time (fork to wait4), CPU (user +
// system) and peak resident memory (ru_maxrss) are the child's, and the 1-minute load
// average is read just before it starts. The best round of each counts. Afterwards
// each output is decoded beside the input: the video bit rate, and the mean luma SSIM
// (8x8 windows every 4 pixels) of every K-th picture (default 1) against the input's
// picture. Goals per size: wall at most 1.15 x the floor's, peak memory at most half
// the floor's and at most a quarter of the machine's. The exit status is 0 when the
// first gazeburn meets every goal at every size.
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
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "plain_transcode.h"
#include "support/run_program.h"

namespace {

struct Figures {
    double wall = 0, cpu = 0, peakMb = 0, load = 0;
    bool ok = false;
};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double loadAverage() {
    double load = 0;
    if (FILE *file = fopen("/proc/loadavg", "r")) {
        if (fscanf(file, "%lf", &load) != 1) load = 0;
        fclose(file);
    }
    return load;
}

double machineMemoryMb() {
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE) / (1 << 20);
}

Figures collect(pid_t pid, double start, double load) {
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    Figures figures;
    figures.wall = now() - start;
    figures.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.peakMb = usage.ru_maxrss / 1024.0;
    figures.load = load;
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

Figures runGazeburn(const std::string &program, const std::vector<std::string> &args) {
    double load = loadAverage();
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return collect(pid, start, load);
}

// The floor, in this (child) process: the decoder's automatic threads, libx264 fast CRF
// 18 with its own thread and look-ahead counts. 0 when done.
int decodeAndEncode(const std::string &input, const std::string &output) {
    PlainTranscode how;
    how.setUpEncoder = [](AVCodecContext *encoder, AVDictionary **options) {
        encoder->thread_count = 0; // libx264's own choice
        av_dict_set(options, "preset", "fast", 0);
        av_dict_set(options, "crf", "18", 0);
    };
    return plainTranscode(input, output, how);
}

Figures runFloor(const std::string &input, const std::string &output) {
    double load = loadAverage();
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        _exit(decodeAndEncode(input, output));
    }
    return collect(pid, start, load);
}

void keepBest(Figures *best, const Figures &round) {
    if (!round.ok) return;
    if (!best->ok || round.wall < best->wall) {
        double peak = best->ok ? std::min(best->peakMb, round.peakMb) : round.peakMb;
        *best = round;
        best->peakMb = peak;
    } else {
        best->peakMb = std::min(best->peakMb, round.peakMb);
    }
}

// --- quality ---

// A movie's video pictures one by one, in presentation order as decoded.
struct PictureReader {
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    AVPacket *packet = nullptr;
    int index = -1;
    bool flushed = false;
    int64_t videoBytes = 0;
    double durationSeconds = 0;

    bool open(const std::string &path) {
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
        avformat_find_stream_info(format, nullptr);
        index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) return false;
        AVStream *stream = format->streams[index];
        const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
        decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, stream->codecpar);
        decoder->thread_count = 0;
        if (stream->duration != AV_NOPTS_VALUE)
            durationSeconds = stream->duration * av_q2d(stream->time_base);
        packet = av_packet_alloc();
        return avcodec_open2(decoder, codec, nullptr) >= 0;
    }
    // The next picture into `frame`; false at the end.
    bool next(AVFrame *frame) {
        for (;;) {
            int result = avcodec_receive_frame(decoder, frame);
            if (result == 0) return true;
            if (result != AVERROR(EAGAIN)) return false;
            if (flushed) return false;
            if (av_read_frame(format, packet) < 0) {
                avcodec_send_packet(decoder, nullptr);
                flushed = true;
                continue;
            }
            if (packet->stream_index == index) {
                videoBytes += packet->size;
                avcodec_send_packet(decoder, packet);
            }
            av_packet_unref(packet);
        }
    }
    ~PictureReader() {
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

// Mean SSIM of two 8-bit planes of the same size over 8x8 windows every 4 pixels, from
// sums over 4x4 blocks; the rows are shared out among threads.
double planeSsim(const uint8_t *a, int strideA, const uint8_t *b, int strideB, int width,
                 int height) {
    int blocksX = width / 4, blocksY = height / 4;
    if (blocksX < 2 || blocksY < 2) return 1;
    struct Sums {
        int64_t a, b, aa, bb, ab;
    };
    std::vector<Sums> blocks(static_cast<size_t>(blocksX) * blocksY);
    int workers = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    auto sumRows = [&](int first, int last) {
        for (int by = first; by < last; by++)
            for (int bx = 0; bx < blocksX; bx++) {
                Sums s = {0, 0, 0, 0, 0};
                for (int y = 0; y < 4; y++) {
                    const uint8_t *pa = a + (by * 4 + y) * strideA + bx * 4;
                    const uint8_t *pb = b + (by * 4 + y) * strideB + bx * 4;
                    for (int x = 0; x < 4; x++) {
                        s.a += pa[x];
                        s.b += pb[x];
                        s.aa += pa[x] * pa[x];
                        s.bb += pb[x] * pb[x];
                        s.ab += pa[x] * pb[x];
                    }
                }
                blocks[static_cast<size_t>(by) * blocksX + bx] = s;
            }
    };
    std::vector<double> partial(workers, 0);
    auto windowRows = [&](int worker, int first, int last) {
        const double c1 = 0.01 * 255 * 0.01 * 255, c2 = 0.03 * 255 * 0.03 * 255;
        double total = 0;
        for (int by = first; by < last; by++)
            for (int bx = 0; bx + 1 < blocksX; bx++) {
                Sums s = {0, 0, 0, 0, 0};
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) {
                        const Sums &t = blocks[static_cast<size_t>(by + dy) * blocksX + bx + dx];
                        s.a += t.a;
                        s.b += t.b;
                        s.aa += t.aa;
                        s.bb += t.bb;
                        s.ab += t.ab;
                    }
                double n = 64, ma = s.a / n, mb = s.b / n;
                double va = s.aa / n - ma * ma, vb = s.bb / n - mb * mb, cov = s.ab / n - ma * mb;
                total += (2 * ma * mb + c1) * (2 * cov + c2) /
                         ((ma * ma + mb * mb + c1) * (va + vb + c2));
            }
        partial[worker] = total;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++)
        threads.emplace_back(sumRows, blocksY * w / workers, blocksY * (w + 1) / workers);
    for (std::thread &t : threads) t.join();
    threads.clear();
    int windowsY = blocksY - 1;
    for (int w = 0; w < workers; w++)
        threads.emplace_back(windowRows, w, windowsY * w / workers, windowsY * (w + 1) / workers);
    for (std::thread &t : threads) t.join();
    double total = 0;
    for (double p : partial) total += p;
    return total / (static_cast<double>(windowsY) * (blocksX - 1));
}

struct Quality {
    double kbitPerSecond = 0, ssim = 0;
    int64_t pictures = 0;
    bool ok = false;
};

Quality measureQuality(const std::string &input, const std::string &output, int step) {
    Quality quality;
    PictureReader original, encoded;
    if (!original.open(input) || !encoded.open(output)) return quality;
    AVFrame *a = av_frame_alloc(), *b = av_frame_alloc();
    double ssimTotal = 0;
    int64_t measured = 0, count = 0;
    for (;;) {
        bool haveA = original.next(a), haveB = encoded.next(b);
        if (!haveA || !haveB) {
            quality.ok = haveA == haveB && count > 0;
            break;
        }
        if (count % step == 0 && a->width == b->width && a->height == b->height) {
            ssimTotal += planeSsim(a->data[0], a->linesize[0], b->data[0], b->linesize[0], a->width,
                                   a->height);
            measured++;
        }
        count++;
        av_frame_unref(a);
        av_frame_unref(b);
    }
    // Whatever the output still holds counts towards its size.
    while (encoded.next(b)) av_frame_unref(b);
    av_frame_free(&a);
    av_frame_free(&b);
    quality.pictures = count;
    quality.ssim = measured ? ssimTotal / measured : 0;
    if (encoded.durationSeconds > 0)
        quality.kbitPerSecond = encoded.videoBytes * 8 / encoded.durationSeconds / 1000;
    return quality;
}

// The settings line without the named counts, for comparing two lines.
std::string withoutCounts(const std::string &line, const std::vector<std::string> &names) {
    std::string kept;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        std::string item = line.substr(at, end - at);
        std::string name = item.substr(0, item.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end())
            kept += (kept.empty() ? "" : " ") + item;
        at = end + 1;
    }
    return kept;
}

std::string setting(const std::string &line, const std::string &name) {
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "?";
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

struct Size {
    int width, height;
};

} // namespace

int main(int argc, char **argv) {
    std::vector<int> heights = {720, 1080, 2160};
    double seconds = 30;
    int rounds = 2, ssimStep = 1;
    std::string movies = "/tmp";
    std::vector<std::string> programs;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--sizes") && i + 1 < argc) {
            heights.clear();
            for (char *p = argv[++i]; *p;) {
                heights.push_back(static_cast<int>(strtol(p, &p, 10)));
                if (*p == ',')
                    p++;
                else if (*p)
                    break;
            }
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::max(1.0, atof(argv[++i]));
        } else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--ssim-step") && i + 1 < argc) {
            ssimStep = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--movies") && i + 1 < argc) {
            movies = argv[++i];
        } else if (!strcmp(argv[i], "--gazeburn") && i + 1 < argc) {
            programs.push_back(argv[++i]);
        } else {
            fprintf(stderr,
                    "usage: %s [--sizes 720,1080,2160] [--seconds S] [--rounds N] "
                    "[--gazeburn PATH]... [--movies DIR] [--ssim-step K]\n",
                    argv[0]);
            return 2;
        }
    }
    if (programs.empty()) programs.push_back(GAZEBURN_PATH);
    double machineMb = machineMemoryMb();
    printf("%d cores, %.0f MB memory; best of %d interleaved rounds, %.0f s movies\n",
           static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), machineMb, rounds, seconds);
    std::string dir = makeTempDir();
    bool met = true;
    for (int height : heights) {
        Size size = {height * 16 / 9 / 2 * 2, height};
        char name[256];
        snprintf(name, sizeof name, "%s/offline_floor_bench_%dp25_h264_medium_%.0fs.mp4",
                 movies.c_str(), size.height, seconds);
        std::string movie = name;
        struct stat info = {};
        if (stat(movie.c_str(), &info) != 0) {
            printf("writing %s ...\n", movie.c_str());
            fflush(stdout);
            MovieSpec spec =
                largeMovie(movie, seconds, size.width, size.height, 25, AV_CODEC_ID_H264);
            spec.video[0].encoderPreset = "medium";
            std::string error;
            if (!writeMovie(spec, &error)) {
                fprintf(stderr, "offline_floor_bench: %s\n", error.c_str());
                return 1;
            }
        }
        // Gaze circling the centre at 1000 Hz, so the marker moves on every picture.
        AscFixture asc;
        asc.header("DATE: Wed Aug 20 07:17:25 2014").syncTime(1000);
        for (int ms = 0; ms <= seconds * 1000; ms++)
            asc.sample(1000 + ms, size.width / 2 + size.width / 5 * cos(ms / 1000.0),
                       size.height / 2 + size.height / 4 * sin(ms / 1000.0));
        if (!writeAscFile(asc, dir + "/film.asc")) return 1;
        // -offline only reads a named offsets file, which must be there: none yet.
        writeFile(dir + "/film.driftoffsets", "Time x y\n");

        std::string floorOutput = dir + "/floor.mp4";
        Figures floor;
        std::vector<Figures> renders(programs.size());
        for (int round = 0; round < rounds; round++) {
            keepBest(&floor, runFloor(movie, floorOutput));
            for (size_t p = 0; p < programs.size(); p++)
                keepBest(&renders[p],
                         runGazeburn(programs[p],
                                     {"-offline", "-ascfile", dir + "/film.asc", "-offfile",
                                      dir + "/film.driftoffsets", "-outfile",
                                      dir + "/offline" + std::to_string(p) + ".mp4", movie}));
        }
        if (!floor.ok) {
            fprintf(stderr, "%dp: the floor failed\n", size.height);
            return 1;
        }
        Quality floorQuality = measureQuality(movie, floorOutput, ssimStep);
        std::string floorLine = x264Settings(floorOutput);
        printf("\n%dx%d, %.0f s\n", size.width, size.height, seconds);
        printf("  %-28s wall %6.1f s  CPU %7.1f s  peak %6.0f MB  %8.0f kbit/s  SSIM %.5f  "
               "(load %.1f)  threads=%s rc_lookahead=%s lookahead_threads=%s\n",
               "floor", floor.wall, floor.cpu, floor.peakMb, floorQuality.kbitPerSecond,
               floorQuality.ssim, floor.load, setting(floorLine, "threads").c_str(),
               setting(floorLine, "rc_lookahead").c_str(),
               setting(floorLine, "lookahead_threads").c_str());
        std::vector<std::string> counts = {"threads", "lookahead_threads", "rc_lookahead",
                                           "sync_lookahead"};
        Quality firstQuality;
        for (size_t p = 0; p < programs.size(); p++) {
            const Figures &render = renders[p];
            std::string output = dir + "/offline" + std::to_string(p) + ".mp4";
            if (!render.ok) {
                printf("  %s: the render failed\n", programs[p].c_str());
                met = false;
                continue;
            }
            Quality quality = measureQuality(movie, output, ssimStep);
            std::string line = x264Settings(output);
            if (p == 0) firstQuality = quality;
            double wallRatio = render.wall / floor.wall;
            double memoryRatio = render.peakMb / floor.peakMb;
            bool ok = wallRatio <= 1.15 && memoryRatio <= 0.5 && render.peakMb <= machineMb / 4 &&
                      quality.ok;
            std::string label = programs[p];
            if (label.size() > 28) label = "..." + label.substr(label.size() - 25);
            printf("  %-28s wall %6.1f s  CPU %7.1f s  peak %6.0f MB  %8.0f kbit/s  SSIM %.5f  "
                   "(load %.1f)  threads=%s rc_lookahead=%s lookahead_threads=%s\n",
                   label.c_str(), render.wall, render.cpu, render.peakMb, quality.kbitPerSecond,
                   quality.ssim, render.load, setting(line, "threads").c_str(),
                   setting(line, "rc_lookahead").c_str(),
                   setting(line, "lookahead_threads").c_str());
            printf("  %-28s wall %.3f x floor, CPU %.3f x, memory %.3f x (goals 1.15, 0.5, and "
                   "%.0f MB): %s\n",
                   "", wallRatio, render.cpu / floor.cpu, memoryRatio, machineMb / 4,
                   ok ? "met" : "MISSED");
            if (p > 0 && firstQuality.ok)
                printf("  %-28s against the first: bit rate %+.2f %%, SSIM %+.3f %%\n", "",
                       100 * (firstQuality.kbitPerSecond / quality.kbitPerSecond - 1),
                       100 * (firstQuality.ssim / quality.ssim - 1));
            if (withoutCounts(line, counts) != withoutCounts(floorLine, counts))
                printf("  %-28s x264 settings beyond the counts differ from the floor's:\n"
                       "    %s\n    floor: %s\n",
                       "", line.c_str(), floorLine.c_str());
            if (p == 0) met = met && ok;
        }
        fflush(stdout);
    }
    removeTree(dir);
    printf("\n%s\n", met ? "all goals met" : "a goal was missed");
    return met ? 0 : 1;
}
