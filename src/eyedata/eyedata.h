// Eye-trace store, trial table and drift-offset list, one `Recording` each.
//
// A recording is filled once by `loadEyeTrace` (`loadRecording` in the players; it parses
// the later parts of a long file on helper threads of their own) on the thread that owns
// it and afterwards read, and in the case of the offset list also extended by clicks and
// shortened by undo, by that thread only: no locks. Recordings share nothing, so several
// may be loaded in one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options/options.h"

// --- eye-trace store ---

// One millisecond of gaze, as the last sample line that reached it wrote it.
struct EyeSample {
    int32_t time; // the sample line's own time stamp
    float x;      // movie picture column; negative: no gaze known
    float y;      // movie picture row; negative: no gaze known
};
static_assert(sizeof(EyeSample) == 12, "the store is 12 bytes per millisecond");

// 24 hours at one entry per millisecond after `syncTime`.
constexpr int64_t EYE_TRACE_ENTRIES = 86400000;

// A span [startMs, endMs) of milliseconds after the sync without a gaze sample.
struct GazeGap {
    int64_t startMs;
    int64_t endMs;
};

// One correction, in force from `time` (ms after `syncTime`, compared unsigned).
struct DriftOffset {
    uint32_t time;
    int32_t dx;
    int32_t dy;
    DriftOffset *next;
};

// Whether the offsets file was read. While it was not, the load adds a zero offset at
// every trial start. The values are those the record has always held.
enum OffsetsFileState : int { OFFSETS_FILE_NOT_READ = 0, OFFSETS_FILE_READ = -1 };

// One recording's eye data and corrections. Not copyable: it owns its store's
// address space and its list's nodes, both given back when it is destroyed.
struct Recording {
    Recording() = default;
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;
    ~Recording();

    // The files, set by the owner before the load.
    char ascFileName[FILE_NAME_SIZE] = "";
    char offsetsFileName[FILE_NAME_SIZE] = ""; // empty: the offsets go to standard output

    // The store: 12 bytes per millisecond after `syncTime`. It reads as zero before it
    // is filled; its memory is reserved, not touched, so only the milliseconds that the
    // recording covers cost resident memory. Null until the first load, and if the
    // reservation failed (then no sample is stored).
    EyeSample *eyeTrace = nullptr;
    int64_t storeDirtyEntries = 0; // entries below it may hold data of an earlier load
    // Time of the first SYNCTIME message, -1 until one is seen: its stamp, or for
    // "MSG stamp delay SYNCTIME" the stamp minus the delay. Wider than the recorder's
    // 32-bit clock so that no stamp of that clock is cut.
    int64_t syncTime = -1;
    // Entries 0..trialCount-1: trial starts in ms after `syncTime` (each SYNCTIME
    // message's time, read as `syncTime` is); entry trialCount: the index of the last
    // sample stored; entry trialCount + 1: -1. Grows with the file.
    std::vector<int32_t> trialStarts = {0, -1};
    int32_t trialCount = 0;
    // From each line that has a time stamp but no position (a blink, a tracker loss) up
    // to the next sample, sorted, apart and not empty. The store carries the last
    // position over these spans, as it always has.
    std::vector<GazeGap> gazeGaps;
    // The first and the last millisecond that a sample reached; -1 without samples.
    int64_t firstSampleMs = -1;
    int64_t lastSampleMs = -1;

    // The offset list: the head is the first node ever added (a click earlier than it
    // takes its place); the cursor is where the last insertion or lookup stopped. Change
    // them only through the operations below, which keep the players' ordering rules.
    DriftOffset *driftOffsetsHead = nullptr;
    DriftOffset *driftOffsetsCursor = nullptr;
    OffsetsFileState offsetsLoaded = OFFSETS_FILE_NOT_READ;
    // The clicked nodes still in the list, oldest first: what `u` may take back.
    std::vector<DriftOffset *> clickedOffsets;

