// gazesuggest's run: the recordings loaded on all cores, the suggestions, the two files
// per recording and the console lines.
#include "suggest/suggest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "eyedata/eyedata.h"
#include "options/options.h"

// Turns a list of recording names into suggestion files by passing one vector of Viewer records
// through fixed stages. Output names are checked for clashes first, then worker threads load the
// recordings, the cohort is picked by length, suggestions are computed, and a last loop formats
// and writes the files. The stages talk only through the records: a non-empty `problem` stops a
// recording from being read or written, `loaded` admits it to the length comparison, and
// `inCohort` marks whose gaze may be compared. The order matters, since each stage reads what the
// one before it set. While the workers run, their console output shares one lock.
const char *const SUGGESTION_TABLE_HEADER =
    "trial\ttime\tmovie_ms\tdx\tdy\tsource\tsupport\tspread\n";

// --- names ---

// "<stem>.suggested<extension>", where the offsets file is "<stem>.driftoffsets" (any
// other name: the whole name is the stem), in `folder` when given.
static std::string suggestedName(const std::string &offsetsName, const std::string &folder,
                                 const char *extension) {
    // The size test below is strict, so a file named just ".driftoffsets" keeps its whole name as
    // the stem rather than leaving an empty one.
    static const std::string OFFSETS_EXTENSION = ".driftoffsets";
    std::string stem = offsetsName;
    if (stem.size() > OFFSETS_EXTENSION.size() &&
        stem.compare(stem.size() - OFFSETS_EXTENSION.size(), OFFSETS_EXTENSION.size(),
                     OFFSETS_EXTENSION) == 0)
        stem.resize(stem.size() - OFFSETS_EXTENSION.size());
    if (!folder.empty()) {
        // Only the last path component moves to the folder: "data/a.driftoffsets" with folder
        // "out" or "out/" gives "out/a.suggested.tsv". Recordings of the same base name from
        // different directories therefore meet in one name, which refuseOverlappingOutputs
        // catches.
        size_t slash = stem.find_last_of('/');
        std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
        stem = folder + (folder.back() == '/' ? "" : "/") + base;
    }
    return stem + ".suggested" + extension;
}

std::string suggestedOffsetsName(const std::string &offsetsName, const std::string &outputFolder) {
    return suggestedName(offsetsName, outputFolder, ".driftoffsets");
}

std::string suggestionTableName(const std::string &offsetsName, const std::string &outputFolder) {
    return suggestedName(offsetsName, outputFolder, ".tsv");
}

// --- the files ---

std::string formatSuggestedOffsets(const Viewer &viewer) {
    // The loaded offsets in their order, each suggestion in front of the first of them
    // that is later than it: in time order, as the players' lookup needs the list.
    std::vector<KnownOffset> merged;
    for (const KnownOffset &offset : viewer.offsets) {
        // Without an offsets file the trial starts' zeros are the players' default: a
        // suggestion at the same time takes the zero's place.
        bool replaced = !viewer.offsetsFromFile && offset.dx == 0 && offset.dy == 0 &&
                        std::any_of(viewer.suggestions.begin(), viewer.suggestions.end(),
                                    [&](const Suggestion &s) { return s.timeMs == offset.timeMs; });
        if (!replaced) merged.push_back(offset);
    }
    for (const Suggestion &suggestion : viewer.suggestions) {
        // The comparison is strict, so a suggestion lands behind an entry of equal time: with
        // entries at 0, 1000 and 3000, one at 1000 goes between 1000 and 3000. When no entry is
        // later it is appended. The position is searched anew each time because insert invalidates
        // iterators.
        auto later = std::find_if(merged.begin(), merged.end(), [&](const KnownOffset &offset) {
            return offset.timeMs > suggestion.timeMs;
        });
        merged.insert(later, {suggestion.timeMs, suggestion.dx, suggestion.dy});
    }
    // A scratch recording that carries just the sync time and the merged list, so that the
    // formatter for loaded recordings can be used on it.
    Recording list;
    list.syncTime = viewer.syncTime;
    for (const KnownOffset &offset : merged)
        addLoadedDriftOffset(list, offset.timeMs, offset.dx, offset.dy);
    return formatDriftOffsets(list);
}

