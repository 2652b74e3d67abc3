// turn_bench: the cost of turning a decoded picture as a rotated movie's display matrix
// says (engine's turnPicture, run on the video thread once per picture), beside a plain
// copy of the same picture and beside the display's own scaling of it into the default
// window. Run by hand:
//
//   build/bench/turn_bench [--width W] [--height H] [--pictures N] [--rounds N]
//
// Default: a 1920x1080 YUV 4:2:0 picture of noise (no pattern the caches could favour),
// 200 pictures, the best of 3 rounds; prints milliseconds per picture. See
// bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "engine/engine.h"

namespace {

AVFrame *makePicture(int width, int height) {
    AVFrame *frame = av_frame_alloc();
    if (!frame) return nullptr;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) av_frame_free(&frame);
    return frame;
}

double bestMsPerPicture(int pictures, int rounds, const std::function<void()> &work) {
    double best = 1e9;
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < pictures; i++) work();
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        best = std::min(best, ms / pictures);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    int width = 1920, height = 1080, pictures = 200, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        int value = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--width") == 0) width = value;
        if (strcmp(argv[i], "--height") == 0) height = value;
        if (strcmp(argv[i], "--pictures") == 0) pictures = value;
        if (strcmp(argv[i], "--rounds") == 0) rounds = value;
    }
    AVFrame *source = makePicture(width, height);
    AVFrame *same = makePicture(width, height);
    AVFrame *quarter = makePicture(height, width);
    if (!source || !same || !quarter) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    std::mt19937 noise(1);
    for (int plane = 0; plane < 3; plane++) {
        int h = plane ? (height + 1) / 2 : height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < source->linesize[plane]; x++)
                source->data[plane][y * source->linesize[plane] + x] =
                    static_cast<uint8_t>(noise());
    }

    printf("%dx%d YUV 4:2:0, %d pictures, best of %d rounds: ms per picture\n", width, height,
           pictures, rounds);
    double copy = bestMsPerPicture(pictures, rounds, [&] {
        av_image_copy(same->data, same->linesize, const_cast<const uint8_t **>(source->data),
                      source->linesize, AV_PIX_FMT_YUV420P, width, height);
    });
    printf("  plain copy (av_image_copy)          %7.3f\n", copy);
    const struct {
        const char *name;
        PictureTurn turn;
        AVFrame *target;
    } turns[] = {{"quarter clockwise (-90)", {0, -1, 1, 0}, quarter},
                 {"quarter counter-clockwise", {0, 1, -1, 0}, quarter},
                 {"half turn", {-1, 0, 0, -1}, same},
                 {"mirror left-right", {-1, 0, 0, 1}, same}};
    for (const auto &t : turns) {
        double ms =
            bestMsPerPicture(pictures, rounds, [&] { turnPicture(source, t.target, t.turn); });
        printf("  turn: %-28s %7.3f  (%.1f x the copy)\n", t.name, ms, ms / copy);
    }
    // For scale: what the main thread spends per picture on the display (bilinear into
    // the upright window's 360x640 rectangle, 32-bit XRGB), which the turn stays off.
    int windowWidth = 360, windowHeight = 640;
    SwsContext *scaler =
        sws_getContext(height, width, AV_PIX_FMT_YUV420P, windowWidth, windowHeight,
                       AV_PIX_FMT_0RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<uint8_t> window(static_cast<size_t>(windowWidth) * windowHeight * 4);
    double display = bestMsPerPicture(pictures, rounds, [&] {
        uint8_t *planes[4] = {window.data(), nullptr, nullptr, nullptr};
        int pitches[4] = {windowWidth * 4, 0, 0, 0};
        sws_scale(scaler, quarter->data, quarter->linesize, 0, width, planes, pitches);
    });
    printf("  display scaling into %dx%d (main)  %7.3f\n", windowWidth, windowHeight, display);
    sws_freeContext(scaler);
    av_frame_free(&source);
    av_frame_free(&same);
    av_frame_free(&quarter);
    return 0;
}
