// One recording boiled down for the suggestions: its drift checks, its offsets and its
// gaze in bins of movie time.
#include "suggest/suggest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "eyedata/eyedata.h"
#include "options/options.h"

// --- drift checks ---

DriftCheckLine readDriftCheckLine(const char *text, size_t length) {
    DriftCheckLine result;
    std::string line(text, strnlen(text, length));
    long stamp = 0;
    int word = 0;
    if (sscanf(line.c_str(), "MSG %ld %n", &stamp, &word) < 1 || word == 0) return result;
    size_t at = line.find("DRIFTCORRECT", (size_t)word);
    if (at == std::string::npos) return result;
    const char *rest = line.c_str() + at + 12;
    // "R RIGHT", "L LEFT", and in binocular recordings "LR LEFT" and "LR RIGHT": the
    // eyes tracked, then the eye this line measured.
    char eye[8] = "", status[16] = "";
    int fields = sscanf(rest, " %7s %15s", eye, status);
    if (fields == 2 && strcmp(status, "LEFT") == 0)
        result.eye = 'L';
    else if (fields == 2 && strcmp(status, "RIGHT") == 0)
        result.eye = 'R';
    else if (fields >= 1 && (strcmp(eye, "L") == 0 || strcmp(eye, "R") == 0))
        result.eye = eye[0];
    if (fields == 2 && strcmp(status, "ABORTED") == 0) {
        result.kind = DriftCheckKind::aborted;
        return result;
    }
    // The pixel error is the last "X,Y" before the word "pix".
    size_t pix = line.find(" pix", at);
    if (pix == std::string::npos) return result;
    size_t end = line.find_last_not_of(" \t", pix);
    if (end == std::string::npos) return result;
    size_t begin = line.find_last_of(" \t", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string pair = line.substr(begin, end + 1 - begin);
    float x = 0, y = 0;
    int used = 0;
    if (sscanf(pair.c_str(), "%f,%f%n", &x, &y, &used) != 2 || (size_t)used != pair.size() ||
        !std::isfinite(x) || !std::isfinite(y))
        return result;
    result.kind = DriftCheckKind::measured;
    result.errorX = x;
    result.errorY = y;
    return result;
}

int32_t driftCheckCorrection(float error) {
    double corrected = std::round(-(double)error); // half away from zero
    if (corrected > INT32_MAX) return INT32_MAX;
    if (corrected < INT32_MIN) return INT32_MIN;
    return (int32_t)corrected;
}

// --- loading ---

namespace {
// What one load keeps between the loader's calls.
struct ViewerLoad {
    Viewer *viewer;
    MessageSink messages;
    bool useDriftChecks;
    bool eyeLeft = false; // recorded eyes, from the START and SAMPLES lines
    bool eyeRight = false;
    std::vector<DriftCheckLine> pending; // measured since the last SYNCTIME
    std::vector<std::pair<int, std::vector<DriftCheckLine>>> perTrial;
};
} // namespace

static bool hasWord(const std::string &line, const char *word) {
    size_t length = strlen(word);
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        bool before = at == 0 || isspace((unsigned char)line[at - 1]);
        bool after = at + length >= line.size() || isspace((unsigned char)line[at + length]);
        if (before && after) return true;
    }
    return false;
}

static void noteOtherLine(void *context, Recording &, const char *text, size_t length) {
    ViewerLoad &load = *static_cast<ViewerLoad *>(context);
    if (length >= 5 && (memcmp(text, "START", 5) == 0 || memcmp(text, "SAMPLES", 5) == 0)) {
        std::string line(text, strnlen(text, length));
        if (hasWord(line, "LEFT")) load.eyeLeft = true;
        if (hasWord(line, "RIGHT")) load.eyeRight = true;
        return;
    }
    if (!load.useDriftChecks || length < 3 || memcmp(text, "MSG", 3) != 0) return;
    DriftCheckLine check = readDriftCheckLine(text, length);
    // An aborted check measured nothing; an earlier one before the same trial stands.
    if (check.kind == DriftCheckKind::measured) load.pending.push_back(check);
}

static void takeTrialStart(void *context, Recording &recording, int64_t startMs, bool first) {
    ViewerLoad &load = *static_cast<ViewerLoad *>(context);
    // The players' offsets: the file at the first trial start, else a zero at each.
    if (first) loadDriftOffsets(recording, load.messages);
    addTrialStartOffset(recording, load.messages, startMs, false);
    if (!load.pending.empty()) {
        load.perTrial.push_back({(int)recording.trialStarts.size() - 1, std::move(load.pending)});
        load.pending.clear();
    }
}

// The trial's check for the eye the store holds (the first on a sample line: the left
// one when both are recorded); any eye when the file does not say which it recorded.
static void chooseDriftChecks(ViewerLoad &load) {
    char stored = load.eyeLeft ? 'L' : load.eyeRight ? 'R' : '?';
    for (auto &[trial, checks] : load.perTrial) {
        const DriftCheckLine *chosen = nullptr;
        for (const DriftCheckLine &check : checks)
            if (stored == '?' || check.eye == stored || check.eye == '?') chosen = &check;
        if (!chosen) continue;
        load.viewer->driftChecks.push_back(
            {trial, driftCheckCorrection(chosen->errorX), driftCheckCorrection(chosen->errorY)});
    }
    load.viewer->unusedDriftChecks = (int)load.pending.size();
}

