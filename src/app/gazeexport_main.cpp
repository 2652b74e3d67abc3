// gazeexport: the recorded gaze with the drift offsets the players apply, as a
// tab-separated table with one row per sample line at or after the first SYNCTIME.
//
// The recording is read by the players' own loader, which hands every sample line
// after the sync to a hook; the rows are kept until the load has built the trial table
// and the offset list, then written in file order. Needs neither a window nor the
// media engine.
#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eyedata/eyedata.h"
#include "options/options.h"

static const char *const USAGE_LINE = "usage: gazeexport [-offfile FILE] [-o OUT] recording.asc";
static const char *const HEADER_LINE =
    "time\tmovie_ms\ttrial\tx\ty\tdx\tdy\tx_corrected\ty_corrected\n";

[[noreturn]] static void showExportHelp(const char *);

static void setOffsetsFile(const char *argument) {
    copyFileName(offsetsFileName, argument);
}
static void setOutputFile(const char *argument) {
    copyFileName(outputFileName, argument);
}

static const CommandOption exportOptionTable[] = {
    {"h", 0, nullptr, showExportHelp, "show help", nullptr},
    {"offfile", OPTION_TAKES_ARGUMENT, nullptr, setOffsetsFile,
     "drift offsets (default: the recording's name, its last four characters replaced "
     "by .driftoffsets)",
     "filename"},
    {"o", OPTION_TAKES_ARGUMENT, nullptr, setOutputFile,
     "write the table to this file, replaced whole once written (default: standard output)",
     "filename"},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

// The loader's messages: only what matters for the data (no echo of every SYNCTIME
// line, no line per zero offset at a trial start); they go to standard error.
static const ProgramProfile gazeexportProfile = {
    .optionTable = exportOptionTable,
    .usageLine = USAGE_LINE,
    .caption = "gazeexport",
    .requiresOutput = false,
    .echoSyncLines = false,
    .reportZeroOffsets = false,
    .leavesJournalAlone = true,
    .markerOuter = {0, 0, 0, 0},
    .markerInner = {0, 0, 0, 0},
    .wavesOnAtStart = false,
    .endsAtEndOfFile = false,
    .setUpOutput = nullptr,
    .afterPicture = nullptr,
    .showBlankFrame = nullptr,
    .finishOutput = nullptr,
    .renderOffline = nullptr,
};

// Help on standard output and status 1, as the players' help.
static void showExportHelp(const char *) {
    printf("gazeexport: the recorded gaze and the drift offsets the players apply, as "
           "tab-separated data\n%s\n\n",
           USAGE_LINE);
    printOptionHelp(exportOptionTable, "Options:\n", 0, 0);
    printf("\nOne row per sample line at or after the first SYNCTIME message, after a header:\n"
           "%s"
           "time: tracker clock (ms); movie_ms: time after the sync; trial: 1-based, 0 outside "
           "every trial;\n"
           "x, y: the recorded gaze as written (empty when missing); dx, dy: the offset in "
           "force;\n"
           "x_corrected, y_corrected: x + dx, y + dy.\n",
           HEADER_LINE);
    exit(1);
}

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fail(const char *format, ...) {
    fputs("gazeexport: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputs("\n", stderr);
    exit(1);
}

// --- the rows, as the loader hands them over ---

// One record per row: the time stamp, the trial the row is first given (see
// `predictTrial`), the lengths of the x and y texts (both 0 when the gaze is missing),
// then the texts. The memory is reserved once for the most a recording of this size
// can need, so records never move while other threads read them; only what is used
// becomes resident.
struct RecordHead {
    uint32_t stamp;
    int32_t trial;
    uint16_t lengths[2];
};
constexpr size_t HEAD = sizeof(RecordHead);
// A record holds at most this much besides the bytes of its line: the head and two
// numbers written afresh (see keepPosition).
constexpr size_t RECORD_EXTRA = HEAD + 2 * 64 + 16;
static char *rowRecords = nullptr;
static size_t rowRecordsUsed = 0;
static size_t rowRecordsCapacity = 0;
static long rowCount = 0;
static long missingCount = 0;

// Where the offset in force changes, in row order.
struct OffsetChange {
    long row;
    int32_t dx;
    int32_t dy;
};

// The rows are formatted in chunks of this many, each by whichever worker is free.
constexpr long CHUNK_ROWS = 16384;
struct Chunk {
    size_t recordStart = 0;
    long firstRow = 0;
    long rows = 0;
    std::vector<OffsetChange> offsets; // the offset at the first row, then each change
    bool finalTrials = false;          // `rowTrial` over the finished table, not the first guess
};

// A sample line is at least 3 bytes ("1 ." at the end of the file), so a record is at
// most RECORD_EXTRA / 3 + 1 times the bytes of its line.
static bool reserveRecords(off_t ascSize) {
    size_t size = ((size_t)ascSize + 1) * (RECORD_EXTRA / 3 + 1) + (64 << 20);
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    // Large pages: fewer faults and misses in filling the records, and the resident
    // memory still follows what is filled, to within one large page.
    madvise(memory, size, MADV_HUGEPAGE);
#endif
    rowRecords = static_cast<char *>(memory);
    rowRecordsCapacity = size;
    return true;
}

// Touches the first part of the records ahead of the loader, so that the kernel's
// zeroing of fresh pages happens on another processor.
static void prefaultRecordsMain(char *records, size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t STEP = 4 << 20;
    for (size_t done = 0; done < size; done += STEP)
        if (madvise(records + done, size - done < STEP ? size - done : STEP, MADV_POPULATE_WRITE) !=
            0)
            return; // an older kernel: the pages come as they are used
#else
    (void)records, (void)size;
#endif
}

static inline bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
static inline bool isDigit(char c) {
    return (unsigned char)(c - '0') < 10;
}
static inline bool endsField(const char *p, const char *end) {
    return p == end || *p == '\0' || isBlank(*p);
}

// Copies up to 16 bytes with one fixed-size move (the compiler's, not a library call);
// both sides need 16 bytes of room.
static inline char *copyShort(char *out, const char *text, size_t length) {
    if (length <= 16)
        memcpy(out, text, 16);
    else
        memcpy(out, text, length);
    return out + length;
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

// --- the offsets ---

// The offset the players apply when the movie is at `ms`: the gaze marker's lookup,
// with the cursor following the rows as it follows playback from the start. 0, 0
// without offsets.
static void offsetInForce(uint32_t ms, bool fromStart, int32_t *dx, int32_t *dy) {
    if (fromStart) rewindDriftOffsets();
    const DriftOffset *node = driftOffsetInForce(ms);
    *dx = node ? node->dx : 0;
    *dy = node ? node->dy : 0;
}

// The trial column of the row at `ms`: the players' trial lookup, except on a later
// trial's own start, which still carries the trial before's offset (an offset is in
// force from the millisecond after its time) and so is labelled with that trial, as
// the first trial's start is labelled 0. Each trial's rows thus run from the
// millisecond after its start to the next start, and dx, dy are always its offsets.
static int32_t rowTrial(int64_t ms) {
    int i = findTrial((uint32_t)ms);
    if (i < 0) return 0;
    while (i > 0 && (uint32_t)trialStarts[i] >= (uint32_t)ms) i--;
    return i + 1;
}

// --- formatting ---

// The decimal `text` (a plain decimal) plus the whole number `offset`, exactly, with
// as many fraction digits as the text has. Room needed: length + 13.
static char *writeSum(char *out, const char *text, size_t length, int32_t offset) {
    if (offset == 0) {
        memcpy(out, text, length);
        return out + length;
    }
    const char *p = text, *end = text + length;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    const char *dot = static_cast<const char *>(memchr(p, '.', (size_t)(end - p)));
    size_t fraction = dot ? (size_t)(end - dot - 1) : 0;
    if (end - p <= 10 && fraction <= 9) {
        // The recorder's short numbers: exact in 64 bits.
        static const int64_t POWERS[10] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
        int64_t units = 0;
        for (const char *q = p; q < end; q++)
            if (*q != '.') units = units * 10 + (*q - '0');
        int64_t sum = (negative ? -units : units) + (int64_t)offset * POWERS[fraction];
        if (sum < 0) *out++ = '-';
        uint64_t magnitude = sum < 0 ? (uint64_t)-sum : (uint64_t)sum;
        char digits[24];
        size_t count =
            (size_t)(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
        // At least one digit before the dot.
        size_t padding = count < fraction + 1 ? fraction + 1 - count : 0;
        size_t total = count + padding;
        for (size_t i = 0; i < total; i++) {
            if (dot && i == total - fraction) *out++ = '.';
            *out++ = i < padding ? '0' : digits[i - padding];
        }
        if (dot && fraction == 0) *out++ = '.';
        return out;
    }
    // The digits without the dot, as one whole number of 10^-fraction units.
    std::string digits(p, dot ? dot : end);
    if (dot) digits.append(dot + 1, end);
    std::string scaled = std::to_string(offset < 0 ? -(int64_t)offset : (int64_t)offset);
    scaled.append(fraction, '0');
    bool offsetNegative = offset < 0;

    auto trim = [](std::string &s) {
        size_t first = s.find_first_not_of('0');
        s.erase(0, first == std::string::npos ? s.size() : first);
    };
    trim(digits);
    trim(scaled);
    auto less = [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::string sum;
    bool sumNegative;
    if (negative == offsetNegative) {
        sumNegative = negative;
        int carry = 0;
        for (size_t i = 0; i < digits.size() || i < scaled.size() || carry; i++) {
            int d = carry;
            if (i < digits.size()) d += digits[digits.size() - 1 - i] - '0';
            if (i < scaled.size()) d += scaled[scaled.size() - 1 - i] - '0';
            sum.push_back((char)('0' + d % 10));
            carry = d / 10;
        }
    } else {
        const std::string &big = less(digits, scaled) ? scaled : digits;
        const std::string &small = less(digits, scaled) ? digits : scaled;
        sumNegative = less(digits, scaled) ? offsetNegative : negative;
        int borrow = 0;
        for (size_t i = 0; i < big.size(); i++) {
            int d = big[big.size() - 1 - i] - '0' - borrow;
            if (i < small.size()) d -= small[small.size() - 1 - i] - '0';
            borrow = d < 0;
            sum.push_back((char)('0' + (d + 10) % 10));
        }
    }
    // `sum` holds the digits lowest first; at least one before the dot.
    while (sum.size() > fraction + 1 && sum.back() == '0') sum.pop_back();
    while (sum.size() < fraction + 1) sum.push_back('0');
    if (sum.find_first_not_of('0') == std::string::npos) sumNegative = false;
    if (sumNegative) *out++ = '-';
    for (size_t i = sum.size(); i-- > 0;) {
        *out++ = sum[i];
        if (i == fraction && dot) *out++ = '.';
    }
    return out;
}

// --- output ---

struct Output {
    int fd = -1;
    std::string name;      // as given; empty for standard output
    std::string target;    // the file the rename replaces
    std::string temporary; // beside it
};

static bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t count = write(fd, data, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = EIO;
            return false;
        }
        data += count;
        size -= (size_t)count;
    }
    return true;
}

// Standard output, or a temporary file beside `name` that replaces it once complete,
// so an interrupted or failed export never leaves a partial table under its name.
static Output openOutput(const char *name) {
    Output output;
    if (name[0] == '\0') {
        output.fd = STDOUT_FILENO;
        return output;
    }
    output.name = name;
    output.target = name;
    // Write through a symbolic link to the file it names, as opening it would.
    if (char *resolved = realpath(name, nullptr)) {
        output.target = resolved;
        free(resolved);
    }
    struct stat existing;
    bool existed = stat(output.target.c_str(), &existing) == 0;
    if (existed && S_ISDIR(existing.st_mode)) fail("cannot write %s: %s.", name, strerror(EISDIR));
    // The rename would put the table in place of the recording or of its corrections.
    for (const char *input : {ascFileName, offsetsFileName}) {
        struct stat inputStatus;
        if (existed && input[0] != '\0' && stat(input, &inputStatus) == 0 &&
            inputStatus.st_dev == existing.st_dev && inputStatus.st_ino == existing.st_ino)
            fail("will not write the table over %s, which it is read from.", name);
    }
    // Renaming ignores the file's own permission; a file we may not write stays as it is.
    if (existed && access(output.target.c_str(), W_OK) != 0)
        fail("cannot write %s: %s.", name, strerror(errno));
    output.temporary = output.target + ".tmp." + std::to_string(getpid());
    output.fd = open(output.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (output.fd < 0) fail("cannot write %s: %s.", name, strerror(errno));
    if (existed && S_ISREG(existing.st_mode)) fchmod(output.fd, existing.st_mode & 07777);
    return output;
}

[[noreturn]] static void failOutput(const Output &output, int error) {
    if (!output.temporary.empty()) unlink(output.temporary.c_str());
    fail("cannot write %s: %s.", output.name.empty() ? "standard output" : output.name.c_str(),
         strerror(error));
}

static void finishOutput(const Output &output) {
    if (output.temporary.empty()) return;
    int error = 0;
    if (fsync(output.fd) != 0) error = errno;
    if (close(output.fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(output.temporary.c_str(), output.target.c_str()) != 0) error = errno;
    if (error != 0) failOutput(output, error);
    // Make the rename itself durable.
    std::string directory = output.target.substr(0, output.target.find_last_of('/') + 1);
    int directoryFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
}

// A whole number's decimal text, kept between rows: the sample clock mostly counts up
// by one, which is a carry through the last digits rather than a new conversion.
// A whole number's decimal text, kept between rows: the sample clock mostly counts up
// by one, which is a carry through the last digits rather than a new conversion.
struct CountingText {
    char digits[24];
    size_t length = 0;
    int64_t value = -2;

    void set(int64_t next) {
        if (next == value) return;
        if (next == value + 1 && next > 0) {
            size_t i = length;
            while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
            if (i > 0) {
                digits[i - 1]++;
                value = next;
                return;
            }
        }
        length = (size_t)(std::to_chars(digits, digits + sizeof digits, next).ptr - digits);
        value = next;
    }
};

// --- formatting and writing, in chunks ---

// Chunks are formatted by workers and written in order by a writer thread; workers stay
// at most SLOTS chunks ahead of the writing, which bounds the memory. While the load
// runs, the loader's hook seals each chunk as it fills.
struct Pipeline {
    static constexpr long SLOTS = 16;
    const Output *output = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> chunks; // appended under the lock; elements never move
    long sealed = 0;          // chunks complete, ready to format
    bool finished = false;    // no more chunks come
    long nextToFormat = 0;
    long written = 0;
    bool ready[SLOTS] = {};
    std::vector<char> texts[SLOTS];
    size_t lengths[SLOTS] = {};
    int error = 0; // of the first failed write
    off_t offset = 0;
    std::vector<std::thread> threads;
};

// Formats `chunk` into `text` (grown when needed); returns its length.
static size_t formatChunk(const Chunk &chunk, std::vector<char> &text) {
    bool finalTrials = chunk.finalTrials;
    const char *record = rowRecords + chunk.recordStart;
    size_t change = 0;
    CountingText stampText, msText, trialText;
    char offsetText[32];
    size_t offsetLength = 0;
    int32_t dx = 0, dy = 0;
    size_t used = 0;
    for (long row = chunk.firstRow; row < chunk.firstRow + chunk.rows; row++) {
        RecordHead head;
        memcpy(&head, record, HEAD);
        const char *x = record + HEAD;
        const char *y = x + head.lengths[0];
        record = y + head.lengths[1];

        // The numbers, each position twice with the room its sum may need, and the
        // 16 bytes the short copies may write beyond.
        size_t room = 160 + 2 * ((size_t)head.lengths[0] + head.lengths[1]) + 2 * 13;
        if (used + room > text.size()) text.resize(2 * text.size() + room);

        int64_t ms = (int64_t)head.stamp - syncTime;
        if (finalTrials && ms != msText.value)
            trialText.set(rowTrial(ms));
        else if (!finalTrials)
            trialText.set(head.trial);
        stampText.set(head.stamp);
        msText.set(ms);
        if (offsetLength == 0 ||
            (change + 1 < chunk.offsets.size() && chunk.offsets[change + 1].row == row)) {
            if (offsetLength != 0) change++;
            dx = chunk.offsets[change].dx;
            dy = chunk.offsets[change].dy;
            char *o = offsetText;
            o = std::to_chars(o, o + 12, dx).ptr;
            *o++ = '\t';
            o = std::to_chars(o, o + 12, dy).ptr;
            *o++ = '\t';
            offsetLength = (size_t)(o - offsetText);
        }

        char *out = text.data() + used;
        out = copyShort(out, stampText.digits, stampText.length);
        *out++ = '\t';
        out = copyShort(out, msText.digits, msText.length);
        *out++ = '\t';
        out = copyShort(out, trialText.digits, trialText.length);
        *out++ = '\t';
        out = copyShort(out, x, head.lengths[0]);
        *out++ = '\t';
        out = copyShort(out, y, head.lengths[1]);
        *out++ = '\t';
        out = copyShort(out, offsetText, offsetLength);
        if (head.lengths[0]) out = writeSum(out, x, head.lengths[0], dx);
        *out++ = '\t';
        if (head.lengths[1]) out = writeSum(out, y, head.lengths[1], dy);
        *out++ = '\n';
        used = (size_t)(out - text.data());
    }
    return used;
}

static void formatRowsMain(Pipeline *pipeline) {
    std::vector<char> text(CHUNK_ROWS * 64);
    for (;;) {
        const Chunk *chunk;
        long index;
        {
            std::unique_lock<std::mutex> hold(pipeline->lock);
            pipeline->changed.wait(hold, [&] {
                bool more = pipeline->nextToFormat < pipeline->sealed;
                bool room = pipeline->nextToFormat < pipeline->written + Pipeline::SLOTS;
                return (more && room) || (pipeline->finished && !more);
            });
            if (pipeline->nextToFormat >= pipeline->sealed) return;
            index = pipeline->nextToFormat++;
            chunk = &pipeline->chunks[(size_t)index];
        }
        size_t length = formatChunk(*chunk, text);
        {
            std::lock_guard<std::mutex> hold(pipeline->lock);
            long slot = index % Pipeline::SLOTS;
            // The slot's earlier buffer, already written, is this worker's next one.
            std::swap(pipeline->texts[slot], text);
            pipeline->lengths[slot] = length;
            pipeline->ready[slot] = true;
        }
        pipeline->changed.notify_all();
        if (text.empty()) text.resize(CHUNK_ROWS * 64);
    }
}

// Starts writing what was just written to the disk while the next chunks are being
// formatted, so the final fsync has little left to wait for.
static void startWriteBack(const Output &output, off_t offset, size_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (!output.temporary.empty())
        sync_file_range(output.fd, offset, (off_t)length, SYNC_FILE_RANGE_WRITE);
#else
    (void)output, (void)offset, (void)length;
#endif
}

static void writeChunksMain(Pipeline *pipeline) {
    const Output &output = *pipeline->output;
    auto put = [&](const char *data, size_t size) {
        // After a failed write the rest is still taken, so the workers can finish.
        if (pipeline->error != 0) return;
        if (!writeAll(output.fd, data, size)) {
            pipeline->error = errno;
            return;
        }
        startWriteBack(output, pipeline->offset, size);
        pipeline->offset += (off_t)size;
    };
    put(HEADER_LINE, strlen(HEADER_LINE));
    std::vector<char> text;
    for (long index = 0;; index++) {
        long slot = index % Pipeline::SLOTS;
        size_t length;
        {
            std::unique_lock<std::mutex> hold(pipeline->lock);
            pipeline->changed.wait(hold, [&] {
                return pipeline->ready[slot] || (pipeline->finished && index >= pipeline->sealed);
            });
            if (!pipeline->ready[slot]) return;
            std::swap(text, pipeline->texts[slot]);
            length = pipeline->lengths[slot];
            pipeline->ready[slot] = false;
            pipeline->written = index + 1;
        }
        pipeline->changed.notify_all();
        put(text.data(), length);
    }
}

// Ends the input and waits for every chunk sealed so far to be written: the first
// write error, or 0.
static int finishPipeline(Pipeline &pipeline) {
    {
        std::lock_guard<std::mutex> hold(pipeline.lock);
        pipeline.finished = true;
    }
    pipeline.changed.notify_all();
    for (std::thread &thread : pipeline.threads) thread.join();
    pipeline.threads.clear();
    return pipeline.error;
}

// Starts a few workers (more would only contend for the memory) and the writer;
// false, with none left running, when that is not possible.
static bool startPipeline(Pipeline &pipeline) {
    unsigned processors = std::thread::hardware_concurrency();
    unsigned workers = processors > 2 ? processors - 2 : 1;
    if (workers > 4) workers = 4;
    bool writer = false;
    try {
        for (unsigned i = 0; i < workers; i++)
            pipeline.threads.emplace_back(formatRowsMain, &pipeline);
    } catch (const std::system_error &) {
        // Fewer workers still finish.
    }
    if (!pipeline.threads.empty()) {
        try {
            pipeline.threads.emplace_back(writeChunksMain, &pipeline);
            writer = true;
        } catch (const std::system_error &) {
        }
    }
    if (writer) return true;
    finishPipeline(pipeline);
    return false;
}

static void sealChunk(Pipeline &pipeline, Chunk &&chunk) {
    {
        std::lock_guard<std::mutex> hold(pipeline.lock);
        pipeline.chunks.push_back(std::move(chunk));
        pipeline.sealed++;
    }
    pipeline.changed.notify_all();
}

// Without threads: every chunk formatted and written in turn.
static int writeChunksInTurn(const Output &output, const std::deque<Chunk> &chunks) {
    if (!writeAll(output.fd, HEADER_LINE, strlen(HEADER_LINE))) return errno;
    std::vector<char> text(CHUNK_ROWS * 64);
    for (const Chunk &chunk : chunks) {
        size_t length = formatChunk(chunk, text);
        if (!writeAll(output.fd, text.data(), length)) return errno;
    }
    return 0;
}

// The trial a row is first given, while the load goes on: the number of trial starts
// known so far before it (0 at or before the first), as `rowTrial` gives for starts in
// time order. Before the rows are final each is checked against `rowTrial` over the
// finished table (`trialsAsPredicted`).
static size_t startsBefore = 0;
static int32_t predictTrial(int64_t ms) {
    size_t count = trialStarts.size();
    if (count == 0 || ms <= trialStarts[0]) return 0;
    while (startsBefore < count && trialStarts[startsBefore] < ms) startsBefore++;
    while (startsBefore > 0 && trialStarts[startsBefore - 1] >= ms) startsBefore--;
    return (int32_t)startsBefore;
}

// Whether the rows of `chunk` were first given the trials `rowTrial` gives over the
// finished table.
static bool trialsAsPredicted(const Chunk &chunk) {
    const char *record = rowRecords + chunk.recordStart;
    int64_t lastMs = -1;
    int32_t lastTrial = 0;
    for (long row = 0; row < chunk.rows; row++) {
        RecordHead head;
        memcpy(&head, record, HEAD);
        record += HEAD + head.lengths[0] + head.lengths[1];
        int64_t ms = (int64_t)head.stamp - syncTime;
        if (ms != lastMs) lastTrial = rowTrial(ms);
        lastMs = ms;
        if (head.trial != lastTrial) return false;
    }
    return true;
}

// The same for every chunk, a share of them on each of a few threads (the workers
// still format the last of them meanwhile: they only read).
static bool trialsAsPredicted(const std::deque<Chunk> &chunks) {
    constexpr size_t SHARES = 4;
    std::atomic<bool> right{true};
    auto check = [&](size_t share) {
        for (size_t i = share; i < chunks.size() && right; i += SHARES)
            if (!trialsAsPredicted(chunks[i])) right = false;
    };
    std::vector<std::thread> threads;
    for (size_t share = 1; share < SHARES; share++) {
        try {
            threads.emplace_back(check, share);
        } catch (const std::system_error &) {
            check(share);
        }
    }
    check(0);
    for (std::thread &thread : threads) thread.join();
    return right;
}

// The chunk being filled, and the pipeline it goes to when full (null: the rows are
// written after the load).
static Chunk fillingChunk;
// The last full chunk, held back from the pipeline: the end of the data, which only the
// finished table knows, changes the trial of the last rows.
static Chunk heldChunk;
static std::deque<Chunk> keptChunks; // when there is no pipeline during the load
static Pipeline *loadPipeline = nullptr;
// The offsets file was there: the loader reads it at the first SYNCTIME, before any
// row, and adds nothing after; without it every offset is 0.
static bool offsetsFromFile = false;

static void keepSampleLine(const EyeSampleLine &line) {
    if (rowRecordsUsed + RECORD_EXTRA + line.length > rowRecordsCapacity) {
        fputs("gazeexport: not enough memory for the rows.\n", stderr);
        exit(1);
    }
    char *record = rowRecords + rowRecordsUsed;
    int64_t ms = line.time - syncTime;
    if (fillingChunk.rows == 0) {
        fillingChunk.recordStart = rowRecordsUsed;
        fillingChunk.firstRow = rowCount;
    }
    int32_t dx = 0, dy = 0;
    if (offsetsFromFile) offsetInForce((uint32_t)ms, rowCount == 0, &dx, &dy);
    if (fillingChunk.rows == 0 || fillingChunk.offsets.back().dx != dx ||
        fillingChunk.offsets.back().dy != dy)
        fillingChunk.offsets.push_back({rowCount, dx, dy});
    uint32_t stamp = (uint32_t)line.time;
    uint16_t lengths[2] = {0, 0};
    bool kept = !line.gazeKnown;
#ifdef __SSE2__
    char window[48];
    unsigned starts[3], ends[3];
    if (!kept && findFieldsAtOnce(line.text, line.length, window, starts, ends)) {
        const char *x = window + starts[1], *y = window + starts[2];
        size_t xLength = ends[1] - starts[1], yLength = ends[2] - starts[2];
        lengths[0] = keepPosition(record + HEAD, x, xLength, isPlainDecimal(x, xLength), line.x,
                                  window + sizeof window);
        lengths[1] = keepPosition(record + HEAD + lengths[0], y, yLength,
                                  isPlainDecimal(y, yLength), line.y, window + sizeof window);
        kept = true;
    }
#endif
    if (!kept) {
        const char *p = line.text, *end = line.text + line.length;
        size_t length;
        bool plain;
        readField(p, end, &length, &plain); // the time stamp
        const char *x = readField(p, end, &length, &plain);
        lengths[0] = keepPosition(record + HEAD, x, length, plain, line.x, end);
        const char *y = readField(p, end, &length, &plain);
        lengths[1] = keepPosition(record + HEAD + lengths[0], y, length, plain, line.y, end);
    }
    if (!line.gazeKnown) missingCount++;
    RecordHead head = {stamp, predictTrial(ms), {lengths[0], lengths[1]}};
    memcpy(record, &head, HEAD);
    rowRecordsUsed += HEAD + lengths[0] + lengths[1];
    rowCount++;
    if (++fillingChunk.rows == CHUNK_ROWS) {
        if (heldChunk.rows > 0 && loadPipeline)
            sealChunk(*loadPipeline, std::move(heldChunk));
        else if (heldChunk.rows > 0)
            keptChunks.push_back(std::move(heldChunk));
        heldChunk = std::move(fillingChunk);
        fillingChunk = Chunk();
    }
}

// --- start-up ---

// Opens `name` to read it whole, as the loader will: 0 or the errno that stops it.
static int checkReadable(const char *name, off_t *size) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (S_ISDIR(status.st_mode))
        error = EISDIR;
    else if (size)
        *size = status.st_size;
    close(fd);
    return error;
}

// A missing offsets file means no corrections (every offset 0), as in the players; one
// that is there but cannot be read is an error, since its corrections would be lost.
static void settleOffsetsFile() {
    if (offsetsFileName[0] == '\0') buildDefaultName(offsetsFileName, ascFileName, ".driftoffsets");
    int fd = open(offsetsFileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fprintf(stderr, "gazeexport: no offsets file %s: every offset is 0.\n", offsetsFileName);
        // The loader then adds its zero offsets at the trial starts, as the players do.
        offsetsFileName[0] = '\0';
        return;
    }
    if (fd < 0) fail("cannot read the offsets file %s: %s.", offsetsFileName, strerror(errno));
    // Corrections of a run that did not end cleanly are only in its journal until the
    // player saves them; exported without them the table would look complete.
    std::string journal = std::string(offsetsFileName) + ".journal";
    if (access(journal.c_str(), F_OK) == 0)
        fprintf(stderr,
                "gazeexport: %s holds corrections of an interrupted run that are not in %s "
                "and are left out: open the recording in vistrue and quit it to save them.\n",
                journal.c_str(), offsetsFileName);
    char block[65536];
    ssize_t count;
    while ((count = read(fd, block, sizeof block)) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            close(fd);
            fail("cannot read the offsets file %s: %s.", offsetsFileName, strerror(error));
        }
    }
    close(fd);
}

// The loader's progress lines go to standard output in the players; here that is where
// the table may go, so they are sent to standard error for the load.
static void loadWithMessagesOnStandardError() {
    // Line by line, so they keep their order with the loader's own standard error lines
    // (stdout has not been written to yet, so its buffering can still be chosen).
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int saved = dup(STDOUT_FILENO);
    bool moved = saved >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
    eyeSampleLineHook = keepSampleLine;
    loadEyeTrace();
    eyeSampleLineHook = nullptr;
    fflush(stdout);
    if (moved) dup2(saved, STDOUT_FILENO);
    if (saved >= 0) close(saved);
}

// Writes every row: as the load goes when the table goes to a file that can start
// again, else after the load. Returns the first write error, or 0.
static int exportRows(const Output &output, bool stream, off_t ascSize) {
    Pipeline streaming;
    streaming.output = &output;
    stream = stream && startPipeline(streaming);
    if (stream) loadPipeline = &streaming;
    // After the threads: while it runs, starting a thread waits for it. A sample line of
    // 60 to 70 bytes makes a record of about 20.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t expected = ((size_t)ascSize / 3 + page - 1) / page * page;
    std::thread prefault;
    try {
        prefault = std::thread(prefaultRecordsMain, rowRecords, expected);
    } catch (const std::system_error &) {
    }
    loadWithMessagesOnStandardError();
    loadPipeline = nullptr;
    if (prefault.joinable()) prefault.join();
    if (syncTime < 0) {
        finishPipeline(streaming);
        if (!output.temporary.empty()) unlink(output.temporary.c_str());
        fail("%s has no SYNCTIME message, so its samples have no movie time: nothing exported.",
             ascFileName);
    }
    // The rows still here are given their final trials directly.
    heldChunk.finalTrials = fillingChunk.finalTrials = true;
    if (stream) {
        // Only this thread adds chunks, so the deque holds still while it is read.
        if (trialsAsPredicted(streaming.chunks)) {
            if (heldChunk.rows > 0) sealChunk(streaming, std::move(heldChunk));
            if (fillingChunk.rows > 0) sealChunk(streaming, std::move(fillingChunk));
            return finishPipeline(streaming);
        }
        // A trial start or the end of the data came after rows it changes: the table
        // is written again from the start with the final trials.
        int error = finishPipeline(streaming);
        if (error != 0) return error;
        if (ftruncate(output.fd, 0) != 0 || lseek(output.fd, 0, SEEK_SET) != 0) return errno;
        keptChunks = std::move(streaming.chunks);
        for (Chunk &chunk : keptChunks) chunk.finalTrials = true;
    }
    if (heldChunk.rows > 0) keptChunks.push_back(std::move(heldChunk));
    if (fillingChunk.rows > 0) keptChunks.push_back(std::move(fillingChunk));
    for (Chunk &chunk : keptChunks) chunk.finalTrials = true;
    Pipeline after;
    after.output = &output;
    if (!startPipeline(after)) return writeChunksInTurn(output, keptChunks);
    for (Chunk &chunk : keptChunks) sealChunk(after, std::move(chunk));
    return finishPipeline(after);
}

int main(int argc, char **argv) {
    programProfile = &gazeexportProfile;
    ascFileName[0] = '\0';
    offsetsFileName[0] = '\0';
    outputFileName[0] = '\0';
    parseOptions(argc, argv, exportOptionTable);
    if (!inputFileName) showExportHelp(nullptr);
    if (strcmp(inputFileName, "pipe:") == 0)
        fail("the recording must be a file: standard input is not read.");
    copyFileName(ascFileName, inputFileName);

    off_t ascSize = 0;
    if (int error = checkReadable(ascFileName, &ascSize); error != 0)
        fail("cannot read the recording %s: %s.", ascFileName, strerror(error));
    settleOffsetsFile();
    offsetsFromFile = offsetsFileName[0] != '\0';
    // Before the load, so that a table that cannot be written is known at once.
    Output output = openOutput(outputFileName);

    if (!reserveRecords(ascSize)) fail("not enough memory for the rows of %s.", ascFileName);
    // Standard output cannot start again, so its rows wait for the finished table.
    int error = exportRows(output, !output.temporary.empty(), ascSize);
    if (error != 0) failOutput(output, error);
    finishOutput(output);
    fprintf(stderr, "gazeexport: %ld samples (%ld without gaze) written to %s.\n", rowCount,
            missingCount, output.name.empty() ? "standard output" : output.name.c_str());
    return 0;
}
