// The suggestions' parts: drift-check lines, a recording boiled down, the cohort's
// statistics on small fixtures with known drift, and the files they make.
#include "suggest/suggest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eyedata/eyedata.h"
#include "fixtures/asc_fixture.h"
#include "fixtures/cohort_fixture.h"
#include "support/run_program.h"

namespace {

// One row of the table below: a line of text and what reading it must give. The errors are the
// pixel values as the line states them, while dx and dy are what has to be added to undo them, so
// their signs are opposite.
struct DriftLineCase {
    const char *line;
    DriftCheckKind kind;
    // Compared only when the kind is measured or aborted. In rows of kind none the letter, like
    // the zeros after it, is a filler that no check looks at.
    char eye;
    float errorX, errorY;
    int32_t dx, dy; // the correction
};

TEST(DriftCheckLines, ReadAsTheTrackerWritesThem) {
    const DriftLineCase cases[] = {
        {"MSG\t900353 DRIFTCORRECT R RIGHT at 512,384  OFFSET 0.45 deg.  -15.5,5.3 pix.\n",
         DriftCheckKind::measured, 'R', -15.5f, 5.3f, 16, -5},
        {"MSG\t12 DRIFTCORRECT L LEFT at 640,360  OFFSET 0.10 deg.  2.5,-2.5 pix.\n",
         DriftCheckKind::measured, 'L', 2.5f, -2.5f, -3, 3},
        {"MSG 77 DRIFTCORRECT L LEFT at 1,1 OFFSET 0.00 deg. 0.0,0.0 pix.",
         DriftCheckKind::measured, 'L', 0.0f, 0.0f, 0, 0},
        // A binocular recording's pair of lines: the second word names the eye.
        {"MSG\t11961671 DRIFTCORRECT LR LEFT  at 80,80  OFFSET 0.74 deg.  21.5,17.1 pix.\n",
         DriftCheckKind::measured, 'L', 21.5f, 17.1f, -22, -17},
        {"MSG\t11961671 DRIFTCORRECT LR RIGHT at 80,80  OFFSET 0.32 deg.  -9.2,-7.6 pix.\n",
         DriftCheckKind::measured, 'R', -9.2f, -7.6f, 9, 8},
        {"MSG\t900353 DRIFTCORRECT R ABORTED\n", DriftCheckKind::aborted, 'R', 0, 0, 0, 0},
        // Not drift checks with a pixel error.
        {"MSG\t900353 DRIFTCORRECT R RIGHT at 512,384  OFFSET 0.45 deg.\n", DriftCheckKind::none,
         'R', 0, 0, 0, 0},
        {"MSG\t900353 DRIFTCORRECT R RIGHT at 512,384 OFFSET 0.45 deg. x,5 pix.\n",
         DriftCheckKind::none, 'R', 0, 0, 0, 0},
        {"MSG\t900353 TRIALID 3\n", DriftCheckKind::none, '?', 0, 0, 0, 0},
        {"EFIX L 1 2 3 DRIFTCORRECT 4,5 pix.\n", DriftCheckKind::none, '?', 0, 0, 0, 0},
    };
    for (const DriftLineCase &c : cases) {
        SCOPED_TRACE(c.line);
        // The length is passed along with the pointer and covers the newline where there is one.
        // The third row has none, and has spaces in place of the tab, so neither may be required.
        DriftCheckLine read = readDriftCheckLine(c.line, strlen(c.line));
        EXPECT_EQ(read.kind, c.kind);
        if (c.kind == DriftCheckKind::none) continue;
        EXPECT_EQ(read.eye, c.eye);
        // An aborted check still names its eye but carries no pixel error, so the numbers are
        // compared for measured rows alone.
        if (c.kind != DriftCheckKind::measured) continue;
        EXPECT_FLOAT_EQ(read.errorX, c.errorX);
        EXPECT_FLOAT_EQ(read.errorY, c.errorY);
        // The correction is the error negated and rounded to whole pixels, with halves going away
        // from zero: 2.5 gives -3, -2.5 gives 3, -15.5 gives 16 and 5.3 gives -5. Rounding halves
        // towards one side would break one of the two signs.
        EXPECT_EQ(driftCheckCorrection(read.errorX), c.dx);
        EXPECT_EQ(driftCheckCorrection(read.errorY), c.dy);
    }
}

class SuggestFiles : public ::testing::Test {
  protected:
    // Each test gets a fresh folder, since googletest builds a new fixture object per test. File
    // names therefore need to be unique only within one test.
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;

