// Runs a program in a window on a private Xvfb server, drives it with a list of
// actions and saves screenshots of its window as PNG files:
//
//   screenshot TITLE ACTION... -- PROGRAM ARGS...
//   actions: wait:SECONDS  key:KEYSYM  click:X:Y:BUTTON  shot:FILE.png
//            clickwhite  (left click on the centre of the white target in the
//                         middle rows of the window, as an operator would)
//
// The program is ended with q after the last action. Used for the README's pictures.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "support/xwindow.h"

static bool writePng(const std::string &path, const std::vector<uint8_t> &rgb, int width,
                     int height) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext *context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) return false;
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = {1, 25};
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    bool written = false;
    if (avcodec_open2(context, codec, nullptr) == 0 && frame && packet) {
        frame->format = AV_PIX_FMT_RGB24;
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame, 0) == 0) {
            for (int y = 0; y < height; y++)
                memcpy(frame->data[0] + y * frame->linesize[0], &rgb[y * width * 3], width * 3);
            if (avcodec_send_frame(context, frame) == 0 && avcodec_send_frame(context, nullptr) == 0 &&
                avcodec_receive_packet(context, packet) == 0) {
                if (FILE *file = fopen(path.c_str(), "wb")) {
                    written = fwrite(packet->data, 1, packet->size, file) == (size_t)packet->size;
                    written = fclose(file) == 0 && written;
                }
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return written;
}

// The centre of the near-white pixels between the top and bottom sixth of the window,
// where the demo's target moves (the frame-number cells above and below are white too).
static bool findWhiteTarget(const std::vector<uint8_t> &rgb, int width, int height, int *x,
                            int *y) {
    long sumX = 0, sumY = 0, count = 0;
    for (int row = height / 6 + 1; row < height * 5 / 6 - 1; row++)
        for (int column = 0; column < width; column++) {
            const uint8_t *p = &rgb[(size_t(row) * width + column) * 3];
            if (p[0] > 230 && p[1] > 230 && p[2] > 230) {
                sumX += column;
                sumY += row;
                count++;
            }
        }
    if (count == 0) return false;
    *x = int(sumX / count);
    *y = int(sumY / count);
    return true;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s TITLE ACTION... -- PROGRAM ARGS...\n", argv[0]);
        return 2;
    }
    std::string title = argv[1];
    std::vector<std::string> actions, command;
    int i = 2;
    for (; i < argc && std::string(argv[i]) != "--"; i++) actions.push_back(argv[i]);
    for (i++; i < argc; i++) command.push_back(argv[i]);
    if (command.empty()) {
        fprintf(stderr, "%s: no program given after --\n", argv[0]);
        return 2;
    }

    XSession session;
    XProgram program;
    std::string error;
    if (!startXSession(&session, &error)) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::vector<std::string> args(command.begin() + 1, command.end());
    if (!startXProgram(session, command[0], args, &program, &error) ||
        !waitForWindow(program, title, 10) || !waitForOutput(program, "Current time", 10)) {
        fprintf(stderr, "%s: the program did not show its window: %s\n", argv[0], error.c_str());
        return 1;
    }
    for (const std::string &action : actions) {
        std::string kind = action.substr(0, action.find(':'));
        std::string value = action.substr(action.find(':') + 1);
        bool done = true;
        if (kind == "wait") {
            usleep((useconds_t)(atof(value.c_str()) * 1e6));
        } else if (kind == "key") {
            done = pressKey(program, value);
        } else if (kind == "click") {
            int x = 0, y = 0, button = 1;
            done = sscanf(value.c_str(), "%d:%d:%d", &x, &y, &button) == 3 &&
                   clickAt(program, x, y, button);
        } else if (kind == "clickwhite") {
            std::vector<uint8_t> rgb;
            int width = 0, height = 0, x = 0, y = 0;
            done = grabWindow(program, &rgb, &width, &height) &&
                   findWhiteTarget(rgb, width, height, &x, &y) && clickAt(program, x, y, 1);
            if (done) printf("clicked the target at %d, %d\n", x, y);
        } else if (kind == "shot") {
            std::vector<uint8_t> rgb;
            int width = 0, height = 0;
            done = grabWindow(program, &rgb, &width, &height) && writePng(value, rgb, width, height);
        } else {
            done = false;
        }
        if (!done) {
            fprintf(stderr, "%s: action %s failed\n", argv[0], action.c_str());
            return 1;
        }
    }
    pressKey(program, "q");
    RunResult result = finishXProgram(program, 10);
    fputs(result.out.c_str(), stdout);
    fputs(result.err.c_str(), stderr);
    return result.status;
}
