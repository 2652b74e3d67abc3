// playback_bench: vistrue playing a 30-second 1920x1080 25 fps H.264 movie headless,
// against a plain decode of the same file in the same run. Run by hand:
//
//   build/bench/playback_bench [--threads N] [--movie PATH] [--size WxH] [--rounds N]
//                              [--vistrue PATH]... [--window WxH]... [--real-window]
//                              [--dump FILE]
//
// Goals: vistrue's CPU time at most 1.15 times the same decode paced to 25 pictures/s,
// in each window size; in a real window (--real-window) at most 1.3 times the same
// window headless; no picture shown more than one frame interval (40 ms) after it was
// due, once playback has started; memory flat over the run. The exit status is 0 only
// when all of them hold. See bench/README.md for what each figure measures.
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
constexpr int MOVIE_FPS = 25;
constexpr double FRAME_INTERVAL_MS = 1000.0 / MOVIE_FPS;
// vistrue's CPU against the same decode paced to the movie's rate, in the same run.
constexpr double CPU_RATIO_GOAL = 1.15;
// A real window (X11 on Xvfb, no GPU) against the same window headless.
constexpr double REAL_WINDOW_RATIO_GOAL = 1.3;
// "Flat": the least-squares trend of VmRSS from 5 s to the end of the movie, taken over
// that span, grows by less than this. Allocator noise and the last lazily touched pages
// stay well under it; a leak of 4 KiB per picture (2.4 MiB over those 25 s) does not.
constexpr double FLAT_GROWTH_MIB = 2.0;
constexpr double RSS_FROM_SECONDS = 5;
constexpr const char *END_TEXT = "Current time: End of file.";

struct WindowSize {
    int width, height;
};