    // The journal of clicks beside the offsets file.
    int journalFd = -1;
    bool journalFailed = false; // said once; nothing more is written this run
    // The journal this record has written to: it is this run's, not an interrupted
    // one's (only a reload, as tests do, meets it again).
    std::string journalWrittenHere;
};

// How many bytes of the store are resident: the pages that loads have written and not
// given back (a load gives back what an earlier one wrote). 0 without a store. Asks the
// kernel page by page, for tests and benchmarks.
size_t eyeTraceResidentBytes(const Recording &recording);

// Gives back the store's address space and frees the list (the journal is closed, not
// removed); the record is as new after it. The destructor does the same.
void freeRecording(Recording &recording);

// --- messages ---

// What loading says: `progress` lines (the players print them on standard output) and
// `notice`s, errors and reports (standard error).
enum class MessageKind { progress, notice };
struct MessageSink {
    void (*write)(void *context, MessageKind kind, const char *text) = nullptr; // null: dropped
    void *context = nullptr;
};
// The players' sink: progress on standard output, notices on standard error.
MessageSink standardMessageSink();
// Formats one message and hands it to `sink`.
void sendMessage(const MessageSink &sink, MessageKind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// --- loading ---

// One line of the recording as the loader hands it to `EyeTraceReader::sampleLine`.
struct EyeSampleLine {
    int64_t time;     // its time stamp, at or after `syncTime`
    const char *text; // the line as read, `length` bytes with its line end (a NUL ends it early)
    size_t length;
    bool gazeKnown; // stored as x, y; false: the position is missing ('.' or not a number)
    float x;        // as stored, when the gaze is known
    float y;
};

// What a load tells its caller as it goes, and where its messages go. Each function is
// called on the loading thread with `context`, and may be null.
struct EyeTraceReader {
    MessageSink messages;
    void *context = nullptr;
    // At each SYNCTIME message taken, in file order, once its trial start (`startMs`
    // after the sync) is in the table; `first` for the one that set `syncTime`. The
    // caller loads the offsets here, before any sample is stored.
    void (*trialStart)(void *context, Recording &recording, int64_t startMs, bool first) = nullptr;
    // Once the file is read (or could not be opened) and the table is complete, before
    // the closing messages.
    void (*dataRead)(void *context, Recording &recording) = nullptr;
    // For every line after the first SYNCTIME message that starts with a time stamp
    // within the store's 24 hours from the sync: each sample it stores, in file order
    // (repeated stamps each), and each line whose position is missing, which it does not
    // store. Null, as in the players, costs nothing; set, the file is read in one part.
    // The text is only valid during the call.
    void (*sampleLine)(void *context, const EyeSampleLine &line) = nullptr;
    // Every other line that is neither a sample nor a SYNCTIME message (messages, events,
    // the header), before the first SYNCTIME too, in file order, `length` bytes with its
    // line end. Null costs nothing; set, the file is read in one part.
    void (*otherLine)(void *context, Recording &recording, const char *text,
                      size_t length) = nullptr;
    // "SYNC: <line>" as a notice for every SYNCTIME message taken (the players).
    bool echoSyncLines = false;
};

// Reads `recording.ascFileName` into the store and the trial table, and only that: the
// offsets are the caller's (`reader.trialStart`). Reports a missing file and goes on with an empty
// store. Time stamps outside the recorder's 32-bit clock (0 to 4294967295) are
// ignored, a SYNCTIME message with one with a notice; samples more than 24 hours after
// the sync are skipped and counted in one notice. May be called again: each call
// starts from an empty store, table and list. Different recordings may load on
// different threads at once.
void loadEyeTrace(Recording &recording, const EyeTraceReader &reader);

// What a program's load says and does beyond reading the data, from its profile.
struct LoadRules {
    bool echoSyncLines = false;     // "SYNC: <line>" for every SYNCTIME message taken
    bool reportZeroOffsets = false; // a line for each zero offset added at a trial start
    bool recoversJournal = true;    // an interrupted run's corrections applied once read
};
// The rules of `profile`'s program; without a profile, no optional lines and the journal
// recovered.
LoadRules loadRulesOf(const ProgramProfile *profile);

// The players' load: `loadEyeTrace` with the offsets file read at the first SYNCTIME
// message (or a zero offset added at every trial start when it could not be read), and
// once the data are read the corrections of an interrupted run recovered
// (`recoverDriftOffsets`) where `rules` say so.
void loadRecording(Recording &recording, const MessageSink &messages, const LoadRules &rules);
// A trial start's zero offset, as the players' load adds it while no offsets file was
// read (`offsetsLoaded` OFFSETS_FILE_NOT_READ); with `reportZeroOffsets` each is said.
void addTrialStartOffset(Recording &recording, const MessageSink &messages, int64_t startMs,
                         bool reportZeroOffsets);

// --- where the recording has no gaze ---

// Whether the recording holds no sample for `ms` after the sync: inside a gap, before
// the first sample, after the last one, or with no samples at all. A binary search.
bool gazeSampleMissing(const Recording &recording, int64_t ms);

// The trial (index into trialStarts) whose span holds T ms, compared unsigned; -1 at or
// before the first trial's start, at or after the end of the data, or with no trials.
int findTrial(const Recording &recording, uint32_t T);

// The recorded gaze at `ms` after the sync: false (and nothing written) outside the
// store. A stored position may still be negative (no gaze known yet).
bool lookupGaze(const Recording &recording, int64_t ms, float *x, float *y);

// --- drift offsets ---
//
// Every change of a recording's list goes through the operations below. Clicked
// corrections are also written to a journal beside the offsets file (its name plus
// ".journal") as they happen, so that a run that does not end cleanly loses none.

// Read-only views: the first node ever added (null while empty), and where the last
// insertion or lookup stopped.
const DriftOffset *firstDriftOffset(const Recording &recording);
const DriftOffset *driftOffsetCursor(const Recording &recording);

// Moves the cursor to the last node after the head whose time is below `time`, or to
// the head when there is none; returns it (null for an empty list).
const DriftOffset *findDriftOffset(Recording &recording, uint32_t time);

// Where a reader of the list stands; it belongs to the reader, so readers of one list
// (the player, an offline render, an export) do not move each other.
struct DriftCursor {
    const DriftOffset *node = nullptr;
};
// The marker's lookup: the offset in force when the movie is at `ms` after the sync.
// The cursor follows playback: it walks on from where it stands (from the head when it
// stands nowhere), and from the head again after a step back in time. Changes nothing
// but `cursor`. Null for an empty list. A cursor must be rewound after an undo, which
// may free the node it stands on.
const DriftOffset *driftOffsetInForce(const Recording &recording, DriftCursor &cursor, double ms);
// The lookup with the list's own cursor, which insertions start from: the player's, so
// that a click goes in where playback stands, as it always has.
const DriftOffset *driftOffsetInForce(Recording &recording, double ms);
// Puts the list's cursor back on the head (after a seek, and once loading is done).
void rewindDriftOffsets(Recording &recording);

// An offset of the offsets file or a trial's zero offset: inserted after the cursor
// (repositioned first when it is not the right place), so a file keeps the order it
// was written in; the first node becomes the head. The node becomes the cursor. On
// allocation failure reports "ERROR: Memory error creating offsets" and returns false.
bool addLoadedDriftOffset(Recording &recording, uint32_t time, int32_t dx, int32_t dy);
// A correction clicked by the operator: after every node of its millisecond (a trial's
// zero offset starting there included), or in front as the new head when it is earlier
// than the head. The node becomes the cursor; it is journaled and can be undone.
// False (nothing added, nothing journaled) on allocation failure.
bool addClickedDriftOffset(Recording &recording, uint32_t time, int32_t dx, int32_t dy);
// Removes the most recent clicked correction (recovered ones included) still in the
// list, copies it into `*removed` and journals the undo; the cursor goes back to the
// head. False when there is none: loaded offsets are never removed.
bool undoClickedDriftOffset(Recording &recording, DriftOffset *removed);
// `time` on the recording's clock, as the offsets file writes it.
int64_t driftOffsetStamp(const Recording &recording, uint32_t time);

// Reads `offsetsFileName` into the list; sets `offsetsLoaded` to OFFSETS_FILE_READ when it
// opened.
void loadDriftOffsets(Recording &recording, const MessageSink &messages);
// Once the eye data are loaded: removes the temporary files that interrupted saves of
// this offsets file left (`<file>.tmp.<pid>` of processes no longer running), applies
// the journal of a run that did not end cleanly on top of the list ("Recovered N
// corrections from an interrupted run (FILE)."; lines cut off or not understood are
// skipped with a notice naming the journal) and rewinds the cursor. Without a sync time
// the journal is left for a later run. The programs that only read (`LoadRules`) leave
// the journal to the players.
void recoverDriftOffsets(Recording &recording, const MessageSink &messages);
// Where saveDriftOffsets put the list.
enum class OffsetsSave {
    nothing,        // the list was empty: nothing written anywhere
    saved,          // in `offsetsFileName` (on standard output when the name is empty)
    fileNotWritten, // the file could not be written: on standard output instead
};
// Writes the list to `offsetsFileName` (standard output when the name is empty) and
// frees it. The file is replaced atomically; if it cannot be written the offsets
// go to standard output instead. An empty list leaves any existing file alone.
// The journal is removed once the file has been replaced.
OffsetsSave saveDriftOffsets(Recording &recording);
// The text saveDriftOffsets writes: a header line, then "STAMP DX DY" per node in list
// order, stamps on the recording's clock.
std::string formatDriftOffsets(const Recording &recording);
// Whether a save of `offsetsFileName` can be expected to succeed: true for an empty name
// (standard output); else the file (through a link, to the file it names) must be
// writable if it exists, and its folder must let a file be created in it. The reason
// otherwise is left in errno. Nothing is created.
bool offsetsFileWritable(const Recording &recording);
// Frees the list without writing it and sets `offsetsLoaded` back to
// OFFSETS_FILE_NOT_READ, as at start (tests, and a reload). The journal is closed, not removed.
void clearDriftOffsets(Recording &recording);

// --- files replaced whole ---
//
// The offsets file and the export's table are written under a temporary name beside
// their target and renamed over it once complete and on the disk, so that a failure at
// any point leaves the earlier file as it was and never a part of one under its name.

struct ReplacementFile {
    int fd = -1;           // the temporary file, open for writing
    std::string target;    // the file the rename replaces (see `replacementTarget`)
    std::string temporary; // "<target>.tmp.<pid>", with ".<n>" when that name is taken
};

// The file a replacement of `name` writes: `name`, or the file it names through links.
std::string replacementTarget(const char *name);
// Writes all `size` bytes, across short writes and interruptions. False with errno set
// (EIO when the file takes no more).
bool writeWhole(int fd, const void *data, size_t size);
// Creates the temporary file, with the mode of the file it will replace. 0, or the errno
// that stops it (an existing target this process may not write is refused), with nothing
// created.
int openReplacementFile(const char *name, ReplacementFile *file);
// Syncs and closes the temporary file, renames it over the target and syncs the folder.
// 0, or the errno of the step that failed, with the temporary file removed and the
// target as it was.
int commitReplacementFile(ReplacementFile *file);
// Closes and removes the temporary file; the target stays as it was.
void abandonReplacementFile(ReplacementFile *file);
// The three steps for a text in memory: 0 or the errno, the target as it was on failure.
int replaceFile(const char *name, const std::string &text);
