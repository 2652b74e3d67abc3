// The display's downscale: block means in YUV first, one bilinear pass for the rest.
//
// A bilinear pass alone widens its filter with the reduction: at 1920 → 640 every
// output pixel reads 8 source pixels on every one of the 1080 source lines, most of
// the main thread's time per picture. The mean of whole k × k blocks is what an ideal
// area-averaging downscale gives at a whole ratio, and it reads each source byte once.
#include "display/display.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

// Beyond this factor the sums of a block column would not fit 16 bits; the bilinear
// pass takes the rest of such reductions.
static constexpr int LARGEST_BLOCK_FACTOR = 64;

int pictureBlockFactor(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight) {
    if (targetWidth <= 0 || targetHeight <= 0) return 1;
    // Whole ratios only: a bilinear pass after the block means, to any ratio, leaves
    // fine detail up to 1.4 dB further from the ideal than the bilinear pass alone.
    // Even widths only: into an odd width the bilinear pass keeps a chroma sample per
    // pixel, more colour detail than the 4:2:2 block means hold (45 against 13 dB on
    // one-pixel chroma stripes).
    int whole = std::min(sourceWidth / targetWidth, sourceHeight / targetHeight);
    if (whole < 2 || sourceWidth != whole * targetWidth || sourceHeight != whole * targetHeight ||
        targetWidth % 2 != 0)
        return 1;
    return std::min(whole, LARGEST_BLOCK_FACTOR);
}

// sums[x] = the sum at column x (below `width`) of `rows` lines of the plane from line
// `first` on; with `halfRows` the lines are counted in halves, each line twice. Line by
// line, so that the source is read in order and the sums stay in the first-level cache.
// The first line sets the sums rather than adding to cleared ones: clearing them took a
// tenth of the reduction's time at 2160p.
static void sumColumns(const uint8_t *plane, ptrdiff_t pitch, int first, int rows, bool halfRows,
                       int width, uint16_t *sums) {
    int shift = halfRows ? 1 : 0;
    for (int row = 0; row < rows; row++) {
        const uint8_t *line = plane + static_cast<ptrdiff_t>((first + row) >> shift) * pitch;
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128i *vectors = reinterpret_cast<__m128i *>(sums);
        if (row == 0)
            for (; x + 16 <= width; x += 16, vectors += 2) {
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + x));
                _mm_storeu_si128(vectors, _mm_unpacklo_epi8(bytes, zero));
                _mm_storeu_si128(vectors + 1, _mm_unpackhi_epi8(bytes, zero));
            }
        else
            for (; x + 16 <= width; x += 16, vectors += 2) {
                __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + x));
                _mm_storeu_si128(vectors, _mm_add_epi16(_mm_loadu_si128(vectors),
                                                        _mm_unpacklo_epi8(bytes, zero)));
                _mm_storeu_si128(vectors + 1, _mm_add_epi16(_mm_loadu_si128(vectors + 1),
                                                            _mm_unpackhi_epi8(bytes, zero)));
            }
#endif
        if (row == 0)
            for (; x < width; x++) sums[x] = line[x];
        else
            for (; x < width; x++) sums[x] = static_cast<uint16_t>(sums[x] + line[x]);
    }
}

// out[i] = the rounded mean of sums[i·factor] to sums[i·factor + factor − 1] for the
// `count` whole blocks, `reciprocal` being the block's pixel count's (40 fraction bits).
// The common factors are known when compiled, so that the inner sum unrolls.
template <int FIXED_FACTOR>
static void meanOfBlocks(const uint16_t *sums, int count, uint64_t reciprocal, uint8_t *out,
                         int factor = FIXED_FACTOR) {
    const int step = FIXED_FACTOR ? FIXED_FACTOR : factor;
    for (int i = 0; i < count; i++, sums += step) {
        uint32_t sum = 0;
        for (int j = 0; j < step; j++) sum += sums[j];
        out[i] = static_cast<uint8_t>((sum * reciprocal + (uint64_t{1} << 39)) >> 40);
    }
}

