// The eye-trace store and the ASC loader.
//
// The loader reads the file in large blocks and splits it into lines exactly as
// fgets with a 65,535-byte buffer would, then parses sample lines by hand. Whatever
// the hand parser cannot decide with certainty goes to sscanf, so the store always
// holds what "%ld %f %f" would have read. A long file is read in two halves at once.
#include "eyedata/eyedata.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "options/options.h"

// A line is read up to LINE_BUFFER_SIZE - 1 characters at a time, as by fgets.
constexpr size_t LINE_BUFFER_SIZE = 65535;
constexpr size_t LINE_CHARS = LINE_BUFFER_SIZE - 1;
// Read size: large enough to make system calls rare, small enough that the memory
// the loader needs besides the store stays a few megabytes.
constexpr size_t READ_BLOCK_SIZE = 1 << 20;
constexpr size_t STORE_BYTES = EYE_TRACE_ENTRIES * sizeof(EyeSample);

// Each recording reserves a store of its own, the first time it is loaded.
static bool reserveStore(Recording &recording, const MessageSink &messages) {
    if (recording.eyeTrace) return true;
    // Anonymous private memory reads as zero, and with NORESERVE only the pages a
    // recording actually fills become resident. It keeps the system's page size: large
    // pages, asked for here before, often come from memory that a virtual machine has
    // handed back to its host, and their first writes then cost up to 4 times what
    // small pages do (which come from memory just freed); whether they do changed
    // from run to run.
    void *memory = mmap(nullptr, STORE_BYTES, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        sendMessage(messages, MessageKind::notice,
                    "ERROR: Cannot reserve %ld bytes for the eye trace data: %s.\n",
                    (long)STORE_BYTES, strerror(errno));
        return false;
    }
    recording.eyeTrace = static_cast<EyeSample *>(memory);
    return true;
}

// Entries [0, storeDirtyEntries) may hold data from an earlier load; everything above
// has never been written.
static void clearStore(Recording &recording) {
    if (!recording.eyeTrace || recording.storeDirtyEntries == 0) return;
    size_t bytes = (size_t)recording.storeDirtyEntries * sizeof(EyeSample);
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t rounded = (bytes + page - 1) / page * page;
    size_t mapped = (STORE_BYTES + page - 1) / page * page;
    if (rounded > mapped) rounded = mapped;
    // Dropping the pages both zeroes them and gives the memory back; clearing by hand
    // is the fallback should the kernel refuse.
    if (madvise(recording.eyeTrace, rounded, MADV_DONTNEED) != 0)
        memset(recording.eyeTrace, 0, bytes);
    recording.storeDirtyEntries = 0;
}

void freeRecording(Recording &recording) {
    clearDriftOffsets(recording);
    if (recording.eyeTrace) munmap(recording.eyeTrace, STORE_BYTES);
    recording.eyeTrace = nullptr;
    recording.storeDirtyEntries = 0;
    recording.syncTime = -1;
    recording.trialStarts = {0, -1};
    recording.trialCount = 0;
    recording.gazeGaps.clear();
    recording.firstSampleMs = -1;
    recording.lastSampleMs = -1;
    recording.journalWrittenHere.clear();
}

