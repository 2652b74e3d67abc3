// The suggestions: the drift checks' as they are, and the cohort's from where the others
// looked.
//
// In each bin of movie time a viewer's steady gaze, with the corrections in force, is
// compared with the others': where at least minViewers of them have steady gaze and
// most of those lie close together, the mean of those that agree is the consensus,
// and the viewer's displacement from it is one estimate of the viewer's drift. The
// estimates of a span (a trial, or a window of one) give its suggestion: the centre of
// the densest cluster of them, taken only when that cluster holds the majority of the
// span's estimates and enough bins. The rounds repeat this with every viewer's
// suggestions of the round before applied, since the others drift too.
#include "suggest/suggest.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

// A span needs this many agreeing bins (one second of 40 ms bins) for a suggestion.
constexpr int MIN_SUPPORT = 25;
// Estimates within this distance of the span's centre make its cluster; the spread of a
// trial's drift (its growth) fits inside it.
constexpr double CLUSTER_RADIUS = 20.0;
// The others agree when they lie within this distance of their median: wide in the first
// round, where everyone's drift is still in their gaze, narrower once it is corrected.
static double agreementRadius(int round) {
    static const double radii[] = {100.0, 60.0, 40.0};
    return radii[std::min(round, 2)];
}

namespace {
struct Span {
    int trial;
    bool firstOfTrial;
    uint32_t landMs; // where its suggestion goes
    uint32_t endMs;  // where it ends
    size_t firstBin; // bins [firstBin, endBin) lie wholly inside it
    size_t endBin;
    bool driftCheck; // the trial has a drift check
    int32_t checkDx;
    int32_t checkDy;
    int32_t startDx; // the offset in force from the list
    int32_t startDy;
    // The cohort's part, from the last round.
    bool confident = false;
    double addX = 0;
    double addY = 0;
    int support = 0;
    double spread = 0;
    // The same from the first fifth of its estimates: the drift at its start, which a
    // drift check measures.
    double startAddX = 0;
    double startAddY = 0;
};

struct ViewerWork {
    std::vector<Span> spans;
    std::vector<int> spanOfBin; // -1: in no span
    std::vector<float> x;       // this round's corrected gaze per bin, NaN: none
    std::vector<float> y;
};
} // namespace

static bool listHasTime(const Viewer &viewer, int64_t ms, const KnownOffset **found) {
    for (const KnownOffset &offset : viewer.offsets)
        if ((int64_t)offset.timeMs == ms) {
            *found = &offset;
            return true;
        }
    return false;
}

// The spans a viewer may get suggestions in. A span ends at the first offset of the list
// inside it: from there on a correction someone made is in force. A trial whose start
// has a non-zero offset of the offsets file is corrected already. A zero offset there
// (the players put one at every trial start) is kept, and the suggestion goes in one
// millisecond after it; without an offsets file those zeros are the players' default
// and a suggestion takes their place.
static void buildSpans(const Viewer &viewer, const CohortSettings &settings, ViewerWork &work) {
    work.spans.clear();
    work.spanOfBin.assign(viewer.bins.size(), -1);
    int trials = (int)viewer.trialStarts.size();
    for (int trial = 0; trial < trials; trial++) {
        int64_t start = viewer.trialStarts[trial];
        int64_t end = trial + 1 < trials ? viewer.trialStarts[trial + 1] : viewer.endMs + 1;
        if (start < 0 || end <= start) continue;
        int64_t land = start;
        const KnownOffset *atStart = nullptr;
        if (listHasTime(viewer, start, &atStart)) {
            if (atStart->dx != 0 || atStart->dy != 0) continue;
            if (viewer.offsetsFromFile) land = start + 1;
        }
        const KnownOffset *atLand = nullptr;
        if (land != start && listHasTime(viewer, land, &atLand)) continue;
        for (const KnownOffset &offset : viewer.offsets)
            if ((int64_t)offset.timeMs > land && (int64_t)offset.timeMs < end) end = offset.timeMs;
        if (end <= land) continue;
        const DriftCheckFound *check = nullptr;
        for (const DriftCheckFound &found : viewer.driftChecks)
            if (found.trial == trial) check = &found;
        int64_t windowMs = settings.windowSeconds > 0
                               ? std::max<int64_t>(1, std::llround(settings.windowSeconds * 1000))
                               : 0;
        for (int64_t from = land; from < end;) {
            int64_t to =
                windowMs > 0 ? std::min(end, (from == land ? start : from) + windowMs) : end;
            if (to <= from) to = end;
            Span span;
            span.trial = trial;
            span.firstOfTrial = from == land;
            span.landMs = (uint32_t)from;
            span.firstBin = (size_t)((from + GAZE_BIN_MS - 1) / GAZE_BIN_MS);
            span.endBin = std::min(viewer.bins.size(), (size_t)(to / GAZE_BIN_MS));
            if (span.endBin < span.firstBin) span.endBin = span.firstBin;
            span.endMs = (uint32_t)to;
            span.driftCheck = check != nullptr;
            span.checkDx = check ? check->dx : 0;
            span.checkDy = check ? check->dy : 0;
            if (span.firstBin < span.endBin) {
                span.startDx = viewer.bins[span.firstBin].baseDx;
                span.startDy = viewer.bins[span.firstBin].baseDy;
            } else {
                span.startDx = span.startDy = 0;
            }
            for (size_t k = span.firstBin; k < span.endBin; k++)
                work.spanOfBin[k] = (int)work.spans.size();
            work.spans.push_back(span);
            from = to;
        }
    }
}

