// The turn a movie's display matrix asks for, and the turning of a picture by it.
#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

bool isIdentityTurn(const PictureTurn &turn) {
    return turn.xByX == 1 && turn.xByY == 0 && turn.yByX == 0 && turn.yByY == 1;
}

bool turnSwapsSides(const PictureTurn &turn) {
    return turn.xByX == 0;
}

// -1, 0 or 1: a factor counts when it is at least half the largest one, so a matrix
// that also scales, or carries rounding noise, still names its quarter turn.
static int factorSign(int64_t value, int64_t largest) {
    if (2 * std::llabs(value) < largest) return 0;
    return value < 0 ? -1 : 1;
}

PictureTurn pictureTurnOfMatrix(const int32_t matrix[9]) {
    const PictureTurn identity = {1, 0, 0, 1};
    if (!matrix) return identity;
    // The matrix maps a stored point (p, q) to (a p + c q, b p + d q) plus a shift, with
    // a, b, c, d at indices 0, 1, 3, 4.
    int64_t a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
    int64_t largest = std::max({std::llabs(a), std::llabs(b), std::llabs(c), std::llabs(d)});
    if (largest == 0) return identity;
    PictureTurn turn = {factorSign(a, largest), factorSign(c, largest), factorSign(b, largest),
                        factorSign(d, largest)};
    // Only the eight turns and mirrors of the pixel grid can be shown without
    // resampling; any other matrix (a slant, a free angle) shows the picture as stored.
    bool straight = turn.xByX != 0 && turn.yByY != 0 && turn.xByY == 0 && turn.yByX == 0;
    bool quarter = turn.xByX == 0 && turn.yByY == 0 && turn.xByY != 0 && turn.yByX != 0;
    return straight || quarter ? turn : identity;
}

PictureTurn streamPictureTurn(const AVStream *stream) {
    if (!stream) return {1, 0, 0, 1};
    size_t size = 0;
    const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) return {1, 0, 0, 1};
    int32_t matrix[9];
    memcpy(matrix, data, sizeof matrix);
    return pictureTurnOfMatrix(matrix);
}

void turnedSize(const PictureTurn &turn, int width, int height, int *turnedWidth,
                int *turnedHeight) {
    bool swap = turnSwapsSides(turn);
    *turnedWidth = swap ? height : width;
    *turnedHeight = swap ? width : height;
}

AVRational turnedSampleAspect(const PictureTurn &turn, AVRational sampleAspect) {
    if (!turnSwapsSides(turn) || sampleAspect.num <= 0 || sampleAspect.den <= 0)
        return sampleAspect;
    return AVRational{sampleAspect.den, sampleAspect.num};
}

bool canTurnPixelFormat(int format) {
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!desc) return false;
    if (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL))
        return false;
    // A quarter turn swaps the chroma's horizontal and vertical sampling: only formats
    // that sample both alike stay themselves.
    if (desc->log2_chroma_w != desc->log2_chroma_h) return false;
    // Every plane must be whole elements of one size (1 to 8 bytes), one per pixel
    // of that plane: planar formats and packed ones such as NV12's chroma plane.
    for (int i = 0; i < desc->nb_components; i++) {
        const AVComponentDescriptor &component = desc->comp[i];
        if (component.step < 1 || component.step > 8) return false;
    }
    return true;
}

