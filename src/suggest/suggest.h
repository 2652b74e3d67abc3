// Suggested drift corrections for a cohort of recordings of one movie (gazesuggest):
// from the tracker's own drift checks and from where the other viewers looked.
//
// The recordings line up by movie time (0 at each one's first SYNCTIME). Each is loaded
// on a thread of its own and boiled down to its `Viewer`: the trial table, the offsets in
// force, its drift checks and its gaze in short bins; the statistics then work on the
// viewers alone. Nothing here is global: callers own the records.
//
// Layering: suggest includes eyedata and options only; app (gazesuggest's main) and the
// benchmark include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eyedata/eyedata.h"
#include "options/options.h"

// --- drift checks ---

// What one "MSG t DRIFTCORRECT ..." line says.
enum class DriftCheckKind { none, aborted, measured };
struct DriftCheckLine {
    DriftCheckKind kind = DriftCheckKind::none;
    char eye = '?';   // 'L' or 'R' as the line names it
    float errorX = 0; // gaze minus target, pixels
    float errorY = 0;
};
// Reads one line of the recording (`length` bytes, a line end or NUL may end it).
// `none` for anything that is not a drift-check message or has no pixel error.
DriftCheckLine readDriftCheckLine(const char *text, size_t length);
// The correction a measured error asks for: the negated error, rounded half away from
// zero (15.5 gives -16), pinned to the int32 range.
int32_t driftCheckCorrection(float error);

// --- one recording, boiled down ---

// The gaze of one bin of movie time, with the offset then in force; x is NaN where the
// bin holds no steady gaze (too few samples, a saccade, a blink).
struct GazeBin {
    float x;
    float y;
    int32_t baseDx; // the offset in force from the offsets file (or the players' zeros)
    int32_t baseDy;
};

// A correction already in the list, ms after the sync.
struct KnownOffset {
    uint32_t timeMs;
    int32_t dx;
    int32_t dy;
};

// A trial's drift check that gives a suggestion.
struct DriftCheckFound {
    int trial; // index into the trial starts
    int32_t dx;
    int32_t dy;
};

enum class SuggestionSource { driftCheck, cohort };

struct Suggestion {
    int trial;       // index into the trial starts
    uint32_t timeMs; // where it goes in the list, ms after the sync
    int32_t dx;      // the whole offset to apply, as an offsets file holds it
    int32_t dy;
    SuggestionSource source;
    int support;   // bins that agreed (cohort), 1 for a drift check
    double spread; // median distance of those bins' estimates from the offset, pixels
};

struct Viewer {
    // Set by the caller.
    std::string ascName;
    std::string offsetsName; // the offsets file the players would read
    // Filled by loadViewer.
    bool loaded = false; // usable: read, with a SYNCTIME message
    std::string problem; // why not, as a message without the name
    int64_t syncTime = -1;
    std::vector<int32_t> trialStarts; // one per trial, ms after the sync
    int64_t endMs = 0;                // the last sample stored, ms after the sync
    bool offsetsFromFile = false;     // the offsets file was read
    std::vector<KnownOffset> offsets; // the list as loaded, in list order
    std::vector<DriftCheckFound> driftChecks;
    int unusedDriftChecks = 0; // measured, but no SYNCTIME followed
    bool journalFound = false; // an interrupted run's corrections are not in the file
    std::vector<GazeBin> bins;
    // Filled by the suggesting.
    bool inCohort = false;
    std::vector<Suggestion> suggestions; // in time order
};

// Milliseconds of movie time per bin: one picture at 25 per second.
constexpr int GAZE_BIN_MS = 40;

// Boils a loaded recording down to `viewer` (everything below "Filled by loadViewer").
// `recording` must hold its offsets as the players load them.
void describeViewer(const Recording &recording, Viewer &viewer);
// Loads `viewer.ascName` with its offsets file (a file that exists but cannot be read
// makes the viewer unusable, so that no correction is overlooked) and describes it. The
// store is given back before it returns. Notices go to `messages`, prefixed by nothing.
void loadViewer(Viewer &viewer, bool useDriftChecks, const MessageSink &messages);

// --- suggestions ---

struct CohortSettings {
    int minViewers = 4;       // others with steady, agreeing gaze a bin needs
    double windowSeconds = 0; // > 0: a suggestion per window of a trial, else per trial
    int rounds = 3;
    int threads = 0; // 0: all cores
};

// The drift checks' suggestions and, for the viewers marked `inCohort`, the cohort's;
// fills each loaded viewer's `suggestions`. Offsets already in the list are kept in
// force: a span after a correction of the list gets none, and none lands on a time the
// list has.
void suggestCorrections(std::vector<Viewer> &viewers, const CohortSettings &settings);

// The offsets file a viewer's suggestions make: the list as loaded (or the players'
// zeros at the trial starts) with the suggestions in their places.
std::string formatSuggestedOffsets(const Viewer &viewer);
// The table: a header line, then one row per suggestion.
std::string formatSuggestionTable(const Viewer &viewer);
extern const char *const SUGGESTION_TABLE_HEADER;

// --- the program ---

struct SuggestSettings {
    std::vector<std::string> recordingNames;
    std::string outputFolder; // empty: beside each offsets file
    bool useDriftChecks = true;
    CohortSettings cohort;
};

// The output names of a recording: "<stem>.suggested.driftoffsets" and
// "<stem>.suggested.tsv", where the offsets file is "<stem>.driftoffsets", in
// `outputFolder` when it is given.
std::string suggestedOffsetsName(const std::string &offsetsName, const std::string &outputFolder);
std::string suggestionTableName(const std::string &offsetsName, const std::string &outputFolder);

// Everything gazesuggest does: loads the recordings on all cores, suggests, writes each
// recording's two files (atomically; never an offsets file that is read), with a
// progress line and the notices on standard error and one summary line per recording on
// standard output. EXIT_STATUS_OK when something was suggested, EXIT_STATUS_FAILURE when
// nothing could be, EXIT_STATUS_OUTPUT_ERROR when a file could not be written.
ExitStatus runSuggest(const SuggestSettings &settings);