size_t eyeTraceResidentBytes(const Recording &recording) {
    if (!recording.eyeTrace) return 0;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t pages = (STORE_BYTES + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(recording.eyeTrace, STORE_BYTES, resident.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char flags : resident) count += flags & 1;
    return count * page;
}

Recording::~Recording() {
    freeRecording(*this);
}

bool gazeSampleMissing(const Recording &recording, int64_t ms) {
    if (recording.firstSampleMs < 0 || ms < recording.firstSampleMs || ms > recording.lastSampleMs)
        return true;
    const std::vector<GazeGap> &gaps = recording.gazeGaps;
    auto after =
        std::upper_bound(gaps.begin(), gaps.end(), ms,
                         [](int64_t value, const GazeGap &gap) { return value < gap.startMs; });
    return after != gaps.begin() && ms < std::prev(after)->endMs;
}

bool lookupGaze(const Recording &recording, int64_t ms, float *x, float *y) {
    if (!recording.eyeTrace || ms < 0 || ms >= EYE_TRACE_ENTRIES) return false;
    *x = recording.eyeTrace[ms].x;
    *y = recording.eyeTrace[ms].y;
    return true;
}

struct LaterPart;

// What one pass over the file keeps between lines.
struct AscReading {
    AscReading(Recording &loaded, const EyeTraceReader &readBy)
        : recording(loaded), reader(readBy), store(loaded.eyeTrace),
          dirtyEntries(loaded.storeDirtyEntries), sampleLine(readBy.sampleLine),
          context(readBy.context), gaps(&loaded.gazeGaps) {}
    Recording &recording;
    const EyeTraceReader &reader;
    EyeSample *store;         // the recording's, null when it could not be reserved
    int64_t syncTime = -1;    // the recording's, once its first SYNCTIME is seen
    int64_t dirtyEntries = 0; // for the recording's `storeDirtyEntries`
    void (*sampleLine)(void *context, const EyeSampleLine &line);
    void *context;
    int64_t highWater = 0; // every entry below it has been written
    int64_t lastIndex = 0; // index of the most recent stored sample
    float carriedX = -1.0f;
    float carriedY = -1.0f;
    int64_t skippedSamples = 0;      // more than 24 hours after the sync
    std::string line;                // a NUL-terminated copy for the library parsers
    int64_t lowestIndex = INT64_MAX; // of the samples stored
    int64_t gapStart = -1;      // index of a line without position not yet followed by a sample
    std::vector<GazeGap> *gaps; // where closed gaps go: the recording's
    // The later parts of a long file, each to be started on a thread of its own once
    // the sync time is known; none when the file is read in one part.
    LaterPart *laterParts = nullptr;
    int laterPartCount = 0;
};

// Before the first SYNCTIME nothing is stored; the recorder's clock is 32 bits wide,
// so stamps outside it cannot belong to the recording.
static inline bool isAfterSync(int64_t t, int64_t syncTime) {
    return syncTime >= 0 && t >= 0 && t <= (int64_t)UINT32_MAX && (uint32_t)t >= (uint32_t)syncTime;
}

// A line without position came before this sample at `index`: the gap reaches up to it.
// Apart from the per-sample path, which stays small.
__attribute__((noinline, cold)) static void closeGazeGap(AscReading &reading, int64_t index) {
    if (index > reading.gapStart) reading.gaps->push_back({reading.gapStart, index});
    reading.gapStart = -1;
}

static void storeSample(AscReading &reading, int64_t t, float x, float y, const char *text,
                        size_t length) {
    if (!isAfterSync(t, reading.syncTime)) return;
    int64_t index = t - reading.syncTime;
    if (index >= EYE_TRACE_ENTRIES) {
        reading.skippedSamples++;
        return;
    }
    if (reading.sampleLine) reading.sampleLine(reading.context, {t, text, length, true, x, y});
    EyeSample *eyeTrace = reading.store;
    if (!eyeTrace) return;
    if (__builtin_expect(reading.gapStart >= 0, 0)) closeGazeGap(reading, index);
    if (index < reading.lowestIndex) reading.lowestIndex = index;
    reading.lastIndex = index;
    int32_t stamp = (int32_t)(uint32_t)t;
    if (reading.highWater < index) {
        // Carry the last known position over the gap.
        EyeSample carried = {stamp, reading.carriedX, reading.carriedY};
        for (int64_t i = reading.highWater; i < index; i++) eyeTrace[i] = carried;
        reading.highWater = index;
    }
    reading.carriedX = x;
    reading.carriedY = y;
    eyeTrace[index] = {stamp, x, y};
    if (index >= reading.dirtyEntries) reading.dirtyEntries = index + 1;
}

static void startLaterParts(AscReading &reading);

static void handleSyncLine(AscReading &reading, const char *text, long t) {
    Recording &recording = reading.recording;
    const MessageSink &messages = reading.reader.messages;
    if (t < 0 || t > (long)UINT32_MAX) {
        // A stamp the recorder's clock cannot produce; taking it would also make the
        // sync time look unset (-1) or put every sample out of reach.
        sendMessage(messages, MessageKind::notice,
                    "ERROR: Ignored SYNCTIME message with time stamp %ld.\n", t);
        return;
    }
    if (reading.reader.echoSyncLines) sendMessage(messages, MessageKind::notice, "SYNC: %s", text);
    bool first = recording.syncTime == -1;
    if (first) recording.syncTime = reading.syncTime = t;
    if (first && reading.laterPartCount > 0) startLaterParts(reading);
    int64_t d = t - recording.syncTime;
    recording.trialStarts.push_back((int32_t)d);
    if (reading.reader.trialStart) reading.reader.trialStart(reading.context, recording, d, first);
}

// --- sample line parsing ---

enum class Parse { done, notSample, unsure };

// White space as sscanf skips it in the C locale.
static inline bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
static inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// End of a field: the end of the line, the NUL that ends the line's text, or white space.
static inline bool endsField(const char *p, const char *end) {
    return p == end || *p == '\0' || isBlank(*p);
}
static inline const char *skipBlanks(const char *p, const char *end) {
    while (p < end && isBlank(*p)) p++;
    return p;
}

// Powers of ten that a float holds exactly (5^10 < 2^24).
static const float EXACT_POWERS_OF_TEN[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                              1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// Reads one decimal number as %f would, giving exactly strtof's value. `done`: the
// number was read up to a field end (*p moved past it). `notSample`: %f would fail
// here for certain. `unsure`: anything else (inf, nan, hexadecimal, a number that runs
// into other characters...), left to sscanf.
static Parse parseNumber(const char *&p, const char *end, float *value) {
    const char *s = p;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
    uint64_t mantissa = 0;
    bool mantissaExact = true; // all digits went into `mantissa`
    bool anyDigit = false;
    int fractionDigits = 0;
    while (s < end && isDigit(*s)) {
        if (mantissa < (1ull << 56))
            mantissa = mantissa * 10 + (uint64_t)(*s - '0');
        else
            mantissaExact = false;
        anyDigit = true;
        s++;
    }
    bool dot = s < end && *s == '.';
    if (dot) {
        s++;
        while (s < end && isDigit(*s)) {
            if (mantissa < (1ull << 56))
                mantissa = mantissa * 10 + (uint64_t)(*s - '0');
            else
                mantissaExact = false;
            anyDigit = true;
            fractionDigits++;
            s++;
        }
    }
    if (!anyDigit) {
        if (s == p) {
            // Nothing that can start a number: only inf and nan remain to be asked about.
            char c = s < end ? *s : '\0';
            bool word = c == 'i' || c == 'I' || c == 'n' || c == 'N';
            return word ? Parse::unsure : Parse::notSample;
        }
        // A lone dot, the usual mark of a lost sample.
        if (dot && !negative && s == p + 1 && endsField(s, end)) return Parse::notSample;
        return Parse::unsure;
    }
    int exponent = 0;
    if (s < end && (*s == 'e' || *s == 'E')) {
        s++;
        bool exponentNegative = false;
        if (s < end && (*s == '+' || *s == '-')) exponentNegative = *s++ == '-';
        // %f consumes a dangling exponent mark that strtof leaves: sscanf decides.
        if (s == end || !isDigit(*s)) return Parse::unsure;
        while (s < end && isDigit(*s)) {
            if (exponent > 100000) return Parse::unsure;
            exponent = exponent * 10 + (*s - '0');
            s++;
        }
        if (exponentNegative) exponent = -exponent;
    }
    if (!endsField(s, end)) return Parse::unsure;

    int power = exponent - fractionDigits;
    if (mantissaExact && mantissa <= (1u << 24) && power >= -10 && power <= 10) {
        // Both operands are exact floats, so the one rounding of the multiplication or
        // division gives the correctly rounded result, as strtof does.
        float m = (float)mantissa;
        float v = power >= 0 ? m * EXACT_POWERS_OF_TEN[power] : m / EXACT_POWERS_OF_TEN[-power];
        *value = negative ? -v : v;
    } else {
        // A well-formed decimal token: %f hands exactly this text to strtof.
        char token[64];
        size_t length = (size_t)(s - p);
        if (length >= sizeof token) return Parse::unsure;
        memcpy(token, p, length);
        token[length] = '\0';
        *value = strtof(token, nullptr);
    }
    p = s;
    return Parse::done;
}

// The fast reading of "%ld %f %f" on [p, end).
static Parse parseSampleFast(const char *p, const char *end, int64_t *t, float *x, float *y) {
    p = skipBlanks(p, end);
    if (p == end || !isDigit(*p)) {
        // %ld needs a sign or a digit; signed stamps are rare enough for sscanf.
        return p < end && (*p == '+' || *p == '-') ? Parse::unsure : Parse::notSample;
    }
    int64_t stamp = 0;
    const char *digits = p;
    while (p < end && isDigit(*p)) {
        if (p - digits == 18) return Parse::unsure; // may saturate: sscanf knows how
        stamp = stamp * 10 + (*p - '0');
        p++;
    }
    if (p == end || !isBlank(*p)) return Parse::unsure;
    p = skipBlanks(p, end);
    Parse result = parseNumber(p, end, x);
    if (result != Parse::done) return result;
    if (!std::isfinite(*x)) return Parse::notSample;
    if (p == end || !isBlank(*p)) return Parse::unsure;
    p = skipBlanks(p, end);
    result = parseNumber(p, end, y);
    if (result != Parse::done) return result;
    if (!std::isfinite(*y)) return Parse::notSample;
    *t = stamp;
    return Parse::done;
}

// 10^-k as the nearest doubles.
static const double RECIPROCAL_POWERS_OF_TEN[8] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7};

// The recorder's own number form, [-]digits[.digits] with at most seven digits, as
// strtof reads it. False for anything else. Stops at the line end, so it needs no bound.
//
// Why a multiplication in double rounds right: with m < 10^7 and k <= 7, the exact
// value v = m / 10^k is either a float itself (5^k divides m) or at least
// 2^-24 * 10^-7 (about 6e-15) relative away from every midpoint between two floats,
// while m * 10^-k in double is within 2^-52 relative of v. So rounding that double
// to float gives the float nearest to v, as strtof does, without a division.
static inline bool readPlainNumber(const char *&p, float *value) {
    const char *s = p;
    bool negative = *s == '-';
    s += negative;
    uint32_t mantissa = 0;
    const char *digits = s;
    while (isDigit(*s)) mantissa = mantissa * 10 + (uint32_t)(*s++ - '0');
    long count = s - digits;
    long fractionDigits = 0;
    if (*s == '.') {
        const char *fraction = ++s;
        while (isDigit(*s)) mantissa = mantissa * 10 + (uint32_t)(*s++ - '0');
        fractionDigits = s - fraction;
        count += fractionDigits;
    }
    if (count == 0 || count > 7 || *s == 'e' || *s == 'E') return false;
    float v = (float)((double)mantissa * RECIPROCAL_POWERS_OF_TEN[fractionDigits]);
    *value = negative ? -v : v;
    p = s;
    return true;
}

// Counts the digits at p, 1 to 8 (p must point at one), and gives their value, all
// eight bytes at once. Reads 8 bytes, so the text needs that many readable bytes.
static inline int readLeadingDigits(const char *p, uint32_t *value) {
    uint64_t chunk;
    memcpy(&chunk, p, 8);
    // Digit bytes become 0..9. Any other byte becomes 10 or more and is flagged by
    // its top bit; a carry out of a flagged byte only reaches the bytes after it.
    uint64_t v = chunk ^ 0x3030303030303030ull;
    uint64_t notDigit = (v | (v + 0x7676767676767676ull)) & 0x8080808080808080ull;
    int count = notDigit ? __builtin_ctzll(notDigit) / 8 : 8;
    // The first character is the lowest byte: shifting left drops what follows the
    // digits and puts zeros in front; then pairs, fours and the eight are combined.
    v <<= 8 * (8 - count);
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    *value = (uint32_t)v;
    return count;
}

static inline bool isTabOrSpace(char c) {
    return c == ' ' || c == '\t';
}

// "%ld %f %f" for the lines a recorder writes. Every loop here stops at a line end,
// so the text must have one, and 8 readable bytes after it (the reader keeps both
// after its data); a result for a line that turns out to have no line end of its own
// is not used. Whatever looks unusual is `unsure`.
static Parse parseCommonSample(const char *p, int64_t *t, float *x, float *y) {
    while (isTabOrSpace(*p)) p++;
    if (!isDigit(*p)) {
        // Letters, '*', a blank line: %ld fails. Signs and rarer blanks: look closer.
        bool closer = *p == '+' || *p == '-' || (isBlank(*p) && *p != '\n');
        return closer ? Parse::unsure : Parse::notSample;
    }
    uint32_t head = 0;
    int count = readLeadingDigits(p, &head);
    uint64_t stamp = head;
    p += count;
    while (isDigit(*p) && count <= 18) {
        stamp = stamp * 10 + (uint64_t)(*p++ - '0');
        count++;
    }
    if (count > 18 || !isTabOrSpace(*p)) return Parse::unsure;
    while (isTabOrSpace(*p)) p++;
    // A dot for the position: the usual lost sample.
    if (*p == '.' && (isTabOrSpace(p[1]) || p[1] == '\n')) return Parse::notSample;
    if (!readPlainNumber(p, x) || !isTabOrSpace(*p)) return Parse::unsure;
    while (isTabOrSpace(*p)) p++;
    if (!readPlainNumber(p, y) || !(isBlank(*p) || *p == '\0')) return Parse::unsure;
    *t = (int64_t)stamp;
    return Parse::done;
}

// The first line end in [p, limit), or null. Reads up to 15 bytes past `limit`.
static inline const char *findNewline(const char *p, const char *limit) {
#ifdef __SSE2__
    const __m128i newline = _mm_set1_epi8('\n');
    for (; p < limit; p += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned mask = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline));
        if (mask) {
            const char *found = p + __builtin_ctz(mask);
            return found < limit ? found : nullptr;
        }
    }
    return nullptr;
