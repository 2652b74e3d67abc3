// How well and how fast the suggestions work, on synthetic cohorts with known drift.
//
//   suggest_bench [quality] [--dir DIR] [--seed N]
//   suggest_bench speed [--dir DIR] [--gazesuggest PATH] [--keep]
//
// quality: cohorts of 20, 10, 5 and 3 viewers (and 20 with one idiosyncratic viewer) of a
// 6-minute movie in 12 trials, drift checks before half the trials; the residual of the
// corrected gaze against the true gaze over every millisecond (median and 95th
// percentile) with the suggestions, with no correction and with the true per-trial
// offsets; the share of trials suggested; drift-check suggestions against the errors.
// speed: 20 one-hour 1000 Hz binocular recordings, and the real gazesuggest on them:
// wall time and peak resident memory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eyedata/eyedata.h"
#include "fixtures/cohort_fixture.h"
#include "suggest/suggest.h"
#include "support/run_program.h"

namespace {

// Pools residuals from all the viewers measured, one for each millisecond. 20 viewers of a 360000
// ms movie give 7.2 million values, about 29 MB as floats.
struct Residuals {
    std::vector<float> values;
    void add(double v) { values.push_back((float)v); }
    // Takes the value at rank p * size, without interpolation: of 10 values, 0.5 gives index 5 of
    // the sorted order and 0.95 index 9. The clamp keeps p = 1 inside the array, and no values at
    // all give NAN. nth_element reorders the values but loses none, so further percentiles can be
    // taken from the same set.
    double percentile(double p) {
        if (values.empty()) return NAN;
        size_t at = std::min(values.size() - 1, (size_t)(p * (double)values.size()));
        std::nth_element(values.begin(), values.begin() + (std::ptrdiff_t)at, values.end());
        return values[at];
    }
};

// The offset in force at every millisecond, as the player reads the suggested file.
struct Applied {
    Recording list;
    DriftCursor cursor;
};

// Sends the suggestions through the file format and back, so that rounding and lookup are those of
// a real offsets file. Each call overwrites the same file in dir; what it held lives on in
// `applied`.
void readSuggested(const Viewer &viewer, const std::string &dir, Applied &applied) {
    std::string path = dir + "/applied.driftoffsets";
    writeFile(path, formatSuggestedOffsets(viewer));
    applied.list.syncTime = viewer.syncTime;
    copyFileName(applied.list.offsetsFileName, path.c_str());
    loadDriftOffsets(applied.list, {});
    // The cursor goes with one list, so it starts afresh whenever the list is loaded.
    applied.cursor = {};
}

// Residuals in pixels, pooled over the viewers measured; share runs from 0 to 1. The "true"
// figures are those of the best constant offset for each trial, so drift that changes within a
// trial keeps them above zero.
struct Figures {
    double suggestedMedian, suggested95, noneMedian, none95, trueMedian, true95, share;
    int checkRows, checkRowsExact;
};

// The trials of `v` that got a suggestion.
std::vector<bool> suggestedTrials(const Viewer &viewer, int trials) {
    // Several suggestions for one trial count once. s.trial is used as an index directly and must
    // lie in 0 .. trials - 1.
    std::vector<bool> got((size_t)trials, false);
    for (const Suggestion &s : viewer.suggestions) got[(size_t)s.trial] = true;
    return got;
}

// The indices in `only` select a viewer and its truth alike, so `viewers` must keep the order in
// which the cohort was made. confidentTrialsOnly narrows the residuals to trials with a
// suggestion; share and the drift-check counts still cover every trial of those viewers.
Figures measure(std::vector<Viewer> &viewers, const CohortTruth &truth, const std::string &dir,
                const std::vector<int> &only, bool confidentTrialsOnly) {
    Residuals suggested, none, best;
    int trials = (int)truth.trialStartsMs.size();
    int suggestedCount = 0, total = 0;
    Figures f{};
    for (int v : only) {
        const Viewer &viewer = viewers[(size_t)v];
        Applied applied;
        readSuggested(viewer, dir, applied);
        std::vector<bool> got = suggestedTrials(viewer, trials);
        for (int t = 0; t < trials; t++) suggestedCount += got[(size_t)t];
        total += trials;
        // A suggestion is a correction, so it should equal the negated error rounded to whole
        // pixels, on both axes: an error of (12.4, -7.6) expects (-12, 8).
        for (const Suggestion &s : viewer.suggestions) {
            if (s.source != SuggestionSource::driftCheck) continue;
            f.checkRows++;
            f.checkRowsExact +=
                s.dx == (int)std::lround(-truth.checkErrorX[(size_t)v][(size_t)s.trial]) &&
                s.dy == (int)std::lround(-truth.checkErrorY[(size_t)v][(size_t)s.trial]);
        }
        // Time only moves forward here, with one cursor per viewer, even when trials are skipped.
        for (int64_t ms = 0; ms < truth.lengthMs; ms++) {
            int t = truth.trialAt(ms);
            if (confidentTrialsOnly && !got[(size_t)t]) continue;
            double dx = 0, dy = 0;
            truth.driftAt(v, ms, &dx, &dy);
            const DriftOffset *inForce =
                driftOffsetInForce(applied.list, applied.cursor, (double)ms);
            // With no offset in force the gaze stays uncorrected, and this millisecond adds the
            // same residual to `suggested` as to `none`.
            double cx = inForce ? inForce->dx : 0, cy = inForce ? inForce->dy : 0;
            // Offsets are added to the drift: a drift of 12.4 with an offset of -12 leaves 0.4.
            suggested.add(std::hypot(dx + cx, dy + cy));
            none.add(std::hypot(dx, dy));
            // The best one offset per trial: minus the trial's mean drift.
            double mx =
                truth.offsetX[(size_t)v][(size_t)t] + truth.growthX[(size_t)v][(size_t)t] / 2;
            double my =
                truth.offsetY[(size_t)v][(size_t)t] + truth.growthY[(size_t)v][(size_t)t] / 2;
            // An offset of 10 and a growth of 4 give a mean of 12. Subtracting it leaves only the
            // change within the trial, the floor for any single offset per trial.
            best.add(std::hypot(dx - mx, dy - my));
        }
    }
    f.suggestedMedian = suggested.percentile(0.5);
    f.suggested95 = suggested.percentile(0.95);
    f.noneMedian = none.percentile(0.5);
    f.none95 = none.percentile(0.95);
    f.trueMedian = best.percentile(0.5);
    f.true95 = best.percentile(0.95);
    f.share = total ? (double)suggestedCount / total : 0;
    return f;
}

// Viewer v, files[v] and row v of the truth belong together, which measure() relies on. File names
// repeat from cohort to cohort, so two cohorts must not be loaded into one directory at the same
// time.
std::vector<Viewer> loadCohort(const CohortSpec &spec, CohortTruth *truth, const std::string &dir) {
    std::vector<std::string> files = makeCohortRecordings(spec, truth);
    std::vector<Viewer> viewers(files.size());
    for (size_t v = 0; v < files.size(); v++) {
        std::string stem = dir + "/q" + std::to_string(v);
        writeFile(stem + ".asc", files[v]);
        viewers[v].ascName = stem + ".asc";
        viewers[v].offsetsName = stem + ".driftoffsets";
        loadViewer(viewers[v], true, {});
        viewers[v].inCohort = true;
        // Removed only once loadViewer has read it, so the directory holds one recording at a
        // time.
        unlink(viewers[v].ascName.c_str());
    }
    return viewers;
}

// Printed beside the timings so that a busy machine can be told from slow code; NAN when the
// system gives no figure.
double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : NAN;
}

