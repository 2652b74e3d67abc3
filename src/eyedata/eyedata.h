// Eye-trace store, trial table and drift-offset list.
//
// Everything here is filled once on the main thread at start-up (`loadEyeTrace`)
// and afterwards read, and in the case of the offset list also extended, by the
// main thread only: no locks.
#pragma once

#include <cstdint>
#include <vector>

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

// The store. It reads as zero before it is filled; its memory is reserved, not
// touched, so only the milliseconds that a recording covers cost resident memory.
// Null only if the reservation failed (then no sample is stored).
extern EyeSample *eyeTrace;
// Time stamp of the first SYNCTIME message, -1 until one is seen. Wider than the
// recorder's 32-bit clock so that no stamp of that clock is cut.
extern int64_t syncTime;
// Entries 0..trialCount-1: trial starts in ms after `syncTime`; entry trialCount: the
// index of the last sample stored; entry trialCount + 1: -1. Grows with the file.
extern std::vector<int32_t> trialStarts;
extern int32_t trialCount;

// Reads `ascFileName` into the store and the trial table, loading the offsets file
// at the first SYNCTIME message (or adding a zero offset at every trial start when
// there is none). Which optional messages it prints comes from `programProfile`
// (options.h). Reports a missing file and goes on with an empty store. Time stamps
// outside the recorder's 32-bit clock (0 to 4294967295) are ignored, a SYNCTIME
// message with one with a notice; samples more than 24 hours after the sync are
// skipped and counted in one notice. May be called again (tests): each call starts
// from an empty store, table and list.
void loadEyeTrace();

// The recorded gaze at `ms` after the sync: false (and nothing written) outside the
// store. A stored position may still be negative (no gaze known yet).
bool lookupGaze(int64_t ms, float *x, float *y);

// --- drift offsets ---

// One correction, in force from `time` (ms after `syncTime`, compared unsigned).
struct DriftOffset {
    uint32_t time;
    int32_t dx;
    int32_t dy;
    DriftOffset *next;
};

extern DriftOffset *driftOffsetsHead;   // first node ever added; null while empty
extern DriftOffset *driftOffsetsCursor; // where the last insertion or lookup stopped
extern int offsetsLoaded;               // -1 once the offsets file was read, else 0

// Moves the cursor to the last node after the head whose time is below `time`, or to
// the head when there is none; returns it (null for an empty list).
DriftOffset *findDriftOffset(uint32_t time);
// Inserts a node after the cursor (repositioned first when it is not the right
// place); the node becomes the cursor. Never sets the head. On allocation failure
// reports "ERROR: Memory error creating offsets" and adds nothing.
void addDriftOffset(uint32_t time, int32_t dx, int32_t dy);
// Reads `offsetsFileName` into the list; sets `offsetsLoaded` when it opened.
void loadDriftOffsets();
// Writes the list to `offsetsFileName` (standard output when the name is empty) and
// frees it. The file is replaced atomically; if it cannot be written the offsets
// go to standard output instead. An empty list leaves any existing file alone.
void saveDriftOffsets();
// Frees the list without writing it and sets `offsetsLoaded` back to 0, as at start
// (tests, and a reload).
void clearDriftOffsets();