std::string formatSuggestionTable(const Viewer &viewer) {
    std::string text = SUGGESTION_TABLE_HEADER;
    char row[256];
    for (const Suggestion &s : viewer.suggestions) {
        // The fields must stay in the order of SUGGESTION_TABLE_HEADER. Trials are counted from
        // one here, from zero in the record. Both clocks are given: with a sync time of 5000, a
        // suggestion at 1200 has time 6200 and movie_ms 1200.
        snprintf(row, sizeof row, "%d\t%lld\t%u\t%d\t%d\t%s\t%d\t%.1f\n", s.trial + 1,
                 (long long)(viewer.syncTime + (int64_t)s.timeMs), s.timeMs, s.dx, s.dy,
                 s.source == SuggestionSource::cohort ? "cohort" : "driftcheck", s.support,
                 s.spread);
        text += row;
    }
    return text;
}

// --- the run ---

namespace {
// The loaders' notices, each line prefixed by its recording's name; the progress lines
// and the list of offsets read are left out (many recordings would drown the console).
struct NoticeContext {
    // Borrowed from the Viewer, which outlives the load that uses this context.
    const std::string *name;
};
std::mutex consoleLock;
} // namespace

// Lets through only notices that begin with "ERROR: " and drops that prefix, seven characters
// long. The leading newline leaves the progress line, which is printed without a line end.
static void writeNotice(void *context, MessageKind kind, const char *text) {
    if (kind != MessageKind::notice || strncmp(text, "ERROR: ", 7) != 0) return;
    const NoticeContext &notice = *static_cast<const NoticeContext *>(context);
    std::lock_guard<std::mutex> hold(consoleLock);
    fprintf(stderr, "\ngazesuggest: %s: %s", notice.name->c_str(), text + 7);
}

// `format` must take exactly two size_t values, done and then total. The carriage return makes
// each call overwrite the line of the one before.
static void showProgress(const char *format, size_t done, size_t total) {
    std::lock_guard<std::mutex> hold(consoleLock);
    fprintf(stderr, "\r");
    fprintf(stderr, format, done, total);
    fflush(stderr);
}

static void loadAll(std::vector<Viewer> &viewers, bool useDriftChecks, int threads) {
    size_t total = viewers.size();
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one. The cap
    // below avoids idle threads: 16 cores and 3 recordings give 3 workers.
    size_t workers =
        threads > 0 ? (size_t)threads : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min(workers, total);
    // fetch_add on `next` hands each index to exactly one worker, so the viewers need no lock as
    // long as the vector is not resized meanwhile.
    std::atomic<size_t> next{0}, done{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < total;) {
            // A recording already refused is not read at all.
            if (viewers[i].problem.empty()) {
                NoticeContext context{&viewers[i].ascName};
                loadViewer(viewers[i], useDriftChecks, {writeNotice, &context});
            }
            // Keeps the rule that a recording with a problem does not count as loaded;
            // chooseCohort tests `loaded` alone.
            if (!viewers[i].problem.empty()) viewers[i].loaded = false;
            showProgress("gazesuggest: %zu of %zu recordings read", done.fetch_add(1) + 1, total);
        }
    };
    showProgress("gazesuggest: %zu of %zu recordings read", 0, total);
    std::vector<std::thread> pool;
    // Counts from one because the calling thread is a worker too.
    for (size_t w = 1; w < workers; w++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            // A thread that cannot be started only means fewer workers: the call to work() below
            // still takes indices until none are left.
            break;
        }
    }
    work();
    // The workers hold references to locals of this function, so they must all end before it
    // returns.
    for (std::thread &thread : pool) thread.join();
    fputs("\n", stderr);
}