// The column widths match the header that quality() prints. A suggested median of 5 px against 20
// px uncorrected shows as 25 %. When no trial was measured the percentiles are NAN and print as
// such.
void printRow(const char *what, const Figures &f) {
    printf("%-26s %7.1f %7.1f | %7.1f %7.1f | %7.1f %7.1f | %5.0f %%   | %5.1f %% | %5.1f px | "
           "%3.0f %%\n",
           what, f.suggestedMedian, f.suggested95, f.noneMedian, f.none95, f.trueMedian, f.true95,
           100 * f.suggestedMedian / f.noneMedian, 100 * f.suggested95 / f.none95,
           f.suggestedMedian - f.trueMedian, 100 * f.share);
}

// Only reports: the status is 0 whatever the figures are.
int quality(const std::string &dir, uint64_t seed) {
    printf("load average %.2f, seed %llu\n", loadAverage(), (unsigned long long)seed);
    printf("residual (px)              suggested       | none            | true per-trial  | "
           "med/none | 95/none | med-true | share\n");
    for (int viewers : {20, 10, 5, 3}) {
        CohortSpec spec;
        spec.viewers = viewers;
        spec.trials = 12;
        spec.trialMs = 30000;
        spec.seed = seed;
        spec.driftCheckShare = 0.5;
        CohortTruth truth;
        std::vector<Viewer> cohort = loadCohort(spec, &truth, dir);
        CohortSettings settings;
        // The minimum must stay below the cohort size: 20, 10 and 5 viewers use 4, while 3 viewers
        // use 2.
        settings.minViewers = std::min(4, viewers - 1);
        auto start = std::chrono::steady_clock::now();
        suggestCorrections(cohort, settings);
        // Covers suggestCorrections alone, not making or loading the recordings.
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<int> all;
        for (int v = 0; v < viewers; v++) all.push_back(v);
        Figures f = measure(cohort, truth, dir, all, false);
        char what[64];
        snprintf(what, sizeof what, "%d viewers (minviewers %d)", viewers, settings.minViewers);
        printRow(what, f);
        printf("    drift-check rows %d, equal to the negated error: %d; statistics %.2f s\n",
               f.checkRows, f.checkRowsExact, seconds);
        // Without drift checks the cohort's shared drift cannot be seen.
        spec.driftCheckShare = 0;
        // Replaces both the cohort and its truth, so the row with drift checks has to be measured
        // and printed before this.
        cohort = loadCohort(spec, &truth, dir);
        suggestCorrections(cohort, settings);
        snprintf(what, sizeof what, "  same, no drift checks");
        printRow(what, measure(cohort, truth, dir, all, false));
    }
    {
        CohortSpec spec;
        spec.viewers = 20;
        spec.trials = 12;
        spec.trialMs = 30000;
        spec.seed = seed;
        spec.driftCheckShare = 0.5;
        // The index of the odd viewer; the {0} and cohort[0] below must follow it.
        spec.idiosyncratic = 0;
        CohortTruth truth;
        std::vector<Viewer> cohort = loadCohort(spec, &truth, dir);
        suggestCorrections(cohort, {});
        printRow("idiosyncratic viewer", measure(cohort, truth, dir, {0}, false));
        // Its share column repeats the row above, since measure() counts trials before it skips
        // any.
        printRow("  its suggested trials", measure(cohort, truth, dir, {0}, true));
        int cohortRows = 0;
        for (const Suggestion &s : cohort[0].suggestions)
            cohortRows += s.source == SuggestionSource::cohort;
        printf("    its suggestions: %zu (%d from the cohort)\n", cohort[0].suggestions.size(),
               cohortRows);
        std::vector<int> others;
        for (int v = 1; v < 20; v++) others.push_back(v);
        printRow("  the 19 others", measure(cohort, truth, dir, others, false));
    }
    {
        // Every drift check alone, with no cohort: the suggestion is the negated error.
        CohortSpec spec;
        spec.viewers = 20;
        spec.trials = 12;
        spec.trialMs = 30000;
        // Fixed, so --seed does not change this section.
        spec.seed = 7;
        spec.driftCheckShare = 0.5;
        CohortTruth truth;
        std::vector<Viewer> cohort = loadCohort(spec, &truth, dir);
        int rows = 0, exact = 0, checks = 0;
        for (size_t v = 0; v < cohort.size(); v++) {
            // A copy in a vector of one: no other viewer can contribute, and the loaded cohort
            // stays as it was.
            std::vector<Viewer> alone(1, cohort[v]);
            suggestCorrections(alone, {});
            for (const Suggestion &s : alone[0].suggestions) {
                rows++;
                exact += s.dx == (int)std::lround(-truth.checkErrorX[v][(size_t)s.trial]) &&
                         s.dy == (int)std::lround(-truth.checkErrorY[v][(size_t)s.trial]);
            }
            // Counted from the truth, so a check that yields no suggestion shows as a difference
            // between the two counts.
            for (bool has : truth.hasDriftCheck[v]) checks += has;
        }
        printf("drift checks alone: %d checks, %d suggestions, %d equal to the negated error\n",
               checks, rows, exact);
    }
    printf("load average %.2f\n", loadAverage());
    return 0;
}