struct BenchOptions {
    int threads = 1;                     // vistrue's default -threads
    std::string moviePath;               // by default named after the size, in /tmp
    WindowSize movieSize = {1920, 1080}; // of the movie made when it is missing
    int rounds = 2; // rounds of every measurement, interleaved; the cheapest counts
    std::vector<std::string> vistruePaths; // the build's own when none is given
    std::vector<WindowSize> windows;       // 1920x1080 and vistrue's default 640x480
    bool realWindow = false;               // also in a real X window on Xvfb
    std::string dumpPath;                  // one line per shown picture, when given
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

// A picture the decoder gives in YUV 4:2:0 is kept as it is, as the picture slot keeps a
// reference to it; any other goes through the video thread's conversion into YUV 4:2:0.
void convertPicture(PlainDecoder &plain, const AVFrame *frame) {
    if (frame->format == AV_PIX_FMT_YUV420P) {
        plain.counts.pictures += 1;
        return;
    }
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
// the dummy audio driver; the video driver is the dummy one, or X11 on `xDisplay` when
// that is given. The child runs `body`, which must not return.
template <typename Body>
pid_t startPlayer(int *outputFd, const std::string &errorPath, const std::string &xDisplay,
                  Body body) {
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
        if (xDisplay.empty()) {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
        } else {
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("DISPLAY", xDisplay.c_str(), 1);
        }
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

// An Xvfb server with one screen of `width` x `height` x 24, on the display number it
// picks itself (-displayfd). Empty name when it cannot be started.
struct XServer {
    pid_t pid = -1;
    std::string name;
};

XServer startXServer(int width, int height) {
    XServer server;
    int fds[2];
    if (pipe(fds) != 0) return server;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fd = std::to_string(fds[1]);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) dup2(null, STDERR_FILENO), dup2(null, STDOUT_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return server;
    }
    std::string number;
    char c;
    pollfd waitFor = {fds[0], POLLIN, 0};
    while (poll(&waitFor, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    server.pid = pid;
    if (!number.empty()) server.name = ":" + number;
    return server;
}

void stopXServer(XServer &server) {
    if (server.pid <= 0) return;
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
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
    shownPictures.push_back(
        {av_gettime(), state->pictureDueTime, state->frameSlot.pts, getMasterClock(state)});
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
            "usage: %s [--threads N] [--movie PATH] [--size WxH] [--rounds N] [--vistrue PATH]... "
            "[--window WxH]... [--real-window] [--dump FILE]\n",
            program);
    return 2;
}

// One way of running vistrue: a build, a window size, headless or in a real window.
struct PlayerKind {
    std::string path;
    WindowSize window;
    bool realWindow;
    std::vector<WatchedRun> runs; // one per round
};

std::string windowText(WindowSize window) {
    return std::to_string(window.width) + "x" + std::to_string(window.height);
}

std::vector<std::string> vistrueArgs(const std::string &path, WindowSize window,
                                     const std::string &ascPath, const std::string &offsetsPath,
                                     const BenchOptions &options) {
    return {path,
            "-ascfile",
            ascPath,
            "-offfile",
            offsetsPath,
            "-threads",
            std::to_string(options.threads),
            "-x",
            std::to_string(window.width),
            "-y",
            std::to_string(window.height),
            options.moviePath};
}

const WatchedRun &cheapest(const std::vector<WatchedRun> &runs) {
    return *std::min_element(runs.begin(), runs.end(),
                             [](const WatchedRun &a, const WatchedRun &b) {
                                 return a.usage.cpuSeconds < b.usage.cpuSeconds;
                             });
}

std::string threadText(const WatchedRun &run) {
    std::string text;
    for (const ThreadCpu &thread : run.threads)
        if (thread.cpuSeconds >= 0.01) {
            char item[64];
            snprintf(item, sizeof item, "%s%s %.2f s", text.empty() ? "" : ", ",
                     thread.name.c_str(), thread.cpuSeconds);
            text += item;
        }
    return text;
}

// Trend growth of VmRSS from RSS_FROM_SECONDS to the end of the movie, MiB.
double trendGrowthMib(const WatchedRun &run) {
    return rssSlopeMibPerSecond(run, RSS_FROM_SECONDS) * (run.endSeconds - RSS_FROM_SECONDS);
}

// What the observed run of one window shows about lateness.
struct LatenessFigures {
    std::string what;
    WatchedRun run;
    size_t shownCount = 0;
    std::vector<std::string> startUp;
    Spread byDue, byMaster, gap;
    double clockRate = 1;
    bool met = false;
};

LatenessFigures measureLateness(const std::vector<std::string> &args, const std::string &dir,
                                const std::string &xDisplay, const std::string &dumpPath) {
    LatenessFigures figures;
    std::string picturesPath = dir + "/shown.bin";
    int outputFd = -1;
    pid_t pid = startPlayer(&outputFd, dir + "/observed.err", xDisplay,
                            [&] { observedVistrueMain(args, picturesPath); });
    if (pid < 0) return figures;
    figures.run = watchPlayer(pid, outputFd, MOVIE_SECONDS * 4);
    std::vector<ShownPicture> shown = readShownPictures(picturesPath);
    figures.shownCount = shown.size();

    // Lateness of picture k: when it reached the window minus when it was due, (a) by
    // the engine's own due time (pictureDueTime as the refresh before it left it), and
    // (b) by the master (audio) clock: how far that clock had passed the picture's pts.
    // Playback has started when the first picture is on the window. The refresh counts
    // due times from the moment the video stream opened, so the pictures due before the
    // first one appeared belong to the start-up; they are reported on their own.
    std::vector<double> lateByDue, lateByMaster, gaps, lateOfEach(shown.size(), 0.0);
    for (size_t k = 1; k < shown.size(); k++) {
        double late = (shown[k].shownUs / 1e6 - shown[k - 1].nextDueSeconds) * 1000;
        lateOfEach[k] = late;
        if (shown[k - 1].nextDueSeconds < shown[0].shownUs / 1e6) {
            char line[160];
            snprintf(line, sizeof line,
                     "picture %zu: due %.1f ms before picture 0 appeared, shown %.1f ms after "
                     "that, %.1f ms after picture 0",
                     k, (shown[0].shownUs / 1e6 - shown[k - 1].nextDueSeconds) * 1000, late,
                     (shown[k].shownUs - shown[0].shownUs) / 1000.0);
            figures.startUp.push_back(line);
        } else {
            lateByDue.push_back(late);
        }
        lateByMaster.push_back((shown[k].masterClock - shown[k].pts) * 1000);
        gaps.push_back((shown[k].shownUs - shown[k - 1].shownUs) / 1000.0);
    }
    figures.byDue = spreadOf(lateByDue);
    figures.byMaster = spreadOf(lateByMaster);
    figures.gap = spreadOf(gaps);
    // The master clock's pace against the wall clock: the dummy audio driver's, here.
    if (shown.size() > 2 && shown.back().shownUs > shown[1].shownUs)
        figures.clockRate = (shown.back().masterClock - shown[1].masterClock) /
                            ((shown.back().shownUs - shown[1].shownUs) / 1e6);
    figures.met = figures.run.sawEnd && shown.size() > 1 && figures.byDue.max <= FRAME_INTERVAL_MS;
    if (!dumpPath.empty()) {
        FILE *dump = fopen(dumpPath.c_str(), "w");
        if (dump) {
            fprintf(dump, "picture shown_s due_s late_ms pts_s master_s\n");
            for (size_t k = 0; k < shown.size(); k++) {
                double shownAt = (shown[k].shownUs - shown[0].shownUs) / 1e6;
                double due = k ? shown[k - 1].nextDueSeconds - shown[0].shownUs / 1e6 : 0;
                fprintf(dump, "%zu %.4f %.4f %.2f %.4f %.4f\n", k, shownAt, due, lateOfEach[k],
                        shown[k].pts, shown[k].masterClock);
            }
            fclose(dump);
        }
    }
    if (!figures.run.sawEnd)
        printf("observed run's standard error:\n%s\n", readFile(dir + "/observed.err").c_str());
    return figures;
}

std::string listOf(const std::vector<double> &values) {
    std::string text;
    for (double v : values) {
        char item[32];
        snprintf(item, sizeof item, "%s%.2f", text.empty() ? "" : ", ", v);
        text += item;
    }
    return text;
}

bool parseWindow(const char *text, WindowSize *window) {
    int width = 0, height = 0;
    char end = 0;
    if (sscanf(text, "%dx%d%c", &width, &height, &end) != 2 || width < 1 || height < 1)
        return false;
    *window = {width, height};
    return true;
}

} // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--real-window") {
            options.realWindow = true;
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        if (arg == "--threads")
            options.threads = atoi(argv[++i]);
        else if (arg == "--movie")
            options.moviePath = argv[++i];
        else if (arg == "--size") {
            if (!parseWindow(argv[++i], &options.movieSize)) return usage(argv[0]);
        } else if (arg == "--rounds")
            options.rounds = atoi(argv[++i]);
        else if (arg == "--vistrue")
            options.vistruePaths.push_back(argv[++i]);
        else if (arg == "--window") {
            WindowSize window;
            if (!parseWindow(argv[++i], &window)) return usage(argv[0]);
            options.windows.push_back(window);
        } else if (arg == "--dump")
            options.dumpPath = argv[++i];
        else
            return usage(argv[0]);
    }
    if (options.threads < 1 || options.rounds < 1) return usage(argv[0]);
    if (options.vistruePaths.empty()) options.vistruePaths.push_back(VISTRUE_PATH);
    if (options.windows.empty()) options.windows = {{1920, 1080}, {640, 480}};
    const int movieWidth = options.movieSize.width, movieHeight = options.movieSize.height;
    if (options.moviePath.empty())
        options.moviePath = options.movieSize.height == 1080 && options.movieSize.width == 1920
                                ? "/tmp/playback_bench_1080p25_h264_medium.mp4"
                                : "/tmp/playback_bench_" + std::to_string(movieWidth) + "x" +
                                      std::to_string(movieHeight) + "p25_h264_medium.mp4";