#else
    return static_cast<const char *>(memchr(p, '\n', (size_t)(limit - p)));
#endif
}

// Whether a line the loader does not store as a sample is one whose position is missing:
// a time stamp as %ld reads it, then another field. Its stamp goes to *t. Touches
// nothing but its arguments, so a helper thread may read lines too.
static bool readMissingSampleStamp(const char *text, size_t length, int64_t *t) {
    const char *end = text + length;
    const char *p = skipBlanks(text, end);
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) p++;
    const char *digits = p;
    int64_t stamp = 0;
    // Longer stamps lie outside the recorder's clock anyway.
    while (p < end && isDigit(*p) && p - digits < 18) stamp = stamp * 10 + (*p++ - '0');
    if (p == digits || p == end || !isBlank(*p)) return false;
    const char *field = skipBlanks(p, end);
    if (field == end || *field == '\0') return false;
    *t = negative ? -stamp : stamp;
    return true;
}

// A line whose position is missing, at stamp t: the gap it opens lasts until the next
// sample. Handed to the hook when one is set.
static void noteMissingSample(AscReading &reading, int64_t t, const char *text, size_t length) {
    if (!isAfterSync(t, reading.syncTime) || t - reading.syncTime >= EYE_TRACE_ENTRIES) return;
    if (reading.gapStart < 0) reading.gapStart = t - reading.syncTime;
    if (reading.sampleLine)
        reading.sampleLine(reading.context, {t, text, length, false, -1.0f, -1.0f});
}

