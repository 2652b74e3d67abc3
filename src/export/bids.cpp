// The BIDS eye-tracking recording: per eye a gzip'd sample table and its events, with
// their JSON sidecars, written beside each other into one folder; and the table's wider
// forms (every eye, the pupil), which the rows kept from the loader do not hold.
//
// The recording is loaded first (the players' loader: sync time, trials, offsets), then
// its file is read again in pieces, each read, parsed, formatted and (for BIDS)
// compressed by whichever worker is free, into gzip members of its own; the main thread
// writes them in file order. Workers stay a few pieces ahead of the writing, so memory
// does not grow with the recording.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "export/export.h"

// zlib's fastest: the compression is most of the work, and the files are still about a
// third of the text.
constexpr int GZIP_LEVEL = 1;
// The least distance between two cuts: a piece runs on from there to the next line end, so it is
// usually a little longer than these 2,097,152 bytes.
constexpr size_t PIECE_BYTES = 2 << 20;

// The sample table is written without a header row, so this list, copied into the sidecar's
// Columns, is what names its fields. Its order must stay the order in which putBidsRow writes
// them.
static const char *const PHYSIO_COLUMNS[] = {
    "timestamp", "x_coordinate", "y_coordinate", "pupil_size", "x_raw",
    "y_raw",     "offset_x",     "offset_y",     "trial",      "movie_time"};
// Same rule as above, for the rows of eventsText: the events file has no header row either.
static const char *const EVENT_COLUMNS[] = {"onset", "duration", "trial_type", "message"};

// Takes five positive numbers with commas between them, such as 1920,1080,530,300,600: width and
// height in pixels, then width, height and distance in millimetres. On any failure *screen is left
// as it was.
bool parseScreenGeometry(const char *text, ScreenGeometry *screen) {
    double values[5];
    const char *p = text;
    for (int i = 0; i < 5; i++) {
        char *end;
        // strtod sets errno on overflow or underflow but does not clear it on success, so an older
        // value would be taken for a failure here.
        errno = 0;
        values[i] = strtod(p, &end);
        if (end == p || errno != 0 || !std::isfinite(values[i]) || values[i] <= 0) return false;
        // A comma must follow each of the first four numbers and the end of the text the fifth, so
        // a missing number, a sixth one or trailing characters are refused.
        if (*end != (i < 4 ? ',' : '\0')) return false;
        // Steps over the comma, but stays on the terminator after the last number.
        p = end + (i < 4);
    }
    // The two pixel counts must be whole and at most a million, so the casts to int below lose
    // nothing.
    for (int i = 0; i < 2; i++)
        if (values[i] != std::floor(values[i]) || values[i] > 1e6) return false;
    *screen = {(int)values[0], (int)values[1], values[2], values[3], values[4]};
    return true;
}

// --- what the recording says of itself ---

struct RecordingFacts {
    // The defaults stand for a recording that names no eye: one eye, called left.
    int eyes = 1;
    // In the order in which the eyes stand on the sample line, so index 0 is the first group of x,
    // y and pupil, whichever eye that is.
    const char *eyeNames[2] = {"left", "right"};
    bool eyesKnown = false; // from a SAMPLES (or START) line
    double rate = 0;        // Hz, from the first SAMPLES line; 0: not said
    std::string pupil;      // "AREA", "DIAMETER" or empty
    std::string model;      // the tracker's model line of the header
    std::string version;    // "** VERSION:"
    std::string serial;     // "** SERIAL NUMBER:"
    int displayWidth = 0;   // from DISPLAY_COORDS; 0: not said
    int displayHeight = 0;
    // A byte offset from the start of the file. It stays 0 when no line gives the loader's sync
    // time, and then rows are held back by their time alone.
    size_t syncLineEnd = 0; // where the first SYNCTIME line ends: rows come after it
};

// Line ends count as blanks, so code that splits a line whose end lies after its '\n' needs no
// special case for the last word.
static inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

static std::string trimmed(const char *begin, const char *end) {
    while (begin < end && isBlank(*begin)) begin++;
    while (end > begin && isBlank(end[-1])) end--;
    return std::string(begin, end);
}

// The words of a line, split at blanks.
static std::vector<std::string> wordsOf(const char *begin, const char *end) {
    std::vector<std::string> words;
    const char *p = begin;
    while (p < end) {
        while (p < end && isBlank(*p)) p++;
        const char *start = p;
        while (p < end && !isBlank(*p)) p++;
        if (p > start) words.emplace_back(start, p);
    }
    return words;
}

// The length is compared first, so memcmp does not read beyond a line shorter than the prefix.
static bool startsWith(const char *begin, const char *end, const char *prefix) {
    size_t length = strlen(prefix);
    return (size_t)(end - begin) >= length && memcmp(begin, prefix, length) == 0;
}

// The time the loader reads from a SYNCTIME message line, or -1.
static int64_t syncTimeOfLine(const std::string &line) {
    long stamp, delay;
    int word = 0;
    // %n is not counted in sscanf's result and is stored only if the scan gets that far, hence the
    // separate test of word. With a delay the sync lies before the stamp: "MSG 5000 12 SYNCTIME"
    // gives 4988.
    if (sscanf(line.c_str(), "MSG %ld %ld %n", &stamp, &delay, &word) == 2 && word > 0 &&
        strncmp(line.c_str() + word, "SYNCTIME", 8) == 0)
        return stamp - delay;
    if (sscanf(line.c_str(), "MSG %ld SYNCTIME", &stamp) == 1) return stamp;
    return -1;
}

// Names are taken in the order of the words, at most two. A line that names no eye changes
// nothing, so earlier facts or the defaults stay.
static void takeEyes(RecordingFacts &facts, const std::vector<std::string> &words) {
    int eyes = 0;
    for (const std::string &word : words)
        if ((word == "LEFT" || word == "RIGHT") && eyes < 2)
            facts.eyeNames[eyes++] = word == "LEFT" ? "left" : "right";
    if (eyes == 0) return;
    facts.eyes = eyes;
    facts.eyesKnown = true;
}