    // The movie is kept between runs: making it takes a few seconds.
    bool made = false;
    if (!fileExists(options.moviePath)) {
        printf("making %s ...\n", options.moviePath.c_str());
        fflush(stdout);
        std::string error;
        // Encoded as distributed movies are (CABAC, deblocking), not with the fastest
        // preset the tests use, so that decoding costs what it costs on real films.
        MovieSpec spec = largeMovie(options.moviePath, MOVIE_SECONDS, movieWidth, movieHeight,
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
        asc.sample(1000 + ms, movieWidth / 2 + 400 * cos(angle),
                   movieHeight / 2 + 300 * sin(angle));
    }
    if (!writeAscFile(asc, ascPath)) {
        fprintf(stderr, "playback_bench: cannot write %s\n", ascPath.c_str());
        return 2;
    }

    XServer xServer;
    if (options.realWindow) {
        int width = 0, height = 0;
        for (WindowSize window : options.windows)
            width = std::max(width, window.width), height = std::max(height, window.height);
        xServer = startXServer(width, height);
        if (xServer.name.empty()) {
            fprintf(stderr, "playback_bench: cannot start Xvfb (package xvfb)\n");
            stopXServer(xServer);
            return 2;
        }
    }
    std::vector<PlayerKind> players;
    for (const std::string &path : options.vistruePaths)
        for (WindowSize window : options.windows) {
            players.push_back({path, window, false, {}});
            if (options.realWindow) players.push_back({path, window, true, {}});
        }
    std::string load = loadAverage();

    // Every measurement once per round, in the same order, each in a fresh child: a
    // change in the machine's load then falls on all of them alike.
    std::vector<double> videoCpu, fullCpu, pacedCpu;
    DecodeCounts videoCounts, fullCounts, pacedCounts;
    for (int round = 0; round < options.rounds; round++) {
        ChildUsage video = measurePlainDecode(options, false, 0, &videoCounts);
        ChildUsage full = measurePlainDecode(options, true, 0, &fullCounts);
        ChildUsage paced = measurePlainDecode(options, true, MOVIE_FPS, &pacedCounts);
        if (video.status != 0 || full.status != 0 || paced.status != 0 || !videoCounts.ok ||
            !fullCounts.ok || !pacedCounts.ok) {
            fprintf(stderr, "playback_bench: the plain decode of %s failed\n",
                    options.moviePath.c_str());
            stopXServer(xServer);
            return 2;
        }
        videoCpu.push_back(video.cpuSeconds);
        fullCpu.push_back(full.cpuSeconds);
        pacedCpu.push_back(paced.cpuSeconds);

        for (PlayerKind &player : players) {
            std::vector<std::string> args =
                vistrueArgs(player.path, player.window, ascPath, offsetsPath, options);
            int outputFd = -1;
            pid_t pid = startPlayer(&outputFd, dir + "/vistrue.err",
                                    player.realWindow ? xServer.name : "", [&args] {
                                        std::vector<char *> argv;
                                        for (std::string &arg : args) argv.push_back(arg.data());
                                        argv.push_back(nullptr);
                                        execv(argv[0], argv.data());
                                    });
            if (pid < 0) {
                stopXServer(xServer);
                return 2;
            }
            player.runs.push_back(watchPlayer(pid, outputFd, MOVIE_SECONDS * 4));
            if (!player.runs.back().sawEnd)
                printf("vistrue's standard error:\n%s\n", readFile(dir + "/vistrue.err").c_str());
        }
    }
    double videoFloor = *std::min_element(videoCpu.begin(), videoCpu.end());
    double fullFloor = *std::min_element(fullCpu.begin(), fullCpu.end());
    double pacedFloor = *std::min_element(pacedCpu.begin(), pacedCpu.end());

    // The same start-up and event loop in a child of ours, observed after each picture:
    // once for each window, headless and (when asked) in the real window.
    std::vector<LatenessFigures> lateness;
    for (WindowSize window : options.windows)
        for (int real = 0; real <= (options.realWindow ? 1 : 0); real++) {
            std::vector<std::string> args =
                vistrueArgs(options.vistruePaths[0], window, ascPath, offsetsPath, options);
            LatenessFigures figures = measureLateness(args, dir, real ? xServer.name : "",
                                                      lateness.empty() ? options.dumpPath : "");
            figures.what = windowText(window) + (real ? " real window" : " headless");
            lateness.push_back(std::move(figures));
        }
    stopXServer(xServer);

    // --- the report ---
    int expectedPictures = static_cast<int>(std::lround(MOVIE_SECONDS * MOVIE_FPS));
    printf("playback_bench: vistrue playing %.0f s of %dx%d %d fps H.264 + AAC\n", MOVIE_SECONDS,
           movieWidth, movieHeight, MOVIE_FPS);
    printf("machine: %ld processors, %s; load average at start %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           cpuModel().c_str(), load.c_str());
    printf("movie:   %s (%s), decoder threads %d (vistrue -threads %d); %d rounds, interleaved\n",
           options.moviePath.c_str(), made ? "made now" : "existing", options.threads,
           options.threads, options.rounds);
    printf("\nplain decode, CPU = user + system of a child (wait4), cheapest round counts:\n");
    printf("  video only:    %6.2f s  (rounds %s), %lld pictures\n", videoFloor,
           listOf(videoCpu).c_str(), static_cast<long long>(videoCounts.pictures));
    printf("  video + audio: %6.2f s  (rounds %s), %lld pictures, %lld sample frames\n", fullFloor,
           listOf(fullCpu).c_str(), static_cast<long long>(fullCounts.pictures),
           static_cast<long long>(fullCounts.sampleFrames));
    printf("  video + audio, paced at %d pictures/s: %6.2f s  (rounds %s)\n", MOVIE_FPS, pacedFloor,
           listOf(pacedCpu).c_str());
    printf("  (each picture converted to YUV 4:2:0 as the video thread converts what is not\n"
           "  already in it; the audio to interleaved S16 as the audio callback does)\n");

    bool cpuMet = true, memoryMet = true, realMet = true;
    for (const PlayerKind &player : players) {
        const WatchedRun &best = cheapest(player.runs);
        std::vector<double> cpu;
        double worstGrowth = 0;
        bool allEnded = true;
        for (const WatchedRun &run : player.runs) {
            cpu.push_back(run.usage.cpuSeconds);
            worstGrowth = std::max(worstGrowth, trendGrowthMib(run));
            allEnded = allEnded && run.sawEnd && run.rss.size() > 3;
        }
        bool flat = allEnded && worstGrowth < FLAT_GROWTH_MIB;
        bool underTest = player.path == options.vistruePaths[0];
        printf(
            "\nvistrue %s, %s window, %s\n", player.path.c_str(), windowText(player.window).c_str(),
            player.realWindow ? ("real (X11 on Xvfb " + xServer.name + ")").c_str() : "headless");
        printf("  CPU %.2f s (rounds %s), peak RSS %.1f MiB, end text after %.2f s\n",
               best.usage.cpuSeconds, listOf(cpu).c_str(), best.usage.peakRssKb / 1024.0,
               best.endSeconds);
        double pacedRatio = best.usage.cpuSeconds / pacedFloor;
        printf("  CPU / paced decode = %.2f, / unpaced decode = %.2f (video only %.2f)\n",
               pacedRatio, best.usage.cpuSeconds / fullFloor, best.usage.cpuSeconds / videoFloor);
        printf("  by thread: %s\n", threadText(best).c_str());
        printf("  VmRSS at 5 s %.1f MiB, at 15 s %.1f MiB, at the end %.1f MiB; worst trend "
               "growth from 5 s %.2f MiB: %s\n",
               rssAtMib(best, RSS_FROM_SECONDS), rssAtMib(best, 15),
               best.rss.empty() ? 0 : best.rss.back().second / 1024.0, worstGrowth,
               flat ? "flat" : "NOT FLAT");
        if (!player.realWindow) {
            bool met = allEnded && pacedRatio <= CPU_RATIO_GOAL;
            printf("  goal CPU <= %.2f x paced decode: %s\n", CPU_RATIO_GOAL, verdict(met));
            if (underTest) cpuMet = cpuMet && met;
        } else {
            for (const PlayerKind &headless : players)
                if (headless.path == player.path && !headless.realWindow &&
                    headless.window.width == player.window.width &&
                    headless.window.height == player.window.height) {
                    double ratio = best.usage.cpuSeconds / cheapest(headless.runs).usage.cpuSeconds;
                    bool met = allEnded && ratio <= REAL_WINDOW_RATIO_GOAL;
                    printf("  real window / headless = %.2f   goal <= %.1f: %s\n", ratio,
                           REAL_WINDOW_RATIO_GOAL, verdict(met));
                    if (underTest) realMet = realMet && met;
                }
        }
        if (underTest) memoryMet = memoryMet && flat;
    }

    printf("\nlateness, measured in a child that runs vistrue's own start-up and event loop\n"
           "(runProgram with vistrue's profile; the only addition is a hook after each picture\n"
           "reached the window). Lateness = when shown minus when due, after the first picture:\n");
    bool lateMet = true;
    for (const LatenessFigures &figures : lateness) {
        printf("  %s: pictures shown %zu of %d; CPU of that run %.2f s\n", figures.what.c_str(),
               figures.shownCount, expectedPictures, figures.run.usage.cpuSeconds);
        for (const std::string &line : figures.startUp) printf("    start-up, %s\n", line.c_str());
        printf("    (a) due = pictureDueTime the previous refresh set: max %.1f ms, 99th pct "
               "%.1f ms, mean %.1f ms, %d over %.0f ms   goal <= %.0f ms: %s\n",
               figures.byDue.max, figures.byDue.p99, figures.byDue.mean, figures.byDue.over,
               FRAME_INTERVAL_MS, FRAME_INTERVAL_MS, verdict(figures.met));
        printf("    (b) due = when the master clock reaches the picture's pts: max %.1f ms, 99th "
               "pct %.1f ms, mean %.1f ms, earliest %.1f ms (master clock at %.4f x the wall "
               "clock)\n",
               figures.byMaster.max, figures.byMaster.p99, figures.byMaster.mean,
               figures.byMaster.min, figures.clockRate);
        printf("    gap between pictures: min %.1f ms, mean %.1f ms, max %.1f ms\n",
               figures.gap.min, figures.gap.mean, figures.gap.max);
        lateMet = lateMet && figures.met;
    }
    bool allMet = cpuMet && lateMet && memoryMet && realMet;
    printf("\nresult: %s\n", allMet ? "all goals met" : "a goal was missed");
    removeTree(dir);
    return allMet ? 0 : 1;
}