// The viewer's gaze with what is in force this round: the list's offset, and the
// cohort's part where it was confident.
static void correctGaze(const Viewer &viewer, ViewerWork &work) {
    size_t count = viewer.bins.size();
    work.x.assign(count, NAN);
    work.y.assign(count, NAN);
    for (size_t k = 0; k < count; k++) {
        const GazeBin &bin = viewer.bins[k];
        if (std::isnan(bin.x)) continue;
        double dx = bin.baseDx, dy = bin.baseDy;
        if (int s = work.spanOfBin[k]; s >= 0) {
            const Span &span = work.spans[(size_t)s];
            dx = span.startDx + (span.confident ? span.addX : 0);
            dy = span.startDy + (span.confident ? span.addY : 0);
        }
        work.x[k] = (float)(bin.x + dx);
        work.y[k] = (float)(bin.y + dy);
    }
}

static double medianInPlace(std::vector<double> &values) {
    size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + (std::ptrdiff_t)half, values.end());
    double upper = values[half];
    if (values.size() % 2 == 1) return upper;
    double lower = *std::max_element(values.begin(), values.begin() + (std::ptrdiff_t)half);
    return (lower + upper) / 2;
}

// The consensus of the others in bin k, without viewer `self`: false where too few
// have steady gaze or they do not agree.
static bool consensusAt(const std::vector<ViewerWork> &works, const std::vector<int> &members,
                        int self, size_t k, int minViewers, double radius, double *cx, double *cy,
                        std::vector<double> &xs, std::vector<double> &ys) {
    xs.clear();
    ys.clear();
    for (int u : members) {
        if (u == self) continue;
        const ViewerWork &other = works[(size_t)u];
        if (k >= other.x.size() || std::isnan(other.x[k])) continue;
        xs.push_back(other.x[k]);
        ys.push_back(other.y[k]);
    }
    size_t having = xs.size();
    if ((int)having < minViewers) return false;
    std::vector<double> px(xs), py(ys);
    double mx = medianInPlace(px), my = medianInPlace(py);
    // The mean of those near the median: the median keeps out who looks elsewhere, and the
    // mean, unlike the median, lets the rounds converge on the cohort's centre.
    double sumX = 0, sumY = 0;
    size_t agreeing = 0;
    for (size_t i = 0; i < having; i++)
        if (std::hypot(xs[i] - mx, ys[i] - my) <= radius) {
            sumX += xs[i];
            sumY += ys[i];
            agreeing++;
        }
    // Most of those who have gaze, and at least minViewers, look at one place.
    if ((int)agreeing < minViewers || agreeing * 2 <= having) return false;
    *cx = sumX / (double)agreeing;
    *cy = sumY / (double)agreeing;
    return true;
}

