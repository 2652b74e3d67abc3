// display_scale_bench: ways of scaling a decoded YUV 4:2:0 picture (1920x1080 or
// 3840x2160) into a window rectangle (640x360, the default window's, or 1920x1080;
// 32-bit XRGB, as the window surface has it), each timed, compared with the one
// bilinear sws_scale the display used before, and judged against an area-averaged
// reduction in floating point. Run by hand:
//
//   build/bench/display_scale_bench [--movie PATH] [--pictures N] [--rounds N]
//                                   [--width W] [--height H] [--only INDEX]
//                                   [--real PATH]... [--quality-pictures N]
//
// The pictures are the first N (default 200) decoded pictures of the playback
// benchmark's movie (make it with playback_bench first), plus three made here with
// the finest detail a picture can have: the fixtures' stripes, one-pixel luma and
// chroma stripes, and noise. For each method: the best of `--rounds` (default 3) mean
// times per picture over the movie's pictures, and per channel the largest and the
// mean difference to the bilinear pass over all pictures. Then the quality table: each
// method's PSNR against the area-averaged reference over the movie's first
// `--quality-pictures` (default 20), the three detail pictures and real films' pictures
// (`--real`, by default the shared data's 1080p HEVC and 480p H.264 movies, brought to
// the movie's size by a Lanczos scale where they differ), and the largest distance of a
// flat colour from the libraries' own conversion of it. See bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "display/display.h"
#include "fixtures/movie_fixture.h"
#include "support/picture_reference.h"

namespace {

struct Options {
    std::string moviePath = "/tmp/playback_bench_1080p25_h264_medium.mp4";
    int pictures = 200;
    int rounds = 3;
    int width = 640, height = 360;
    int only = -1; // time this method alone and skip the comparison (for a profiler)
    std::vector<std::string> realPaths;
    int qualityPictures = 20;
};

// One way of producing the window's pixels: `convert` writes the picture into a
// `width` x `height` XRGB buffer of `pitch` bytes per line.
struct Method {
    const char *name;
    std::function<void(const AVFrame *, uint8_t *, int)> convert;
};

// One sws_scale with the given flags, from the picture's format and size.
struct OnePass {
    SwsContext *context = nullptr;
    OnePass(const AVFrame *like, int width, int height, AVPixelFormat target, int flags) {
        context =
            sws_getContext(like->width, like->height, static_cast<AVPixelFormat>(like->format),
                           width, height, target, flags, nullptr, nullptr, nullptr);
    }
    ~OnePass() { sws_freeContext(context); }
    void run(const AVFrame *picture, uint8_t *pixels, int pitch) const {
        uint8_t *planes[4] = {pixels, nullptr, nullptr, nullptr};
        int pitches[4] = {pitch, 0, 0, 0};
        sws_scale(context, picture->data, picture->linesize, 0, picture->height, planes, pitches);
    }
};

// Two sws_scale calls through an intermediate picture of `middleFormat`, `middleWidth`
// by `middleHeight`: the first with `firstFlags`, the second into XRGB with
// `secondFlags`.
struct TwoPass {
    SwsContext *first = nullptr, *second = nullptr;
    AVFrame *middle = nullptr;
    TwoPass(const AVFrame *like, int middleWidth, int middleHeight, AVPixelFormat middleFormat,
            int width, int height, int firstFlags, int secondFlags) {
        first = sws_getContext(like->width, like->height, static_cast<AVPixelFormat>(like->format),
                               middleWidth, middleHeight, middleFormat, firstFlags, nullptr,
                               nullptr, nullptr);
        second = sws_getContext(middleWidth, middleHeight, middleFormat, width, height,
                                AV_PIX_FMT_0RGB32, secondFlags, nullptr, nullptr, nullptr);
        middle = av_frame_alloc();
        middle->format = middleFormat;
        middle->width = middleWidth;
        middle->height = middleHeight;
        if (av_frame_get_buffer(middle, 64) < 0) {
            fprintf(stderr, "no memory for the intermediate picture\n");
            exit(2);
        }
    }
    ~TwoPass() {
        sws_freeContext(first);
        sws_freeContext(second);
        av_frame_free(&middle);
    }
    void run(const AVFrame *picture, uint8_t *pixels, int pitch) const {
        sws_scale(first, picture->data, picture->linesize, 0, picture->height, middle->data,
                  middle->linesize);
        uint8_t *planes[4] = {pixels, nullptr, nullptr, nullptr};
        int pitches[4] = {pitch, 0, 0, 0};
        sws_scale(second, middle->data, middle->linesize, 0, middle->height, planes, pitches);
    }
};

// 2:1 block means (whenever the picture is at least twice the target's size on both
// axes), then one bilinear pass into XRGB.
struct HalfStep {
    int width, height;
    PictureScaler step;
    CachedScaler last = {};
    HalfStep(int targetWidth, int targetHeight) : width(targetWidth), height(targetHeight) {}
    ~HalfStep() {
        freePictureScaler(&step);
        freeCachedScaler(&last);
    }
    void run(const AVFrame *picture, uint8_t *pixels, int pitch) {
        const AVFrame *source = picture;
        if (source->width >= 2 * width && source->height >= 2 * height)
            source = reducePictureByBlocks(&step, source, 2);
        SwsContext *context = getCachedScaler(&last, source->width, source->height, source->format,
                                              width, height, AV_PIX_FMT_0RGB32, SWS_BILINEAR);
        uint8_t *planes[4] = {pixels, nullptr, nullptr, nullptr};
        int pitches[4] = {pitch, 0, 0, 0};
        sws_scale(context, source->data, source->linesize, 0, source->height, planes, pitches);
    }
};

AVFrame *newPicture(int width, int height) {
    AVFrame *picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 64) < 0) {
        fprintf(stderr, "no memory for a picture\n");
        exit(2);
    }
    return picture;
}