// Reads the header and the lines up to the first SAMPLES line and the sync, which
// say what the samples hold.
static void readFacts(const char *data, size_t size, int64_t syncTime, RecordingFacts &facts) {
    // Each flag makes the first line of its kind count and later ones be passed over; samplesSeen
    // and syncSeen together also end the scan.
    bool samplesSeen = false, startSeen = false, pupilSeen = false, syncSeen = false;
    const char *end = data + size;
    // A recording that lacks a SAMPLES line or a matching sync line is scanned to its end.
    for (const char *line = data; line < end && !(samplesSeen && syncSeen);) {
        const char *next = static_cast<const char *>(memchr(line, '\n', (size_t)(end - line)));
        next = next ? next + 1 : end;
        // Sample rows start with their stamp. They are by far the most frequent lines, so they are
        // skipped before any prefix is compared.
        if (*line >= '0' && *line <= '9') {
            line = next;
            continue;
        }
        if (startsWith(line, next, "** ")) {
            std::string text = trimmed(line + 3, next);
            if (text.rfind("VERSION:", 0) == 0)
                facts.version = trimmed(text.c_str() + 8, text.c_str() + text.size());
            else if (text.rfind("SERIAL NUMBER:", 0) == 0)
                facts.serial = trimmed(text.c_str() + 14, text.c_str() + text.size());
            else if (text.rfind("EYELINK", 0) == 0 && facts.model.empty())
                facts.model = text;
        } else if (!samplesSeen && startsWith(line, next, "SAMPLES")) {
            // Words rather than fixed positions, because the eyes and the rate are found by their
            // keywords: the rate is the word after RATE, and the loop stops one short so that this
            // word exists.
            std::vector<std::string> words = wordsOf(line, next);
            takeEyes(facts, words);
            for (size_t i = 0; i + 1 < words.size(); i++)
                if (words[i] == "RATE") facts.rate = strtod(words[i + 1].c_str(), nullptr);
            samplesSeen = true;
        } else if (!startSeen && !samplesSeen && startsWith(line, next, "START")) {
            // A START line counts only while no SAMPLES line has been seen. A later SAMPLES line
            // that names eyes replaces what was taken here.
            takeEyes(facts, wordsOf(line, next));
            startSeen = true;
        } else if (!pupilSeen && startsWith(line, next, "PUPIL")) {
            std::vector<std::string> words = wordsOf(line, next);
            if (words.size() > 1) facts.pupil = words[1];
            pupilSeen = true;
        } else if (startsWith(line, next, "MSG")) {
            // A copy, because sscanf and strstr need a terminated string and the mapped file has
            // no terminators.
            std::string text(line, next);
            int x0, y0, x1, y1;
            const char *coords = strstr(text.c_str(), "DISPLAY_COORDS");
            if (coords && facts.displayWidth == 0 &&
                sscanf(coords, "DISPLAY_COORDS %d %d %d %d", &x0, &y0, &x1, &y1) == 4 && x1 >= x0 &&
                y1 >= y0) {
                // The coordinates are the first and last pixel, both included: 0 0 1919 1079 gives
                // 1920 by 1080.
                facts.displayWidth = x1 - x0 + 1;
                facts.displayHeight = y1 - y0 + 1;
            }
            // The line must give the very time the loader settled on, so this second reading
            // starts its rows at the same sync as the loaded recording. The cheap text search
            // comes first and spares most messages the parsing.
            if (!syncSeen && text.find("SYNCTIME") != std::string::npos &&
                syncTimeOfLine(text) == syncTime) {
                facts.syncLineEnd = (size_t)(next - data);
                syncSeen = true;
            }
        }
        line = next;
    }
}

// --- one piece of the file: rows and messages ---

struct Event {
    // On the tracker's clock, in milliseconds, with a message's display offset already subtracted.
    int64_t onset;
    // Set for the rows exportBids adds from the offsets list; false for messages read from the
    // recording.
    bool driftOffset;
    std::string message;
};

// What one piece yields. A worker fills it alone, without the lock, then moves it into its slot,
// from which the writing thread moves it out.
struct PieceResult {
    // One gzip member per eye; for the table its text, in the first.
    std::vector<unsigned char> compressed[2];
    // In file order within the piece; stays empty for the wider table, which has no events.
    std::vector<Event> events;
    long rows = 0;
    // Rows whose gaze is unknown, per eye. They are still written and are part of `rows`.
    long missing[2] = {0, 0};
    bool failed = false; // out of memory in zlib
    int readError = 0;   // of reading the piece
    // Set under the lock as the result enters its slot, and the sign writePieces waits for. An
    // emptied slot has it false again.
    bool ready = false;
};

// Everything one pass shares between its threads. The members above the lock are set before the
// first worker starts and are only read afterwards, so they need no locking.
struct BidsPass {
    const Recording *recording = nullptr;
    const RecordingFacts *facts = nullptr;
    bool offsetsFromFile = false;
    // The wider table rather than the BIDS files: plain text, every eye in one row.
    bool table = false;
    bool pupil = false; // the table's pupil columns
    // The file open for reading: each worker reads its piece into a buffer of its own,
    // which costs no page faults in the shared mapping.
    int fd = -1;
    // One entry more than there are pieces: piece i covers the bytes from entry i up to entry i +
    // 1.
    std::vector<size_t> pieceStarts; // and the file's size last
    // Shared by the workers and the writer, under `lock`.
    static constexpr size_t WINDOW = 24;
    std::mutex lock;
    // One condition for both directions: workers wait on it for room in the window, the writer for
    // a finished piece. Hence every notification is a notify_all.
    std::condition_variable changed;
    // The next piece to be claimed. Claims go up by one under the lock, so no piece is read twice.
    size_t nextPiece = 0;
    // How many pieces the writer has taken out of their slots; it goes up just before the bytes of
    // that piece are written.
    size_t written = 0;
    // Claimed but untaken pieces lie within WINDOW consecutive numbers, so no two share a slot.
    // Piece 24 uses slot 0 again and can be claimed only once piece 0 has been taken out.
    std::vector<PieceResult> results; // slot of piece i: i % WINDOW
    // Output buffers already written, for the workers to fill again.
    std::vector<std::vector<unsigned char>> spare;
    bool stop = false;
};

// [+-]digits[.[digits]] or [+-].digits: kept as written.
static bool isPlainDecimal(const char *text, size_t length) {
    // The comparison counts as 1 or 0, which steps over a sign if there is one.
    size_t i = length > 0 && (text[0] == '+' || text[0] == '-');
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "-" do not.
    size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') i++, digits++;
    if (i < length && text[i] == '.') i++;
    while (i < length && text[i] >= '0' && text[i] <= '9') i++, digits++;
    return i == length && digits > 0;
}

// A value of the sample line as the file writes it: its text when plain, else the
// shortest fixed-point text of the number it reads as; empty when missing ('.', absent,
// not a number).
static size_t valueText(const char *text, size_t length, char *out) {
    // The limit keeps the text inside the 64-byte buffers here and in EyeValues; a longer field
    // counts as missing.
    if (length == 0 || length > 48) return 0;
    if (isPlainDecimal(text, length)) {
        // Copied without being parsed, so a value such as 512.30 keeps its digits and its trailing
        // zero.
        memcpy(out, text, length);
        return length;
    }
    char copy[64];
    memcpy(copy, text, length);
    copy[length] = '\0';
    char *end;
    float value = strtof(copy, &end);
    // The whole field must read as one finite number: for "." strtof stops at the start, for
    // "12abc" after 12, and both count as missing, as do inf and nan.
    if (end != copy + length || !std::isfinite(value)) return 0;
    // Reached by exponent forms and the like: "1.5e2" becomes 150. The text is the shortest that
    // reads back as the same float, and it has no exponent.
    auto result = std::to_chars(out, out + 64, value, std::chars_format::fixed);
    return result.ec == std::errc() ? (size_t)(result.ptr - out) : 0;
}

// Like the other put functions it checks no bounds and writes no terminator; it returns the place
// for the next character. A length of 0 writes nothing, which is how the wider table leaves a
// field empty.
static char *putText(char *out, const char *text, size_t length) {
    memcpy(out, text, length);
    return out + length;
}

static char *putMissing(char *out) {
    return putText(out, "n/a", 3);
}

static char *putNumber(char *out, int64_t value) {
    // The longest 64-bit number takes 20 characters with its sign, so 24 are enough and the
    // result's error code need not be looked at.
    return std::to_chars(out, out + 24, value).ptr;
}

