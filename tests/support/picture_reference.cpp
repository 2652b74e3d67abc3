/*
 * Reduces a YUV 4:2:0 picture by area averaging in floating point and scores packed pixels against
 * the result. areaTaps lists the weighted source samples for each output column and row, and
 * reducePlane applies them across and then down. areaReferenceRgb joins the reduced planes into
 * RGB; SquaredError sums the differences over repeated add calls until psnr turns them into
 * decibels.
 */
#include "support/picture_reference.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

struct Tap {
    int index;
    double weight;
};

// For each of `targetSize` outputs, the source samples under it and their share of it,
// where the source has `sourceSize` samples each `sampleSpan` output-grid units wide
// (2 for chroma against luma), over a picture of `lumaSize` luma samples.
std::vector<std::vector<Tap>> areaTaps(int lumaSize, int sourceSize, double sampleSpan,
                                       int targetSize) {
    std::vector<std::vector<Tap>> taps(static_cast<size_t>(targetSize));
    // With 6 luma samples onto 4 outputs the step is 1.5, so output 1 covers luma 1.5 to 3: half
    // of sample 1 and all of sample 2, weights 1/3 and 2/3.
    double step = static_cast<double>(lumaSize) / targetSize;
    for (int t = 0; t < targetSize; t++) {
        double from = t * step / sampleSpan, to = (t + 1) * step / sampleSpan;
        double total = 0;
        for (int s = static_cast<int>(std::floor(from)); s < to && s < sourceSize; s++) {
            double overlap = std::min<double>(s + 1, to) - std::max<double>(s, from);
            if (overlap <= 0) continue;
            taps[t].push_back({std::max(s, 0), overlap});
            total += overlap;
        }
        // The weights of an output now sum to 1, so a flat plane keeps its value.
        for (Tap &tap : taps[t]) tap.weight /= total;
    }
    return taps;
}

// One plane reduced onto the width × height output grid.
std::vector<double> reducePlane(const AVFrame *picture, int plane, int width, int height) {
    int shift = plane ? 1 : 0;
    int planeWidth = (picture->width + shift) >> shift;
    int planeHeight = (picture->height + shift) >> shift;
    double span = plane ? 2.0 : 1.0;
    // The luma size is passed for chroma too, so the last chroma sample of an odd picture counts
    // only for the part inside it: 5 luma columns onto one output weigh the 3 chroma samples 0.4,
    // 0.4 and 0.2.
    auto across = areaTaps(picture->width, planeWidth, span, width);
    auto down = areaTaps(picture->height, planeHeight, span, height);
    std::vector<double> rows(static_cast<size_t>(planeHeight) * width);
    for (int y = 0; y < planeHeight; y++) {
        const uint8_t *line =
            picture->data[plane] + static_cast<ptrdiff_t>(y) * picture->linesize[plane];
        for (int x = 0; x < width; x++) {
            double sum = 0;
            for (const Tap &tap : across[x]) sum += tap.weight * line[tap.index];
            rows[static_cast<size_t>(y) * width + x] = sum;
        }
    }
    std::vector<double> out(static_cast<size_t>(height) * width);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            double sum = 0;
            for (const Tap &tap : down[y])
                sum += tap.weight * rows[static_cast<size_t>(tap.index) * width + x];
            out[static_cast<size_t>(y) * width + x] = sum;
        }
    return out;
}

} // namespace

std::vector<double> areaReferenceRgb(const AVFrame *picture, int width, int height) {
    std::vector<double> luma = reducePlane(picture, 0, width, height);
    std::vector<double> u = reducePlane(picture, 1, width, height);
    std::vector<double> v = reducePlane(picture, 2, width, height);
    std::vector<double> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < luma.size(); i++) {
        // Luma 16 maps to 0 and 235 to 255; chroma 128 is neutral and 240 gives 127.5.
        double y = 255.0 / 219.0 * (luma[i] - 16);
        double cb = 255.0 / 224.0 * (u[i] - 128), cr = 255.0 / 224.0 * (v[i] - 128);
        rgb[3 * i] = y + 1.402 * cr;
        rgb[3 * i + 1] = y - 0.344136 * cb - 0.714136 * cr;
        rgb[3 * i + 2] = y + 1.772 * cb;
    }
    return rgb;
}

void SquaredError::add(const std::vector<double> &reference, const uint8_t *pixels, int pitch,
                       int width, int height) {
    for (int y = 0; y < height; y++) {
        const uint32_t *line =
            reinterpret_cast<const uint32_t *>(pixels + static_cast<ptrdiff_t>(y) * pitch);
        for (int x = 0; x < width; x++) {
            const double *want = &reference[(static_cast<size_t>(y) * width + x) * 3];
            // Shifting the whole 32-bit value works in either byte order; the top byte is ignored.
            const int got[3] = {static_cast<int>((line[x] >> 16) & 0xff),
                                static_cast<int>((line[x] >> 8) & 0xff),
                                static_cast<int>(line[x] & 0xff)};
            for (int c = 0; c < 3; c++) {
                // Pixels cannot reach a reference outside 0 to 255, so 255 against 260 is no
                // error, but rounding counts: 100 against 100.4 adds 0.16.
                double d = got[c] - std::clamp(want[c], 0.0, 255.0);
                sum += d * d;
            }
        }
    }
    samples += int64_t{width} * height * 3;
}

double SquaredError::psnr() const {
    // An empty count ends here too, as it would divide by zero below.
    if (samples == 0 || sum <= 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(samples)));
}

// The caller owns the frame and releases it with av_frame_free; null means its buffers could not
// be allocated.
AVFrame *flatPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
    AVFrame *picture = av_frame_alloc();
    // av_frame_get_buffer sizes the planes from these three fields, so they must be set first.
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 64) < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    const uint8_t values[3] = {y, u, v};
    for (int plane = 0; plane < 3; plane++) {
        int shift = plane ? 1 : 0;
        for (int row = 0; row < (height + shift) >> shift; row++)
            std::fill_n(picture->data[plane] +
                            static_cast<ptrdiff_t>(row) * picture->linesize[plane],
                        (width + shift) >> shift, values[plane]);
    }
    return picture;
}