// What a line that the common sample form did not cover holds.
enum class LineKind { nothing, sample, sync };

// Experiment software writes "MSG 12605391 -7 SYNCTIME": the number between the stamp
// and the word is how long after the event the message was stamped, so the event
// (the movie's start) was at the stamp minus it. A line without that number is the
// stamp itself. A time out of the long range (saturated) is out of the clock too.
static long syncEventTime(const char *line, long stamp) {
    long again = 0, delay = 0;
    int word = 0;
    if (sscanf(line, "MSG %ld %ld %n", &again, &delay, &word) < 2 || word == 0 ||
        strncmp(line + word, "SYNCTIME", 8) != 0)
        return stamp;
    long t = 0;
    if (__builtin_sub_overflow(stamp, delay, &t)) return delay > 0 ? LONG_MIN : LONG_MAX;
    return t;
}

// Reads one line as fgets gave it, `length` bytes (a NUL inside ends its text), that
// the common sample form did not cover: a sample (its time and position), a SYNCTIME
// message (its text, NUL-terminated, in `scratch`, and its time) or nothing. Touches
// nothing but its arguments, so a helper thread may read lines too.
static LineKind readLine(std::string &scratch, const char *text, size_t length, int64_t *t,
                         float *x, float *y) {
    const char *end = text + length;
    Parse result = parseSampleFast(text, end, t, x, y);
    if (result == Parse::unsure) {
        long stamp = 0;
        scratch.assign(text, length);
        bool sample = sscanf(scratch.c_str(), "%ld %f %f", &stamp, x, y) == 3;
        // A position that is not a finite number is a lost sample, like a dot.
        result = sample && std::isfinite(*x) && std::isfinite(*y) ? Parse::done : Parse::notSample;
        *t = stamp;
    }
    if (result == Parse::done) return LineKind::sample;
    if (length < 3 || memcmp(text, "MSG", 3) != 0) return LineKind::nothing;
    const char *nul = static_cast<const char *>(memchr(text, '\0', length));
    size_t textLength = nul ? (size_t)(nul - text) : length;
    if (!memmem(text, textLength, "SYNCTIME", 8)) return LineKind::nothing;
    scratch.assign(text, textLength);
    long stamp = 0;
    if (sscanf(scratch.c_str(), "MSG %ld SYNCTIME", &stamp) < 1) return LineKind::nothing;
    *t = syncEventTime(scratch.c_str(), stamp);
    return LineKind::sync;
}