    // Writes the recording and loads it as a viewer. The offsets file is named but not created
    // here, so such a viewer starts without corrections from a file. The write is checked with
    // EXPECT_TRUE because googletest's ASSERT macros need a function returning void.
    Viewer load(const std::string &name, const AscFixture &asc, bool useDriftChecks = true) {
        std::string path = dir + "/" + name + ".asc";
        EXPECT_TRUE(writeAscFile(asc, path));
        Viewer viewer;
        viewer.ascName = path;
        viewer.offsetsName = dir + "/" + name + ".driftoffsets";
        loadViewer(viewer, useDriftChecks, {});
        return viewer;
    }
};

// Which trial each drift check lands on: the last measured one before a SYNCTIME, of the
// eye the store holds; aborted ones and ones without a SYNCTIME after them give none.
TEST_F(SuggestFiles, DriftChecksGoToTheTrialThatFollows) {
    struct Case {
        const char *what;
        bool binocular;
        // Written just ahead of the trial's SYNCTIME and stamped 10 ms before it, so position in
        // the file and time stamp agree on which SYNCTIME comes next.
        std::vector<std::string> beforeTrial[3]; // messages before each of three SYNCTIMEs
        std::vector<std::string> atEnd;
        std::vector<std::pair<int, std::pair<int, int>>> expected; // trial, dx, dy
        // Measured checks that no SYNCTIME follows. The rows show what is not counted: an aborted
        // check, an earlier one replaced by a later one, and one of the other eye all leave this
        // at 0.
        int unused;
    };
    // The text up to the pixel values, so a row adds only those. "4.0,4.0 pix." must come out as
    // the correction -4, -4.
    const std::string check = "DRIFTCORRECT L LEFT at 512,384  OFFSET 0.45 deg.  ";
    const std::string right = "DRIFTCORRECT R RIGHT at 512,384  OFFSET 0.45 deg.  ";
    const Case cases[] = {
        {"one before the first trial",
         false,
         {{check + "-15.5,5.3 pix."}, {}, {}},
         {},
         {{0, {16, -5}}},
         0},
        {"an aborted one", false, {{}, {"DRIFTCORRECT L ABORTED"}, {}}, {}, {}, 0},
        {"aborted after a measured one",
         false,
         {{}, {check + "4.0,4.0 pix.", "DRIFTCORRECT L ABORTED"}, {}},
         {},
         {{1, {-4, -4}}},
         0},
        {"two: the later counts",
         false,
         {{}, {}, {check + "1.0,1.0 pix.", check + "-7.4,8.6 pix."}},
         {},
         {{2, {7, -9}}},
         0},
        {"none followed by a SYNCTIME", false, {{}, {}, {}}, {check + "3.0,3.0 pix."}, {}, 1},
        {"binocular: the left eye's",
         true,
         {{check + "2.0,2.0 pix.", right + "9.0,9.0 pix."}, {}, {}},
         {},
         {{0, {-2, -2}}},
         0},
        {"binocular pairs as the tracker writes them: the left eye's",
         true,
         {{"DRIFTCORRECT LR LEFT  at 80,80  OFFSET 0.74 deg.  21.5,17.1 pix.",
           "DRIFTCORRECT LR RIGHT at 80,80  OFFSET 0.32 deg.  -9.2,-7.6 pix."},
          {},
          {}},
         {},
         {{0, {-22, -17}}},
         0},
        {"monocular left: a right eye's check is another eye's",
         false,
         {{right + "9.0,9.0 pix."}, {}, {}},
         {},
         {},
         0},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AscFixture asc;
        // The START line says which eyes were recorded. With LEFT alone a right eye's check must
        // be dropped; with both, the expected results are the left eye's.
        asc.raw(c.binocular ? "START\t900\tLEFT\tRIGHT\tSAMPLES\tEVENTS"
                            : "START\t900\tLEFT\tSAMPLES\tEVENTS");
        int64_t t = 1000;
        // Three trials of 500 ms, one sample per millisecond, with SYNCTIMEs at 1000, 1500 and
        // 2000. The messages before them are stamped 990, 1490 and 1990.
        for (int trial = 0; trial < 3; trial++) {
            for (const std::string &message : c.beforeTrial[trial]) asc.message(t - 10, message);
            asc.syncTime(t);
            for (int64_t ms = t; ms < t + 500; ms++) {
                if (c.binocular)
                    asc.binocularSample(ms, 300, 200, 310, 190);
                else
                    asc.sample(ms, 300, 200);
            }
            t += 500;
        }
        // By now t is 2500, past the last sample, so these messages have no SYNCTIME after them.
        for (const std::string &message : c.atEnd) asc.message(t, message);
        // The index goes up here and again at the second load, so the two recordings of a case and
        // those of different cases never share a file name.
        Viewer viewer = load("checks" + std::to_string(index++), asc);
        ASSERT_TRUE(viewer.loaded);
        // A wrong count has to end the test here, because the loop below indexes driftChecks by
        // the expected list.
        ASSERT_EQ(viewer.driftChecks.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_EQ(viewer.driftChecks[i].trial, c.expected[i].first);
            EXPECT_EQ(viewer.driftChecks[i].dx, c.expected[i].second.first);
            EXPECT_EQ(viewer.driftChecks[i].dy, c.expected[i].second.second);
        }
        EXPECT_EQ(viewer.unusedDriftChecks, c.unused);
        // -driftchecks off: none at all.
        Viewer off = load("off" + std::to_string(index++), asc, false);
        EXPECT_TRUE(off.driftChecks.empty());
        // Alone, a drift check is the suggestion itself, at its trial's start.
        std::vector<Viewer> alone(1);
        // A copy is handed over, as suggestCorrections writes its results into the viewers it is
        // given; the loaded one stays as the reference. With a single viewer there are no others
        // to compare with, so only the drift checks can yield suggestions.
        alone[0] = viewer;
        suggestCorrections(alone, {});
        ASSERT_EQ(alone[0].suggestions.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            const Suggestion &s = alone[0].suggestions[i];
            EXPECT_EQ(s.source, SuggestionSource::driftCheck);
            // Suggestion times count on the same clock as trialStarts, not in the recording's own
            // stamps.
            EXPECT_EQ(s.timeMs, (uint32_t)viewer.trialStarts[(size_t)c.expected[i].first]);
            EXPECT_EQ(s.dx, c.expected[i].second.first);
            EXPECT_EQ(s.dy, c.expected[i].second.second);
        }
    }
}

// Samples alone are not enough: without a SYNCTIME there is no zero for the times and no trial.
// The load must report this through loaded and a problem text that names the missing message.
TEST_F(SuggestFiles, RecordingWithoutSyncTimeIsNotUsable) {
    AscFixture asc;
    asc.samples(1000, 1999, 1, 300, 200);
    Viewer viewer = load("nosync", asc);
    EXPECT_FALSE(viewer.loaded);
    EXPECT_NE(viewer.problem.find("SYNCTIME"), std::string::npos);
}

// The cohort's viewers, loaded from the fixture's files.
static std::vector<Viewer> loadCohort(const std::string &dir, const CohortSpec &spec,
                                      CohortTruth *truth) {
    // Only writes the recordings and fills in the names; nothing is parsed yet. That gap lets a
    // test put offsets files in place before it calls loadAll, which is when they are read.
    std::vector<std::string> files = makeCohortRecordings(spec, truth);
    std::vector<Viewer> viewers(files.size());
    for (size_t v = 0; v < files.size(); v++) {
        std::string stem = dir + "/p" + std::to_string(v);
        writeFile(stem + ".asc", files[v]);
        viewers[v].ascName = stem + ".asc";
        viewers[v].offsetsName = stem + ".driftoffsets";
    }
    return viewers;
}

// Reads the viewers prepared by loadCohort and enters each into the cohort. The function returns
// void because ASSERT_TRUE needs that.
static void loadAll(std::vector<Viewer> &viewers) {
    for (Viewer &viewer : viewers) {
        loadViewer(viewer, true, {});
        ASSERT_TRUE(viewer.loaded) << viewer.problem;
        // Set by hand after the load, so that every viewer takes part in the comparison.
        viewer.inCohort = true;
    }
}

// Drifts that cancel out over the cohort, so that the cohort's own centre is the truth.
static CohortSpec knownDriftSpec() {
    CohortSpec spec;
    spec.viewers = 6;
    spec.trials = 2;
    spec.trialMs = 15000;
    spec.seed = 3;
    // Ordered by viewer, then trial: viewer 0 has -30 and 12, viewer 1 has 30 and -12. Each trial
    // must sum to zero over the viewers, here -30 + 30 + 18 - 18 + 8 - 8 = 0 for the first.
    // Otherwise the cohort's centre shifts and the estimates miss the truth by that shift. The Y
    // values keep the same rule.
    spec.fixedOffsetX = {-30, 12, 30, -12, 18, 24, -18, -24, 8, 4, -8, -4};
    spec.fixedOffsetY = {12, -20, -12, 20, -24, 6, 24, -6, 4, 10, -4, -10};
    return spec;
}

TEST_F(SuggestFiles, CohortFindsTheInjectedDrift) {
    CohortTruth truth;
    std::vector<Viewer> viewers = loadCohort(dir, knownDriftSpec(), &truth);
    loadAll(viewers);
    suggestCorrections(viewers, {});
    for (size_t v = 0; v < viewers.size(); v++) {
        SCOPED_TRACE("viewer " + std::to_string(v));
        // One suggestion per trial and viewer, in trial order; the loop below relies on both.
        ASSERT_EQ(viewers[v].suggestions.size(), 2u);
        for (int trial = 0; trial < 2; trial++) {
            const Suggestion &s = viewers[v].suggestions[(size_t)trial];
            EXPECT_EQ(s.trial, trial);
            EXPECT_EQ(s.source, SuggestionSource::cohort);
            // No offsets file: the suggestion takes the place of the trial start's zero.
            EXPECT_EQ(s.timeMs, (uint32_t)truth.trialStartsMs[(size_t)trial]);
            // A correction undoes the drift, hence the minus: viewer 0's first trial drifts by
            // -30, 12, so the suggestion must lie within 3 pixels of 30, -12.
            EXPECT_NEAR(s.dx, -truth.offsetX[v][(size_t)trial], 3.0);
            EXPECT_NEAR(s.dy, -truth.offsetY[v][(size_t)trial], 3.0);
            EXPECT_GE(s.support, 25);
        }
        // The suggested file, read as the player reads it: each trial has its own.
        std::string path = dir + "/check.driftoffsets";
        writeFile(path, formatSuggestedOffsets(viewers[v]));
        Recording readBack;
        // The file holds the recording's own time stamps, and the reader needs the SYNCTIME stamp
        // to turn them into milliseconds from zero. It must be set before loadDriftOffsets runs.
        readBack.syncTime = viewers[v].syncTime;
        copyFileName(readBack.offsetsFileName, path.c_str());
        loadDriftOffsets(readBack, {});
        DriftCursor cursor;
        // The times asked for go up from trial to trial, with one cursor carried along. Looking
        // 500 ms into each trial shows that the second trial's correction has replaced the
        // first's.
        for (int trial = 0; trial < 2; trial++) {
            const DriftOffset *inForce = driftOffsetInForce(
                readBack, cursor, (double)truth.trialStartsMs[(size_t)trial] + 500);
            ASSERT_NE(inForce, nullptr);
            EXPECT_EQ(inForce->dx, viewers[v].suggestions[(size_t)trial].dx) << trial;
            EXPECT_EQ(inForce->dy, viewers[v].suggestions[(size_t)trial].dy) << trial;
        }
    }
}

TEST_F(SuggestFiles, DisagreeingViewersGetNoSuggestion) {
    CohortSpec spec = knownDriftSpec();
    // Viewers, trials and injected drifts stay as in the test that finds them; only the agreement
    // between viewers goes. So an empty result comes from the disagreement and not from another
    // setting.
    spec.disagree = true;
    CohortTruth truth;
    std::vector<Viewer> viewers = loadCohort(dir, spec, &truth);
    loadAll(viewers);
    suggestCorrections(viewers, {});
    for (const Viewer &viewer : viewers) EXPECT_TRUE(viewer.suggestions.empty()) << viewer.ascName;
}

TEST_F(SuggestFiles, TooFewViewersGiveNoCohortSuggestion) {
    CohortTruth truth;
    std::vector<Viewer> viewers = loadCohort(dir, knownDriftSpec(), &truth);
    loadAll(viewers);
    CohortSettings settings;
    // The minimum counts the other viewers, not the one being corrected. With six in the cohort
    // each has five others, one short of the limit, so this is the nearest setting that must fail.
    settings.minViewers = 6; // five others at most
    suggestCorrections(viewers, settings);
    for (const Viewer &viewer : viewers) EXPECT_TRUE(viewer.suggestions.empty());
}

// An offsets file of the players' kind: a zero at each trial start and one correction
// clicked in the second trial. It stays in force and in the suggested file as it was.
// Both corrections made here are right, so the cohort's centre stays where it was.
TEST_F(SuggestFiles, ExistingOffsetsAreKeptAndNeverShareATime) {
    CohortTruth truth;
    CohortSpec spec = knownDriftSpec();
    std::vector<Viewer> viewers = loadCohort(dir, spec, &truth);
    int64_t sync = cohortSyncStamp(0);
    int64_t second = truth.trialStartsMs[1];
    // A header, then one line per correction: stamp, x, y. Stamps are the SYNCTIME stamp plus the
    // time since it, so the last line lies 5 s into the second trial. Its -12 20 exactly cancels
    // the 12, -20 injected for viewer 0 there.
    std::string existing = "Time x y\n" + std::to_string(sync) + " 0 0\n" +
                           std::to_string(sync + second) + " 0 0\n" +
                           std::to_string(sync + second + 5000) + " -12 20\n";
    writeFile(viewers[0].offsetsName, existing);
    // Viewer 1's second trial was corrected at its start already.
    int64_t sync1 = cohortSyncStamp(1);
    // Viewer 1's second trial has the injected drift -12, 20, and 12 -20 removes all of it from
    // the trial's start onwards.
    writeFile(viewers[1].offsetsName, "Time x y\n" + std::to_string(sync1) + " 0 0\n" +
                                          std::to_string(sync1 + second) + " 12 -20\n");
    // Has to come after both offsets files are written, since the load picks up the existing
    // corrections.
    loadAll(viewers);
    suggestCorrections(viewers, {});

    const Viewer &first = viewers[0];
    EXPECT_TRUE(first.offsetsFromFile);
    ASSERT_EQ(first.suggestions.size(), 2u);
    for (const Suggestion &s : first.suggestions)
        for (const KnownOffset &offset : first.offsets) EXPECT_NE(s.timeMs, offset.timeMs);
    // The file already has a line at 0, and no two lines may share a time, so the suggestion moves
    // on by 1 ms. The same happens at the second trial's start below.
    EXPECT_EQ(first.suggestions[0].timeMs, 1u);
    EXPECT_EQ(first.suggestions[1].timeMs, (uint32_t)second + 1);
    // The second trial's estimate comes from the part before the correction only.
    EXPECT_NEAR(first.suggestions[1].dx, -truth.offsetX[0][1], 3.0);
    EXPECT_NEAR(first.suggestions[1].dy, -truth.offsetY[0][1], 3.0);
    // The second trial was set right by its own file, so only the first is left to suggest for.
    ASSERT_EQ(viewers[1].suggestions.size(), 1u);
    EXPECT_EQ(viewers[1].suggestions[0].trial, 0);

    // The suggested file: every line of the existing one, in its order, with the
    // suggestions in between; it reads back as the player reads it.
    std::string text = formatSuggestedOffsets(first);
    // Moves past each match, so a line found out of order fails the test. Suggested lines are
    // matched by their stamp and the space after it only, because their offsets are estimates.
    size_t at = 0;
    for (const std::string &line :
         {std::to_string(sync) + " 0 0\n", std::to_string(sync + 1) + " ",
          std::to_string(sync + second) + " 0 0\n", std::to_string(sync + second + 1) + " ",
          std::to_string(sync + second + 5000) + " -12 20\n"}) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << text;
        at = found + line.size();
    }
    std::string path = dir + "/readback.driftoffsets";
    writeFile(path, text);
    Recording readBack;
    readBack.syncTime = sync;
    copyFileName(readBack.offsetsFileName, path.c_str());
    loadDriftOffsets(readBack, {});
    DriftCursor cursor;
    // 100 ms into the second trial the suggestion made 1 ms after its start must already have
    // taken over from the file's zero.
    const DriftOffset *inForce = driftOffsetInForce(readBack, cursor, (double)second + 100);
    ASSERT_NE(inForce, nullptr);
    EXPECT_EQ(inForce->dx, first.suggestions[1].dx);
    // 6 s in, the correction clicked at 5 s applies again: a suggestion must not outlast a later
    // line of the existing file.
    inForce = driftOffsetInForce(readBack, cursor, (double)second + 6000);
    EXPECT_EQ(inForce->dx, -12);