// The fixtures' picture with their moving stripes.
AVFrame *fixturePicture(int width, int height) {
    VideoTrack track;
    track.width = width;
    track.height = height;
    track.detail = true;
    AVFrame *picture = newPicture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t yuv[3];
            expectedYuv(track, 9, x, y, yuv);
            picture->data[0][y * picture->linesize[0] + x] = yuv[0];
            picture->data[1][(y / 2) * picture->linesize[1] + x / 2] = yuv[1];
            picture->data[2][(y / 2) * picture->linesize[2] + x / 2] = yuv[2];
        }
    return picture;
}

// One-pixel stripes: luma alternating by column and by row, chroma by its own columns.
AVFrame *stripePicture(int width, int height) {
    AVFrame *picture = newPicture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            picture->data[0][y * picture->linesize[0] + x] =
                static_cast<uint8_t>(((x + (y / 3)) & 1) ? 235 : 16);
            picture->data[1][(y / 2) * picture->linesize[1] + x / 2] =
                static_cast<uint8_t>(((x / 2) & 1) ? 240 : 16);
            picture->data[2][(y / 2) * picture->linesize[2] + x / 2] =
                static_cast<uint8_t>(((y / 2) & 1) ? 240 : 16);
        }
    return picture;
}

// Uniform noise over studio range in every plane.
AVFrame *noisePicture(int width, int height) {
    AVFrame *picture = newPicture(width, height);
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(16 + (state >> 24) % 225);
    };
    for (int plane = 0; plane < 3; plane++) {
        int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                picture->data[plane][y * picture->linesize[plane] + x] = next();
    }
    return picture;
}

// `picture` at width x height (a Lanczos scale) when it has another size; the
// original is freed then.
AVFrame *resized(AVFrame *picture, int width, int height) {
    if (picture->width == width && picture->height == height) return picture;
    AVFrame *scaled = newPicture(width, height);
    SwsContext *context = sws_getContext(
        picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), width, height,
        AV_PIX_FMT_YUV420P, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    sws_scale(context, picture->data, picture->linesize, 0, picture->height, scaled->data,
              scaled->linesize);
    sws_freeContext(context);
    av_frame_free(&picture);
    return scaled;
}