static void handleLine(AscReading &reading, const char *text, size_t length) {
    int64_t t = 0;
    float x = 0, y = 0;
    LineKind kind = readLine(reading.line, text, length, &t, &x, &y);
    if (kind == LineKind::sample) storeSample(reading, t, x, y, text, length);
    if (kind != LineKind::sample && readMissingSampleStamp(text, length, &t))
        noteMissingSample(reading, t, text, length);
    else if (kind == LineKind::nothing && reading.reader.otherLine)
        reading.reader.otherLine(reading.context, reading.recording, text, length);
    if (kind == LineKind::sync) handleSyncLine(reading, reading.line.c_str(), (long)t);
}

// --- reading the file ---

// A long file is read in up to MAX_PARTS parts at once: the main thread reads and
// handles the first as usual, while from the first SYNCTIME message on a helper thread
// for each of the others stores its part (see LaterPart), which the main thread then
// joins to the first in file order. Splitting right after a line end keeps the lines
// exactly as one fgets loop would see them, since each fgets call after a line end
// starts a new line. Files shorter than SPLIT_FILE_BYTES, and files that cannot be read
// at an offset (pipes), are read in one part; longer ones in a part per
// SPLIT_FILE_BYTES, two at least.
constexpr off_t SPLIT_FILE_BYTES = 16 << 20;
constexpr int MAX_PARTS = 4;

// Where the blocks of a part come from: `read` (the whole file, in order), or
// `pread` from `position` up to `limit`.
struct PartSource {
    int fd = -1;
    bool positioned = false;
    off_t position = 0;
    off_t limit = 0;
};

// Reads up to `size` bytes into `buffer`: the count, 0 at the end of the part, or -1
// with errno set.
static ssize_t readPart(PartSource &source, char *buffer, size_t size) {
    for (;;) {
        ssize_t count;
        if (source.positioned) {
            if (source.position >= source.limit) return 0;
            size_t left = (size_t)(source.limit - source.position);
            count = pread(source.fd, buffer, size < left ? size : left, source.position);
        } else {
            count = read(source.fd, buffer, size);
        }
        if (count < 0 && errno == EINTR) continue;
        if (count > 0) source.position += count;
        return count;
    }
}

