// The table: the exact sums, the rows formatted in chunks by worker threads and written
// in order by one writer thread, and the file they go to.
#include "export/export.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "options/options.h"

// The nine names stand in the order in which formatChunk writes its columns, so the two change
// together. The writer thread and writeChunksInTurn both send this line before any chunk.
const char *const EXPORT_HEADER_LINE =
    "time\tmovie_ms\ttrial\tx\ty\tdx\tdy\tx_corrected\ty_corrected\n";

// Adds only the prefix and the newline, so a caller's format ends with its own full stop and no
// line break.
ExitStatus failExport(const char *format, ...) {
    fputs("gazeexport: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputs("\n", stderr);
    return EXIT_STATUS_FAILURE;
}

// --- sums ---

char *writeDecimalSum(char *out, const char *text, size_t length, int32_t offset) {
    // No arithmetic is needed here, so the recorded text goes out digit for digit, as it was
    // written.
    if (offset == 0) {
        memcpy(out, text, length);
        return out + length;
    }
    // From here p stands past any sign and the sign lives in `negative`, so the digits are handled
    // as a magnitude. A leading plus is not written back.
    const char *p = text, *end = text + length;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    const char *dot = static_cast<const char *>(memchr(p, '.', (size_t)(end - p)));
    size_t fraction = dot ? (size_t)(end - dot - 1) : 0;
    // The limit keeps the sum inside int64_t: ten characters give units below 10^10, and a 32-bit
    // offset times 10^9 stays under 2.2 * 10^18. A tenth fraction digit would also run past
    // POWERS.
    if (end - p <= 10 && fraction <= 9) {
        // The recorder's short numbers: exact in 64 bits.
        static const int64_t POWERS[10] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
        // The number is counted in units of its last fraction digit, which makes the sum exact.
        // "512.3" with offset 10 is 5123 units plus 10 * 10 units, 5223, written as "522.3".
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
        // A text such as "512." has a dot but no fraction digits, so the loop never reaches a
        // place for it and the dot is added at the end.
        if (dot && fraction == 0) *out++ = '.';
        return out;
    }
    // The digits without the dot, as one whole number of 10^-fraction units.
    std::string digits(p, dot ? dot : end);
    if (dot) digits.append(dot + 1, end);
    // Widened before the sign is turned, since the lowest int32_t has no positive counterpart in
    // 32 bits. The zeros appended next bring the offset to the same units as the digits.
    std::string scaled = std::to_string(offset < 0 ? -(int64_t)offset : (int64_t)offset);
    scaled.append(fraction, '0');
    bool offsetNegative = offset < 0;

    // Leading zeros must go before the comparison below, which takes the longer string for the
    // larger number. "0099" would otherwise count as more than "100". A zero becomes the empty
    // string.
    auto trim = [](std::string &s) {
        size_t first = s.find_first_not_of('0');
        s.erase(0, first == std::string::npos ? s.size() : first);
    };
    trim(digits);
    trim(scaled);
    auto less = [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    // Built from the last digit up, because carries and borrows travel that way; it is read
    // backwards when written out.
    std::string sum;
    bool sumNegative;
    // Equal signs add the magnitudes and keep the sign. The loop runs on while a carry is left, so
    // 999 plus 1 gets its fourth digit.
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
        // With different signs the smaller magnitude is taken from the larger, whose sign the
        // result has, so no borrow is left at the end. "1000.0000005" with offset -1 is
        // 10000000005 less 10000000, 9990000005, written as "999.0000005".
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
    // Equal magnitudes of opposite sign cancel to zero, which would otherwise keep the sign of the
    // text.
    if (sum.find_first_not_of('0') == std::string::npos) sumNegative = false;
    if (sumNegative) *out++ = '-';
    for (size_t i = sum.size(); i-- > 0;) {
        *out++ = sum[i];
        // Index `fraction` is the lowest whole digit, so the dot follows it, also when no fraction
        // digits come after.
        if (i == fraction && dot) *out++ = '.';
    }
    return out;
}

// --- output ---

ExitStatus openTableOutput(const char *name, const char *recordingName, const char *offsetsName,
                           TableOutput *opened) {
    TableOutput &output = *opened;
    // Standard output has no temporary file. The empty `file.temporary` this leaves is what
    // finishTableOutput and startWriteBack go by.
    if (name[0] == '\0') {
        output.fd = STDOUT_FILENO;
        return EXIT_STATUS_OK;
    }
    output.name = name;
    std::string target = replacementTarget(name);
    struct stat existing;
    bool existed = stat(target.c_str(), &existing) == 0;
    // Caught now, because a rename onto a directory would fail only after the whole table had been
    // written.
    if (existed && S_ISDIR(existing.st_mode))
        return failExport("cannot write %s: %s.", name, strerror(EISDIR));
    // The rename would put the table in place of the recording or of its corrections.
    for (const char *input : {recordingName, offsetsName}) {
        struct stat inputStatus;
        // Device and inode are compared rather than names, so another spelling of the path, a
        // symbolic link or a hard link to an input is recognised too. `existed` comes first
        // because `existing` is filled only when its stat succeeded.
        if (existed && input[0] != '\0' && stat(input, &inputStatus) == 0 &&
            inputStatus.st_dev == existing.st_dev && inputStatus.st_ino == existing.st_ino)
            return failExport("will not write the table over %s, which it is read from.", name);
    }
    if (int error = openReplacementFile(name, &output.file); error != 0)
        return failExport("cannot write %s: %s.", name, strerror(error));
    output.fd = output.file.fd;
    return EXIT_STATUS_OK;
}

ExitStatus failTableOutput(TableOutput &output, int error) {
    abandonReplacementFile(&output.file);
    return failExport("cannot write %s: %s.",
                      output.name.empty() ? "standard output" : output.name.c_str(),
                      strerror(error));
}

// Call it only once all chunks are written without error, after finishPipeline or
// writeChunksInTurn has returned 0; for a write error failTableOutput takes its place.
ExitStatus finishTableOutput(TableOutput &output) {
    if (output.file.temporary.empty()) return EXIT_STATUS_OK;
    if (int error = commitReplacementFile(&output.file); error != 0)
        return failTableOutput(output, error);
    return EXIT_STATUS_OK;
}

// --- formatting and writing, in chunks ---

constexpr size_t HEAD = sizeof(RecordHead);

// A whole number's decimal text, kept between rows: the sample clock mostly counts up
// by one, which is a carry through the last digits rather than a new conversion.
struct CountingText {
    char digits[24];
    size_t length = 0;
    // Paired with an empty text, so it must differ from the first number set. Rows start at or
    // after the sync, so their milliseconds are never negative.
    int64_t value = -2;

    // Counting up by one turns trailing nines to zeros and raises the digit before them: "1299"
    // becomes "1300". When all digits were nines, as in "999", no digit is left to raise and the
    // number is converted afresh with its new length.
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

// Walks the packed records from the first row on; each head's lengths lead to the next record. It
// keeps no state between calls and only reads the chunk, so several workers can run it at once,
// each with its own buffer.
size_t formatChunk(const Chunk &chunk, std::vector<char> &text) {
    bool finalTrials = chunk.finalTrials;
    const char *record = chunk.records;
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
        // Grown before `out` is taken from the buffer, since a resize moves it. Doubling keeps the
        // number of moves small, and the size stays for the worker's later chunks.
        if (used + room > text.size()) text.resize(2 * text.size() + room);

        int64_t ms = (int64_t)head.stamp - chunk.recording->syncTime;
        // Compared before msText takes the new value, so it still holds the previous row's
        // milliseconds. Rows that share a millisecond share the trial, which spares the lookup.
        if (finalTrials && ms != msText.value)
            trialText.set(rowTrial(*chunk.recording, ms));
        else if (!finalTrials)
            trialText.set(head.trial);
        stampText.set(head.stamp);
        msText.set(ms);
        // An empty offset text marks the first row, which takes the chunk's first entry; `offsets`
        // must therefore hold at least one. Later rows move on by one entry when the next entry
        // names them, so each change needs a row of its own.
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
        // A missing position has length 0 and leaves both its recorded and its corrected column
        // empty. writeDecimalSum reads the first character, so it must not be given an empty text.
        if (head.lengths[0]) out = writeDecimalSum(out, x, head.lengths[0], dx);
        *out++ = '\t';
        if (head.lengths[1]) out = writeDecimalSum(out, y, head.lengths[1], dy);
        *out++ = '\n';
        used = (size_t)(out - text.data());
    }
    return used;
}

// A worker's loop: claim the next sealed chunk under the lock, format it without the lock, then
// leave the text in the chunk's slot for the writer. Chunks may finish out of order; the slots put
// them back in order.
static void formatRowsMain(Pipeline *pipeline) {
    std::vector<char> text(CHUNK_ROWS * 64);
    for (;;) {
        const Chunk *chunk;
        long index;
        {
            std::unique_lock<std::mutex> hold(pipeline->lock);
            pipeline->changed.wait(hold, [&] {
                bool more = pipeline->nextToFormat < pipeline->sealed;
                // Chunk 16 shares slot 0 with chunk 0, so it may be claimed only once the writer
                // has taken chunk 0's text. This keeps an unwritten text from being overwritten.
                bool room = pipeline->nextToFormat < pipeline->written + Pipeline::SLOTS;
                return (more && room) || (pipeline->finished && !more);
            });
            if (pipeline->nextToFormat >= pipeline->sealed) return;
            index = pipeline->nextToFormat++;
            // The lookup needs the lock, as sealChunk may be rearranging the deque's own tables.
            // The element itself stays in place, so the pointer can be used after the lock is
            // released.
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
        // Slots start with empty buffers, so a swap can return one. Sizing it here spares
        // formatChunk the repeated growing.
        if (text.empty()) text.resize(CHUNK_ROWS * 64);
    }
}

// Starts writing what was just written to the disk while the next chunks are being
// formatted, so the final fsync has little left to wait for.
static void startWriteBack(const TableOutput &output, off_t offset, size_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Standard output may be a pipe or a terminal, which has no file range to write back. The call
    // is only a head start, so its result is not looked at.
    if (!output.file.temporary.empty())
        sync_file_range(output.fd, offset, (off_t)length, SYNC_FILE_RANGE_WRITE);
#else
    (void)output, (void)offset, (void)length;
#endif
}

// Gives back the whole pages of the records below `end`, which are written.
static void releaseRecords(Pipeline *pipeline, const char *end) {
    static const uintptr_t PAGE = (uintptr_t)sysconf(_SC_PAGESIZE);
    // The start is rounded up and the end down, since a page at the edge may hold records of the
    // next chunk. With 4096-byte pages, 5000 to 20000 releases 8192 up to 16384; the rest of the
    // last page goes with a later chunk.
    uintptr_t from = ((uintptr_t)pipeline->releaseFrom + PAGE - 1) & ~(PAGE - 1);
    uintptr_t to = (uintptr_t)end & ~(PAGE - 1);
    if (to <= from) return;
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    pipeline->releaseFrom = reinterpret_cast<char *>(to);
}

// The only thread that writes to the output and the only one that touches `error`, `offset` and
// `releaseFrom` while the pipeline runs, so these need no lock.
static void writeChunksMain(Pipeline *pipeline) {
    const TableOutput &output = *pipeline->output;
    auto put = [&](const char *data, size_t size) {
        // After a failed write the rest is still taken, so the workers can finish.
        if (pipeline->error != 0) return;
        if (!writeWhole(output.fd, data, size)) {
            // Taken at once, before another call can change errno. The first error stays, because
            // nothing is written after it.
            pipeline->error = errno;
            return;
        }
        startWriteBack(output, pipeline->offset, size);
        pipeline->offset += (off_t)size;
    };
    put(EXPORT_HEADER_LINE, strlen(EXPORT_HEADER_LINE));
    std::vector<char> text;
    for (long index = 0;; index++) {
        long slot = index % Pipeline::SLOTS;
        size_t length;
        const char *recordsEnd;
        {
            std::unique_lock<std::mutex> hold(pipeline->lock);
            pipeline->changed.wait(hold, [&] {
                // Waits for this very chunk even when later ones are ready, which keeps the file
                // in row order. The end comes only when no more chunks are to come and all sealed
                // ones have been taken.
                return pipeline->ready[slot] || (pipeline->finished && index >= pipeline->sealed);
            });
            if (!pipeline->ready[slot]) return;
            std::swap(text, pipeline->texts[slot]);
            length = pipeline->lengths[slot];
            recordsEnd = pipeline->chunks[(size_t)index].recordsEnd;
            pipeline->ready[slot] = false;
            // Counted as soon as the text has been swapped out, before the write itself, because
            // the slot is free from then on and a waiting worker can go ahead.
            pipeline->written = index + 1;
        }
        pipeline->changed.notify_all();
        put(text.data(), length);
        // Comes after the chunk was formatted, so no worker still reads these records. They must
        // not be read again afterwards.
        if (pipeline->releaseFrom && recordsEnd) releaseRecords(pipeline, recordsEnd);
    }
}

int finishPipeline(Pipeline &pipeline) {
    {
        std::lock_guard<std::mutex> hold(pipeline.lock);
        pipeline.finished = true;
    }
    pipeline.changed.notify_all();
    // Joining the threads also makes the writer's last change to `error` visible here without the
    // lock.
    for (std::thread &thread : pipeline.threads) thread.join();
    pipeline.threads.clear();
    return pipeline.error;
}

bool startPipeline(Pipeline &pipeline) {
    // A few workers: more would only contend for the memory.
    unsigned processors = std::thread::hardware_concurrency();
    // Leaves two processors for the loading thread and the writer: three processors give one
    // worker, four give two, six or more give four. An unknown count is reported as 0 and gives
    // one.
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
    // One worker and the writer are the least that can finish a table. Otherwise finishPipeline
    // ends the workers already started; with no chunk sealed they return at once.
    if (writer) return true;
    finishPipeline(pipeline);
    return false;
}

void sealChunk(Pipeline &pipeline, Chunk &&chunk) {
    {
        std::lock_guard<std::mutex> hold(pipeline.lock);
        // The chunk and the count change under one lock, so a worker that sees the new count finds
        // the chunk in place. Its records must be complete by now, since formatting can begin at
        // once.
        pipeline.chunks.push_back(std::move(chunk));
        pipeline.sealed++;
    }
    pipeline.changed.notify_all();
}

// Formats through the same formatChunk as the workers, so the same chunks give the same bytes. It
// stops at the first failed write and leaves the output for the caller to finish or abandon.
int writeChunksInTurn(const TableOutput &output, const std::deque<Chunk> &chunks) {
    if (!writeWhole(output.fd, EXPORT_HEADER_LINE, strlen(EXPORT_HEADER_LINE))) return errno;
    std::vector<char> text(CHUNK_ROWS * 64);
    for (const Chunk &chunk : chunks) {
        size_t length = formatChunk(chunk, text);
        if (!writeWhole(output.fd, text.data(), length)) return errno;
    }
    return 0;
}
