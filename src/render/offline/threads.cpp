// -offline's threads: how many the video decoder and libx264 get, and libx264's
// look-ahead, from the machine's cores and memory and the picture size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include "render/render.h"

// The render's memory, measured with preset "fast" at 720p, 1080p and 2160p on 15
// cores (a slight overestimate at 2160p, so that a budget holds):
// - what it holds whatever the picture: the libraries, the program, the eye trace of a
//   short recording;
constexpr int64_t BASE_BYTES = int64_t{64} << 20;
// - per pixel of the decoded picture: the decoder's reference pictures and the
//   pictures in the queues between the stages and in their hands (YUV 4:2:0, 1.5 bytes
//   a pixel each), and for each decoder frame thread the picture it works on;
constexpr int64_t DECODER_BYTES_PER_PIXEL = 20;
constexpr int64_t DECODER_BYTES_PER_THREAD_PIXEL = 3;
// - per pixel of the encoded picture, libx264: about eleven bytes for each frame
//   thread (the picture it encodes, its reconstruction with the half-pixel planes, its
//   own tables), three per look-ahead picture, and 30 whatever the threads (the
//   pictures waiting for their B-frames, the reference pictures).
constexpr int64_t X264_BYTES_PER_THREAD_PIXEL = 11;
constexpr int64_t X264_BYTES_PER_LOOKAHEAD_PIXEL = 3;
constexpr int64_t X264_BYTES_PER_PIXEL = 30;
// The preset's 30 look-ahead pictures hold 160 MB more than five at 1080p. Five still
// cover its three B-frames and gave the same rate, PSNR and SSIM at CRF 18.
constexpr int X264_LOOKAHEAD_PICTURES = 5;
// A frame thread of libx264 waits for the rows of its reference pictures that its
// motion search reaches: a picture of few rows keeps few of them busy at once. Past one
// per 96 rows (8 at 720p, 11 at 1080p) more gave no speed on the benchmark and only
// held more pictures.
constexpr int PICTURE_ROWS_PER_FRAME_THREAD = 96;

int offlineDecoderThreads(int cores, int width, int height) {
    // Decoding costs a small share of what encoding does (a twentieth with libx264
    // "fast"): two frame threads keep ahead of the encoder up to 1080p, and one more for
    // every three further 1080p pictures' worth of pixels (3 at 2160p).
    constexpr int64_t FULL_HD_PIXELS = 1920 * 1080;
    int64_t pixels = int64_t{std::max(width, 0)} * std::max(height, 0);
    int64_t above = std::max<int64_t>(pixels - FULL_HD_PIXELS, 0);
    int64_t wanted = 2 + (above + 3 * FULL_HD_PIXELS - 1) / (3 * FULL_HD_PIXELS);
    return static_cast<int>(std::clamp<int64_t>(wanted, 1, std::max(cores, 1)));
}

int64_t offlineMemoryBudget(const OfflineMachine &machine, int64_t givenBytes) {
    if (givenBytes > 0) return givenBytes;
    // A machine that does not say: the cores alone decide.
    if (machine.memoryBytes <= 0 && machine.availableBytes <= 0) return INT64_MAX;
    // A quarter of the machine, and no more than half of what is free now, so that a
    // render beside other work does not push it into swap.
    int64_t budget = machine.memoryBytes > 0 ? machine.memoryBytes / 4 : INT64_MAX;
    if (machine.availableBytes > 0) budget = std::min(budget, machine.availableBytes / 2);
    return std::max<int64_t>(budget, 0);
}

int64_t estimateOfflineMemory(const OfflineEncoderPlan &plan, int decoderThreads,
                              int64_t decodedPixels, int64_t encodedPixels) {
    return BASE_BYTES +
           decodedPixels *
               (DECODER_BYTES_PER_PIXEL + DECODER_BYTES_PER_THREAD_PIXEL * decoderThreads) +
           encodedPixels * (X264_BYTES_PER_PIXEL + X264_BYTES_PER_THREAD_PIXEL * plan.frameThreads +
                            X264_BYTES_PER_LOOKAHEAD_PIXEL * plan.lookaheadPictures);
}

OfflineEncoderPlan planOfflineEncoder(int cores, int64_t budgetBytes, int decoderThreads,
                                      int decodedWidth, int decodedHeight, int width, int height) {
    cores = std::max(cores, 1);
    int64_t decodedPixels = int64_t{std::max(decodedWidth, 0)} * std::max(decodedHeight, 0);
    int64_t encodedPixels = int64_t{std::max(width, 0)} * std::max(height, 0);
    OfflineEncoderPlan plan;
    plan.lookaheadPictures = X264_LOOKAHEAD_PICTURES;
    // The look-ahead on libx264's own sixth of the frame threads was the slowest stage:
    // it gets what libx264 gives itself for every core, a quarter of them.
    plan.lookaheadThreads = std::max(cores / 4, 1);
    // One busy thread per core in all: the look-ahead's cores are not the frame
    // threads'. Two at least where there are two cores, so that one picture's wait
    // for its look-ahead does not idle the machine; fewer for pictures of few rows.
    int wanted = std::max(cores - plan.lookaheadThreads, std::min(cores, 2));
    int rows = std::max(height, 0);
    wanted = std::min(
        wanted, std::max((rows + PICTURE_ROWS_PER_FRAME_THREAD / 2) / PICTURE_ROWS_PER_FRAME_THREAD,
                         std::min(cores, 2)));
    // And no more than the memory budget holds, one at least.
    plan.frameThreads = 0;
    int64_t fixed = estimateOfflineMemory(plan, decoderThreads, decodedPixels, encodedPixels);
    int64_t perThread = X264_BYTES_PER_THREAD_PIXEL * encodedPixels;
    int64_t fitting = perThread > 0 ? (budgetBytes - fixed) / perThread : wanted;
    plan.withinBudget = fitting >= 1;
    plan.frameThreads = static_cast<int>(std::clamp<int64_t>(fitting, 1, wanted));
    plan.lookaheadThreads = std::min(plan.lookaheadThreads, plan.frameThreads);
    plan.estimatedBytes = estimateOfflineMemory(plan, decoderThreads, decodedPixels, encodedPixels);
    return plan;
}

// The figure of `key` ("MemAvailable:") in /proc/meminfo, in bytes; 0 when unknown.
static int64_t memInfoBytes(const char *key) {
    FILE *file = fopen("/proc/meminfo", "r");
    if (!file) return 0;
    char line[256];
    int64_t bytes = 0;
    size_t length = strlen(key);
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, key, length) != 0) continue;
        long long kib = 0;
        if (sscanf(line + length, "%lld", &kib) == 1 && kib > 0) bytes = kib * 1024;
        break;
    }
    fclose(file);
    return bytes;
}

OfflineMachine probeOfflineMachine() {
    OfflineMachine machine;
    machine.cores = std::max(av_cpu_count(), 1);
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    machine.memoryBytes = pages > 0 && pageSize > 0 ? int64_t{pages} * pageSize : 0;
    machine.availableBytes = memInfoBytes("MemAvailable:");
    return machine;
}