// A recording much shorter or longer than the others is likely of another movie, or
// broken off: it takes no part in the cohort.
static void chooseCohort(std::vector<Viewer> &viewers, int minViewers) {
    std::vector<int64_t> lengths;
    for (const Viewer &viewer : viewers)
        if (viewer.loaded) lengths.push_back(viewer.endMs);
    if (lengths.empty()) return;
    std::sort(lengths.begin(), lengths.end());
    // For an even count this is the upper of the two middle values. The return above keeps the
    // index valid.
    int64_t median = lengths[lengths.size() / 2];
    // Ten seconds or a twentieth of the median, whichever is larger: a median of 100 s allows 10
    // s, one of 600 s allows 30 s.
    int64_t tolerance = std::max<int64_t>(10000, median / 20);
    size_t members = 0;
    for (Viewer &viewer : viewers) {
        if (!viewer.loaded) continue;
        // With fewer than three recordings there is no majority to show which one is odd, so all
        // stay in. Otherwise the recording that supplied the median always passes, so at least one
        // member remains.
        viewer.inCohort = lengths.size() < 3 || std::llabs(viewer.endMs - median) <= tolerance;
        if (!viewer.inCohort)
            fprintf(stderr,
                    "gazesuggest: %s: %.1f s of data after the sync where the others have a "
                    "median of %.1f s: not the same movie, or broken off? It takes no part in "
                    "the cohort (drift checks only).\n",
                    viewer.ascName.c_str(), viewer.endMs / 1000.0, median / 1000.0);
        members += viewer.inCohort;
    }
    // For two recordings the median is the longer one: 100 s and 115 s differ by 15 s, more than
    // the 10 s allowed, which warns but excludes neither.
    if (lengths.size() == 2 && std::llabs(lengths[0] - lengths[1]) > tolerance)
        fprintf(stderr,
                "gazesuggest: the two recordings differ in length (%.1f s and %.1f s): check "
                "that they are of the same movie.\n",
                lengths[0] / 1000.0, lengths[1] / 1000.0);
    // These messages only inform and leave `inCohort` as it is. A recording is not its own
    // witness, so a minimum of 4 others takes 5 members.
    if (members == 1)
        fprintf(stderr, "gazesuggest: one recording alone: the cohort needs others who watched "
                        "the same movie; drift checks only.\n");
    else if ((int)members <= minViewers)
        fprintf(stderr,
                "gazesuggest: %zu recordings of the movie: the cohort needs at least %d "
                "(-minviewers %d, and the one corrected); drift checks only.\n",
                members, minViewers + 1, minViewers);
}

// The outputs must not be a file any recording reads, nor another recording's output.
static void refuseOverlappingOutputs(std::vector<Viewer> &viewers, const std::string &folder) {
    // All inputs are gathered before any output is tested, as an early recording's output could be
    // a later one's input. Both sides are compared as replacementTarget gives them, not as the
    // names were typed.
    std::vector<std::string> inputs;
    for (const Viewer &viewer : viewers) {
        inputs.push_back(replacementTarget(viewer.ascName.c_str()));
        inputs.push_back(replacementTarget(viewer.offsetsName.c_str()));
    }
    std::vector<std::string> taken;
    for (Viewer &viewer : viewers) {
        if (!viewer.problem.empty()) continue;
        for (const std::string &name : {suggestedOffsetsName(viewer.offsetsName, folder),
                                        suggestionTableName(viewer.offsetsName, folder)}) {
            std::string target = replacementTarget(name.c_str());
            if (std::find(inputs.begin(), inputs.end(), target) != inputs.end())
                viewer.problem = name + " is a file the recordings are read from";
            else if (std::find(taken.begin(), taken.end(), target) != taken.end())
                viewer.problem = name + " is also another recording's output";
            if (!viewer.problem.empty()) break;
        }
        if (viewer.problem.empty()) {
            // Names are claimed only once both have passed, so a refused recording blocks nobody,
            // and of two that clash the first in the list keeps the name.
            taken.push_back(
                replacementTarget(suggestedOffsetsName(viewer.offsetsName, folder).c_str()));
            taken.push_back(
                replacementTarget(suggestionTableName(viewer.offsetsName, folder).c_str()));
        }
    }
}

static int countSource(const Viewer &viewer, SuggestionSource source) {
    return (int)std::count_if(viewer.suggestions.begin(), viewer.suggestions.end(),
                              [&](const Suggestion &s) { return s.source == source; });
}