// Copies one plane of elementBytes per pixel, width × height elements, turned. Tiles
// of 32 × 32 keep both the reads and the scattered writes within the caches.
static void turnPlane(const uint8_t *source, int sourcePitch, uint8_t *target, int targetPitch,
                      int width, int height, int elementBytes, const PictureTurn &turn) {
    int turnedWidth, turnedHeight;
    turnedSize(turn, width, height, &turnedWidth, &turnedHeight);
    // Target element of source (x, y): origin + x × stepX + y × stepY, in bytes.
    ptrdiff_t columnStep = elementBytes, rowStep = targetPitch;
    ptrdiff_t stepX = turn.xByX * columnStep + turn.yByX * rowStep;
    ptrdiff_t stepY = turn.xByY * columnStep + turn.yByY * rowStep;
    int originX = turn.xByX < 0 || turn.xByY < 0 ? turnedWidth - 1 : 0;
    int originY = turn.yByX < 0 || turn.yByY < 0 ? turnedHeight - 1 : 0;
    uint8_t *origin = target + static_cast<ptrdiff_t>(originY) * targetPitch +
                      static_cast<ptrdiff_t>(originX) * elementBytes;
    if (!turnSwapsSides(turn)) {
        // Rows stay rows: each is copied whole, or element by element backwards.
        for (int y = 0; y < height; y++) {
            const uint8_t *in = source + static_cast<ptrdiff_t>(y) * sourcePitch;
            uint8_t *out = origin + y * stepY;
            if (turn.xByX > 0) {
                memcpy(out, in, static_cast<size_t>(width) * elementBytes);
            } else if (elementBytes == 1) {
                for (int x = 0; x < width; x++) out[-x] = in[x];
            } else {
                for (int x = 0; x < width; x++, in += elementBytes, out -= elementBytes)
                    memcpy(out, in, elementBytes);
            }
        }
        return;
    }
    const int tile = 32;
    for (int tileY = 0; tileY < height; tileY += tile) {
        int endY = std::min(tileY + tile, height);
        for (int tileX = 0; tileX < width; tileX += tile) {
            int endX = std::min(tileX + tile, width);
            for (int y = tileY; y < endY; y++) {
                const uint8_t *in = source + static_cast<ptrdiff_t>(y) * sourcePitch +
                                    static_cast<ptrdiff_t>(tileX) * elementBytes;
                uint8_t *out = origin + y * stepY + tileX * stepX;
                if (elementBytes == 1) {
                    for (int x = tileX; x < endX; x++, in++, out += stepX) *out = *in;
                } else {
                    for (int x = tileX; x < endX; x++, in += elementBytes, out += stepX)
                        memcpy(out, in, elementBytes);
                }
            }
        }
    }
}

int turnPicture(const AVFrame *source, AVFrame *target, const PictureTurn &turn) {
    if (!source || !target || source->format != target->format ||
        !canTurnPixelFormat(source->format))
        return -1;
    int turnedWidth, turnedHeight;
    turnedSize(turn, source->width, source->height, &turnedWidth, &turnedHeight);
    if (target->width != turnedWidth || target->height != turnedHeight) return -1;
    const AVPixFmtDescriptor *desc =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source->format));
    int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(source->format));
    for (int plane = 0; plane < planes; plane++) {
        if (!source->data[plane] || !target->data[plane]) return -1;
        // The element of a plane: the step of its components (one for planar formats,
        // the interleaved pair for a semi-planar chroma plane).
        int elementBytes = 0;
        for (int i = 0; i < desc->nb_components; i++)
            if (desc->comp[i].plane == plane) elementBytes = desc->comp[i].step;
        bool chroma = plane == 1 || plane == 2;
        int width = chroma ? AV_CEIL_RSHIFT(source->width, desc->log2_chroma_w) : source->width;
        int height = chroma ? AV_CEIL_RSHIFT(source->height, desc->log2_chroma_h) : source->height;
        turnPlane(source->data[plane], source->linesize[plane], target->data[plane],
                  target->linesize[plane], width, height, elementBytes, turn);
    }
    return 0;
}

PictureTurn probeMovieTurn(const char *fileName, const AVInputFormat *format) {
    const PictureTurn identity = {1, 0, 0, 1};
    // Only a plain file can be read twice: a pipe or a device would lose to this look
    // what the playback has to read.
    struct stat info;
    if (!fileName || stat(fileName, &info) != 0 || !S_ISREG(info.st_mode)) return identity;
    // The playback opens the input again and reports its problems itself: this look
    // stays quiet, so a damaged movie prints what it always printed.
    int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    PictureTurn turn = identity;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, fileName, format, nullptr) == 0) {
        // The header is enough: the containers that hold a display matrix give it there.
        for (unsigned i = 0; i < input->nb_streams; i++) {
            if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            turn = streamPictureTurn(input->streams[i]);
            break; // the stream the playback opens first
        }
        avformat_close_input(&input);
    }
    av_log_set_level(level);
    return turn;
}