#if defined(__x86_64__)
// pshufb masks that gather element 3i + part of three vectors of eight 16-bit sums
// (elements 0 to 23) into lane i of one: [source vector][part][byte].
struct TripleMasks {
    uint8_t bytes[3][3][16];
};
static constexpr TripleMasks makeTripleMasks() {
    TripleMasks masks = {};
    for (int vector = 0; vector < 3; vector++)
        for (int part = 0; part < 3; part++)
            for (int lane = 0; lane < 8; lane++) {
                int element = 3 * lane + part;
                bool here = element / 8 == vector;
                masks.bytes[vector][part][2 * lane] =
                    static_cast<uint8_t>(here ? 2 * (element % 8) : 0x80);
                masks.bytes[vector][part][2 * lane + 1] =
                    static_cast<uint8_t>(here ? 2 * (element % 8) + 1 : 0x80);
            }
    return masks;
}
alignas(16) static constexpr TripleMasks TRIPLE_MASKS = makeTripleMasks();

// out[i] = the rounded mean of sums[3i] + sums[3i + 1] + sums[3i + 2] over `divisor`
// pixels (9 or 36: whole blocks of factor 3, and of 6 once sums holds pair sums), eight
// at a time; returns how many were written (count cut to a multiple of 8). Division by
// multiplication: (sum + divisor / 2) × 58255 >> 19 (or >> 21) is exact for these
// divisors and every sum they can have (below 2296 and 9181).
__attribute__((target("ssse3"))) static int meanOfTriplesSsse3(const uint16_t *sums, int count,
                                                               int divisor, uint8_t *out) {
    const __m128i magic = _mm_set1_epi16(static_cast<short>(58255));
    const __m128i bias = _mm_set1_epi16(static_cast<short>(divisor / 2));
    const __m128i shift = _mm_cvtsi32_si128(divisor == 9 ? 3 : 5);
    __m128i masks[3][3];
    for (int vector = 0; vector < 3; vector++)
        for (int part = 0; part < 3; part++)
            masks[vector][part] =
                _mm_load_si128(reinterpret_cast<const __m128i *>(TRIPLE_MASKS.bytes[vector][part]));
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i *at = reinterpret_cast<const __m128i *>(sums + 3 * i);
        const __m128i v[3] = {_mm_loadu_si128(at), _mm_loadu_si128(at + 1),
                              _mm_loadu_si128(at + 2)};
        __m128i total = _mm_setzero_si128();
        for (int part = 0; part < 3; part++)
            total = _mm_add_epi16(total,
                                  _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v[0], masks[0][part]),
                                                            _mm_shuffle_epi8(v[1], masks[1][part])),
                                               _mm_shuffle_epi8(v[2], masks[2][part])));
        __m128i mean = _mm_srl_epi16(_mm_mulhi_epu16(_mm_add_epi16(total, bias), magic), shift);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(mean, mean));
    }
    return i;
}

// sums[j] = sums[2j] + sums[2j + 1] for j below `count`, in place.
static void pairSums(uint16_t *sums, int count) {
    int j = 0;
    const __m128i ones = _mm_set1_epi16(1);
    for (; j + 8 <= count; j += 8) {
        __m128i low =
            _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<__m128i *>(sums + 2 * j)), ones);
        __m128i high =
            _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<__m128i *>(sums + 2 * j + 8)), ones);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + j), _mm_packs_epi32(low, high));
    }
    for (; j < count; j++) sums[j] = static_cast<uint16_t>(sums[2 * j] + sums[2 * j + 1]);
}

// out[i] = the rounded mean of sums[2i] + sums[2i + 1] over 2^shift pixels (whole
// blocks of factor 2 and 4, once sums holds pair sums), eight at a time; returns how
// many were written.
static int meanOfPairs(const uint16_t *sums, int count, int shift, uint8_t *out) {
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i bias = _mm_set1_epi16(static_cast<short>(1 << (shift - 1)));
    const __m128i bits = _mm_cvtsi32_si128(shift);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i *at = reinterpret_cast<const __m128i *>(sums + 2 * i);
        __m128i total = _mm_packs_epi32(_mm_madd_epi16(_mm_loadu_si128(at), ones),
                                        _mm_madd_epi16(_mm_loadu_si128(at + 1), ones));
        __m128i mean = _mm_srl_epi16(_mm_add_epi16(total, bias), bits);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(mean, mean));
    }
    return i;
}