// A message line: "MSG stamp [offset] text"; the offset, a whole number before more
// text, says how long before the stamp the event was shown.
static bool readMessage(const char *line, const char *end, Event *event) {
    const char *p = line + 3;
    // A blank must follow the three letters, so a longer word that begins with MSG is not taken
    // for a message.
    if (p >= end || !isBlank(*p)) return false;
    while (p < end && isBlank(*p)) p++;
    int64_t stamp = 0;
    auto stampRead = std::from_chars(p, end, stamp);
    // Without a whole number as its stamp the line yields no event.
    if (stampRead.ec != std::errc() || stampRead.ptr == p) return false;
    p = stampRead.ptr;
    while (p < end && isBlank(*p)) p++;
    int64_t offset = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over here.
    const char *number = *p == '+' ? p + 1 : p;
    auto offsetRead = std::from_chars(number, end, offset);
    // A number counts as the offset only if a blank and then more text follow. "MSG 1000 16 CUE"
    // gives onset 984 and message CUE, "MSG 1000 -20 CUE" gives 1020, while "MSG 1000 42" stays a
    // message reading 42, and so does a text starting with 3.5.
    if (offsetRead.ec == std::errc() && offsetRead.ptr < end && isBlank(*offsetRead.ptr)) {
        const char *rest = offsetRead.ptr;
        while (rest < end && isBlank(*rest)) rest++;
        // Only now are the start of the text and the stamp changed together; otherwise p still
        // points at the number, which stays part of the message.
        if (rest < end) {
            p = rest;
            stamp -= offset;
        }
    }
    std::string text = trimmed(p, end);
    // A field of the table holds neither tabs nor line ends.
    for (char &c : text)
        if (c == '\t' || c == '\r' || c == '\n' || c == '\0') c = ' ';
    *event = {stamp, false, text.empty() ? std::string("n/a") : text};
    return true;
}

// One eye's values of a sample line: x, y and pupil as written (see `valueText`).
struct EyeValues {
    // The texts have no terminator; each is valid up to its length, and a length of 0 means
    // missing.
    char texts[3][64];
    size_t lengths[3];
    bool known; // x and y both there: the gaze is known
};

static void readEye(const char *const *fields, const size_t *lengths, int count, int eye,
                    EyeValues &values) {
    for (int v = 0; v < 3; v++) {
        // Field 0 is the stamp and each eye has three fields: the second eye's pupil is 1 + 3 + 2,
        // field 6. Fields the line lacks count as missing.
        int field = 1 + 3 * eye + v;
        values.lengths[v] =
            field < count ? valueText(fields[field], lengths[field], values.texts[v]) : 0;
    }
    values.known = values.lengths[0] && values.lengths[1];
    // One coordinate without the other is of no use as gaze, so both are dropped. The pupil is
    // kept, as it can be there when the gaze is not.
    if (!values.known) values.lengths[0] = values.lengths[1] = 0;
}

// The BIDS row of one eye: timestamp, x_coordinate, y_coordinate, pupil_size, x_raw,
// y_raw, offset_x, offset_y, trial, movie_time; n/a where a value is missing.
static char *putBidsRow(char *out, const char *stamp, size_t stampLength, const EyeValues &eye,
                        int32_t dx, int32_t dy, int32_t trial, int64_t ms) {
    // The stamp is copied as the recording wrote it, not formatted again from the parsed number.
    out = putText(out, stamp, stampLength);
    *out++ = '\t';
    // The corrected coordinates come first: the sum is formed from the value's decimal text and
    // the whole-pixel offset. Without gaze there is nothing to correct, and both are n/a.
    for (int v = 0; v < 2; v++) {
        out = eye.known ? writeDecimalSum(out, eye.texts[v], eye.lengths[v], v == 0 ? dx : dy)
                        : putMissing(out);
        *out++ = '\t';
    }
    // Pupil, raw x, raw y: the order the columns have in PHYSIO_COLUMNS, though the texts are
    // stored as x, y, pupil.
    for (int v : {2, 0, 1}) {
        out = eye.lengths[v] ? putText(out, eye.texts[v], eye.lengths[v]) : putMissing(out);
        *out++ = '\t';
    }
    // The offsets, the trial and the time are written even when the gaze is missing, so a row
    // always has ten fields.
    out = putNumber(out, dx);
    *out++ = '\t';
    out = putNumber(out, dy);
    *out++ = '\t';
    out = putNumber(out, trial);
    *out++ = '\t';
    out = putNumber(out, ms);
    *out++ = '\n';
    return out;
}

// The wider table's row: the table's columns with x and y (and the pupil, when asked)
// per eye, then the offsets, then the sums per eye; empty where a value is missing.
static char *putTableRow(char *out, const char *stamp, size_t stampLength, const EyeValues *eyes,
                         int eyeCount, bool pupil, int32_t dx, int32_t dy, int32_t trial,
                         int64_t ms) {
    // The fields must follow wideTableHeader. Two eyes with pupils make 3 + 6 + 2 + 4 = 15
    // columns.
    out = putText(out, stamp, stampLength);
    *out++ = '\t';
    out = putNumber(out, ms);
    *out++ = '\t';
    out = putNumber(out, trial);
    for (int e = 0; e < eyeCount; e++)
        for (int v = 0; v < (pupil ? 3 : 2); v++) {
            *out++ = '\t';
            // A missing value has length 0 and writes nothing, but its tab is already there, so
            // later columns keep their places.
            out = putText(out, eyes[e].texts[v], eyes[e].lengths[v]);
        }
    *out++ = '\t';
    out = putNumber(out, dx);
    *out++ = '\t';
    out = putNumber(out, dy);
    for (int e = 0; e < eyeCount; e++)
        for (int v = 0; v < 2; v++) {
            *out++ = '\t';
            // Unknown gaze leaves the corrected fields empty too, rather than showing the bare
            // offset as a position.
            if (eyes[e].known)
                out = writeDecimalSum(out, eyes[e].texts[v], eyes[e].lengths[v], v == 0 ? dx : dy);
        }
    *out++ = '\n';
    return out;
}

// A worker's buffers, kept from piece to piece.
struct PieceScratch {
    // The buffers grow when a piece needs more and are not shrunk, so their sizes say nothing
    // about the content; the filled lengths are kept apart in readPiece.
    std::vector<char> input;
    std::vector<char> text[2];
};

// Reads `size` bytes at `offset` of the pass's file into `out`: false with errno set.
static bool readWhole(int fd, char *out, size_t size, off_t offset) {
    while (size > 0) {
        // pread takes the offset as an argument and leaves the descriptor's own position alone,
        // which lets all workers read through one descriptor at once. It may return less than
        // asked, hence the loop.
        ssize_t count = pread(fd, out, size, offset);
        // A signal interrupted the call before anything was read; the same request is simply
        // repeated.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // Reaching the end of the file is no error to pread and sets no errno, so one is
            // supplied for the caller's message.
            if (count == 0) errno = EIO; // the file became shorter
            return false;
        }
        out += count, size -= (size_t)count, offset += count;
    }
    return true;
}

