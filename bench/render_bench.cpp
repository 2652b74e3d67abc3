// render_bench: what gazeburn costs beyond the decoding and encoding it cannot avoid.
// Run by hand:
//
//   build/bench/render_bench [seconds] [extension ...]   (default 30 .mp4 .avi)
//
// Writes a 1280x720 25 fps H.264 fixture with detail (the benchmark movie of the test
// fixtures), then for .mp4 and .avi:
//   - runs gazeburn on it headless (-an, so every picture is shown and captured) in a
//     1280x720 window and takes its CPU time (user + system of the child);
//   - in this process, decodes the input's video and encodes as many frames as gazeburn
//     captured with the same encoder and settings, and takes that CPU time: the floor.
// Reports gazeburn / floor; the goal is <= 1.5. Exit status 0 when every ratio meets it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "fixtures/movie_fixture.h"
#include "support/run_program.h"

static double cpuSeconds(const rusage &usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static double selfCpu() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// Runs gazeburn to its end; its CPU time, or -1. *frames = the frames it captured.
static double runGazeburn(const std::string &input, const std::string &output,
                          const std::string &offsets, int *frames) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        dup2(errPipe[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(errPipe[0]);
        execl(GAZEBURN_PATH, GAZEBURN_PATH, "-an", "-x", "1280", "-y", "720", "-ascfile",
              (input + ".asc").c_str(), "-offfile", offsets.c_str(), "-outfile", output.c_str(),
              input.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(errPipe[1]);
    std::string err;
    char buffer[65536];
    for (ssize_t n; (n = read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    close(errPipe[0]);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "gazeburn failed (status %d):\n%s\n", status, err.c_str());
        return -1;
    }
    *frames = 0;
    for (size_t at = err.find("invid: "); at != std::string::npos; at = err.find("invid: ", at + 1))
        (*frames)++;
    return cpuSeconds(usage);
}

// Decodes the input's video and encodes `frames` frames with the encoder gazeburn uses
// for `outputName`, with its settings, into memory. CPU seconds, or -1.
static double decodeAndEncode(const std::string &input, const std::string &outputName, int frames) {
    double begin = selfCpu();
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, input.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(in, nullptr);
    int index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream *stream = in->streams[index];
    const AVCodec *decoderCodec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(decoderCodec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    decoder->thread_count = 1; // as the player's default -threads 1
    avcodec_open2(decoder, decoderCodec, nullptr);

    const AVOutputFormat *format = av_guess_format(nullptr, outputName.c_str(), nullptr);
    const AVCodec *encoderCodec = avcodec_find_encoder(format->video_codec);
    AVCodecContext *encoder = avcodec_alloc_context3(encoderCodec);
    encoder->bit_rate = 400000;
    encoder->width = decoder->width;
    encoder->height = decoder->height;
    encoder->time_base = av_inv_q(stream->avg_frame_rate);
    encoder->framerate = stream->avg_frame_rate;
    encoder->gop_size = 12;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    if (format->flags & AVFMT_GLOBALHEADER || std::string(format->name) == "mp4")
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder, encoderCodec, nullptr) < 0) return -1;

    AVPacket *packet = av_packet_alloc();
    AVPacket *encoded = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int encodedFrames = 0;
    auto encode = [&](AVFrame *f) {
        avcodec_send_frame(encoder, f);
        while (avcodec_receive_packet(encoder, encoded) == 0) av_packet_unref(encoded);
    };
    bool ended = false;
    while (encodedFrames < frames && !ended) {
        if (av_read_frame(in, packet) < 0) {
            avcodec_send_packet(decoder, nullptr);
            ended = true;
        } else if (packet->stream_index == index) {
            avcodec_send_packet(decoder, packet);
        }
        av_packet_unref(packet);
        while (encodedFrames < frames && avcodec_receive_frame(decoder, frame) == 0) {
            frame->pts = encodedFrames++;
            frame->pict_type = AV_PICTURE_TYPE_NONE;
            encode(frame);
            av_frame_unref(frame);
        }
    }
    encode(nullptr);
    av_frame_free(&frame);
    av_packet_free(&encoded);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    avcodec_free_context(&decoder);
    avformat_close_input(&in);
    if (encodedFrames < frames) fprintf(stderr, "floor: only %d frames\n", encodedFrames);
    return selfCpu() - begin;
}

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 30;
    std::string dir = makeTempDir();
    std::string input = dir + "/large.mp4";
    std::string error;
    printf("writing %.0f s of 1280x720 25 fps H.264 ...\n", seconds);
    if (!writeMovie(largeMovie(input, seconds, 1280, 720, 25, AV_CODEC_ID_H264), &error)) {
        fprintf(stderr, "render_bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> extensions = {".mp4", ".avi"};
    if (argc > 2) extensions.assign(argv + 2, argv + argc);
    bool met = true;
    for (const std::string &extension : extensions) {
        std::string output = dir + "/out" + extension;
        int frames = 0;
        double burn = runGazeburn(input, output, dir + "/bench.driftoffsets", &frames);
        if (burn < 0) return 1;
        double floor = decodeAndEncode(input, output, frames);
        if (floor <= 0) return 1;
        double ratio = burn / floor;
        printf("%s: %d frames; gazeburn %.2f s CPU, decode + encode %.2f s CPU: ratio %.2f "
               "(goal <= 1.5)\n",
               extension.c_str(), frames, burn, floor, ratio);
        met = met && ratio <= 1.5;
    }
    removeTree(dir);
    return met ? 0 : 1;
}