// Median of the first `count` values, which it reorders.
static float medianOf(float *values, size_t count) {
    std::nth_element(values, values + count / 2, values + count);
    return values[count / 2];
}

// A bin counts as steady gaze when at least half its milliseconds have a sample and
// three quarters of those lie within this many pixels of their median: a fixation or a
// slow pursuit, not a saccade.
constexpr float STEADY_RADIUS = 20.0f;

static void fillBins(const Recording &recording, Viewer &viewer) {
    viewer.bins.clear();
    if (!recording.eyeTrace || recording.firstSampleMs < 0) return;
    int64_t last = recording.lastSampleMs;
    size_t count = (size_t)(last / GAZE_BIN_MS + 1);
    viewer.bins.assign(count, {NAN, NAN, 0, 0});
    const std::vector<GazeGap> &gaps = recording.gazeGaps;
    size_t gap = 0;
    float xs[GAZE_BIN_MS], ys[GAZE_BIN_MS], sortX[GAZE_BIN_MS], sortY[GAZE_BIN_MS];
    DriftCursor cursor;
    for (size_t k = 0; k < count; k++) {
        int64_t from = (int64_t)k * GAZE_BIN_MS;
        size_t n = 0;
        for (int64_t ms = from; ms < from + GAZE_BIN_MS && ms <= last; ms++) {
            if (ms < recording.firstSampleMs) continue;
            while (gap < gaps.size() && gaps[gap].endMs <= ms) gap++;
            if (gap < gaps.size() && gaps[gap].startMs <= ms) continue;
            const EyeSample &sample = recording.eyeTrace[ms];
            // The players' rule: a position counts once cut toward zero.
            if (!(sample.x > -1.0f) || !(sample.y > -1.0f)) continue;
            xs[n] = sample.x;
            ys[n] = sample.y;
            n++;
        }
        GazeBin &bin = viewer.bins[k];
        if (const DriftOffset *inForce =
                driftOffsetInForce(recording, cursor, (double)from + GAZE_BIN_MS / 2)) {
            bin.baseDx = inForce->dx;
            bin.baseDy = inForce->dy;
        }
        if (n < GAZE_BIN_MS / 2) continue;
        std::copy(xs, xs + n, sortX);
        std::copy(ys, ys + n, sortY);
        float mx = medianOf(sortX, n), my = medianOf(sortY, n);
        size_t near = 0;
        for (size_t i = 0; i < n; i++)
            if (std::fabs(xs[i] - mx) <= STEADY_RADIUS && std::fabs(ys[i] - my) <= STEADY_RADIUS)
                near++;
        if (near * 4 < n * 3) continue;
        bin.x = mx;
        bin.y = my;
    }
}

void describeViewer(const Recording &recording, Viewer &viewer) {
    viewer.syncTime = recording.syncTime;
    viewer.loaded = recording.syncTime >= 0;
    viewer.trialStarts.assign(recording.trialStarts.begin(),
                              recording.trialStarts.begin() + recording.trialCount);
    viewer.endMs = recording.lastSampleMs >= 0 ? recording.lastSampleMs : 0;
    viewer.offsetsFromFile = recording.offsetsLoaded == OFFSETS_FILE_READ;
    viewer.offsets.clear();
    for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next)
        viewer.offsets.push_back({node->time, node->dx, node->dy});
    fillBins(recording, viewer);
}

// Whether `name` can be read; a missing file is `*missing`, any other failure is
// returned as its errno.
static int checkReadable(const std::string &name, bool *missing) {
    *missing = false;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        return errno;
    }
    char byte;
    ssize_t count = read(fd, &byte, 1);
    int error = count < 0 ? errno : 0;
    close(fd);
    return error;
}

void loadViewer(Viewer &viewer, bool useDriftChecks, const MessageSink &messages) {
    bool missing = false;
    if (int error = checkReadable(viewer.ascName, &missing); error != 0) {
        viewer.problem = std::string("cannot be read: ") + strerror(error);
        return;
    }
    bool offsetsMissing = false;
    if (int error = checkReadable(viewer.offsetsName, &offsetsMissing);
        error != 0 && !offsetsMissing) {
        viewer.problem = "its offsets file " + viewer.offsetsName + " cannot be read (" +
                         strerror(error) + "), and its corrections would be overlooked";
        return;
    }
    std::string journal = viewer.offsetsName + ".journal";
    if (access(journal.c_str(), F_OK) == 0) {
        viewer.journalFound = true;
        viewer.problem = journal + " holds corrections of an interrupted run that are not in " +
                         viewer.offsetsName +
                         ": open the recording in vistrue and quit it to save them first";
        return;
    }
    Recording recording;
    copyFileName(recording.ascFileName, viewer.ascName.c_str());
    // No offsets file is the usual case here, not worth the loader's notice: the players'
    // zeros at the trial starts stand in for it.
    if (!offsetsMissing) copyFileName(recording.offsetsFileName, viewer.offsetsName.c_str());
    ViewerLoad load{&viewer, messages, useDriftChecks, false, false, {}, {}};
    EyeTraceReader reader;
    reader.messages = messages;
    reader.context = &load;
    reader.trialStart = takeTrialStart;
    reader.otherLine = noteOtherLine;
    loadEyeTrace(recording, reader);
    describeViewer(recording, viewer);
    if (!viewer.loaded) {
        viewer.problem = "no SYNCTIME message, so its samples have no movie time";
        viewer.driftChecks.clear();
        return;
    }
    chooseDriftChecks(load);
}
