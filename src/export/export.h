// The corrected gaze as a table: one row per sample line of a recording at or after its
// first SYNCTIME message, with the drift offsets the players apply, tab-separated.
//
// The recording is read by the players' own loader (eyedata.h), which hands every sample
// line after the sync to a hook; the rows are kept as compact records, cut into chunks,
// formatted by worker threads and written in file order by one writer thread, while the
// recording is still loading when the table goes to a file. Needs neither a window nor
// the media engine. Runs on the main thread; besides what it is given it works on the
// eye-data globals, as the players do.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eyedata/eyedata.h"

// The screen the movie was shown on, for the BIDS export's StimulusPresentation.
struct ScreenGeometry {
    int widthPx = 0;
    int heightPx = 0;
    double widthMm = 0;
    double heightMm = 0;
    double distanceMm = 0; // from the eye to the screen
};

// What one export works on, as the command line gives it.
struct ExportSettings {
    const char *recordingName = ""; // the ASC file; standard input is refused
    // The drift offsets; empty: the recording's name with its last four characters
    // replaced by ".driftoffsets". A missing file means every offset is 0.
    const char *offsetsName = "";
    // The table, replaced whole once written; empty: stdout. For the BIDS export the
    // folder the files go to (required).
    const char *outputName = "";

    // The BIDS export (`exportBids`).
    const char *bidsBase = "sub-01_task-movie_run-1"; // the entities every file name starts with
    bool screenGiven = false;                         // else from the recording's DISPLAY_COORDS
    ScreenGeometry screen;
    const char *softwareVersions = "gazeexport"; // the sidecars' SoftwareVersions

    // The table's wider forms (`exportWideTable`).
    bool bothEyes = false;    // x, y and the sums per eye of a binocular recording
    bool pupilColumn = false; // the pupil size beside each eye's x and y
};

// The table's first line.
extern const char *const EXPORT_HEADER_LINE;

// Writes the table of `settings.recordingName` and says on standard error how many rows
// went where. Loads the recording into a record of its own, with the loader's messages
// on standard error, and expects `programProfile` to be set (which of them it sends).
// Returns EXIT_STATUS_OK; every failure prints "gazeexport: <why>." on standard error
// and returns EXIT_STATUS_FAILURE, leaving an earlier output file as it was.
ExitStatus exportGaze(const ExportSettings &settings);

// Writes the BIDS eye-tracking recording of `settings.recordingName` into the folder
// `settings.outputName`: per recorded eye `<base>_recording-eyeN_physio.tsv.gz` and its
// `.json`, `<base>_recording-eyeN_physioevents.tsv.gz` and its `.json`. The files are
// made in a temporary folder inside it and each renamed into place once all are
// complete, so a failure leaves every earlier file as it was. Messages as `exportGaze`.
ExitStatus exportBids(const ExportSettings &settings);

// The table with more columns: every eye of a binocular recording (`bothEyes`) and the
// pupil size (`pupilColumn`), each row with the columns the table has and the same
// values in them. Written as `exportGaze` writes its table and with its messages.
ExitStatus exportWideTable(const ExportSettings &settings);
// Its first line: the table's columns with the pupil after each eye's x and y, each
// named with "_" and the eye's name from `eyeNames` (null: one eye, plain names).
std::string wideTableHeader(const char *const *eyeNames, int eyes, bool pupil);

// Reads "W,H,MM_W,MM_H,DIST_MM" (pixels, millimetres); false unless all five are
// positive numbers and the pixels whole.
bool parseScreenGeometry(const char *text, ScreenGeometry *screen);

// --- the pieces, for the export's own files and its tests ---

// Shared by both exports (export.cpp).

// Opens `name` to read it whole, as the loader will: 0 or the errno that stops it.
int checkRecordingReadable(const char *name, off_t *size);
// The offsets file of `settings` in `recording.offsetsFileName`; whether it is there in
// `*present`. A missing file means no corrections (every offset 0), as in the players.
// One that is there but cannot be read is an error, since its corrections would be lost.
ExitStatus settleExportOffsets(const ExportSettings &settings, Recording &recording, bool *present);

// Gzip (gzip.cpp).

// Appends `size` bytes of `data` to `out` as one complete gzip member at zlib's
// `level`. Members written one after another are one valid gzip file, which lets the
// blocks of a long file be compressed at once on several processors. False when zlib
// fails (no memory).
bool appendGzipMember(const char *data, size_t size, int level, std::vector<unsigned char> &out);

// One record per row: this head, then the x and y texts.
struct RecordHead {
    uint32_t stamp;
    int32_t trial; // as first given while the load goes on (see `Chunk::finalTrials`)
    uint16_t lengths[2];
};
// A row's record holds at most this much besides the bytes of its line: its head and
// two numbers written afresh.
constexpr size_t RECORD_EXTRA = sizeof(RecordHead) + 2 * 64 + 16;

// Fields: the x and y texts of a sample line as the table writes them (fields.cpp).