// Splits the part into lines as fgets(buffer, 65535, file) would and gives each to
// `sample(t, x, y, text, length)` when it is in the common sample form, else to `line(text,
// length)`. `block` is the part's own buffer. Returns 0, or the errno of a failed
// read (after handling what was read).
template <typename SampleFn, typename LineFn>
static int splitLines(PartSource &source, std::vector<char> &block, SampleFn sample, LineFn line) {
    // Room for a line end after the data, and for the 16-byte reads of findNewline.
    // Bytes left from an earlier load lie past the line-end mark and never reach a
    // result.
    if (block.empty()) block.resize(READ_BLOCK_SIZE + LINE_BUFFER_SIZE + 32);
    char *data = block.data();
    size_t begin = 0, end = 0;
    bool atEnd = false;
    int readError = 0;
    for (;;) {
        data[end] = '\n';
        while (begin < end) {
            size_t available = end - begin;
            const char *start = data + begin;
            const char *limit = start + (available < LINE_CHARS ? available : LINE_CHARS);
            // Parsing and finding the line end do not depend on each other, so the
            // processor overlaps them.
            int64_t t = 0;
            float x = 0, y = 0;
            bool common = parseCommonSample(start, &t, &x, &y) == Parse::done;
            const char *newline = findNewline(start, limit);
            size_t length;
            if (newline) {
                length = (size_t)(newline - start) + 1;
            } else if (limit - start == (std::ptrdiff_t)LINE_CHARS || atEnd) {
                length = (size_t)(limit - start); // a full buffer, or the last line
                common = false;                   // the parse may have read past it
            } else {
                break; // the line goes on in the next block
            }
            if (common)
                sample(t, x, y, start, length);
            else
                line(start, length);
            begin += length;
        }
        if (atEnd) break;
        // What is left is shorter than one line buffer, so a full block always fits.
        memmove(data, data + begin, end - begin);
        end -= begin;
        begin = 0;
        ssize_t count = readPart(source, data + end, READ_BLOCK_SIZE);
        if (count < 0) readError = errno;
        if (count <= 0)
            atEnd = true;
        else
            end += (size_t)count;
    }
    return readError;
}

// What a helper thread found in its part besides the samples, in file order.
struct PartSync {
    long stamp;
    std::string text;
};

// A part of a long file after the first. Its helper thread stores the samples in a
// store of its own, shaped like the recording's (the same index for the same
// millisecond), as if the part began with its first sample; the main thread then moves
// those pages into the recording's store and adds what the parts before it leave over:
// the carried position up to that first sample, a gap still open, the trials. That is
// the file order's result as long as the parts before end below the part's first sample
// and no sample of the part goes back below it, as a recorder writes them; in other
// files the rest from that part on is read again on the main thread, in order.
struct LaterPart {
    PartSource source;
    pthread_t thread;
    bool started = false;
    EyeSample *store = nullptr;          // the helper's; null until it is started
    std::unique_ptr<AscReading> reading; // the helper's, on its own store and gap list
    std::vector<GazeGap> gaps;
    int64_t firstIndex = -1;      // of the first sample the helper stored
    int64_t leadingGapStart = -1; // a gap the part opened before that sample
    bool wentBack = false;        // a sample below `firstIndex`: the helper stopped
    std::vector<PartSync> syncs;
    int readError = 0;
    std::vector<char> block; // the helper's read buffer
};

static void freePartStore(LaterPart &part) {
    if (part.store) munmap(part.store, STORE_BYTES);
    part.store = nullptr;
}

static void storePartSample(LaterPart &part, int64_t t, float x, float y) {
    if (part.wentBack) return;
    AscReading &reading = *part.reading;
    int64_t index = t - reading.syncTime;
    if (isAfterSync(t, reading.syncTime) && index < EYE_TRACE_ENTRIES) {
        if (part.firstIndex < 0) {
            // Nothing below the first sample is the helper's to write.
            part.firstIndex = reading.highWater = index;
            part.leadingGapStart = reading.gapStart;
            reading.gapStart = -1;
        } else if (index < part.firstIndex) {
            part.wentBack = true;
            part.source.limit = 0; // read no further: the part is read again in order
            return;
        }
    }
    storeSample(reading, t, x, y, nullptr, 0);
}

static void *laterPartMain(void *argument) {
    LaterPart &part = *static_cast<LaterPart *>(argument);
    std::string scratch;
    AscReading &reading = *part.reading;
    part.readError = splitLines(
        part.source, part.block,
        [&](int64_t t, float x, float y, const char *, size_t) { storePartSample(part, t, x, y); },
        [&](const char *text, size_t length) {
            int64_t t = 0;
            float x = 0, y = 0;
            LineKind kind = readLine(scratch, text, length, &t, &x, &y);
            if (kind == LineKind::sample) storePartSample(part, t, x, y);
            if (kind != LineKind::sample && readMissingSampleStamp(text, length, &t) &&
                !part.wentBack)
                noteMissingSample(reading, t, nullptr, 0);
            if (kind == LineKind::sync) part.syncs.push_back({(long)t, scratch});
        });
    return nullptr;
}

// At the first SYNCTIME message of the first part: the later parts can be stored from
// here on. Those that get no memory or thread are read after the first.
static void startLaterParts(AscReading &reading) {
    for (int k = 0; k < reading.laterPartCount; k++) {
        LaterPart &part = reading.laterParts[k];
        void *memory = mmap(nullptr, STORE_BYTES, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) break;
        part.store = static_cast<EyeSample *>(memory);
        part.reading.reset(new AscReading(reading.recording, reading.reader));
        AscReading &helper = *part.reading;
        helper.store = part.store;
        helper.dirtyEntries = 0;
        helper.syncTime = reading.syncTime;
        helper.gaps = &part.gaps;
        part.started = pthread_create(&part.thread, nullptr, laterPartMain, &part) == 0;
        if (!part.started) {
            freePartStore(part);
            break;
        }
    }
    reading.laterPartCount = 0;
}