std::vector<AVFrame *> decodePictures(const std::string &path, int count) {
    std::vector<AVFrame *> pictures;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0) {
        fprintf(stderr, "cannot open %s (run playback_bench once to make it)\n", path.c_str());
        exit(2);
    }
    int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        fprintf(stderr, "%s has no video\n", path.c_str());
        exit(2);
    }
    const AVCodec *codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, input->streams[index]->codecpar);
    decoder->thread_count = 0;
    if (avcodec_open2(decoder, codec, nullptr) < 0) {
        fprintf(stderr, "cannot open the decoder\n");
        exit(2);
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool flushing = false;
    while (static_cast<int>(pictures.size()) < count) {
        if (!flushing) {
            if (av_read_frame(input, packet) < 0) {
                flushing = true;
                avcodec_send_packet(decoder, nullptr);
            } else {
                if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
            }
        }
        int status;
        while ((status = avcodec_receive_frame(decoder, frame)) >= 0 &&
               static_cast<int>(pictures.size()) < count) {
            if (frame->format == AV_PIX_FMT_YUV420P) pictures.push_back(av_frame_clone(frame));
            av_frame_unref(frame);
        }
        if (flushing && status == AVERROR_EOF) break;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return pictures;
}

struct Difference {
    int largest[3] = {0, 0, 0}; // r, g, b
    double sum[3] = {0, 0, 0};
    int64_t pixels = 0;
    int64_t beyondOne = 0; // pixels with any channel more than one level off
};

void compare(const uint8_t *got, const uint8_t *was, int width, int height, int pitch,
             Difference *difference) {
    for (int y = 0; y < height; y++) {
        const uint8_t *a = got + static_cast<ptrdiff_t>(y) * pitch;
        const uint8_t *b = was + static_cast<ptrdiff_t>(y) * pitch;
        for (int x = 0; x < width; x++) {
            bool beyond = false;
            // 0RGB32 is native-endian XRGB: bytes 0 to 2 are b, g, r on little-endian.
            for (int c = 0; c < 3; c++) {
                int d = std::abs(a[4 * x + c] - b[4 * x + c]);
                int channel = 2 - c;
                difference->largest[channel] = std::max(difference->largest[channel], d);
                difference->sum[channel] += d;
                beyond = beyond || d > 1;
            }
            difference->beyondOne += beyond;
            difference->pixels++;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", arg.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--movie")
            options.moviePath = value();
        else if (arg == "--pictures")
            options.pictures = std::max(1, atoi(value()));
        else if (arg == "--rounds")
            options.rounds = std::max(1, atoi(value()));
        else if (arg == "--width")
            options.width = std::max(16, atoi(value()));
        else if (arg == "--height")
            options.height = std::max(2, atoi(value()));
        else if (arg == "--only")
            options.only = atoi(value());
        else if (arg == "--real")
            options.realPaths.push_back(value());
        else if (arg == "--quality-pictures")
            options.qualityPictures = std::max(1, atoi(value()));
        else {
            fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    std::vector<AVFrame *> movie = decodePictures(options.moviePath, options.pictures);
    if (movie.empty()) {
        fprintf(stderr, "no YUV 4:2:0 pictures in %s\n", options.moviePath.c_str());
        return 2;
    }
    const AVFrame *like = movie[0];
    std::vector<AVFrame *> detail = {fixturePicture(like->width, like->height),
                                     stripePicture(like->width, like->height),
                                     noisePicture(like->width, like->height)};

    const int w = options.width, h = options.height;
    const int bilinear = SWS_BILINEAR;
    OnePass current(like, w, h, AV_PIX_FMT_0RGB32, bilinear);
    OnePass bitexact(like, w, h, AV_PIX_FMT_0RGB32, bilinear | SWS_BITEXACT);
    OnePass accurate(like, w, h, AV_PIX_FMT_0RGB32, bilinear | SWS_ACCURATE_RND);
    OnePass fullChromaIn(like, w, h, AV_PIX_FMT_0RGB32, bilinear | SWS_FULL_CHR_H_INP);
    OnePass fullChromaOut(like, w, h, AV_PIX_FMT_0RGB32, bilinear | SWS_FULL_CHR_H_INT);
    // FFmpeg leaves out its AVX2 horizontal filter on processors it marks as having slow
    // gathers (AMD up to family 25); the same filter with it, for comparison.
    int cpuFlags = av_get_cpu_flags();
    av_force_cpu_flags(cpuFlags & ~AV_CPU_FLAG_SLOW_GATHER);
    OnePass withAvx2(like, w, h, AV_PIX_FMT_0RGB32, bilinear);
    av_force_cpu_flags(-1);
    OnePass fastBilinear(like, w, h, AV_PIX_FMT_0RGB32, SWS_FAST_BILINEAR);
    OnePass area(like, w, h, AV_PIX_FMT_0RGB32, SWS_AREA);
    OnePass point(like, w, h, AV_PIX_FMT_0RGB32, SWS_POINT);
    // Vertical first, so that the horizontal filter runs on h lines instead of the
    // picture's height; the intermediate keeps 4:2:0, or 4:2:2 so that the chroma is
    // scaled vertically once, to the rows it ends on.
    TwoPass vertical420(like, like->width, h, AV_PIX_FMT_YUV420P, w, h, bilinear, bilinear);
    TwoPass vertical420p16(like, like->width, h, AV_PIX_FMT_YUV420P16, w, h, bilinear, bilinear);
    TwoPass vertical422(like, like->width, h, AV_PIX_FMT_YUV422P, w, h, bilinear, bilinear);
    TwoPass vertical422p16(like, like->width, h, AV_PIX_FMT_YUV422P16, w, h, bilinear, bilinear);
    // The scaling in YUV, then the conversion to RGB without scaling.
    TwoPass yuvFirst422(like, w, h, AV_PIX_FMT_YUV422P, w, h, bilinear, bilinear);
    TwoPass yuvFirst444p16(like, w, h, AV_PIX_FMT_YUV444P16, w, h, bilinear, bilinear);
    // Block means in YUV, then bilinear for the rest: the display's route; and one 2:1
    // step of block means before the bilinear pass.
    PictureScaler blockMeans;
    HalfStep halfStep(w, h);

    auto one = [](const OnePass &pass) {
        return [&pass](const AVFrame *p, uint8_t *out, int pitch) { pass.run(p, out, pitch); };
    };
    auto two = [](const TwoPass &pass) {
        return [&pass](const AVFrame *p, uint8_t *out, int pitch) { pass.run(p, out, pitch); };
    };
    const Method methods[] = {
        {"current: bilinear, one pass", one(current)},
        {"bilinear | BITEXACT", one(bitexact)},
        {"bilinear | ACCURATE_RND", one(accurate)},
        {"bilinear | FULL_CHR_H_INP", one(fullChromaIn)},
        {"bilinear | FULL_CHR_H_INT", one(fullChromaOut)},
        {"bilinear, AVX2 despite slow gathers", one(withAvx2)},
        {"FAST_BILINEAR", one(fastBilinear)},
        {"AREA", one(area)},
        {"POINT", one(point)},
        {"vertical, then horizontal: YUV420P", two(vertical420)},
        {"vertical, then horizontal: YUV420P16", two(vertical420p16)},
        {"vertical, then horizontal: YUV422P", two(vertical422)},
        {"vertical, then horizontal: YUV422P16", two(vertical422p16)},
        {"scaled in YUV422P, then RGB", two(yuvFirst422)},
        {"scaled in YUV444P16, then RGB", two(yuvFirst444p16)},
        {"block means, then bilinear (display)",
         [&blockMeans, w, h](const AVFrame *p, uint8_t *out, int pitch) {
             scalePictureToPixels(&blockMeans, p, out, pitch, w, h, AV_PIX_FMT_0RGB32);
         }},
        {"2:1 block means, then bilinear",
         [&halfStep](const AVFrame *p, uint8_t *out, int pitch) { halfStep.run(p, out, pitch); }},
    };
    const int methodCount = static_cast<int>(sizeof methods / sizeof methods[0]);

    const int pitch = w * 4;
    std::vector<uint8_t> reference(static_cast<size_t>(pitch) * h);
    std::vector<uint8_t> output(static_cast<size_t>(pitch) * h);
    std::vector<double> bestMs(methodCount, 1e9);
    // Interleaved rounds, so that a change in the machine's load falls on every method.
    for (int round = 0; round < options.rounds; round++)
        for (int m = 0; m < methodCount; m++) {
            if (options.only >= 0 && m != options.only) continue;
            auto start = std::chrono::steady_clock::now();
            for (const AVFrame *picture : movie) methods[m].convert(picture, output.data(), pitch);
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() /
                static_cast<double>(movie.size());
            bestMs[m] = std::min(bestMs[m], ms);
        }

    printf("%d pictures of %dx%d from %s into %dx%d XRGB; best of %d rounds\n\n",
           static_cast<int>(movie.size()), like->width, like->height, options.moviePath.c_str(), w,
           h, options.rounds);
    printf("%-38s %8s  %-22s %-26s %s\n", "method", "ms/pic", "movie max r g b", "movie mean r g b",
           "detail max r g b: fixture stripes, 1-px stripes, noise");
    for (int m = 0; m < methodCount; m++) {
        if (options.only >= 0) {
            if (m == options.only) printf("%-38s %8.3f\n", methods[m].name, bestMs[m]);
            continue;
        }
        Difference onMovie;
        for (const AVFrame *picture : movie) {
            methods[0].convert(picture, reference.data(), pitch);
            methods[m].convert(picture, output.data(), pitch);
            compare(output.data(), reference.data(), w, h, pitch, &onMovie);
        }
        std::string detailText;
        for (size_t d = 0; d < detail.size(); d++) {
            Difference onDetail;
            methods[0].convert(detail[d], reference.data(), pitch);
            methods[m].convert(detail[d], output.data(), pitch);
            compare(output.data(), reference.data(), w, h, pitch, &onDetail);
            char text[64];
            snprintf(text, sizeof text, "%s%d %d %d", d ? ", " : "", onDetail.largest[0],
                     onDetail.largest[1], onDetail.largest[2]);
            detailText += text;
        }
        double n = static_cast<double>(onMovie.pixels);
        printf("%-38s %8.3f  %3d %3d %3d %10s %5.3f %5.3f %5.3f %12s %s  (>1: %.3f%%)\n",
               methods[m].name, bestMs[m], onMovie.largest[0], onMovie.largest[1],
               onMovie.largest[2], "", onMovie.sum[0] / n, onMovie.sum[1] / n, onMovie.sum[2] / n,
               "", detailText.c_str(), 100.0 * onMovie.beyondOne / n);
    }

    // The quality table: every method against the area-averaged reference, picture by
    // picture (a reference of 1920x1080 is 50 MB: one at a time).
    if (options.only < 0) {
        if (options.realPaths.empty())
            for (const char *name : {"hevc.ts", "edts.mp4"}) {
                std::string path = std::string(SHARED_DATA_DIR) + "/movies/" + name;
                if (access(path.c_str(), R_OK) == 0) options.realPaths.push_back(path);
            }
        std::vector<AVFrame *> real;
        for (const std::string &path : options.realPaths) {
            std::vector<AVFrame *> film = decodePictures(path, 60);
            // Every sixth picture: ten scenes rather than ten copies of the first.
            for (size_t i = 0; i < film.size(); i++) {
                if (i % 6 == 0)
                    real.push_back(resized(film[i], like->width, like->height));
                else
                    av_frame_free(&film[i]);
            }
        }
        enum { MOVIE_SET, FIXTURE_SET, STRIPES_SET, NOISE_SET, REAL_SET, SET_COUNT };
        struct Item {
            const AVFrame *picture;
            int set;
        };
        std::vector<Item> items;
        for (int i = 0; i < std::min<int>(options.qualityPictures, static_cast<int>(movie.size()));
             i++)
            items.push_back({movie[i], MOVIE_SET});
        for (size_t d = 0; d < detail.size(); d++)
            items.push_back({detail[d], FIXTURE_SET + static_cast<int>(d)});
        for (const AVFrame *picture : real) items.push_back({picture, REAL_SET});
        std::vector<std::vector<SquaredError>> errors(methodCount,
                                                      std::vector<SquaredError>(SET_COUNT));
        for (const Item &item : items) {
            std::vector<double> wanted = areaReferenceRgb(item.picture, w, h);
            for (int m = 0; m < methodCount; m++) {
                methods[m].convert(item.picture, output.data(), pitch);
                errors[m][item.set].add(wanted, output.data(), pitch, w, h);
            }
        }

        // Flat colours against the libraries' own conversion of the same colour.
        std::vector<int> flatWorst(methodCount, 0);
        SwsContext *plain = nullptr;
        const uint8_t lumas[] = {16, 60, 110, 160, 210, 235};
        const uint8_t chromas[] = {16, 72, 128, 184, 240};
        for (uint8_t y : lumas)
            for (uint8_t u : chromas)
                for (uint8_t v : chromas) {
                    AVFrame *small = flatPicture(16, 16, y, u, v);
                    plain = sws_getCachedContext(plain, 16, 16, AV_PIX_FMT_YUV420P, 16, 16,
                                                 AV_PIX_FMT_0RGB32, SWS_BILINEAR, nullptr, nullptr,
                                                 nullptr);
                    uint32_t own[16 * 16];
                    uint8_t *planes[4] = {reinterpret_cast<uint8_t *>(own), nullptr, nullptr,
                                          nullptr};
                    int pitches[4] = {16 * 4, 0, 0, 0};
                    sws_scale(plain, small->data, small->linesize, 0, 16, planes, pitches);
                    av_frame_free(&small);
                    AVFrame *flat = flatPicture(like->width, like->height, y, u, v);
                    for (int m = 0; m < methodCount; m++) {
                        methods[m].convert(flat, output.data(), pitch);
                        for (int row = 0; row < h; row++) {
                            const uint32_t *line =
                                reinterpret_cast<const uint32_t *>(output.data() + row * pitch);
                            for (int x = 0; x < w; x++)
                                for (int shift = 0; shift < 24; shift += 8)
                                    flatWorst[m] = std::max(
                                        flatWorst[m],
                                        std::abs(
                                            static_cast<int>((line[x] >> shift) & 0xff) -
                                            static_cast<int>((own[8 * 16 + 8] >> shift) & 0xff)));
                        }
                    }
                    av_frame_free(&flat);
                }
        sws_freeContext(plain);

        printf("\nPSNR (dB, r g b together) against the area-averaged reduction in floating "
               "point;\nflat: the largest distance of %d flat colours from the libraries' own "
               "conversion\n",
               static_cast<int>(sizeof lumas * sizeof chromas * sizeof chromas));
        printf("%-38s %8s %7s %7s %7s %7s %7s %5s\n", "method", "ms/pic", "movie", "fixture",
               "stripes", "noise", "real", "flat");
        for (int m = 0; m < methodCount; m++)
            printf("%-38s %8.3f %7.2f %7.2f %7.2f %7.2f %7.2f %5d\n", methods[m].name, bestMs[m],
                   errors[m][MOVIE_SET].psnr(), errors[m][FIXTURE_SET].psnr(),
                   errors[m][STRIPES_SET].psnr(), errors[m][NOISE_SET].psnr(),
                   errors[m][REAL_SET].psnr(), flatWorst[m]);
        printf("(movie: its first %d pictures; real: %d pictures of",
               std::min<int>(options.qualityPictures, static_cast<int>(movie.size())),
               static_cast<int>(real.size()));
        for (const std::string &path : options.realPaths) printf(" %s", path.c_str());
        printf(", at %dx%d)\n", like->width, like->height);
        for (AVFrame *picture : real) av_frame_free(&picture);
    }

    // Other window formats, timed only (their pixels are not comparable byte for byte):
    // whether a format that SDL could blit from is cheaper for the scaler to write.
    if (options.only < 0) {
        struct Target {
            const char *name;
            AVPixelFormat format;
            int bytesPerPixel;
        };
        const Target targets[] = {
            {"0RGB32 (the window's)", AV_PIX_FMT_0RGB32, 4},
            {"RGB32", AV_PIX_FMT_RGB32, 4},
            {"BGR0", AV_PIX_FMT_BGR0, 4},
            {"RGB24", AV_PIX_FMT_RGB24, 3},
            {"BGR24", AV_PIX_FMT_BGR24, 3},
            {"RGB565", AV_PIX_FMT_RGB565, 2},
        };
        printf("\nbilinear, one pass, into other formats (time only)\n");
        for (const Target &target : targets) {
            OnePass pass(like, w, h, target.format, bilinear);
            double best = 1e9;
            for (int round = 0; round < options.rounds; round++) {
                auto start = std::chrono::steady_clock::now();
                for (const AVFrame *picture : movie)
                    pass.run(picture, output.data(), w * target.bytesPerPixel);
                best = std::min(best, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                              .count() /
                                          static_cast<double>(movie.size()));
            }
            printf("%-38s %8.3f\n", target.name, best);
        }
    }

    for (AVFrame *picture : movie) av_frame_free(&picture);
    for (AVFrame *picture : detail) av_frame_free(&picture);
    return 0;
}
