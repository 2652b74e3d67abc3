// The x and y texts of a sample line, found as the loader's fields and kept as written.
#include "export/export.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <charconv>
#include <cstring>
#include <system_error>

static inline bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
static inline bool isDigit(char c) {
    return (unsigned char)(c - '0') < 10;
}
static inline bool endsField(const char *p, const char *end) {
    return p == end || *p == '\0' || isBlank(*p);
}

// The field at or after p (blanks skipped): up to a blank, a NUL or the end. `plain`:
// it is [+-]digits[.[digits]] or [+-].digits, a number the loader read whole.
static inline const char *readField(const char *&p, const char *end, size_t *length, bool *plain) {
    while (p < end && isBlank(*p)) p++;
    const char *start = p;
    if (p < end && (*p == '+' || *p == '-')) p++;
    const char *digits = p;
    while (p < end && isDigit(*p)) p++;
    size_t count = (size_t)(p - digits);
    if (p < end && *p == '.') {
        const char *fraction = ++p;
        while (p < end && isDigit(*p)) p++;
        count += (size_t)(p - fraction);
    }
    *plain = count > 0 && endsField(p, end);
    while (!endsField(p, end)) p++;
    *length = (size_t)(p - start);
    return start;
}

// Keeps the recorded text of a position, or, for a form the loader read only in part
// (an exponent, "inf"...), the shortest decimal that gives the stored value back.
// Returns its length; needs length + 64 bytes of room.
static inline uint16_t keepPosition(char *out, const char *text, size_t length, bool plain,
                                    float value, const char *lineEnd) {
    if (!plain) {
        auto result = std::to_chars(out, out + 64, value, std::chars_format::fixed);
        return result.ec == std::errc() ? (uint16_t)(result.ptr - out) : 0;
    }
    if (lineEnd - text >= 16)
        copyShort(out, text, length);
    else
        memcpy(out, text, length);
    return (uint16_t)length;
}

// [+-]digits[.[digits]] or [+-].digits.
static inline bool isPlainDecimal(const char *text, size_t length) {
    size_t i = text[0] == '+' || text[0] == '-';
    size_t digits = 0;
    while (i < length && isDigit(text[i])) i++, digits++;
    if (i < length && text[i] == '.') i++;
    while (i < length && isDigit(text[i])) i++, digits++;
    return i == length && digits > 0;
}

#ifdef __SSE2__
// The first three fields of a line of 32 bytes or more, all at once, and those bytes
// copied to `window` (48 bytes, so that short copies from it stay inside). False when
// they do not all end within the 32 bytes or a NUL is among them: the field reader
// then decides.
static inline bool findFieldsAtOnce(const char *text, size_t length, char *window,
                                    unsigned starts[3], unsigned ends[3]) {
    if (length < 32) return false;
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + 16));
    auto blanks = [](__m128i v) {
        // '\t' to '\r' as one unsigned range, and the space.
        __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
        __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
        return (uint32_t)_mm_movemask_epi8(_mm_or_si128(control, space));
    };
    auto nuls = [](__m128i v) {
        return (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
    };
    if (nuls(low) | nuls(high)) return false;
    uint32_t blank = blanks(low) | blanks(high) << 16;
    uint32_t field = ~blank;
    uint32_t startBits = field & ~(field << 1); // a field byte after a blank or first
    uint32_t endBits = blank & (field << 1);    // a blank after a field byte
    for (int i = 0; i < 3; i++) {
        if (!endBits) return false;
        starts[i] = (unsigned)__builtin_ctz(startBits);
        ends[i] = (unsigned)__builtin_ctz(endBits);
        startBits &= startBits - 1;
        endBits &= endBits - 1;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(window), low);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(window + 16), high);
    return true;
}
#endif

void keepGazeTexts(const EyeSampleLine &line, char *out, uint16_t lengths[2]) {
    lengths[0] = lengths[1] = 0;
    if (!line.gazeKnown) return;
#ifdef __SSE2__
    char window[48];
    unsigned starts[3], ends[3];
    if (findFieldsAtOnce(line.text, line.length, window, starts, ends)) {
        const char *x = window + starts[1], *y = window + starts[2];
        size_t xLength = ends[1] - starts[1], yLength = ends[2] - starts[2];
        lengths[0] = keepPosition(out, x, xLength, isPlainDecimal(x, xLength), line.x,
                                  window + sizeof window);
        lengths[1] = keepPosition(out + lengths[0], y, yLength, isPlainDecimal(y, yLength), line.y,
                                  window + sizeof window);
        return;
    }
#endif
    const char *p = line.text, *end = line.text + line.length;
    size_t length;
    bool plain;
    readField(p, end, &length, &plain); // the time stamp
    const char *x = readField(p, end, &length, &plain);
    lengths[0] = keepPosition(out, x, length, plain, line.x, end);
    const char *y = readField(p, end, &length, &plain);
    lengths[1] = keepPosition(out + lengths[0], y, length, plain, line.y, end);
}