// The span's suggestion from its estimates: the median, then a few steps of the mean of
// those within the cluster radius. Confident when the cluster holds enough bins and the
// majority of the estimates.
static void settleSpan(Span &span, const std::vector<double> &ex, const std::vector<double> &ey) {
    size_t count = ex.size();
    if ((int)count < MIN_SUPPORT) {
        span.confident = false;
        return;
    }
    std::vector<double> sx(ex), sy(ey);
    double cx = medianInPlace(sx), cy = medianInPlace(sy);
    int kept = 0;
    for (int step = 0; step < 4; step++) {
        double sumX = 0, sumY = 0;
        kept = 0;
        for (size_t i = 0; i < count; i++)
            if (std::hypot(ex[i] - cx, ey[i] - cy) <= CLUSTER_RADIUS) {
                sumX += ex[i];
                sumY += ey[i];
                kept++;
            }
        if (kept == 0) break;
        cx = sumX / kept;
        cy = sumY / kept;
    }
    std::vector<double> distances;
    for (size_t i = 0; i < count; i++) {
        double d = std::hypot(ex[i] - cx, ey[i] - cy);
        if (d <= CLUSTER_RADIUS) distances.push_back(d);
    }
    kept = (int)distances.size();
    bool confident = kept >= MIN_SUPPORT && (size_t)kept * 2 > count;
    if (!confident) {
        span.confident = false;
        return;
    }
    // The estimates are displacements from the others: the correction is their negative.
    double previousX = span.confident ? span.addX : 0;
    double previousY = span.confident ? span.addY : 0;
    span.addX = previousX - cx;
    span.addY = previousY - cy;
    // The estimates come in the order of their bins.
    size_t early = std::max<size_t>(1, count / 5);
    double sumX = 0, sumY = 0;
    int near = 0;
    for (size_t i = 0; i < early; i++)
        if (std::hypot(ex[i] - cx, ey[i] - cy) <= CLUSTER_RADIUS) {
            sumX += ex[i];
            sumY += ey[i];
            near++;
        }
    span.startAddX = near ? previousX - sumX / near : span.addX;
    span.startAddY = near ? previousY - sumY / near : span.addY;
    span.support = kept;
    span.spread = medianInPlace(distances);
    span.confident = true;
}

static void estimateViewer(const std::vector<ViewerWork> &works, const std::vector<int> &members,
                           int self, int minViewers, double radius, std::vector<Span> &spans) {
    const ViewerWork &work = works[(size_t)self];
    std::vector<double> xs, ys;
    std::vector<std::vector<double>> ex(spans.size()), ey(spans.size());
    for (size_t k = 0; k < work.x.size(); k++) {
        int s = work.spanOfBin[k];
        if (s < 0 || std::isnan(work.x[k])) continue;
        double cx = 0, cy = 0;
        if (!consensusAt(works, members, self, k, minViewers, radius, &cx, &cy, xs, ys)) continue;
        ex[(size_t)s].push_back(work.x[k] - cx);
        ey[(size_t)s].push_back(work.y[k] - cy);
    }
    for (size_t s = 0; s < spans.size(); s++) settleSpan(spans[s], ex[s], ey[s]);
}

// Runs `job(i)` for i in [0, count) on up to `threads` threads (0: all cores).
template <typename Job> static void runParallel(size_t count, int threads, Job job) {
    size_t workers =
        threads > 0 ? (size_t)threads : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min(workers, count);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) job(i);
    };
    std::vector<std::thread> pool;
    for (size_t w = 1; w < workers; w++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads: the others take the rest
        }
    }
    work();
    for (std::thread &thread : pool) thread.join();
}

// The cohort sees each viewer's drift only against the others': a drift all share in a
// stretch of the movie (their mean) stays in every cohort suggestion. A drift check
// measures a viewer's drift itself, so where a viewer with a check also has a cohort
// suggestion, their difference is that shared part: an anchor.
namespace {
struct Anchor {
    uint32_t fromMs, toMs;
    double x, y;
};
} // namespace