// Moves entries [from, to) of the helper's store to the same place in the recording's.
// Whole pages change owner without being copied, so a later part's memory is
// written once; the part of a page that the parts before may share is copied.
static void moveEntries(EyeSample *store, EyeSample *partStore, int64_t from, int64_t to) {
    char *target = reinterpret_cast<char *>(store);
    char *source = reinterpret_cast<char *>(partStore);
    size_t begin = (size_t)from * sizeof(EyeSample), end = (size_t)to * sizeof(EyeSample);
    // Large-page boundaries, so that large pages move whole where the kernel gave them.
    const size_t unit = 2 << 20;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t moved = (begin + unit - 1) / unit * unit;
    if (moved >= end) {
        memcpy(target + begin, source + begin, end - begin);
        return;
    }
    memcpy(target + begin, source + begin, moved - begin);
    size_t length = (end - moved + page - 1) / page * page;
    size_t mapped = (STORE_BYTES + page - 1) / page * page;
    if (moved + length > mapped) length = mapped - moved;
    if (mremap(source + moved, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target + moved) ==
        MAP_FAILED)
        memcpy(target + moved, source + moved, end - moved);
}

// Adds what the helper stored to the result of the parts before it, as reading the
// file in order would have. False when the two overlap: the part must be read again.
static bool joinLaterPart(AscReading &reading, LaterPart &part) {
    AscReading &helper = *part.reading;
    bool storedBefore = reading.lowestIndex != INT64_MAX;
    if (part.wentBack ||
        (part.firstIndex >= 0 && storedBefore && reading.highWater >= part.firstIndex))
        return false;
    if (part.firstIndex >= 0) {
        int64_t first = part.firstIndex;
        // The last position before the part, carried up to its first sample.
        EyeSample carried = {(int32_t)(uint32_t)(reading.syncTime + first), reading.carriedX,
                             reading.carriedY};
        for (int64_t i = reading.highWater; i < first; i++) reading.store[i] = carried;
        moveEntries(reading.store, part.store, first, helper.dirtyEntries);
        int64_t gapStart = reading.gapStart >= 0 ? reading.gapStart : part.leadingGapStart;
        if (gapStart >= 0 && first > gapStart) reading.gaps->push_back({gapStart, first});
        reading.gaps->insert(reading.gaps->end(), part.gaps.begin(), part.gaps.end());
        reading.gapStart = helper.gapStart;
        reading.highWater = helper.highWater;
        reading.lastIndex = helper.lastIndex;
        reading.lowestIndex = std::min(reading.lowestIndex, helper.lowestIndex);
        reading.carriedX = helper.carriedX;
        reading.carriedY = helper.carriedY;
        reading.dirtyEntries = std::max(reading.dirtyEntries, helper.dirtyEntries);
    } else if (reading.gapStart < 0) {
        reading.gapStart = helper.gapStart;
    }
    reading.skippedSamples += helper.skippedSamples;
    for (const PartSync &sync : part.syncs) handleSyncLine(reading, sync.text.c_str(), sync.stamp);
    return true;
}

// The size of a regular file, else 0.
static off_t fileBytes(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
}

// Where the later parts start, into `starts`: right after the first line end from
// each equal share of the file on. Returns how many there are, 0 when the file is read
// in one part.
static int findSplits(int fd, const AscReading &reading, off_t starts[MAX_PARTS - 1]) {
    // The later parts keep no line text, which the hooks are given; without a store there
    // is nothing to read them into.
    off_t size = fileBytes(fd);
    if (size < SPLIT_FILE_BYTES || reading.sampleLine || reading.reader.otherLine || !reading.store)
        return 0;
    off_t parts = std::min<off_t>(std::max<off_t>(size / SPLIT_FILE_BYTES, 2), MAX_PARTS);
    // Per call, so that recordings may load on several threads at once.
    std::vector<char> window(1 << 20);
    int count = 0;
    for (off_t k = 1; k < parts; k++) {
        off_t share = size / parts * k;
        if (count > 0 && share < starts[count - 1]) continue;
        // A line longer than the window leaves the share with the part before.
        ssize_t bytes = pread(fd, window.data(), window.size(), share);
        if (bytes <= 0) break;
        const char *newline = static_cast<const char *>(memchr(window.data(), '\n', (size_t)bytes));
        if (!newline) continue;
        off_t start = share + (newline - window.data()) + 1;
        if (start < size) starts[count++] = start;
    }
    return count;
}

