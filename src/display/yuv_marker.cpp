// The gaze marker blended into YUV pictures, as the window blends its own (marker.cpp):
// the frame-exact render draws on the decoded pictures, not on a window.
#include "display/display.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// Rounding comes before the clamp and the clamp before the cast, so a value just past the range
// cannot wrap: full-range pure blue gives U = 128 + 127.5, which rounds to 256 and is stored as
// 255.
static uint8_t clampByte(double value) {
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Writes Y, U, V in that order, the indices the blending reads. With fullRange, white gives Y 255;
// otherwise luma spans 16 to 235 and chroma 16 to 240, so the flag has to match the picture's
// range.
static void rgbToYuv(const uint8_t rgb[3], bool fullRange, uint8_t yuv[3]) {
    double r = rgb[0], g = rgb[1], b = rgb[2];
    if (fullRange) {
        yuv[0] = clampByte(0.299 * r + 0.587 * g + 0.114 * b);
        yuv[1] = clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
        yuv[2] = clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    } else {
        yuv[0] = clampByte(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
        yuv[1] = clampByte(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
        yuv[2] = clampByte(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
    }
}

// The colours are converted once here, not per pixel. Alpha is clamped because the blends use 255
// - alpha as a weight; size is kept as given, and blendYuvMarker draws nothing for zero or less.
YuvMarker makeYuvMarker(const uint8_t outerRgb[3], const uint8_t innerRgb[3], int size, int alpha,
                        bool fullRange) {
    YuvMarker marker = {};
    rgbToYuv(outerRgb, fullRange, marker.outer);
    rgbToYuv(innerRgb, fullRange, marker.inner);
    marker.size = size;
    marker.alpha = std::clamp(alpha, 0, 255);
    return marker;
}

// Adding 127 rounds to nearest: under 100, over 200, alpha 128 gives 38427 / 255 = 150. Alpha 0
// returns under and 255 returns over exactly.
static uint8_t blendByte(int under, int over, int alpha) {
    return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

void blendYuvMarker(AVFrame *picture, const YuvMarker &marker, int centreX, int centreY) {
    if (!picture || marker.alpha <= 0 || marker.size <= 0) return;
    int left = centreX - marker.size / 2;
    int top = centreY - marker.size / 2;
    int x0 = std::max(left, 0), y0 = std::max(top, 0);
    int x1 = std::min(left + marker.size, picture->width);
    int y1 = std::min(top + marker.size, picture->height);
    if (x0 >= x1 || y0 >= y1) return;
    SDL_Rect inner = markerInnerRect(marker.size);
    // Takes picture coordinates and measures from the unclipped corner, so a marker cut by the
    // picture's edge keeps its inner rectangle in place.
    auto fillAt = [&](int x, int y) -> const uint8_t * {
        int u = x - left, v = y - top;
        bool isInner =
            u >= inner.x && u < inner.x + inner.w && v >= inner.y && v < inner.y + inner.h;
        return isInner ? marker.inner : marker.outer;
    };
    for (int y = y0; y < y1; y++) {
        uint8_t *row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
        for (int x = x0; x < x1; x++) row[x] = blendByte(row[x], fillAt(x, y)[0], marker.alpha);
    }
    // Each chroma sample stands for 2 by 2 pixels: it moves by the covered share.
    for (int cy = y0 / 2; cy <= (y1 - 1) / 2; cy++) {
        uint8_t *rowU = picture->data[1] + static_cast<ptrdiff_t>(cy) * picture->linesize[1];
        uint8_t *rowV = picture->data[2] + static_cast<ptrdiff_t>(cy) * picture->linesize[2];
        for (int cx = x0 / 2; cx <= (x1 - 1) / 2; cx++) {
            int covered = 0, sumU = 0, sumV = 0;
            for (int y = 2 * cy; y < 2 * cy + 2; y++)
                for (int x = 2 * cx; x < 2 * cx + 2; x++) {
                    if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
                    const uint8_t *fill = fillAt(x, y);
                    covered++;
                    sumU += fill[1];
                    sumV += fill[2];
                }
            if (covered == 0) continue;
            int alpha = marker.alpha * covered;
            // 1020 is 4 × 255, full cover at full alpha. Two covered pixels of U 200 at alpha 255
            // over 100 give (102000 + 51000 + 510) / 1020 = 150, halfway.
            rowU[cx] = static_cast<uint8_t>(
                (sumU * marker.alpha + rowU[cx] * (1020 - alpha) + 510) / 1020);
            rowV[cx] = static_cast<uint8_t>(
                (sumV * marker.alpha + rowV[cx] * (1020 - alpha) + 510) / 1020);
        }
    }
}
