// playback_bench: vistrue playing a 30-second 1920x1080 25 fps H.264 movie headless,
// against a plain decode of the same file in the same run. Run by hand:
//
//   build/bench/playback_bench [--threads N] [--movie PATH] [--rounds N]
//                              [--vistrue PATH] [--dump FILE]
//
// Goals: vistrue's CPU time at most 1.3 times the plain decode's; no picture shown more
// than one frame interval (40 ms) after it was due, once playback has started; memory
// flat over the run. The exit status is 0 only when all three hold. See bench/README.md
// for what each figure measures.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "app/app.h"
#include "engine/engine.h"
#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/run_program.h"

namespace {

constexpr double MOVIE_SECONDS = 30;
constexpr int MOVIE_WIDTH = 1920, MOVIE_HEIGHT = 1080, MOVIE_FPS = 25;
constexpr double FRAME_INTERVAL_MS = 1000.0 / MOVIE_FPS;
constexpr double CPU_RATIO_GOAL = 1.3;
// "Flat": the least-squares trend of VmRSS from 5 s to the end of the movie, taken over
// that span, grows by less than this. Allocator noise and the last lazily touched pages
// stay well under it; a leak of 4 KiB per picture (2.4 MiB over those 25 s) does not.
constexpr double FLAT_GROWTH_MIB = 2.0;
constexpr double RSS_FROM_SECONDS = 5;
constexpr const char *END_TEXT = "Current time: End of file.";

struct BenchOptions {
    int threads = 1; // vistrue's default -threads
    std::string moviePath = "/tmp/playback_bench_1080p25_h264_medium.mp4";
    int rounds = 2; // plain-decode rounds of each kind; the cheapest is the floor
    std::string vistruePath = VISTRUE_PATH; // another build of it, to compare
    std::string dumpPath;                   // one line per shown picture, when given
};

// What one plain-decode child sends back.
struct DecodeCounts {
    int64_t pictures = 0;
    int64_t sampleFrames = 0;
    int ok = 0;
};

// A child's figures from wait4.
struct ChildUsage {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long peakRssKb = 0;
    int status = -1;
};

struct ThreadCpu {
    std::string name;
    double cpuSeconds;
};

// One picture as the observed run saw it, right after showPicture put it on the window.
struct ShownPicture {
    int64_t shownUs;       // av_gettime() then
    double nextDueSeconds; // pictureDueTime the refresh set: when the next one is due
    double pts;
    double masterClock;
};

double cpuOf(const rusage &usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsSince(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    return "unknown";
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

// Each thread's name and user + system time, from /proc/<pid>/task/<tid>/stat.
std::vector<ThreadCpu> readThreadCpu(pid_t pid) {
    std::vector<ThreadCpu> threads;
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(taskDir.c_str());
    if (!dir) return threads;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(taskDir + "/" + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // After the name: state, then fields 4 to 13, then utime and stime (14, 15).
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size() && fields.size() < 13) {
            size_t end = stat.find(' ', at);
            if (end == std::string::npos) end = stat.size();
            fields.push_back(stat.substr(at, end - at));
            at = end + 1;
        }
        if (fields.size() < 13) continue;
        threads.push_back({stat.substr(open + 1, close - open - 1),
                           (atof(fields[11].c_str()) + atof(fields[12].c_str())) / tick});
    }
    closedir(dir);
    return threads;
}

long readVmRssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// --- the plain decode: what playing the file costs at the least ---

// The decoder vistrue opens for the stream, with vistrue's default decoder settings.
AVCodecContext *openDecoder(const AVStream *stream, int threads) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    if (!decoder) return nullptr;
    if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    decoder->pkt_timebase = stream->time_base;
    decoder->workaround_bugs = 1;
    decoder->err_recognition = AV_EF_CAREFUL;
    decoder->error_concealment = 3;
    decoder->thread_count = threads;
    if (avcodec_open2(decoder, codec, nullptr) < 0) avcodec_free_context(&decoder);
    return decoder;
}

struct PlainDecoder {
    AVCodecContext *video = nullptr;
    AVCodecContext *audio = nullptr;
    AVFrame *decoded = nullptr;
    AVFrame *picture = nullptr; // YUV 4:2:0 of the decoded size, like the picture slot
    SwsContext *scaler = nullptr;
    SwrContext *resampler = nullptr;
    std::vector<uint8_t> samples = std::vector<uint8_t>(DECODED_AUDIO_SIZE);
    int outputChannels = 0;
    DecodeCounts counts;
};

// Every picture goes through the video thread's conversion into a YUV 4:2:0 picture.
void convertPicture(PlainDecoder &plain, const AVFrame *frame) {
    AVFrame *&picture = plain.picture;
    if (!picture || picture->width != frame->width || picture->height != frame->height) {
        av_frame_free(&picture);
        picture = av_frame_alloc();
        if (!picture) return;
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = frame->width;
        picture->height = frame->height;
        if (av_frame_get_buffer(picture, 0) < 0) {
            av_frame_free(&picture);
            return;
        }
    }
    plain.scaler = sws_getCachedContext(
        plain.scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!plain.scaler) return;
    sws_scale(plain.scaler, frame->data, frame->linesize, 0, frame->height, picture->data,
              picture->linesize);
    plain.counts.pictures += 1;
}

// Every audio frame goes through the audio callback's conversion to interleaved S16 at
// the decoder's rate with at most two channels.
void convertAudio(PlainDecoder &plain, const AVFrame *frame) {
    if (!plain.resampler) {
        plain.outputChannels = std::min(frame->ch_layout.nb_channels, 2);
        AVChannelLayout outputLayout = {}, inputLayout = {};
        av_channel_layout_default(&outputLayout, plain.outputChannels);
        av_channel_layout_copy(&inputLayout, &frame->ch_layout);
        int result = swr_alloc_set_opts2(
            &plain.resampler, &outputLayout, AV_SAMPLE_FMT_S16, frame->sample_rate, &inputLayout,
            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outputLayout);
        av_channel_layout_uninit(&inputLayout);
        if (result < 0 || swr_init(plain.resampler) < 0) return;
    }
    uint8_t *output = plain.samples.data();
    int capacity = static_cast<int>(plain.samples.size()) / (2 * plain.outputChannels);
    int frames = swr_convert(plain.resampler, &output, capacity,
                             const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    if (frames > 0) plain.counts.sampleFrames += frames;
}

// Sends one packet (null: drain) and takes every frame it gives.
void decodeInto(PlainDecoder &plain, AVCodecContext *decoder, const AVPacket *packet) {
    if (avcodec_send_packet(decoder, packet) < 0) return;
    while (avcodec_receive_frame(decoder, plain.decoded) >= 0) {
        if (decoder == plain.video)
            convertPicture(plain, plain.decoded);
        else
            convertAudio(plain, plain.decoded);
        av_frame_unref(plain.decoded);
    }
}

// pacedFps > 0: after each picture, sleep until it is due at that rate, as playback
// spreads the same work over the movie's length.
DecodeCounts decodePlainly(const char *path, int threads, bool withAudio, int pacedFps) {
    PlainDecoder plain;
    AVFormatContext *input = nullptr;
    AVPacket *packet = av_packet_alloc();
    plain.decoded = av_frame_alloc();
    if (packet && plain.decoded && avformat_open_input(&input, path, nullptr, nullptr) == 0 &&
        avformat_find_stream_info(input, nullptr) >= 0) {
        int videoIndex = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        int audioIndex =
            withAudio ? av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
        if (videoIndex >= 0) plain.video = openDecoder(input->streams[videoIndex], threads);
        if (audioIndex >= 0) plain.audio = openDecoder(input->streams[audioIndex], threads);
        if (plain.video && (!withAudio || plain.audio)) {
            timespec start = {};
            clock_gettime(CLOCK_MONOTONIC, &start);
            while (av_read_frame(input, packet) >= 0) {
                if (packet->stream_index == videoIndex) {
                    decodeInto(plain, plain.video, packet);
                    if (pacedFps > 0) {
                        int64_t dueNs =
                            start.tv_nsec + plain.counts.pictures * 1000000000LL / pacedFps;
                        timespec due = {start.tv_sec + static_cast<time_t>(dueNs / 1000000000),
                                        static_cast<long>(dueNs % 1000000000)};
                        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
                    }
                } else if (packet->stream_index == audioIndex)
                    decodeInto(plain, plain.audio, packet);
                av_packet_unref(packet);
            }
            decodeInto(plain, plain.video, nullptr);
            if (plain.audio) decodeInto(plain, plain.audio, nullptr);
            plain.counts.ok = 1;
        }
    }
    avcodec_free_context(&plain.video);
    avcodec_free_context(&plain.audio);
    avformat_close_input(&input);
    av_packet_free(&packet);
    av_frame_free(&plain.decoded);
    av_frame_free(&plain.picture);
    sws_freeContext(plain.scaler);
    swr_free(&plain.resampler);
    return plain.counts;
}

// Runs one plain decode in a child of its own, so that its CPU time and peak memory come
// from wait4 exactly as vistrue's do.
ChildUsage measurePlainDecode(const BenchOptions &options, bool withAudio, int pacedFps,
                              DecodeCounts *counts) {
    ChildUsage usage;
    int fds[2];
    if (pipe(fds) != 0) return usage;
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        DecodeCounts result =
            decodePlainly(options.moviePath.c_str(), options.threads, withAudio, pacedFps);
        ssize_t written = write(fds[1], &result, sizeof result);
        _exit(written == sizeof result && result.ok ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return usage;
    }
    if (read(fds[0], counts, sizeof *counts) != sizeof *counts) *counts = DecodeCounts{};
    close(fds[0]);
    int status = 0;
    rusage resources = {};
    wait4(pid, &status, 0, &resources);
    usage.wallSeconds = secondsSince(begin);
    usage.cpuSeconds = cpuOf(resources);
    usage.peakRssKb = resources.ru_maxrss;
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return usage;
}

// --- watching a player until the movie has played ---

struct WatchedRun {
    ChildUsage usage;
    std::vector<ThreadCpu> threads; // CPU of each thread when the end text appeared
    bool sawEnd = false;
    double endSeconds = 0;                    // when the end-of-file text appeared
    std::vector<std::pair<double, long>> rss; // (seconds since the start, VmRSS KiB)
};

// Starts a child with its standard output on a pipe, standard error into `errorPath` and
// the headless SDL drivers; the child runs `body`, which must not return.
template <typename Body> pid_t startPlayer(int *outputFd, const std::string &errorPath, Body body) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        int error = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (error >= 0) dup2(error, STDERR_FILENO);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        body();
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *outputFd = fds[0];
    return pid;
}

// Reads the player's output until the end-of-file text appears, sampling VmRSS every
// half second, then ends the player with SIGTERM (its quit path) and collects it.
WatchedRun watchPlayer(pid_t pid, int outputFd, double timeoutSeconds) {
    WatchedRun run;
    auto begin = std::chrono::steady_clock::now();
    std::string tail; // the end of the output so far, enough to find the text across reads
    double nextSample = 0.5;
    bool signalled = false, outputOpen = true;
    while (outputOpen) {
        double now = secondsSince(begin);
        if (!signalled && now >= nextSample) {
            long rss = readVmRssKb(pid);
            if (rss > 0) run.rss.emplace_back(now, rss);
            nextSample += 0.5;
        }
        if (!signalled && (run.sawEnd || now > timeoutSeconds)) {
            kill(pid, SIGTERM);
            signalled = true;
        }
        if (signalled && now > timeoutSeconds + 20) kill(pid, SIGKILL);
        pollfd waitFor = {outputFd, POLLIN, 0};
        int waitMs = signalled ? 200 : std::max(1, static_cast<int>((nextSample - now) * 1000));
        if (poll(&waitFor, 1, waitMs) <= 0) continue;
        char buffer[65536];
        ssize_t got = read(outputFd, buffer, sizeof buffer);
        if (got <= 0) {
            outputOpen = false;
            break;
        }
        if (run.sawEnd) continue;
        tail.append(buffer, got);
        if (tail.find(END_TEXT) != std::string::npos) {
            run.sawEnd = true;
            run.endSeconds = secondsSince(begin);
            long rss = readVmRssKb(pid);
            if (rss > 0) run.rss.emplace_back(run.endSeconds, rss);
            run.threads = readThreadCpu(pid);
        } else if (tail.size() > 256) {
            tail.erase(0, tail.size() - 64);
        }
    }
    close(outputFd);
    int status = 0;
    rusage resources = {};
    wait4(pid, &status, 0, &resources);
    run.usage.wallSeconds = secondsSince(begin);
    run.usage.cpuSeconds = cpuOf(resources);
    run.usage.peakRssKb = resources.ru_maxrss;
    run.usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// --- the observed run: vistrue's own start-up and event loop, in a child of ours ---

std::vector<ShownPicture> shownPictures;
std::string shownPicturesPath;

void recordShownPicture(PlaybackState *state) {
    if (shownPictures.size() == shownPictures.capacity()) return; // never allocate here
    shownPictures.push_back({av_gettime(), state->pictureDueTime,
                             state->frameSlots[state->frameReadIndex].pts, getMasterClock(state)});
}

// exitProgram ends the process with exit(0); the records leave through this handler.
void saveShownPictures() {
    FILE *file = fopen(shownPicturesPath.c_str(), "wb");
    if (!file) return;
    fwrite(shownPictures.data(), sizeof(ShownPicture), shownPictures.size(), file);
    fclose(file);
}

// vistrue's profile with one difference: the picture display's after-picture hook,
// null in vistrue, records when each picture reached the window.
static ProgramProfile observedVistrueProfile() {
    ProgramProfile profile = vistrueProfile;
    profile.afterPicture = recordShownPicture;
    return profile;
}

[[noreturn]] void observedVistrueMain(std::vector<std::string> args, const std::string &path) {
    shownPictures.reserve(16384);
    shownPicturesPath = path;
    atexit(saveShownPictures);
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    static const ProgramProfile profile = observedVistrueProfile();
    runProgram(static_cast<int>(args.size()), argv.data(), profile);
    _exit(127);
}

std::vector<ShownPicture> readShownPictures(const std::string &path) {
    std::string bytes = readFile(path);
    std::vector<ShownPicture> pictures(bytes.size() / sizeof(ShownPicture));
    if (!pictures.empty())
        memcpy(pictures.data(), bytes.data(), pictures.size() * sizeof(ShownPicture));
    return pictures;
}

// --- figures ---

double rssAtMib(const WatchedRun &run, double seconds) {
    for (const auto &[t, kb] : run.rss)
        if (t >= seconds) return kb / 1024.0;
    return run.rss.empty() ? 0 : run.rss.back().second / 1024.0;
}

// Least-squares slope of VmRSS from `fromSeconds` on, MiB per second.
double rssSlopeMibPerSecond(const WatchedRun &run, double fromSeconds) {
    double n = 0, st = 0, sr = 0, stt = 0, str = 0;
    for (const auto &[t, kb] : run.rss) {
        if (t < fromSeconds) continue;
        double r = kb / 1024.0;
        n += 1, st += t, sr += r, stt += t * t, str += t * r;
    }
    double denominator = n * stt - st * st;
    return n < 3 || denominator <= 0 ? 0 : (n * str - st * sr) / denominator;
}

struct Spread {
    double max = 0, p99 = 0, mean = 0, min = 0;
    int over = 0; // values above the frame interval
};

Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    for (double v : values) {
        s.mean += v / values.size();
        if (v > FRAME_INTERVAL_MS) s.over += 1;
    }
    return s;
}

const char *verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

int usage(const char *program) {
    fprintf(stderr,
            "usage: %s [--threads N] [--movie PATH] [--rounds N] [--vistrue PATH] "
            "[--dump FILE]\n",
            program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage(argv[0]);
        if (arg == "--threads")
            options.threads = atoi(argv[++i]);
        else if (arg == "--movie")
            options.moviePath = argv[++i];
        else if (arg == "--rounds")
            options.rounds = atoi(argv[++i]);
        else if (arg == "--vistrue")
            options.vistruePath = argv[++i];
        else if (arg == "--dump")
            options.dumpPath = argv[++i];
        else
            return usage(argv[0]);
    }
    if (options.threads < 1 || options.rounds < 1) return usage(argv[0]);

    // The movie is kept between runs: making it takes a few seconds.
    bool made = false;
    if (!fileExists(options.moviePath)) {
        printf("making %s ...\n", options.moviePath.c_str());
        fflush(stdout);
        std::string error;
        // Encoded as distributed movies are (CABAC, deblocking), not with the fastest
        // preset the tests use, so that decoding costs what it costs on real films.
        MovieSpec spec = largeMovie(options.moviePath, MOVIE_SECONDS, MOVIE_WIDTH, MOVIE_HEIGHT,
                                    MOVIE_FPS, AV_CODEC_ID_H264);
        spec.video[0].encoderPreset = "medium";
        if (!writeMovie(spec, &error)) {
            fprintf(stderr, "playback_bench: cannot make the movie: %s\n", error.c_str());
            return 2;
        }
        made = true;
    }

    // A 1000 Hz recording whose gaze circles the picture centre once every 4 s, so the
    // marker moves on every picture.
    std::string dir = makeTempDir();
    std::string ascPath = dir + "/gaze.asc", offsetsPath = dir + "/gaze.driftoffsets";
    AscFixture asc;
    asc.header("DATE: playback_bench").syncTime(1000);
    for (int ms = 0; ms <= (MOVIE_SECONDS + 2) * 1000; ms++) {
        double angle = 2 * M_PI * ms / 4000.0;
        asc.sample(1000 + ms, MOVIE_WIDTH / 2 + 400 * cos(angle),
                   MOVIE_HEIGHT / 2 + 300 * sin(angle));
    }
    if (!writeAscFile(asc, ascPath)) {
        fprintf(stderr, "playback_bench: cannot write %s\n", ascPath.c_str());
        return 2;
    }
    std::string threads = std::to_string(options.threads);
    std::vector<std::string> args = {options.vistruePath, "-ascfile", ascPath, "-offfile",
                                     offsetsPath,         "-threads", threads, options.moviePath};
    std::string load = loadAverage();

    // 1. The floors, alternating, each in a fresh child.
    std::vector<double> videoCpu, fullCpu;
    DecodeCounts videoCounts, fullCounts;
    for (int round = 0; round < options.rounds; round++) {
        ChildUsage video = measurePlainDecode(options, false, 0, &videoCounts);
        ChildUsage full = measurePlainDecode(options, true, 0, &fullCounts);
        if (video.status != 0 || full.status != 0 || !videoCounts.ok || !fullCounts.ok) {
            fprintf(stderr, "playback_bench: the plain decode of %s failed\n",
                    options.moviePath.c_str());
            return 2;
        }
        videoCpu.push_back(video.cpuSeconds);
        fullCpu.push_back(full.cpuSeconds);
    }
    double videoFloor = *std::min_element(videoCpu.begin(), videoCpu.end());
    double fullFloor = *std::min_element(fullCpu.begin(), fullCpu.end());

    // The same video + audio decode spread over the movie's length: what the pacing alone
    // costs (a thread that wakes 25 times a second works on cold caches).
    DecodeCounts pacedCounts;
    ChildUsage paced = measurePlainDecode(options, true, MOVIE_FPS, &pacedCounts);
    if (paced.status != 0 || !pacedCounts.ok) {
        fprintf(stderr, "playback_bench: the paced decode of %s failed\n",
                options.moviePath.c_str());
        return 2;
    }

    // 2. The real program, as a user runs it.
    int outputFd = -1;
    pid_t pid = startPlayer(&outputFd, dir + "/vistrue.err", [&args] {
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
    });
    if (pid < 0) return 2;
    WatchedRun real = watchPlayer(pid, outputFd, MOVIE_SECONDS * 4);

    // 3. The same start-up and event loop in a child of ours, observed after each picture.
    std::string picturesPath = dir + "/shown.bin";
    pid = startPlayer(&outputFd, dir + "/observed.err",
                      [&] { observedVistrueMain(args, picturesPath); });
    if (pid < 0) return 2;
    WatchedRun observed = watchPlayer(pid, outputFd, MOVIE_SECONDS * 4);
    std::vector<ShownPicture> shown = readShownPictures(picturesPath);

    // Lateness of picture k: when it reached the window minus when it was due, (a) by
    // the engine's own due time (pictureDueTime as the refresh before it left it), and
    // (b) by the master (audio) clock: how far that clock had passed the picture's pts.
    // Playback has started when the first picture is on the window. The refresh counts
    // due times from the moment the video stream opened, so the pictures due before the
    // first one appeared belong to the start-up; they are reported on their own.
    std::vector<double> lateByDue, lateByMaster, gaps;
    std::vector<std::string> startUp;
    for (size_t k = 1; k < shown.size(); k++) {
        double late = (shown[k].shownUs / 1e6 - shown[k - 1].nextDueSeconds) * 1000;
        if (shown[k - 1].nextDueSeconds < shown[0].shownUs / 1e6) {
            char line[160];
            snprintf(line, sizeof line,
                     "picture %zu: due %.1f ms before picture 0 appeared, shown %.1f ms after "
                     "that, %.1f ms after picture 0",
                     k, (shown[0].shownUs / 1e6 - shown[k - 1].nextDueSeconds) * 1000, late,
                     (shown[k].shownUs - shown[0].shownUs) / 1000.0);
            startUp.push_back(line);
        } else {
            lateByDue.push_back(late);
        }
        lateByMaster.push_back((shown[k].masterClock - shown[k].pts) * 1000);
        gaps.push_back((shown[k].shownUs - shown[k - 1].shownUs) / 1000.0);
    }
    Spread byDue = spreadOf(lateByDue), byMaster = spreadOf(lateByMaster), gap = spreadOf(gaps);
    // The master clock's pace against the wall clock: the dummy audio driver's, here.
    double clockRate = 1;
    if (shown.size() > 2 && shown.back().shownUs > shown[1].shownUs)
        clockRate = (shown.back().masterClock - shown[1].masterClock) /
                    ((shown.back().shownUs - shown[1].shownUs) / 1e6);
    if (!options.dumpPath.empty()) {
        FILE *dump = fopen(options.dumpPath.c_str(), "w");
        if (dump) {
            fprintf(dump, "picture shown_s due_s late_ms pts_s master_s\n");
            for (size_t k = 0; k < shown.size(); k++) {
                double shownAt = (shown[k].shownUs - shown[0].shownUs) / 1e6;
                double due = k ? shown[k - 1].nextDueSeconds - shown[0].shownUs / 1e6 : 0;
                fprintf(dump, "%zu %.4f %.4f %.2f %.4f %.4f\n", k, shownAt, due,
                        k ? lateByDue[k - 1] : 0.0, shown[k].pts, shown[k].masterClock);
            }
            fclose(dump);
        }
    }

    // --- the report ---
    int expectedPictures = static_cast<int>(std::lround(MOVIE_SECONDS * MOVIE_FPS));
    double ratio = real.usage.cpuSeconds / fullFloor;
    double rss5 = rssAtMib(real, RSS_FROM_SECONDS), rss15 = rssAtMib(real, 15);
    double rssEnd = real.rss.empty() ? 0 : real.rss.back().second / 1024.0;
    double slope = rssSlopeMibPerSecond(real, RSS_FROM_SECONDS);
    double trendGrowth = slope * (real.endSeconds - RSS_FROM_SECONDS);
    bool cpuMet = real.sawEnd && ratio <= CPU_RATIO_GOAL;
    bool lateMet = observed.sawEnd && shown.size() > 1 && byDue.max <= FRAME_INTERVAL_MS;
    bool memoryMet = real.sawEnd && real.rss.size() > 3 && trendGrowth < FLAT_GROWTH_MIB;

    auto list = [](const std::vector<double> &values) {
        std::string text;
        for (double v : values) text += (text.empty() ? "" : ", ") + std::to_string(v).substr(0, 5);
        return text;
    };
    printf("playback_bench: vistrue playing %.0f s of %dx%d %d fps H.264 + AAC, headless\n",
           MOVIE_SECONDS, MOVIE_WIDTH, MOVIE_HEIGHT, MOVIE_FPS);
    printf("machine: %ld processors, %s; load average at start %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           cpuModel().c_str(), load.c_str());
    printf("movie:   %s (%s), decoder threads %d (vistrue -threads %d)\n",
           options.moviePath.c_str(), made ? "made now" : "existing", options.threads,
           options.threads);
    printf("\nplain decode, CPU = user + system of a child (wait4), best of %d:\n", options.rounds);
    printf("  video only:    %6.2f s  (rounds %s), %lld pictures\n", videoFloor,
           list(videoCpu).c_str(), static_cast<long long>(videoCounts.pictures));
    printf("  video + audio: %6.2f s  (rounds %s), %lld pictures, %lld sample frames\n", fullFloor,
           list(fullCpu).c_str(), static_cast<long long>(fullCounts.pictures),
           static_cast<long long>(fullCounts.sampleFrames));
    printf("  video + audio, paced at %d pictures/s: %.2f s (one round, %.2f s wall)\n", MOVIE_FPS,
           paced.cpuSeconds, paced.wallSeconds);
    printf("  (both convert each picture to YUV 4:2:0 as the video thread does; the audio to\n"
           "  interleaved S16 as the audio callback does)\n");
    printf("\nvistrue %s\n", options.vistruePath.c_str());
    printf("  end-of-file text after %.2f s (%s), exit status %d after SIGTERM\n", real.endSeconds,
           real.sawEnd ? "seen" : "NOT SEEN", real.usage.status);
    printf("  CPU %.2f s, peak RSS %.1f MiB\n", real.usage.cpuSeconds,
           real.usage.peakRssKb / 1024.0);
    printf("  CPU / (video + audio floor) = %.2f   goal <= %.1f: %s\n", ratio, CPU_RATIO_GOAL,
           verdict(cpuMet));
    printf("  CPU / (video-only floor)    = %.2f   (vistrue decodes the audio too, so the\n"
           "                                      video + audio floor is the fair one)\n",
           real.usage.cpuSeconds / videoFloor);
    std::string threadText;
    for (const ThreadCpu &thread : real.threads)
        if (thread.cpuSeconds >= 0.01) {
            char item[64];
            snprintf(item, sizeof item, "%s%s %.2f s", threadText.empty() ? "" : ", ",
                     thread.name.c_str(), thread.cpuSeconds);
            threadText += item;
        }
    printf("  by thread at the end-of-file text: %s\n", threadText.c_str());
    printf("  CPU / (paced video + audio)  = %.2f\n", real.usage.cpuSeconds / paced.cpuSeconds);
    printf("\nmemory, vistrue's VmRSS every 0.5 s (%zu samples):\n", real.rss.size());
    printf("  at 5 s %.1f MiB, at 15 s %.1f MiB, at the end (%.1f s) %.1f MiB\n", rss5, rss15,
           real.endSeconds, rssEnd);
    printf("  slope from 5 s %.3f MiB/min, trend growth from 5 s to the end %.2f MiB\n", slope * 60,
           trendGrowth);
    printf("  goal flat (trend growth < %.0f MiB): %s\n", FLAT_GROWTH_MIB, verdict(memoryMet));
    printf("\nlateness, measured in a child that runs vistrue's own start-up and event loop\n"
           "(runProgram with vistrue's profile; the only addition is a hook after each picture\n"
           "reached the window). Lateness = when shown minus when due, after the first picture:\n");
    printf("  pictures shown %zu of %d; CPU of that run %.2f s (vistrue's: %.2f s)\n", shown.size(),
           expectedPictures, observed.usage.cpuSeconds, real.usage.cpuSeconds);
    for (const std::string &line : startUp) printf("  start-up, %s\n", line.c_str());
    printf("  (a) due = pictureDueTime the previous refresh set:\n"
           "      max %.1f ms, 99th pct %.1f ms, mean %.1f ms, %d over %.0f ms   goal <= %.0f ms: "
           "%s\n",
           byDue.max, byDue.p99, byDue.mean, byDue.over, FRAME_INTERVAL_MS, FRAME_INTERVAL_MS,
           verdict(lateMet));
    printf("  (b) due = when the master clock reaches the picture's pts:\n"
           "      max %.1f ms, 99th pct %.1f ms, mean %.1f ms, earliest %.1f ms\n"
           "      (the master clock ran at %.4f x the wall clock)\n",
           byMaster.max, byMaster.p99, byMaster.mean, byMaster.min, clockRate);
    printf("  gap between pictures: min %.1f ms, mean %.1f ms, max %.1f ms\n", gap.min, gap.mean,
           gap.max);
    bool allMet = cpuMet && lateMet && memoryMet;
    printf("\nresult: %s\n", allMet ? "all goals met" : "a goal was missed");

    if (!real.sawEnd || !observed.sawEnd) {
        printf("\nvistrue's standard error:\n%s\nobserved run's standard error:\n%s\n",
               readFile(dir + "/vistrue.err").c_str(), readFile(dir + "/observed.err").c_str());
    }
    removeTree(dir);
    return allMet ? 0 : 1;
}