// Turns one piece into its output without knowledge of the others. It works on its own result and
// scratch and takes the lock just to fetch spare buffers, so it can run on several threads at
// once, or on the main thread when there are no workers.
static void readPiece(BidsPass &pass, size_t piece, PieceResult &result, PieceScratch &scratch) {
    const Recording &recording = *pass.recording;
    const RecordingFacts &facts = *pass.facts;
    size_t pieceStart = pass.pieceStarts[piece];
    size_t pieceSize = pass.pieceStarts[piece + 1] - pieceStart;
    if (scratch.input.size() < pieceSize) scratch.input.resize(pieceSize);
    if (!readWhole(pass.fd, scratch.input.data(), pieceSize, (off_t)pieceStart)) {
        // Saved in the result because errno belongs to this thread; the writing thread could not
        // see it.
        result.readError = errno;
        return;
    }
    const char *begin = scratch.input.data();
    const char *end = begin + pieceSize;
    // Where rows begin in this piece. If the sync line ends at byte 3,000,000 and the piece starts
    // at 2,100,000, rows count from 900,000 on; a piece wholly before the sync has none, a piece
    // after it starts at once. Messages are taken from the whole piece either way.
    const char *rowsFrom =
        begin +
        (facts.syncLineEnd > pieceStart ? std::min(facts.syncLineEnd - pieceStart, pieceSize) : 0);
    int eyes = facts.eyes;
    // BIDS: a text per eye; the table: one with every eye's columns.
    int texts = pass.table ? 1 : eyes;
    std::vector<char> *text = scratch.text;
    // Twice the input is a first guess at the output's size, not a limit: the row loop below
    // enlarges the buffer when needed.
    for (int t = 0; t < texts; t++)
        if (text[t].size() < pieceSize * 2 + 4096) text[t].resize(pieceSize * 2 + 4096);
    size_t used[2] = {0, 0};
    // Each piece starts with a cursor of its own, so the offset lookup shares no position with
    // other threads.
    DriftCursor cursor;
    for (const char *line = begin; line < end;) {
        const char *next = static_cast<const char *>(memchr(line, '\n', (size_t)(end - line)));
        next = next ? next + 1 : end;
        // Tested before the row check so that messages ahead of the sync are kept as well. In a
        // table pass they fall through and are dropped there, as they do not start with a digit.
        if (*line == 'M' && !pass.table && startsWith(line, next, "MSG")) {
            Event event;
            if (readMessage(line, next, &event)) result.events.push_back(std::move(event));
            line = next;
            continue;
        }
        if (line < rowsFrom || *line < '0' || *line > '9') {
            line = next;
            continue;
        }
        // The fields: the stamp, then x, y, pupil per eye.
        const char *fields[7];
        size_t lengths[7];
        int count = 0;
        // Stops after the fields of the wanted eyes; whatever else the line holds is ignored.
        // There is at least one field, since the line starts with a digit.
        for (const char *p = line; p < next && count < 1 + 3 * eyes;) {
            while (p < next && isBlank(*p)) p++;
            // A zero byte ends the field and, as the next round then finds an empty word, the
            // whole line.
            const char *start = p;
            while (p < next && !isBlank(*p) && *p != '\0') p++;
            if (p == start) break;
            fields[count] = start;
            lengths[count++] = (size_t)(p - start);
        }
        int64_t stamp = 0;
        // The entire first field must be a whole number; one such as 1234.5 leaves the end pointer
        // short of the field's end, and the line is skipped below.
        auto stampRead = std::from_chars(fields[0], fields[0] + lengths[0], stamp);
        int64_t ms = stamp - recording.syncTime;
        line = next;
        // Keeps rows from the sync on and below the loader's limit of EYE_TRACE_ENTRIES
        // milliseconds.
        if (stampRead.ptr != fields[0] + lengths[0] || ms < 0 || ms >= EYE_TRACE_ENTRIES) continue;
        int32_t dx = 0, dy = 0;
        if (pass.offsetsFromFile) {
            // No offset in force at this time leaves dx and dy at 0, and the corrected values then
            // equal the recorded ones.
            const DriftOffset *node = driftOffsetInForce(recording, cursor, (double)(uint32_t)ms);
            if (node) dx = node->dx, dy = node->dy;
        }
        int32_t trial = rowTrial(recording, ms);
        result.rows++;
        EyeValues values[2];
        for (int e = 0; e < eyes; e++) {
            readEye(fields, lengths, count, e, values[e]);
            if (!values[e].known) result.missing[e]++;
        }
        for (int t = 0; t < texts; t++) {
            // The row functions check no bounds, so 1024 free bytes are secured before each row.
            // One doubling gives that, since the buffer has at least 4096 bytes.
            if (used[t] + 1024 > text[t].size()) text[t].resize(text[t].size() * 2);
            // Formed anew for each row from the filled length, because a resize may have moved the
            // buffer.
            char *out = text[t].data() + used[t];
            out = pass.table ? putTableRow(out, fields[0], lengths[0], values, eyes, pass.pupil, dx,
                                           dy, trial, ms)
                             : putBidsRow(out, fields[0], lengths[0], values[t], dx, dy, trial, ms);
            used[t] = (size_t)(out - text[t].data());
        }
    }
    {
        // The lock is held just for moving buffers out of the store; compressing happens after it
        // is released, so workers do not wait for each other's zlib.
        std::lock_guard<std::mutex> hold(pass.lock);
        for (int t = 0; t < texts && !pass.spare.empty(); t++) {
            result.compressed[t] = std::move(pass.spare.back());
            // Drops the old bytes but keeps the memory, which is the point of reusing the buffer.
            result.compressed[t].clear();
            pass.spare.pop_back();
        }
    }
    for (int t = 0; t < texts; t++) {
        // Gzip members written one after another unpack as a single stream, so each piece can be
        // compressed by itself. The table takes its text as it is, and an eye without rows in this
        // piece adds no member.
        if (pass.table)
            result.compressed[t].assign(text[t].begin(), text[t].begin() + (long)used[t]);
        else if (used[t] > 0 &&
                 !appendGzipMember(text[t].data(), used[t], GZIP_LEVEL, result.compressed[t]))
            result.failed = true;
    }
}

// A worker's whole life: claim the next piece under the lock, read it without the lock, hand it
// over under the lock, until no piece is left or the pass is stopped.
static void readPiecesMain(BidsPass *pass) {
    size_t pieces = pass->pieceStarts.size() - 1;
    PieceScratch scratch;
    for (;;) {
        size_t piece;
        {
            std::unique_lock<std::mutex> hold(pass->lock);
            // Sleeps while the window is full. The first two conditions are there so that a
            // waiting worker also wakes when the pass is over, without which the final join would
            // hang.
            pass->changed.wait(hold, [&] {
                return pass->stop || pass->nextPiece >= pieces ||
                       pass->nextPiece < pass->written + BidsPass::WINDOW;
            });
            if (pass->stop || pass->nextPiece >= pieces) return;
            // Claimed before the lock is released, so another worker gets the following piece.
            piece = pass->nextPiece++;
        }
        PieceResult result;
        readPiece(*pass, piece, result, scratch);
        {
            std::lock_guard<std::mutex> hold(pass->lock);
            result.ready = true;
            // The slot is free: the claim was allowed only after the writer had emptied it of the
            // piece WINDOW places earlier.
            pass->results[piece % BidsPass::WINDOW] = std::move(result);
        }
        pass->changed.notify_all();
    }
}

// --- the files ---

