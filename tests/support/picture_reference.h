// The yardstick of a picture's downscale: an area-averaged reduction in floating point,
// and the error of packed 32-bit pixels against it.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;

// A YUV 4:2:0 picture (studio range, BT.601, as the scaler takes an untagged one)
// reduced to width × height: every output pixel the exact area mean of the source
// pixels under it, each chroma sample counted over the 2 × 2 pixels it stands for,
// then turned into RGB. Red, green, blue per pixel, row by row, unrounded and
// unclamped.
std::vector<double> areaReferenceRgb(const AVFrame *picture, int width, int height);

// The squared error summed over the three channels of width × height native-endian
// XRGB pixels (`pitch` bytes per line) against such a reference, and its sample count.
struct SquaredError {
    double sum = 0;
    int64_t samples = 0;
    void add(const std::vector<double> &reference, const uint8_t *pixels, int pitch, int width,
             int height);
    // 10 log10(255² / mean squared error); 99 when nothing differs.
    double psnr() const;
};

// A width × height YUV 4:2:0 picture of one colour; lines padded as decoders pad them.
AVFrame *flatPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v);