    std::string table = formatSuggestionTable(first);
    // rfind with position 0 can match only at the very start, so this checks that the table begins
    // with the header.
    EXPECT_EQ(table.rfind(SUGGESTION_TABLE_HEADER, 0), 0u);
    // Trials are numbered from 1 in the table but from 0 in the code, so the second trial's row
    // starts with 2. The recording's stamp follows, then the time since SYNCTIME.
    EXPECT_NE(table.find("2\t" + std::to_string(sync + second + 1) + "\t" +
                         std::to_string(second + 1) + "\t"),
              std::string::npos)
        << table;
}

TEST_F(SuggestFiles, WindowsFollowADriftThatGrows) {
    CohortSpec spec = knownDriftSpec();
    spec.trials = 1;
    spec.trialMs = 24000;
    // The twelve fixed values fit six viewers with two trials, not the eight viewers with one
    // trial used here.
    spec.fixedOffsetX.clear();
    spec.fixedOffsetY.clear();
    spec.maxGrowthPx = 20;
    spec.maxOffsetPx = 40;
    spec.viewers = 8;
    CohortTruth truth;
    std::vector<Viewer> viewers = loadCohort(dir, spec, &truth);
    loadAll(viewers);
    CohortSettings settings;
    // 24 s in windows of 6 s makes four windows, the size of the two arrays further down.
    settings.windowSeconds = 6;
    suggestCorrections(viewers, settings);
    // The windows' suggestions lie at 0, 6, 12 and 18 s; each follows the cohort-relative
    // drift of its own stretch (the drift all share cannot be seen).
    for (size_t v = 0; v < viewers.size(); v++) {
        const std::vector<Suggestion> &all = viewers[v].suggestions;
        // One of the four windows may go without a suggestion, but a viewer with fewer than three
        // has not been followed through the trial.
        ASSERT_GE(all.size(), 3u) << v;
        for (const Suggestion &s : all) EXPECT_EQ(s.timeMs % 6000, 0u);
    }
    double meanErrorPerWindow[4] = {0, 0, 0, 0};
    int counted[4] = {0, 0, 0, 0};
    for (size_t v = 0; v < viewers.size(); v++)
        for (const Suggestion &s : viewers[v].suggestions) {
            // The true drift is taken at the window's middle, 3 s after its start, because it
            // changes within the window while the suggestion is one value: for the window at 6000
            // it is read at 9000.
            double dx = 0, dy = 0;
            truth.driftAt((int)v, s.timeMs + 3000, &dx, &dy);
            // Relative to the cohort's mean drift in that window.
            double mx = 0, my = 0;
            // The mean includes the viewer itself, and is taken at the same moment as the viewer's
            // own drift.
            for (size_t u = 0; u < viewers.size(); u++) {
                double ux = 0, uy = 0;
                truth.driftAt((int)u, s.timeMs + 3000, &ux, &uy);
                mx += ux / viewers.size();
                my += uy / viewers.size();
            }
            int w = (int)(s.timeMs / 6000);
            // A perfect suggestion is the negated relative drift, so the sum is zero. With a drift
            // of 25, a mean of 5 and a suggestion of -20, it is -20 + (25 - 5) = 0. What remains
            // is the distance missed in pixels.
            meanErrorPerWindow[w] += std::hypot(s.dx + (dx - mx), s.dy + (dy - my));
            counted[w]++;
        }
    // The limit holds for the average over the viewers of a window, so a single viewer may miss by
    // more. Windows without any suggestion are skipped, which also avoids dividing by zero.
    for (int w = 0; w < 4; w++)
        if (counted[w]) {
            EXPECT_LT(meanErrorPerWindow[w] / counted[w], 12.0) << w;
        }
}