// 60 trials of 60000 ms make the hour. The recordings are made first, outside the timed runs.
int speed(const std::string &dir, const std::string &program, bool keep) {
    const int viewers = 20;
    CohortSpec spec;
    spec.viewers = viewers;
    spec.trials = 60;
    spec.trialMs = 60000;
    spec.seed = 99;
    spec.driftCheckShare = 0.5;
    spec.binocular = true;
    std::vector<std::string> names;
    for (int v = 0; v < viewers; v++) names.push_back(dir + "/hour" + std::to_string(v) + ".asc");
    auto made = std::chrono::steady_clock::now();
    std::vector<std::thread> makers;
    const int makerThreads = 4;
    // Thread w takes viewers w, w + 4, w + 8 and so on (thread 1: 1, 5, 9, 13, 17). No two threads
    // share a file or a viewer, so no lock is needed.
    for (int w = 0; w < makerThreads; w++)
        makers.emplace_back([&, w] {
            for (int v = w; v < viewers; v += makerThreads) {
                struct stat info;
                // A non-empty file from an earlier run is reused on its size alone, so changes to
                // the spec take effect only after the old files are removed.
                if (stat(names[(size_t)v].c_str(), &info) == 0 && info.st_size > 0) continue;
                CohortSpec one = spec;
                // Limits the work to one viewer; the result is still indexed by viewer number.
                one.onlyViewer = v;
                CohortTruth truth;
                std::vector<std::string> files = makeCohortRecordings(one, &truth);
                writeFile(names[(size_t)v], files[(size_t)v]);
            }
        });
    for (std::thread &t : makers) t.join();
    off_t bytes = 0;
    for (const std::string &name : names) {
        struct stat info;
        if (stat(name.c_str(), &info) == 0) bytes += info.st_size;
    }
    printf("20 one-hour binocular recordings, %.1f GB, made in %.0f s\n", bytes / 1e9,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    for (int round = 0; round < 3; round++) {
        double before = loadAverage();
        RunOptions options;
        options.timeoutSeconds = 600;
        std::vector<std::string> args = {"-o", dir};
        args.insert(args.end(), names.begin(), names.end());
        RunResult run = runProgram(program, args, options);
        struct rusage usage;
        // The peak is the maximum over all children waited for so far, so it can never fall from
        // round to round. Linux gives it in kilobytes, hence the division by 1024.
        getrusage(RUSAGE_CHILDREN, &usage);
        printf("gazesuggest: status %d, %.2f s wall, peak resident (largest child so far) %.0f MB, "
               "load average %.2f before, %.2f after\n",
               run.status, run.seconds, usage.ru_maxrss / 1024.0, before, loadAverage());
        if (run.status != 0) fputs(run.err.c_str(), stderr);
    }
    if (!keep)
        for (const std::string &name : names) unlink(name.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = "quality", dir, program = GAZESUGGEST_PATH;
    bool keep = false;
    uint64_t seed = 2026;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--gazesuggest" && i + 1 < argc)
            program = argv[++i];
        else if (a == "--seed" && i + 1 < argc)
            seed = strtoull(argv[++i], nullptr, 10);
        else if (a == "--keep")
            keep = true;
        else if (a == "quality" || a == "speed")
            mode = a;
        else {
            // Also reached when an option that needs a value comes last, as in a bare --dir.
            fprintf(stderr, "usage: suggest_bench [quality|speed] [--dir DIR] [--seed N] "
                            "[--gazesuggest PATH] [--keep]\n");
            return 1;
        }
    }
    // A directory given with --dir belongs to the caller: it is never removed, and speed() leaves
    // its recordings there for the next run. A temporary one goes at the end unless --keep is
    // given.
    bool ownDir = dir.empty();
    if (ownDir) dir = makeTempDir();
    int status = mode == "speed" ? speed(dir, program, keep || !ownDir) : quality(dir, seed);
    if (ownDir && !keep) removeTree(dir);
    return status;
}