// The whole blocks of factor 2, 3, 4 and 6 (the window's 640x360 from 1080p and 2160p,
// 1920x1080 from 2160p) eight at a time; returns how many of `count` were written.
static int meanOfWholeBlocksFast(uint16_t *sums, int count, int factor, int rows, uint8_t *out) {
    if (rows != factor) return 0;
    if (factor == 2) return meanOfPairs(sums, count, 2, out);
    if (factor == 4) {
        int done = (count / 8) * 8;
        pairSums(sums, 2 * done);
        return meanOfPairs(sums, done, 4, out);
    }
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (!ssse3) return 0;
    if (factor == 3) return meanOfTriplesSsse3(sums, count, 9, out);
    if (factor != 6) return 0;
    int done = (count / 8) * 8;
    pairSums(sums, 3 * done);
    return meanOfTriplesSsse3(sums, done, 36, out);
}
#else
static int meanOfWholeBlocksFast(uint16_t *, int, int, int, uint8_t *) {
    return 0;
}
#endif

// Each target pixel the rounded mean of its block of the source plane: `factor` columns
// by `factor` lines, or by `factor` half lines with `halfRows` (a 4:2:0 chroma plane
// into 4:2:2, whose chroma lines stand for one picture line instead of two). Blocks
// that run past the plane's right or bottom edge (a chroma plane of odd size) are
// averaged over what they hold; the target never starts a block outside.
static void reducePlane(const uint8_t *source, int sourcePitch, int sourceWidth, int sourceHeight,
                        bool halfRows, uint8_t *target, int targetPitch, int targetWidth,
                        int targetHeight, int factor, uint16_t *sums) {
    int columns = std::min(targetWidth * factor, sourceWidth);
    int fullBlocks = std::min(targetWidth, columns / factor);
    int sourceRows = halfRows ? 2 * sourceHeight : sourceHeight;
    for (int ty = 0; ty < targetHeight; ty++) {
        int top = std::min(ty * factor, sourceRows - 1);
        int rows = std::min(factor, sourceRows - top);
        sumColumns(source, sourcePitch, top, rows, halfRows, columns, sums);
        uint8_t *out = target + static_cast<ptrdiff_t>(ty) * targetPitch;
        // A division per pixel costs more than the sums: a reciprocal rounded up with 40
        // fraction bits, whose error stays below the distance from any block mean plus a
        // half to the next whole number (sums under 2^20), so it rounds as the division.
        uint64_t count = static_cast<uint64_t>(rows * factor);
        uint64_t reciprocal = ((uint64_t{1} << 40) + count - 1) / count;
        // The fast path takes the first whole blocks (and may turn their sums into pair
        // sums); the rest of the line goes on from there.
        int fast = meanOfWholeBlocksFast(sums, fullBlocks, factor, rows, out);
        const uint16_t *rest = sums + fast * factor;
        uint8_t *restOut = out + fast;
        int restCount = fullBlocks - fast;
        switch (factor) {
        case 2:
            meanOfBlocks<2>(rest, restCount, reciprocal, restOut);
            break;
        case 3:
            meanOfBlocks<3>(rest, restCount, reciprocal, restOut);
            break;
        case 4:
            meanOfBlocks<4>(rest, restCount, reciprocal, restOut);
            break;
        case 6:
            meanOfBlocks<6>(rest, restCount, reciprocal, restOut);
            break;
        default:
            meanOfBlocks<0>(rest, restCount, reciprocal, restOut, factor);
            break;
        }
        for (int tx = fullBlocks; tx < targetWidth; tx++) {
            int left = std::min(tx * factor, columns - 1);
            int width = std::min(factor, columns - left);
            uint32_t sum = 0;
            for (int i = 0; i < width; i++) sum += sums[left + i];
            uint32_t partCount = static_cast<uint32_t>(rows * width);
            out[tx] = static_cast<uint8_t>((sum + partCount / 2) / partCount);
        }
    }
}