static std::vector<Anchor> collectAnchors(const std::vector<ViewerWork> &works,
                                          const std::vector<int> &members) {
    std::vector<Anchor> anchors;
    for (int v : members)
        for (const Span &span : works[(size_t)v].spans)
            if (span.confident && span.driftCheck && span.firstOfTrial)
                anchors.push_back({span.landMs, span.endMs,
                                   span.startDx + span.startAddX - span.checkDx,
                                   span.startDy + span.startAddY - span.checkDy});
    return anchors;
}

// The shared part in `span`: the median of the anchors that cover at least half of it;
// none without such anchors.
static void commonShift(const std::vector<Anchor> &anchors, const Span &span, double *x,
                        double *y) {
    std::vector<double> xs, ys;
    double length = (double)span.endMs - span.landMs;
    for (const Anchor &anchor : anchors) {
        double overlap = (double)std::min(anchor.toMs, span.endMs) -
                         (double)std::max(anchor.fromMs, span.landMs);
        if (overlap * 2 >= length && overlap > 0) {
            xs.push_back(anchor.x);
            ys.push_back(anchor.y);
        }
    }
    if (xs.empty()) return;
    *x = medianInPlace(xs);
    *y = medianInPlace(ys);
}

static int32_t roundedOffset(double value) {
    double rounded = std::round(value);
    if (rounded > INT32_MAX) return INT32_MAX;
    if (rounded < INT32_MIN) return INT32_MIN;
    return (int32_t)rounded;
}

void suggestCorrections(std::vector<Viewer> &viewers, const CohortSettings &settings) {
    std::vector<ViewerWork> works(viewers.size());
    std::vector<int> members;
    for (size_t v = 0; v < viewers.size(); v++) {
        viewers[v].suggestions.clear();
        if (!viewers[v].loaded) continue;
        buildSpans(viewers[v], settings, works[v]);
        if (viewers[v].inCohort) members.push_back((int)v);
    }
    int minViewers = std::max(1, settings.minViewers);
    if ((int)members.size() > minViewers) {
        for (int round = 0; round < settings.rounds; round++) {
            runParallel(members.size(), settings.threads, [&](size_t i) {
                correctGaze(viewers[(size_t)members[i]], works[(size_t)members[i]]);
            });
            // Every viewer's estimates read the others' gaze of this round only.
            std::vector<std::vector<Span>> next(viewers.size());
            runParallel(members.size(), settings.threads, [&](size_t i) {
                int v = members[i];
                next[(size_t)v] = works[(size_t)v].spans;
                estimateViewer(works, members, v, minViewers, agreementRadius(round),
                               next[(size_t)v]);
            });
            for (int v : members) works[(size_t)v].spans = std::move(next[(size_t)v]);
        }
    }
    std::vector<Anchor> anchors = collectAnchors(works, members);
    for (size_t v = 0; v < viewers.size(); v++) {
        Viewer &viewer = viewers[v];
        if (!viewer.loaded) continue;
        for (const Span &span : works[v].spans) {
            Suggestion suggestion{span.trial, span.landMs, 0, 0, SuggestionSource::cohort, 0, 0};
            if (span.confident) {
                double shiftX = 0, shiftY = 0;
                commonShift(anchors, span, &shiftX, &shiftY);
                suggestion.dx = roundedOffset(span.startDx + span.addX - shiftX);
                suggestion.dy = roundedOffset(span.startDy + span.addY - shiftY);
                suggestion.support = span.support;
                suggestion.spread = span.spread;
            } else if (span.driftCheck && span.firstOfTrial) {
                suggestion.dx = span.checkDx;
                suggestion.dy = span.checkDy;
                suggestion.source = SuggestionSource::driftCheck;
                suggestion.support = 1;
            } else {
                continue;
            }
            viewer.suggestions.push_back(suggestion);
        }
        std::stable_sort(
            viewer.suggestions.begin(), viewer.suggestions.end(),
            [](const Suggestion &a, const Suggestion &b) { return a.timeMs < b.timeMs; });
    }
}