// Writes the x text and then the y text of `line` to `out` and their lengths to
// `lengths` (both 0 when the gaze is missing): the recorded text when it is a plain
// decimal ([+-]digits[.[digits]] or [+-].digits, which the loader read whole), else the
// shortest fixed-point decimal that gives the stored value back (an exponent, "inf"...).
// Needs `line.length` + RECORD_EXTRA bytes of room.
void keepGazeTexts(const EyeSampleLine &line, char *out, uint16_t lengths[2]);

// Copies `length` bytes, up to 16 with one fixed-size move (the compiler's, not a library
// call): then both sides need 16 bytes of room. Returns the end of the copy.
inline char *copyShort(char *out, const char *text, size_t length) {
    if (length <= 16)
        memcpy(out, text, 16);
    else
        memcpy(out, text, length);
    return out + length;
}

// Sums (table.cpp).

// Writes the plain decimal `text` plus the whole number `offset`, exactly, with as many
// fraction digits as the text has (and a dot when it ends in one); no "-" on a zero.
// Returns the end; needs `length` + 13 bytes of room.
char *writeDecimalSum(char *out, const char *text, size_t length, int32_t offset);

// Trials (export.cpp).

// The trial column of the row at `ms` after the sync: the players' trial lookup
// (`findTrial`), 1-based, except on a later trial's own start, which still carries the
// trial before's offset (an offset is in force from the millisecond after its time) and
// so is labelled with that trial, as the first trial's start is labelled 0. 0 outside
// every trial.
int32_t rowTrial(const Recording &recording, int64_t ms);

// The rows and their chunks.

// The rows as the loader hands them over. The memory is reserved once for the most a
// recording of its size can need, so records never move while other threads read them;
// only what is used becomes resident.
struct RowStore {
    char *records = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    long count = 0;
    long missing = 0; // rows without gaze
};

// Where the offset in force changes, in row order.
struct OffsetChange {
    long row;
    int32_t dx;
    int32_t dy;
};

// The rows are formatted in chunks of this many, each by whichever worker is free.
constexpr long CHUNK_ROWS = 16384;
// Rows in a row with the same first trial and milliseconds that do not go back: what
// is needed to check that trial once the table is finished, without the rows.
struct TrialRun {
    int64_t firstMs;
    int64_t lastMs;
    int32_t trial;
};
struct Chunk {
    const Recording *recording = nullptr; // the rows' recording, loaded
    const char *records = nullptr;        // the first row's record
    const char *recordsEnd = nullptr;     // past the last row's record
    long firstRow = 0;
    long rows = 0;
    std::vector<OffsetChange> offsets; // the offset at the first row, then each change
    std::vector<TrialRun> runs;        // the rows' first trials
    bool finalTrials = false;          // `rowTrial` over the finished table, not the first guess
};

// Whether every row of `runs` was first given the trial `rowTrial` gives over the
// finished table of `recording`. False also where it cannot tell (a trial table out of
// time order): the table is then written again.
bool runsAsPredicted(const Recording &recording, const std::vector<TrialRun> &runs);

// Formats `chunk` into `text` (grown when needed); returns its length.
size_t formatChunk(const Chunk &chunk, std::vector<char> &text);

// The output (table.cpp).

struct TableOutput {
    int fd = -1;
    std::string name;     // as given; empty for standard output
    ReplacementFile file; // its temporary file; none for standard output
};
// Standard output for an empty `name`, else a file that replaces `name` once complete,
// so an interrupted or failed export never leaves a partial table under its name, in
// `*output`. EXIT_STATUS_FAILURE, said, when it cannot be written or is one of the two
// inputs.
ExitStatus openTableOutput(const char *name, const char *recordingName, const char *offsetsName,
                           TableOutput *output);
// Puts a complete table in place; EXIT_STATUS_FAILURE, said, when that fails.
ExitStatus finishTableOutput(TableOutput &output);
// Removes what was written and says why: EXIT_STATUS_FAILURE for the write error `error`.
ExitStatus failTableOutput(TableOutput &output, int error);

// The pipeline (table.cpp): chunks are formatted by workers and written in order by a
// writer thread; workers stay at most SLOTS chunks ahead of the writing, which bounds
// the memory.
struct Pipeline {
    static constexpr long SLOTS = 16;
    const TableOutput *output = nullptr;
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
    // Set: the records of each chunk written are given back to the system, so the
    // memory stays that of the chunks in flight however long the recording.
    char *releaseFrom = nullptr;
    std::vector<std::thread> threads;
};
// Starts a few workers and the writer, which writes the header line first; false, with
// none left running, when that is not possible.
bool startPipeline(Pipeline &pipeline);
// Hands a complete chunk to the workers.
void sealChunk(Pipeline &pipeline, Chunk &&chunk);
// Ends the input and waits for every chunk sealed so far to be written: the first write
// error, or 0.
int finishPipeline(Pipeline &pipeline);
// Without threads: the header and every chunk formatted and written in turn; the first
// write error, or 0.
int writeChunksInTurn(const TableOutput &output, const std::deque<Chunk> &chunks);

// Says "gazeexport: <why>." on standard error; returns EXIT_STATUS_FAILURE for the caller
// to hand up.
[[gnu::format(printf, 1, 2)]] ExitStatus failExport(const char *format, ...);