static int trialsSuggested(const Viewer &viewer) {
    std::vector<int> trials;
    for (const Suggestion &s : viewer.suggestions) trials.push_back(s.trial);
    // unique drops only neighbouring duplicates, hence the sort. A trial can have several
    // suggestions: trials 0, 0 and 2 count as two.
    std::sort(trials.begin(), trials.end());
    return (int)(std::unique(trials.begin(), trials.end()) - trials.begin());
}

ExitStatus runSuggest(const SuggestSettings &settings) {
    std::vector<Viewer> viewers(settings.recordingNames.size());
    for (size_t i = 0; i < viewers.size(); i++) {
        viewers[i].ascName = settings.recordingNames[i];
        // Where the players look when no -offfile is given.
        std::string offsets(FILE_NAME_SIZE, '\0');
        buildDefaultName(&offsets[0], viewers[i].ascName.c_str(), ".driftoffsets");
        // Cuts the buffer at its terminator. With the trailing NULs left in, suggestedName would
        // not find the extension at the end of the name.
        offsets.resize(strlen(offsets.c_str()));
        viewers[i].offsetsName = offsets;
    }
    // Must come before loading, because the workers skip recordings that already have a problem.
    refuseOverlappingOutputs(viewers, settings.outputFolder);
    loadAll(viewers, settings.useDriftChecks, settings.cohort.threads);
    for (const Viewer &viewer : viewers)
        if (!viewer.problem.empty())
            fprintf(stderr, "gazesuggest: %s: %s; nothing is suggested for it.\n",
                    viewer.ascName.c_str(), viewer.problem.c_str());
    chooseCohort(viewers, settings.cohort.minViewers);
    fputs("gazesuggest: suggesting\n", stderr);
    suggestCorrections(viewers, settings.cohort);

    // One recording written is enough to turn this into success, but a single failed write
    // overrides it at the end, even though the other recordings' files are in place.
    ExitStatus status = EXIT_STATUS_FAILURE;
    bool writeFailed = false;
    for (Viewer &viewer : viewers) {
        if (!viewer.loaded || !viewer.problem.empty()) {
            printf("%s: nothing suggested (%s).\n", viewer.ascName.c_str(),
                   viewer.problem.empty() ? "not read" : "see above");
            continue;
        }
        int trials = (int)viewer.trialStarts.size();
        if (viewer.suggestions.empty()) {
            printf("%s: no suggestion for its %d trials (too little agreement%s).\n",
                   viewer.ascName.c_str(), trials,
                   settings.useDriftChecks ? ", no drift check" : "");
            continue;
        }
        std::string offsetsOut = suggestedOffsetsName(viewer.offsetsName, settings.outputFolder);
        std::string tableOut = suggestionTableName(viewer.offsetsName, settings.outputFolder);
        // The table is tried only after the offsets file succeeded, so `error` holds the first
        // failure. If the table fails, the new offsets file stays.
        int error = replaceFile(offsetsOut.c_str(), formatSuggestedOffsets(viewer));
        if (error == 0) error = replaceFile(tableOut.c_str(), formatSuggestionTable(viewer));
        if (error != 0) {
            fprintf(stderr, "gazesuggest: cannot write the suggestions for %s: %s.\n",
                    viewer.ascName.c_str(), strerror(error));
            writeFailed = true;
            continue;
        }
        status = EXIT_STATUS_OK;
        printf("%s: %d trials of %d with a suggestion (%d from drift checks, %d from the "
               "cohort): %s, %s\n",
               viewer.ascName.c_str(), trialsSuggested(viewer), trials,
               countSource(viewer, SuggestionSource::driftCheck),
               countSource(viewer, SuggestionSource::cohort), offsetsOut.c_str(), tableOut.c_str());
        if (viewer.unusedDriftChecks > 0)
            fprintf(stderr,
                    "gazesuggest: %s: %d drift check%s without a SYNCTIME after %s: not used.\n",
                    viewer.ascName.c_str(), viewer.unusedDriftChecks,
                    viewer.unusedDriftChecks == 1 ? "" : "s",
                    viewer.unusedDriftChecks == 1 ? "it" : "them");
    }
    fflush(stdout);
    return writeFailed ? EXIT_STATUS_OUTPUT_ERROR : status;
}