static std::string jsonString(const std::string &text) {
    std::string out = "\"";
    // As unsigned char, so bytes of 0x80 and above, as in UTF-8 text, are not negative and pass
    // through unchanged instead of being escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            // Room for a backslash, u, four hex digits and the terminator.
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

static std::string jsonNumber(double value) {
    char text[32];
    // Ten significant digits hide the binary remainder of a division: 530 mm / 1000 is written as
    // 0.53, and a rate of 1000 without a decimal point.
    snprintf(text, sizeof text, "%.10g", value);
    return text;
}

static std::string jsonList(const char *const *names, size_t count) {
    std::string out = "[";
    for (size_t i = 0; i < count; i++) out += (i ? ", " : "") + jsonString(names[i]);
    return out + "]";
}

// `last` leaves out the comma after the entry, as JSON allows none before the closing brace; it
// must be set on the final entry and on no other. Null units leave out the Units key.
static std::string columnEntry(const char *name, const std::string &description, const char *units,
                               bool last = false) {
    std::string out = "  " + jsonString(name) + ": {\"Description\": " + jsonString(description);
    if (units) out += ", \"Units\": " + jsonString(units);
    return out + (last ? "}\n" : "},\n");
}

struct BidsFacts {
    // Borrowed, not owned: the recording's facts must outlive this struct.
    const RecordingFacts *facts;
    // Unlike RecordingFacts::rate it is positive, since exportBids puts 1000 in place of an
    // unknown rate.
    double rate;
    double startTime; // s: the first row after the sync
    std::string offsetsName;
    long offsetCount;
};

static std::string physioSidecar(const ExportSettings &settings, const BidsFacts &bids, int eye) {
    const RecordingFacts &facts = *bids.facts;
    std::string pupil = facts.pupil == "AREA"       ? "Pupil area"
                        : facts.pupil == "DIAMETER" ? "Pupil diameter"
                                                    : "Pupil size (the recording does not say "
                                                      "whether area or diameter)";
    // Either sign is enough: a model line in the header or a version text that names the tracker.
    // Without one the manufacturer is left out rather than assumed.
    bool eyeLink = !facts.model.empty() || facts.version.find("EYELINK") != std::string::npos;
    std::string out = "{\n";
    out += "  \"SamplingFrequency\": " + jsonNumber(bids.rate) + ",\n";
    out += "  \"StartTime\": " + jsonNumber(bids.startTime) + ",\n";
    out += "  \"Columns\": " + jsonList(PHYSIO_COLUMNS, std::size(PHYSIO_COLUMNS)) + ",\n";
    out += "  \"PhysioType\": \"eyetrack\",\n";
    out += "  \"RecordedEye\": " + jsonString(facts.eyeNames[eye]) + ",\n";
    out += "  \"SampleCoordinateSystem\": \"gaze-on-screen\",\n";
    if (eyeLink) out += "  \"Manufacturer\": \"SR-Research\",\n";
    // The model line is preferred, the version text stands in for it, and with neither the key is
    // omitted.
    std::string model = !facts.model.empty() ? facts.model : facts.version;
    if (!model.empty()) out += "  \"ManufacturersModelName\": " + jsonString(model) + ",\n";
    if (!facts.serial.empty())
        out += "  \"DeviceSerialNumber\": " + jsonString(facts.serial) + ",\n";
    out += "  \"SoftwareVersions\": " + jsonString(settings.softwareVersions) + ",\n";
    out += "  \"DriftCorrection\": {\"Description\": " +
           jsonString("The operator's drift offsets, in pixels, added to the recorded gaze; "
                      "each is in force from the millisecond after its time until the "
                      "next. The same offsets apply to " +
                      std::string(facts.eyes > 1 ? "both eyes." : "the recorded eye.")) +
           ", \"OffsetsFile\": " + jsonString(bids.offsetsName) +
           ", \"OffsetCount\": " + std::to_string(bids.offsetCount) + "},\n";
    std::string eyeName = facts.eyeNames[eye];
    out += columnEntry("timestamp", "Time stamp of the sample on the tracker's clock.", "ms");
    out += columnEntry("x_coordinate",
                       "Gaze position x-coordinate of the " + eyeName +
                           " eye, corrected: x_raw plus offset_x.",
                       "pixel");
    out += columnEntry("y_coordinate",
                       "Gaze position y-coordinate of the " + eyeName +
                           " eye, corrected: y_raw plus offset_y.",
                       "pixel");
    out += columnEntry("pupil_size",
                       pupil + " of the " + eyeName +
                           " eye as calculated by the eye-tracker, in arbitrary units.",
                       "arbitrary");
    out += columnEntry("x_raw", "Gaze position x-coordinate as recorded.", "pixel");
    out += columnEntry("y_raw", "Gaze position y-coordinate as recorded.", "pixel");
    out += columnEntry("offset_x", "Drift offset in force, x.", "pixel");
    out += columnEntry("offset_y", "Drift offset in force, y.", "pixel");
    out += columnEntry("trial",
                       "Trial (SYNCTIME message) the sample belongs to, from 1; 0 outside "
                       "every trial.",
                       nullptr);
    out += columnEntry("movie_time", "Time after the first SYNCTIME message (the movie's start).",
                       "ms", true);
    return out + "}\n";
}

static std::string eventsSidecar(const ExportSettings &settings, const RecordingFacts &facts) {
    std::string out = "{\n";
    out += "  \"Columns\": " + jsonList(EVENT_COLUMNS, std::size(EVENT_COLUMNS)) + ",\n";
    out += "  \"Description\": \"Messages logged by the eye-tracker, and the drift offsets "
           "applied to the gaze.\",\n";
    out += "  \"OnsetSource\": \"timestamp\",\n";
    out += "  \"StimulusPresentation\": {";
    // The geometry given by the user goes before what the recording says. Millimetres are divided
    // by 1000 because lengths are written in metres: a distance of 600 becomes 0.6.
    if (settings.screenGiven) {
        const ScreenGeometry &screen = settings.screen;
        out += "\"ScreenDistance\": " + jsonNumber(screen.distanceMm / 1000) +
               ", \"ScreenOrigin\": [\"top\", \"left\"], \"ScreenResolution\": [" +
               std::to_string(screen.widthPx) + ", " + std::to_string(screen.heightPx) +
               "], \"ScreenSize\": [" + jsonNumber(screen.widthMm / 1000) + ", " +
               jsonNumber(screen.heightMm / 1000) + "]";
    } else {
        out += "\"ScreenOrigin\": [\"top\", \"left\"]";
        // The recording can supply the resolution but not the physical size or distance, so those
        // keys are absent; exportBids tells the user so at the end.
        if (facts.displayWidth > 0)
            out += ", \"ScreenResolution\": [" + std::to_string(facts.displayWidth) + ", " +
                   std::to_string(facts.displayHeight) + "]";
    }
    out += "},\n";
    out += columnEntry("onset",
                       "Time of the event on the tracker's clock; for a message with a "
                       "display offset, its stamp minus that offset.",
                       "ms");
    out += columnEntry("duration", "Not recorded.", "ms");
    out += "  \"trial_type\": {\"Description\": \"What the row is; n/a for a message.\", "
           "\"Levels\": {\"drift_offset\": \"A drift offset, in force from the millisecond "
           "after its onset until the next; the message gives it as offset_x=DX "
           "offset_y=DY in pixels.\"}},\n";
    out += columnEntry("message", "The message as logged, without its stamp and offset.", nullptr,
                       true);
    return out + "}\n";
}

// The files of one export, made in a temporary folder inside the output folder.
struct BidsOutput {
    std::string folder;
    // Lies inside the output folder, so the final renames stay on one file system.
    std::string temporary;
    // Kept so that a failed export can take away the folders it made.
    std::vector<std::string> createdFolders; // by this export, outermost first
    // Plain file names, used for the path in the temporary folder and, at the commit, in the final
    // one.
    std::vector<std::string> names;          // made in `temporary`
    std::vector<int> fds;                    // parallel to `names`, -1 once closed
};

// Creates `folder` and the folders above it that are missing, as a dataset's
// sub-01/beh; those created are listed, innermost last. 0 or the errno.
static int createFolders(const std::string &folder, std::vector<std::string> &created) {
    struct stat status;
    // The end of the recursion: the first existing folder upwards. It is not listed, so it will
    // not be removed on failure.
    if (stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    // Trailing slashes are passed over before the parent is cut off: "data/sub-01/beh/" has the
    // parent "data/sub-01". A bare name has no slash and no parent to create, and for "/beh" the
    // slash is at 0, so the root is left alone.
    size_t slash = folder.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : folder.rfind('/', slash);
    if (slash != std::string::npos && slash > 0)
        if (int error = createFolders(folder.substr(0, slash), created); error != 0) return error;
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    // Pushed after the recursion, so parents come before their children. On an error the list
    // still holds what was made up to then.
    created.push_back(folder);
    return 0;
}

static void removeCreatedFolders(BidsOutput &output) {
    // Innermost first, as a folder must be empty to be removed. rmdir refuses one that holds
    // anything, so a folder with other files in it stays.
    for (size_t i = output.createdFolders.size(); i-- > 0;) rmdir(output.createdFolders[i].c_str());
    output.createdFolders.clear();
}

static ExitStatus openBidsOutput(const char *folder, BidsOutput &output) {
    output.folder = folder;
    if (int error = createFolders(output.folder, output.createdFolders); error != 0) {
        removeCreatedFolders(output);
        return failExport("cannot write into %s: %s.", folder, strerror(error));
    }
    // The process number keeps two exports running into the same folder apart.
    output.temporary = output.folder + "/.gazeexport.tmp." + std::to_string(getpid());
    if (mkdir(output.temporary.c_str(), 0777) != 0) {
        // Saved at once, because the clean-up calls below may overwrite errno.
        int error = errno;
        removeCreatedFolders(output);
        return failExport("cannot write into %s: %s.", folder, strerror(error));
    }
    return EXIT_STATUS_OK;
}

static int createBidsFile(BidsOutput &output, const std::string &name) {
    std::string path = output.temporary + "/" + name;
    // O_EXCL makes the call fail if the name is already there, so two outputs cannot end up in one
    // file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // Name and descriptor are entered together, which keeps the two lists parallel and lets
    // abandonBidsOutput find every file made so far.
    output.names.push_back(name);
    output.fds.push_back(fd);
    return fd;
}

static void abandonBidsOutput(BidsOutput &output) {
    // Files first, then the temporary folder, then the created ones: each removal relies on the
    // one before it having emptied the folder.
    for (size_t i = 0; i < output.names.size(); i++) {
        if (output.fds[i] >= 0) close(output.fds[i]);
        unlink((output.temporary + "/" + output.names[i]).c_str());
    }
    rmdir(output.temporary.c_str());
    removeCreatedFolders(output);
}

// The error comes as an argument rather than from errno, because the clean-up runs before the
// message is built.
static ExitStatus failBidsOutput(BidsOutput &output, int error) {
    abandonBidsOutput(output);
    return failExport("cannot write into %s: %s.", output.folder.c_str(), strerror(error));
}

// Every file synced, then each renamed into the folder, the folder synced.
static ExitStatus commitBidsOutput(BidsOutput &output) {
    // All files are synced and closed before the first rename, so a full disk reported this late
    // still leaves the folder without any of the new files.
    for (size_t i = 0; i < output.fds.size(); i++) {
        int fd = output.fds[i];
        // Marked as closed beforehand, so the clean-up after a failing close does not close the
        // same number again.
        output.fds[i] = -1;
        if (fsync(fd) != 0 || close(fd) != 0) {
            int error = errno;
            return failBidsOutput(output, error);
        }
    }
    for (size_t i = 0; i < output.names.size(); i++) {
        std::string from = output.temporary + "/" + output.names[i];
        std::string to = output.folder + "/" + output.names[i];
        // rename replaces a file of the same name from an earlier export in one step; a reader
        // sees the old or the new one, not half of it.
        if (rename(from.c_str(), to.c_str()) != 0) {
            int error = errno;
            return failBidsOutput(output, error);
        }
    }
    rmdir(output.temporary.c_str());
    // The renames are entries of the folder, not of the files, so the folder needs its own sync.
    // If that is not possible the files are still in place, and the export counts as done.
    int folder = open(output.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return EXIT_STATUS_OK;
}

static ExitStatus writeSmallFile(BidsOutput &output, const std::string &name, const void *data,
                                 size_t size) {
    int fd = createBidsFile(output, name);
    // Both calls leave their reason in errno, and a failed creation skips the write. On failure
    // the whole output is abandoned, so callers just return the status.
    if (fd < 0 || !writeWhole(fd, data, size)) {
        int error = errno;
        return failBidsOutput(output, error);
    }
    return EXIT_STATUS_OK;
}

// --- the export ---

struct BidsLoad {
    bool offsetsFromFile = false;
};

static void writeLoaderMessage(void *, MessageKind, const char *text) {
    // To stderr, since the wider table may itself be going to standard output.
    fputs(text, stderr);
}

static void takeBidsTrialStart(void *context, Recording &recording, int64_t startMs, bool first) {
    const BidsLoad &load = *static_cast<const BidsLoad *>(context);
    MessageSink messages = {writeLoaderMessage, nullptr};
    // The offsets file is loaded once, at the first trial start, and before that trial's own start
    // offset is added.
    if (first && load.offsetsFromFile) loadDriftOffsets(recording, messages);
    addTrialStartOffset(recording, messages, startMs, false);
}

// The file's pieces: about PIECE_BYTES each, cut after a line end.
static std::vector<size_t> cutPieces(const char *data, size_t size) {
    std::vector<size_t> starts = {0};
    size_t at = 0;
    // Looks for the first line end at least PIECE_BYTES after the last cut, so no line is split
    // between workers. A newline at byte 2,097,200 starts the next piece at 2,097,201; a file of
    // up to PIECE_BYTES stays one piece.
    while (size - at > PIECE_BYTES) {
        const char *cut = static_cast<const char *>(
            memchr(data + at + PIECE_BYTES, '\n', size - at - PIECE_BYTES));
        // No further line end: the rest, however long, belongs to the current piece.
        if (!cut) break;
        at = (size_t)(cut + 1 - data);
        // A cut at the very end of the file is not entered, as it would add an empty piece.
        if (at < size) starts.push_back(at);
    }
    starts.push_back(size);
    return starts;
}

// Why a pass stopped.
struct PassFailure {
    // An errno value, 0 for none; the same holds for readError.
    int writeError = 0;
    int readError = 0;
    bool memory = false; // zlib had none
    bool any() const { return writeError || readError || memory; }
};

// Reads every piece on worker threads and writes what each gives, in file order, to
// `fds` (one per eye, or the table's); the messages in `events`. `writeBehind`: the
// outputs are files to be synced at the end, so what is written starts going to the
// disk at once and the final sync has little left to wait for.
static PassFailure writePieces(BidsPass &pass, const int fds[2], bool writeBehind,
                               std::vector<Event> &events, long *rows, long missing[2]) {
    size_t pieces = pass.pieceStarts.size() - 1;
    // Sized before any worker starts: the workers write into these slots and the vector must not
    // move under them.
    pass.results.resize(BidsPass::WINDOW);
    unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the number is unknown; one worker is used then.
    unsigned workers = processors > 1 ? processors : 1;
    if (workers > 32) workers = 32;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; i++) {
        try {
            threads.emplace_back(readPiecesMain, &pass);
        } catch (const std::system_error &) {
            // The system refused another thread. The pass goes on with those already running, or
            // without any.
            break;
        }
    }
    PassFailure failure;
    PieceScratch scratch; // when no worker could be started
    off_t offsets[2] = {0, 0};
    int outputs = pass.table ? 1 : pass.facts->eyes;
    for (size_t piece = 0; piece < pieces; piece++) {
        PieceResult result;
        if (threads.empty()) {
            readPiece(pass, piece, result, scratch);
        } else {
            std::unique_lock<std::mutex> hold(pass.lock);
            // The slot this piece must arrive in. Waiting for pieces strictly by number is what
            // puts the output in file order, whichever worker finishes first.
            PieceResult &slot = pass.results[piece % BidsPass::WINDOW];
            pass.changed.wait(hold, [&] { return slot.ready; });
            result = std::move(slot);
            // Clears the ready flag, or the wait for the piece WINDOW places later would be
            // satisfied by this old one.
            slot = PieceResult();
            // Opens the window by one piece; the notification after the block wakes the workers
            // waiting for that.
            pass.written = piece + 1;
        }
        pass.changed.notify_all();
        failure.memory = result.failed;
        failure.readError = result.readError;
        // A piece that failed writes nothing, and the second eye is not written after a failure on
        // the first.
        for (int e = 0; e < outputs && !failure.any(); e++) {
            const std::vector<unsigned char> &bytes = result.compressed[e];
            if (!writeWhole(fds[e], bytes.data(), bytes.size())) {
                failure.writeError = errno;
                break;
            }
#ifdef SYNC_FILE_RANGE_WRITE
            if (writeBehind)
                sync_file_range(fds[e], offsets[e], (off_t)bytes.size(), SYNC_FILE_RANGE_WRITE);
#else
            (void)writeBehind;
#endif
            // The end of this output so far, where the next piece's range begins.
            offsets[e] += (off_t)bytes.size();
        }
        *rows += result.rows;
        missing[0] += result.missing[0];
        missing[1] += result.missing[1];
        // Pieces arrive in order, so the events gathered here are in file order, on which the
        // later stable sort relies.
        for (Event &event : result.events) events.push_back(std::move(event));
        // The emptied output buffers go back for the workers to fill again. The store holds at
        // most 48, two for each place in the window; beyond that they are freed with the result.
        std::lock_guard<std::mutex> hold(pass.lock);
        for (int e = 0; e < outputs; e++)
            if (pass.spare.size() < 2 * BidsPass::WINDOW)
                pass.spare.push_back(std::move(result.compressed[e]));
        if (failure.any()) {
            // Set under the lock, so a worker checking its wait condition cannot miss it. Pieces
            // already being read are finished, but their results are not used.
            pass.stop = true;
            break;
        }
    }
    // Wakes workers still waiting for room so that they see the stop or the end; the join would
    // otherwise not return. All threads must have ended before the caller's pass goes out of
    // scope.
    pass.changed.notify_all();
    for (std::thread &thread : threads) thread.join();
    return failure;
}

static std::string eventsText(const std::vector<Event> &events) {
    std::string text;
    for (const Event &event : events) {
        text += std::to_string(event.onset);
        // The duration is n/a in every row, and so is trial_type for a message: onset 984 with the
        // message CUE becomes 984, n/a, n/a, CUE, separated by tabs.
        text += event.driftOffset ? "\tn/a\tdrift_offset\t" : "\tn/a\tn/a\t";
        text += event.message;
        text += '\n';
    }
    return text;
}

// The recording loaded (its sync, trials and offsets) and its file mapped for the
// second reading.
struct SecondReading {
    // The pass and the sidecars point into this struct, so it is declared before them in both
    // exports and outlives them.
    Recording recording;
    BidsLoad load;
    const char *data = nullptr;
    size_t size = 0;
    // Kept open beside the mapping: the mapping serves readFacts and cutPieces, the descriptor the
    // workers' own reads.
    int fd = -1;
    RecordingFacts facts;
    ~SecondReading() {
        if (data) munmap(const_cast<char *>(data), size);
        if (fd >= 0) close(fd);
    }
};

static ExitStatus loadAndMap(const ExportSettings &settings, SecondReading &reading) {
    // The recording is opened again after loading, which a pipe does not allow.
    if (strcmp(settings.recordingName, "pipe:") == 0)
        return failExport("the recording must be a file: standard input is not read.");
    Recording &recording = reading.recording;
    copyFileName(recording.ascFileName, settings.recordingName);
    const char *ascFileName = recording.ascFileName;
    off_t ascSize = 0;
    if (int error = checkRecordingReadable(ascFileName, &ascSize); error != 0)
        return failExport("cannot read the recording %s: %s.", ascFileName, strerror(error));
    if (ExitStatus status = settleExportOffsets(settings, recording, &reading.load.offsetsFromFile);
        status != EXIT_STATUS_OK)
        return status;

    EyeTraceReader reader;
    reader.messages = {writeLoaderMessage, nullptr};
    // Handed back to takeBidsTrialStart as its context, so it must be set, with offsetsFromFile
    // already settled, before loadEyeTrace runs.
    reader.context = &reading.load;
    reader.trialStart = takeBidsTrialStart;
    loadEyeTrace(recording, reader);
    // Without a sync neither the movie time nor the trials are defined, so this ends the export
    // before any output is created.
    if (recording.syncTime < 0)
        return failExport(
            "%s has no SYNCTIME message, so its samples have no movie time: nothing exported.",
            ascFileName);

    int fd = open(ascFileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failExport("cannot read the recording %s: %s.", ascFileName, strerror(errno));
    struct stat status;
    // An empty file cannot be mapped; data then stays null, and preparePass makes a single empty
    // piece.
    if (fstat(fd, &status) == 0 && status.st_size > 0) {
        size_t size = (size_t)status.st_size;
        void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            int error = errno;
            // Closed by hand, since the descriptor has not yet been given to `reading`, whose
            // destructor closes it later.
            close(fd);
            return failExport("cannot read the recording %s: %s.", ascFileName, strerror(error));
        }
        reading.data = static_cast<const char *>(mapped);
        reading.size = size;
    }
    reading.fd = fd;
    // Must come after the load, because the sync line is recognised by the time the loader found.
    if (reading.data) readFacts(reading.data, reading.size, recording.syncTime, reading.facts);
    return EXIT_STATUS_OK;
}

static void preparePass(SecondReading &reading, BidsPass &pass) {
    pass.recording = &reading.recording;
    pass.facts = &reading.facts;
    pass.offsetsFromFile = reading.load.offsetsFromFile;
    pass.fd = reading.fd;
    // With no data there is still one piece, of no bytes: the code that counts pieces as the
    // entries less one stays valid.
    pass.pieceStarts =
        reading.data ? cutPieces(reading.data, reading.size) : std::vector<size_t>{0, 0};
}

// The order matters: load, create the sample files in the temporary folder, run the pass, build
// the events, write the small files, and commit last. Every failure before the commit removes what
// was made.
ExitStatus exportBids(const ExportSettings &settings) {
    if (settings.outputName[0] == '\0')
        return failExport("the BIDS export needs its folder: -o FOLDER.");
    SecondReading reading;
    if (ExitStatus status = loadAndMap(settings, reading); status != EXIT_STATUS_OK) return status;
    Recording &recording = reading.recording;
    const RecordingFacts &facts = reading.facts;
    const char *ascFileName = recording.ascFileName;
    BidsLoad &load = reading.load;
    if (!facts.eyesKnown)
        fprintf(stderr,
                "gazeexport: %s has no SAMPLES line naming the eye: exported as one eye, "
                "the left.\n",
                ascFileName);

    BidsOutput output;
    if (ExitStatus result = openBidsOutput(settings.outputName, output); result != EXIT_STATUS_OK)
        return result;
    std::string base = settings.bidsBase;
    int physio[2] = {-1, -1};
    // Created before the long pass, so an unwritable folder is reported before the work is done.
    for (int e = 0; e < facts.eyes; e++) {
        physio[e] = createBidsFile(output, base + "_recording-eye" + std::to_string(e + 1) +
                                               "_physio.tsv.gz");
        if (physio[e] < 0) {
            int error = errno;
            return failBidsOutput(output, error);
        }
    }

    BidsPass pass;
    preparePass(reading, pass);
    std::vector<Event> events;
    long rows = 0, missing[2] = {0, 0};
    PassFailure failure = writePieces(pass, physio, true, events, &rows, missing);
    // A write error concerns the output folder and gets its message; the other two failures are
    // told apart below, after the same clean-up.
    if (failure.writeError != 0) return failBidsOutput(output, failure.writeError);
    if (failure.any()) {
        abandonBidsOutput(output);
        return failure.memory ? failExport("not enough memory to compress the samples.")
                              : failExport("cannot read the recording %s: %s.", ascFileName,
                                           strerror(failure.readError));
    }

    // The drift offsets in force, each where the offsets file puts it.
    long offsetCount = 0;
    // The list is written out only when an offsets file is in use; otherwise there are no such
    // rows and the count stays 0.
    if (load.offsetsFromFile) {
        for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next) {
            std::string message =
                "offset_x=" + std::to_string(node->dx) + " offset_y=" + std::to_string(node->dy);
            // The stamp puts the offset on the tracker's clock, the same scale as the messages, so
            // that both can be sorted together.
            events.push_back({driftOffsetStamp(recording, node->time), true, message});
            offsetCount++;
        }
    }
    // Onsets can run against the file order: a message stamped 1005 with offset 20 has onset 985
    // and goes before one stamped 1000. Equal onsets keep their order, with messages before drift
    // offsets, which were appended last.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.onset < b.onset; });
    std::string eventText = eventsText(events);
    std::vector<unsigned char> eventsCompressed;
    if (!appendGzipMember(eventText.data(), eventText.size(), GZIP_LEVEL, eventsCompressed)) {
        abandonBidsOutput(output);
        return failExport("not enough memory to compress the events.");
    }

    BidsFacts bids = {&facts, facts.rate, 0,
                      load.offsetsFromFile ? recording.offsetsFileName : "n/a", offsetCount};
    if (bids.rate <= 0) {
        // The sidecar needs a rate, so this one is assumed and the user is told of it.
        bids.rate = 1000;
        fprintf(stderr,
                "gazeexport: %s does not give its sampling rate (no SAMPLES line with RATE): "
                "written as 1000 Hz.\n",
                ascFileName);
    }
    // Milliseconds after the sync become seconds: a first sample at 250 gives 0.25. With none, or
    // one at 0, the start stays 0.
    if (recording.firstSampleMs > 0) bids.startTime = (double)recording.firstSampleMs / 1000;
    // The events belong to the tracker, not to an eye, so each eye gets the same compressed table
    // next to its own sample sidecar.
    for (int e = 0; e < facts.eyes; e++) {
        std::string name = base + "_recording-eye" + std::to_string(e + 1);
        std::string physioJson = physioSidecar(settings, bids, e);
        std::string eventsJson = eventsSidecar(settings, facts);
        if (ExitStatus result =
                writeSmallFile(output, name + "_physio.json", physioJson.data(), physioJson.size());
            result != EXIT_STATUS_OK)
            return result;
        if (ExitStatus result = writeSmallFile(output, name + "_physioevents.tsv.gz",
                                               eventsCompressed.data(), eventsCompressed.size());
            result != EXIT_STATUS_OK)
            return result;
        if (ExitStatus result = writeSmallFile(output, name + "_physioevents.json",
                                               eventsJson.data(), eventsJson.size());
            result != EXIT_STATUS_OK)
            return result;
    }
    // Up to here nothing stands under its final name; messages of success follow only after this.
    if (ExitStatus result = commitBidsOutput(output); result != EXIT_STATUS_OK) return result;
    if (!settings.screenGiven)
        fprintf(stderr,
                "gazeexport: no -screen given: StimulusPresentation has %s, but the BIDS "
                "validator also needs ScreenSize and ScreenDistance (-screen "
                "W,H,MM_W,MM_H,DIST_MM).\n",
                facts.displayWidth > 0 ? "the resolution from DISPLAY_COORDS"
                                       : "no resolution (no DISPLAY_COORDS message)");
    fprintf(stderr, "gazeexport: %ld samples of %d eye%s (%ld without gaze", rows, facts.eyes,
            facts.eyes > 1 ? "s" : "", missing[0]);
    if (facts.eyes > 1) fprintf(stderr, " and %ld", missing[1]);
    fprintf(stderr, "), %zu events written to %s.\n", events.size(), output.folder.c_str());
    return EXIT_STATUS_OK;
}

// --- the wider table ---

std::string wideTableHeader(const char *const *eyeNames, int eyes, bool pupil) {
    // The eye's name is appended only when names are given: x_left and x_right for two eyes, plain
    // x for one.
    auto named = [&](const char *column, int eye) {
        return eyeNames ? std::string(column) + "_" + eyeNames[eye] : std::string(column);
    };
    // The order must match putTableRow. One eye without pupil gives time, movie_ms, trial, x, y,
    // dx, dy, x_corrected, y_corrected.
    std::string header = "time\tmovie_ms\ttrial";
    for (int e = 0; e < eyes; e++) {
        header += "\t" + named("x", e) + "\t" + named("y", e);
        if (pupil) header += "\t" + named("pupil", e);
    }
    header += "\tdx\tdy";
    for (int e = 0; e < eyes; e++)
        header += "\t" + named("x_corrected", e) + "\t" + named("y_corrected", e);
    return header + "\n";
}

ExitStatus exportWideTable(const ExportSettings &settings) {
    SecondReading reading;
    if (ExitStatus status = loadAndMap(settings, reading); status != EXIT_STATUS_OK) return status;
    const RecordingFacts &facts = reading.facts;
    const char *ascFileName = reading.recording.ascFileName;
    if (settings.bothEyes && facts.eyes < 2)
        return failExport("%s records one eye: -eyes both needs a binocular recording.",
                          ascFileName);
    // Without bothEyes it is the first eye of the sample line that is written, also in a binocular
    // recording.
    int eyes = settings.bothEyes ? 2 : 1;
    TableOutput output;
    if (ExitStatus status = openTableOutput(settings.outputName, ascFileName,
                                            reading.recording.offsetsFileName, &output);
        status != EXIT_STATUS_OK)
        return status;
    std::string header =
        wideTableHeader(settings.bothEyes ? facts.eyeNames : nullptr, eyes, settings.pupilColumn);
    if (!writeWhole(output.fd, header.data(), header.size())) return failTableOutput(output, errno);
    BidsPass pass;
    preparePass(reading, pass);
    pass.table = true;
    pass.pupil = settings.pupilColumn;
    // The table keeps only the eyes it names.
    RecordingFacts shown = facts;
    // Narrowed in a copy, so the names in `facts` stay for the messages. readPiece takes its eye
    // count from here: with one eye it reads four fields of each line and ignores the second eye.
    // The copy must live until the pass has ended.
    shown.eyes = eyes;
    pass.facts = &shown;
    std::vector<Event> events;
    long rows = 0, missing[2] = {0, 0};
    // One output, since a table pass writes all eyes into a single text.
    int fds[2] = {output.fd, -1};
    // Early write-out is asked for only when the table goes to a temporary file first. The events
    // stay empty in a table pass; the argument is there because the function needs one.
    PassFailure failure =
        writePieces(pass, fds, !output.file.temporary.empty(), events, &rows, missing);
    if (failure.writeError != 0) return failTableOutput(output, failure.writeError);
    // A memory failure needs no case here: that flag is set by the gzip step, which a table pass
    // does not run.
    if (failure.readError != 0) {
        abandonReplacementFile(&output.file);
        return failExport("cannot read the recording %s: %s.", ascFileName,
                          strerror(failure.readError));
    }
    // The success message below must wait for this, as finishing the output can still fail.
    if (ExitStatus status = finishTableOutput(output); status != EXIT_STATUS_OK) return status;
    fprintf(stderr, "gazeexport: %ld samples (%ld without gaze", rows, missing[0]);
    if (eyes > 1)
        fprintf(stderr, " in the %s eye, %ld in the %s", facts.eyeNames[0], missing[1],
                facts.eyeNames[1]);
    fprintf(stderr, ") written to %s.\n",
            output.name.empty() ? "standard output" : output.name.c_str());
    return EXIT_STATUS_OK;
}