// Reads the whole file into the store, the trial table and the offsets. Returns 0, or
// the errno of a failed read.
static int readLines(int fd, AscReading &reading) {
    // Kept for the thread's later loads: allocating and zeroing a megabyte each time would
    // cost a repeated load (tests, fuzzing) more than reading a small file does. One per
    // thread, so that recordings may load on several threads at once.
    thread_local std::vector<char> block;
    auto sample = [&](int64_t t, float x, float y, const char *text, size_t length) {
        storeSample(reading, t, x, y, text, length);
    };
    auto line = [&](const char *text, size_t length) { handleLine(reading, text, length); };
    PartSource first;
    first.fd = fd;
    off_t starts[MAX_PARTS - 1];
    int count = findSplits(fd, reading, starts);
    LaterPart later[MAX_PARTS - 1];
    for (int k = 0; k < count; k++) {
        off_t limit = k + 1 < count ? starts[k + 1] : std::numeric_limits<off_t>::max();
        later[k].source = {fd, true, starts[k], limit};
    }
    if (count > 0) {
        first.positioned = true;
        first.limit = starts[0];
        reading.laterParts = later;
        reading.laterPartCount = count;
    }
    int readError = splitLines(first, block, sample, line);
    reading.laterParts = nullptr;
    reading.laterPartCount = 0;
    for (int k = 0; k < count; k++)
        if (later[k].started) pthread_join(later[k].thread, nullptr);
    // Joined in file order; a failed read ends the reading where it failed.
    int joined = 0;
    while (readError == 0 && joined < count && later[joined].started &&
           joinLaterPart(reading, later[joined]))
        readError = later[joined++].readError;
    for (int k = 0; k < count; k++) freePartStore(later[k]);
    if (joined == count || readError != 0) return readError;
    // No sync time in the first part, no thread or memory to be had, or samples that
    // overlap: the rest is read here, in order.
    PartSource rest = {fd, true, starts[joined], std::numeric_limits<off_t>::max()};
    return splitLines(rest, block, sample, line);
}

// Sets the span the samples cover, and puts the gaps of a recording whose stamps went
// back at times in order again, joining those that overlap.
static void finishGazeGaps(const AscReading &reading) {
    Recording &recording = reading.recording;
    std::vector<GazeGap> &gazeGaps = recording.gazeGaps;
    if (reading.lowestIndex == INT64_MAX) {
        gazeGaps.clear();
        return;
    }
    recording.firstSampleMs = reading.lowestIndex;
    recording.lastSampleMs = reading.highWater;
    // A gap still open at the end lies in what follows the last sample anyway.
    auto startsEarlier = [](const GazeGap &a, const GazeGap &b) { return a.startMs < b.startMs; };
    auto overlaps = [](const GazeGap &a, const GazeGap &b) { return b.startMs < a.endMs; };
    if (std::is_sorted(gazeGaps.begin(), gazeGaps.end(), startsEarlier) &&
        std::adjacent_find(gazeGaps.begin(), gazeGaps.end(), overlaps) == gazeGaps.end())
        return;
    std::sort(gazeGaps.begin(), gazeGaps.end(), startsEarlier);
    std::vector<GazeGap> joined;
    for (const GazeGap &gap : gazeGaps) {
        if (!joined.empty() && gap.startMs <= joined.back().endMs)
            joined.back().endMs = std::max(joined.back().endMs, gap.endMs);
        else
            joined.push_back(gap);
    }
    gazeGaps.swap(joined);
}

void loadEyeTrace(Recording &recording, const EyeTraceReader &reader) {
    const MessageSink &messages = reader.messages;
    clearDriftOffsets(recording);
    recording.syncTime = -1;
    recording.trialStarts.clear();
    recording.trialCount = 0;
    recording.gazeGaps.clear();
    recording.firstSampleMs = -1;
    recording.lastSampleMs = -1;
    const char *ascFileName = recording.ascFileName;

    int fd = open(ascFileName, O_RDONLY | O_CLOEXEC);
    sendMessage(messages, MessageKind::progress, "Loading eye trace data...\n");
    reserveStore(recording, messages);
    clearStore(recording);
    sendMessage(messages, MessageKind::progress, "Cleared eye trace data (%ld datapoints)\n",
                (long)EYE_TRACE_ENTRIES);
    if (fd < 0) {
        sendMessage(messages, MessageKind::notice, "ERROR: Cannot open %s.\n", ascFileName);
        // Same shape as a file without trials, so readers always find the end marker.
        recording.trialStarts = {0, -1};
        if (reader.dataRead) reader.dataRead(reader.context, recording);
        return;
    }

    AscReading reading(recording, reader);
    reading.line.reserve(LINE_BUFFER_SIZE);
    int readError = readLines(fd, reading);
    recording.storeDirtyEntries = reading.dirtyEntries;
    if (readError != 0)
        sendMessage(messages, MessageKind::notice, "ERROR: Cannot read %s: %s.\n", ascFileName,
                    strerror(readError));
    close(fd);
    finishGazeGaps(reading);

    recording.trialCount = (int32_t)recording.trialStarts.size();
    recording.trialStarts.push_back((int32_t)reading.lastIndex);
    recording.trialStarts.push_back(-1);
    if (reader.dataRead) reader.dataRead(reader.context, recording);
    if (reading.skippedSamples > 0) {
        sendMessage(messages, MessageKind::notice,
                    "ERROR: Skipped %ld samples more than 24 hours after the sync.\n",
                    (long)reading.skippedSamples);
    }
    sendMessage(messages, MessageKind::progress,
                "Loaded eye trace data (%ld datapoints), sync = %ld.\n", (long)reading.lastIndex,
                (long)recording.syncTime);
}