const AVFrame *reducePictureByBlocks(PictureScaler *scaler, const AVFrame *picture, int factor) {
    int width = picture->width / factor, height = picture->height / factor;
    // 4:2:2 keeps a chroma line per picture line: the bilinear pass into RGB keeps that
    // many too, and a 4:2:0 result would halve the colour detail it shows.
    AVPixelFormat format =
        picture->format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUV422P;
    AVFrame *&reduced = scaler->reduced;
    if (!reduced || reduced->width != width || reduced->height != height ||
        reduced->format != format) {
        av_frame_free(&reduced);
        reduced = av_frame_alloc();
        if (!reduced) return nullptr;
        reduced->format = format;
        reduced->width = width;
        reduced->height = height;
        if (av_frame_get_buffer(reduced, 0) < 0) {
            av_frame_free(&reduced);
            return nullptr;
        }
    }
    scaler->columnSums.resize(static_cast<size_t>(picture->width));
    reducePlane(picture->data[0], picture->linesize[0], picture->width, picture->height, false,
                reduced->data[0], reduced->linesize[0], width, height, factor,
                scaler->columnSums.data());
    for (int plane = 1; plane < 3; plane++)
        reducePlane(picture->data[plane], picture->linesize[plane], (picture->width + 1) / 2,
                    (picture->height + 1) / 2, true, reduced->data[plane], reduced->linesize[plane],
                    (width + 1) / 2, height, factor, scaler->columnSums.data());
    return reduced;
}

bool scalePictureToPixels(PictureScaler *scaler, const AVFrame *picture, uint8_t *pixels, int pitch,
                          int width, int height, AVPixelFormat format) {
    const AVFrame *source = picture;
    bool planar420 =
        picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P;
    int factor = planar420 ? pictureBlockFactor(picture->width, picture->height, width, height) : 1;
    if (factor > 1) {
        source = reducePictureByBlocks(scaler, picture, factor);
        if (!source) return false;
    }
    // At a whole ratio the block means already have the target's size, and the pass
    // below only converts.
    SwsContext *context = getCachedScaler(&scaler->finalPass, source->width, source->height,
                                          source->format, width, height, format, SWS_BILINEAR);
    if (!context) return false;
    // The scaler's vector code stores whole vectors: a line whose width is no multiple
    // of 16 pixels may be written up to 15 pixels past its end, into the bars beside
    // the rectangle or past the surface's last line. Such lines go through lines of our
    // own.
    bool spills = width % 16 != 0;
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
    int bytesPerPixel = descriptor ? av_get_padded_bits_per_pixel(descriptor) / 8 : 0;
    if (spills && bytesPerPixel <= 0) return false;
    int spillPitch = (width + 16) * bytesPerPixel;
    if (spills) scaler->spillLines.resize(static_cast<size_t>(spillPitch) * height);
    uint8_t *planes[4] = {spills ? scaler->spillLines.data() : pixels, nullptr, nullptr, nullptr};
    int pitches[4] = {spills ? spillPitch : pitch, 0, 0, 0};
    sws_scale(context, source->data, source->linesize, 0, source->height, planes, pitches);
    if (spills)
        for (int y = 0; y < height; y++)
            std::memcpy(pixels + static_cast<ptrdiff_t>(y) * pitch,
                        scaler->spillLines.data() + static_cast<ptrdiff_t>(y) * spillPitch,
                        static_cast<size_t>(width) * bytesPerPixel);
    return true;
}

void freePictureScaler(PictureScaler *scaler) {
    freeCachedScaler(&scaler->finalPass);
    av_frame_free(&scaler->reduced);
    scaler->columnSums.clear();
    scaler->spillLines.clear();
}