// The recordings load on all cores: loads on several threads at once give each its own
// data, the same as one after the other; also files long enough for the loader to read
// in two halves at once, which it does only without the line hooks.
TEST_F(SuggestFiles, RecordingsLoadOnSeveralThreadsAtOnce) {
    CohortSpec spec = knownDriftSpec();
    spec.binocular = true;
    spec.trialMs = 150000; // over 16 MB each
    spec.viewers = 3;
    spec.fixedOffsetX.clear();
    spec.fixedOffsetY.clear();
    CohortTruth truth;
    std::vector<std::string> files = makeCohortRecordings(spec, &truth);
    std::vector<std::string> names;
    for (size_t v = 0; v < files.size(); v++) {
        names.push_back(dir + "/big" + std::to_string(v) + ".asc");
        writeFile(names.back(), files[v]);
        // Guards the premise of the test: if the files fell to 16 MiB or less, the loads might
        // still agree without the split reading ever being tried.
        ASSERT_GT(files[v].size(), 16u << 20);
    }
    // Boils a recording down to one number with an FNV-1a style hash over the raw bits of the
    // trace, up to and including the last sample. Order matters, and values must match bit for
    // bit, so even NaNs compare by their pattern. The counts of trials and gaze gaps are mixed in
    // at the end.
    auto digest = [](const Recording &r) {
        uint64_t h = 1469598103934665603ull;
        for (int64_t ms = 0; ms <= r.lastSampleMs; ms++) {
            uint32_t bits[3];
            memcpy(bits, &r.eyeTrace[ms], sizeof bits);
            for (uint32_t b : bits) h = (h ^ b) * 1099511628211ull;
        }
        return h ^ (uint64_t)r.trialCount ^ ((uint64_t)r.gazeGaps.size() << 32);
    };
    // Both are given their full size up front. Each thread then writes only its own element and
    // the storage never moves, so no lock is needed.
    std::vector<uint64_t> alone(names.size()), together(names.size());
    for (size_t v = 0; v < names.size(); v++) {
        Recording r;
        copyFileName(r.ascFileName, names[v].c_str());
        loadEyeTrace(r, {});
        alone[v] = digest(r);
    }
    std::vector<std::thread> threads;
    for (size_t v = 0; v < names.size(); v++)
        threads.emplace_back([&, v] {
            // The Recording lives inside the thread, so whatever two loads shared could only come
            // from the loader itself. The index is captured by value, as the loop changes it while
            // threads run.
            Recording r;
            copyFileName(r.ascFileName, names[v].c_str());
            loadEyeTrace(r, {});
            together[v] = digest(r);
        });
    // All threads must have ended before their results are read and before the vector is used
    // again.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(alone, together);
    // Without this the comparison above could pass on digests that are all alike, for instance if
    // no file had given any data.
    EXPECT_NE(alone[0], alone[1]);
    // The suggestions' own load (with the line hook, in one part) on threads as well.
    std::vector<Viewer> viewers(names.size());
    threads.clear();
    for (size_t v = 0; v < names.size(); v++) {
        viewers[v].ascName = names[v];
        viewers[v].offsetsName = dir + "/big" + std::to_string(v) + ".driftoffsets";
        // The thread holds a reference to viewers, which already has its final size, and fills in
        // only its own entry. The names are set before the thread starts.
        threads.emplace_back([&, v] { loadViewer(viewers[v], true, {}); });
    }
    for (std::thread &t : threads) t.join();
    for (size_t v = 0; v < names.size(); v++) {
        // The reference is loaded alone, after the threads are done, from the same names.
        Viewer one;
        one.ascName = viewers[v].ascName;
        one.offsetsName = viewers[v].offsetsName;
        loadViewer(one, true, {});
        // Stops on unequal sizes, since memcmp below reads as many bytes from both vectors as the
        // first one holds.
        ASSERT_EQ(one.bins.size(), viewers[v].bins.size());
        EXPECT_EQ(
            0, memcmp(one.bins.data(), viewers[v].bins.data(), one.bins.size() * sizeof(GazeBin)));
        EXPECT_EQ(one.trialStarts, viewers[v].trialStarts);
    }
}

TEST(SuggestNames, BesideTheOffsetsFileOrInTheFolder) {
    // With an empty folder the path is kept, and the ending .driftoffsets gives way to
    // .suggested.driftoffsets or .suggested.tsv, so the existing file is not overwritten.
    EXPECT_EQ(suggestedOffsetsName("d/p01.driftoffsets", ""), "d/p01.suggested.driftoffsets");
    EXPECT_EQ(suggestionTableName("d/p01.driftoffsets", ""), "d/p01.suggested.tsv");
    // A given folder replaces the path's own, so d/ disappears and only p01 is kept.
    EXPECT_EQ(suggestedOffsetsName("d/p01.driftoffsets", "out"), "out/p01.suggested.driftoffsets");
    // A folder that already ends in a slash gets no second one.
    EXPECT_EQ(suggestionTableName("p01.driftoffsets", "out/"), "out/p01.suggested.tsv");
    // A name without the usual ending is kept whole and the new ending is added to it.
    EXPECT_EQ(suggestedOffsetsName("p", ""), "p.suggested.driftoffsets");
}

} // namespace
