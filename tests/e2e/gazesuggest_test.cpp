// The real gazesuggest on small cohorts: its files, its console lines, its statuses and
// what it does with bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "fixtures/cohort_fixture.h"
#include "support/run_program.h"

namespace {

class GazesuggestRun : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;

    // Writes the cohort as p0.asc, p1.asc, ...; returns their names.
    std::vector<std::string> writeCohort(const CohortSpec &spec, CohortTruth *truth) {
        std::vector<std::string> files = makeCohortRecordings(spec, truth);
        std::vector<std::string> names;
        for (size_t v = 0; v < files.size(); v++) {
            names.push_back(dir + "/p" + std::to_string(v) + ".asc");
            writeFile(names.back(), files[v]);
        }
        return names;
    }
    std::string stem(int v) { return dir + "/p" + std::to_string(v); }
};

CohortSpec smallCohort() {
    CohortSpec spec;
    spec.viewers = 5;
    spec.trials = 2;
    spec.trialMs = 12000;
    spec.seed = 11;
    spec.maxOffsetPx = 40;
    spec.maxGrowthPx = 0;
    return spec;
}

TEST_F(GazesuggestRun, WritesBothFilesBesideEachOffsetsFile) {
    CohortTruth truth;
    CohortSpec spec = smallCohort();
    spec.driftCheckShare = 1; // every trial: its check is refined by the cohort
    std::vector<std::string> names = writeCohort(spec, &truth);
    RunResult run = runProgram(GAZESUGGEST_PATH, names);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("5 of 5 recordings read"), std::string::npos) << run.err;
    for (int v = 0; v < spec.viewers; v++) {
        SCOPED_TRACE(v);
        EXPECT_NE(run.out.find(names[(size_t)v] + ": 2 trials of 2 with a suggestion"),
                  std::string::npos)
            << run.out;
        std::string table = readFile(stem(v) + ".suggested.tsv");
        EXPECT_EQ(table.rfind("trial\ttime\tmovie_ms\tdx\tdy\tsource\tsupport\tspread\n", 0), 0u);
        std::string offsets = readFile(stem(v) + ".suggested.driftoffsets");
        EXPECT_EQ(offsets.rfind("Time x y\n", 0), 0u);
        // The first trial's suggestion at the sync itself, in the offsets file's clock.
        EXPECT_NE(offsets.find("\n" + std::to_string(cohortSyncStamp(v)) + " "), std::string::npos);
        EXPECT_FALSE(fileExists(stem(v) + ".driftoffsets")); // never made
    }
    // The first recording's table, read back: relative drifts come out.
    std::string table = readFile(stem(0) + ".suggested.tsv");
    int trial = 0, dx = 0, dy = 0, support = 0;
    long long time = 0;
    unsigned movieMs = 0;
    char source[32];
    size_t rowStart = table.find('\n') + 1;
    ASSERT_EQ(sscanf(table.c_str() + rowStart, "%d\t%lld\t%u\t%d\t%d\t%31s\t%d", &trial, &time,
                     &movieMs, &dx, &dy, source, &support),
              7);
    EXPECT_EQ(trial, 1);
    EXPECT_EQ(time, cohortSyncStamp(0));
    EXPECT_EQ(movieMs, 0u);
    EXPECT_STREQ(source, "cohort");
    EXPECT_GE(support, 25);
}

TEST_F(GazesuggestRun, OutputFolderAndAnExistingOffsetsFileUntouched) {
    CohortTruth truth;
    std::vector<std::string> names = writeCohort(smallCohort(), &truth);
    std::string existing = "Time x y\n" + std::to_string(cohortSyncStamp(2)) + " 0 0\n" +
                           std::to_string(cohortSyncStamp(2) + 12000) + " 0 0\n";
    writeFile(stem(2) + ".driftoffsets", existing);
    std::string out = dir + "/out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> args = {"-o", out, "-minviewers", "3", "-window", "6"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult run = runProgram(GAZESUGGEST_PATH, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(stem(2) + ".driftoffsets"), existing);
    EXPECT_FALSE(fileExists(stem(2) + ".suggested.driftoffsets"));
    std::string suggested = readFile(out + "/p2.suggested.driftoffsets");
    // Every existing line is there; the trial starts' suggestions one millisecond later.
    EXPECT_NE(suggested.find(std::to_string(cohortSyncStamp(2)) + " 0 0\n"), std::string::npos);
    EXPECT_NE(suggested.find(std::to_string(cohortSyncStamp(2) + 12000) + " 0 0\n"),
              std::string::npos);
    EXPECT_NE(suggested.find("\n" + std::to_string(cohortSyncStamp(2) + 1) + " "),
              std::string::npos)
        << suggested;
    EXPECT_NE(suggested.find("\n" + std::to_string(cohortSyncStamp(2) + 6000) + " "),
              std::string::npos)
        << suggested;
}

// Bad input: each case names the files, what must be said, the status, and which
// recordings get files.
TEST_F(GazesuggestRun, BadInputIsNamedAndNothingIsWrittenForIt) {
    CohortTruth truth;
    CohortSpec spec = smallCohort();
    spec.driftCheckShare = 1;
    std::vector<std::string> names = writeCohort(spec, &truth);
    AscFixture noSync;
    noSync.samples(1000, 5000, 1, 300, 200);
    writeAscFile(noSync, dir + "/nosync.asc");
    // Half as long as the others: another movie, or broken off.
    CohortSpec shortSpec = spec;
    shortSpec.trialMs = 6000;
    shortSpec.viewers = 1;
    CohortTruth shortTruth;
    writeFile(dir + "/short.asc", makeCohortRecordings(shortSpec, &shortTruth)[0]);
    // Recordings without drift checks, for the recording alone.
    CohortSpec plain = smallCohort();
    plain.viewers = 1;
    CohortTruth plainTruth;
    writeFile(dir + "/plain.asc", makeCohortRecordings(plain, &plainTruth)[0]);

    struct Case {
        const char *what;
        std::vector<std::string> files;
        std::vector<std::string> said;
        int status;
        std::vector<std::string> written; // stems that get files
        std::vector<std::string> notWritten;
    };
    const std::string d = dir + "/";
    std::vector<Case> cases = {
        {"no SYNCTIME",
         {names[0], names[1], names[2], names[3], names[4], d + "nosync.asc"},
         {"nosync.asc: no SYNCTIME message"},
         0,
         {d + "p0"},
         {d + "nosync"}},
        {"unreadable",
         {names[0], names[1], names[2], names[3], names[4], d + "missing.asc"},
         {"missing.asc: cannot be read: No such file or directory"},
         0,
         {d + "p1"},
         {d + "missing"}},
        {"different lengths",
         {names[0], names[1], names[2], names[3], names[4], d + "short.asc"},
         {"short.asc: 12.0 s of data after the sync where the others have a median of 24.0 s"},
         0,
         {d + "p2", d + "short"}, // its drift check still counts
         {}},
        {"one recording alone, its drift checks off",
         {"-driftchecks", "off", names[3]},
         {"one recording alone"},
         1,
         {},
         {d + "p3"}},
        {"one recording alone, with drift checks",
         {names[3]},
         {"one recording alone"},
         0,
         {d + "p3"},
         {}},
        {"one recording alone, nothing to go by",
         {d + "plain.asc"},
         {"one recording alone"},
         1,
         {},
         {d + "plain"}},
        {"nothing readable",
         {d + "nosync.asc", d + "missing.asc"},
         {"no SYNCTIME", "cannot be read"},
         1,
         {},
         {d + "nosync", d + "missing"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto *stems : {&c.written, &c.notWritten})
            for (const std::string &s : *stems) {
                removeTree(s + ".suggested.tsv");
                removeTree(s + ".suggested.driftoffsets");
            }
        RunResult run = runProgram(GAZESUGGEST_PATH, c.files);
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
        for (const std::string &text : c.said)
            EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        for (const std::string &s : c.written) {
            EXPECT_TRUE(fileExists(s + ".suggested.tsv")) << s;
            EXPECT_TRUE(fileExists(s + ".suggested.driftoffsets")) << s;
        }
        for (const std::string &s : c.notWritten) {
            EXPECT_FALSE(fileExists(s + ".suggested.tsv")) << s;
            EXPECT_FALSE(fileExists(s + ".suggested.driftoffsets")) << s;
        }
    }
    // Alone, only the drift checks: each row says so and is the negated error.
    std::string table = readFile(d + "p3.suggested.tsv");
    EXPECT_EQ(table.find("\tcohort\t"), std::string::npos) << table;
    char row[64];
    snprintf(row, sizeof row, "1\t%lld\t0\t%d\t%d\tdriftcheck\t1\t", (long long)cohortSyncStamp(3),
             (int)std::lround(-truth.checkErrorX[3][0]),
             (int)std::lround(-truth.checkErrorY[3][0]));
    EXPECT_NE(table.find(row), std::string::npos) << row << " in\n" << table;

    // Corrections only in an interrupted run's journal, and an offsets file that cannot
    // be read: that recording is left alone, so that no correction is overlooked.
    struct Kept {
        const char *what;
        std::string made; // the file made beside p4.asc
        bool folder;
        const char *said;
    } kept[] = {
        {"journal", d + "p4.driftoffsets.journal", false,
         "holds corrections of an interrupted run"},
        {"offsets unreadable", d + "p4.driftoffsets", true, "p4.driftoffsets cannot be read"},
    };
    for (const Kept &k : kept) {
        SCOPED_TRACE(k.what);
        if (k.folder)
            mkdir(k.made.c_str(), 0755);
        else
            writeFile(k.made, "add 5000100 3 3\n");
        removeTree(d + "p4.suggested.tsv");
        RunResult run = runProgram(GAZESUGGEST_PATH, names);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(k.said), std::string::npos) << run.err;
        EXPECT_FALSE(fileExists(d + "p4.suggested.tsv"));
        EXPECT_TRUE(fileExists(d + "p3.suggested.tsv"));
        removeTree(k.made);
    }
}

TEST_F(GazesuggestRun, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *said; // on standard error, or standard output for the help
    };
    const Case cases[] = {
        {{}, "usage: gazesuggest"},
        {{"-h"}, "usage: gazesuggest"},
        {{"-window", "0", "a.asc"}, "bad value for -window: '0'"},
        {{"-minviewers", "x", "a.asc"}, "bad value for -minviewers: 'x'"},
        {{"-driftchecks", "maybe", "a.asc"}, "bad value for -driftchecks: 'maybe' (use or off)"},
        {{"-o", dir + "/none", "a.asc"}, "bad value for -o"},
        {{"-bogus", "a.asc"}, "unrecognized option '-bogus'"},
        {{"-window"}, "missing argument for option '-window'"},
    };
    for (const Case &c : cases) {
        RunResult run = runProgram(GAZESUGGEST_PATH, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    }
}

} // namespace

namespace {

// The players' side: a suggestions file that is named but cannot be read ends the run
// before any window, with its name; -h lists the option and the key.
TEST_F(GazesuggestRun, PlayersRefuseSuggestionsTheyCannotRead) {
    AscFixture asc;
    asc.syncTime(1000).samples(1000, 1999, 1, 300, 200);
    writeAscFile(asc, dir + "/rec.asc");
    for (const char *player : {VISTRUE_PATH, GAZEBURN_PATH}) {
        SCOPED_TRACE(player);
        std::vector<std::string> args = {"-ascfile",     dir + "/rec.asc",
                                         "-offfile",     dir + "/rec.driftoffsets",
                                         "-suggestions", dir + "/none.suggested.driftoffsets"};
        if (std::string(player) == GAZEBURN_PATH)
            args.insert(args.end(), {"-outfile", dir + "/o.mp4"});
        args.push_back(dir + "/movie.mkv");
        RunResult run = runProgram(player, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("cannot read the suggestions " + dir +
                               "/none.suggested.driftoffsets: No such file or directory."),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(fileExists(dir + "/rec.driftoffsets"));
    }
}

} // namespace

namespace {

// Real recordings (EyeLink 1000, remote mode) with a drift check before each of their
// four trials; in the binocular ones each check is a pair of lines, "LR LEFT" and
// "LR RIGHT". Alone, each recording gets its left eye's checks, negated and rounded half
// away from zero.
TEST_F(GazesuggestRun, RealRecordingsGiveTheirDriftChecks) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> expected; // worked out by hand from the file
    };
    const Case cases[] = {
        {"binoRemote500", {{-22, -17}, {-10, -7}, {-10, -18}, {-23, -15}}},
        {"binoRemote250", {}},
        {"monoRemote500", {}},
    };
    int tested = 0;
    for (const Case &c : cases) {
        std::string source = std::string(SHARED_DATA_DIR) + "/asc/" + c.name + ".asc.gz";
        if (!fileExists(source)) continue;
        SCOPED_TRACE(c.name);
        std::string text = readGzipFile(source);
        std::string asc = dir + "/" + c.name + ".asc";
        writeFile(asc, text);
        // The left eye's errors as the file states them, in order.
        std::vector<std::pair<double, double>> errors;
        for (size_t at = text.find("DRIFTCORRECT"); at != std::string::npos;
             at = text.find("DRIFTCORRECT", at + 1)) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.find(" LEFT ") == std::string::npos) continue;
            size_t pix = line.find(" pix.");
            size_t begin = line.rfind(' ', pix - 1) + 1;
            double x = 0, y = 0;
            ASSERT_EQ(sscanf(line.c_str() + begin, "%lf,%lf", &x, &y), 2) << line;
            errors.push_back({x, y});
        }
        ASSERT_EQ(errors.size(), 4u);
        RunResult run = runProgram(GAZESUGGEST_PATH, {asc});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("one recording alone"), std::string::npos) << run.err;
        std::string table = readFile(dir + "/" + c.name + ".suggested.tsv");
        size_t row = table.find('\n') + 1;
        for (size_t trial = 0; trial < 4; trial++) {
            int number = 0, dx = 0, dy = 0;
            long long time = 0;
            unsigned movieMs = 0;
            char kind[32];
            ASSERT_EQ(sscanf(table.c_str() + row, "%d\t%lld\t%u\t%d\t%d\t%31s", &number, &time,
                             &movieMs, &dx, &dy, kind),
                      6)
                << table;
            EXPECT_EQ(number, (int)trial + 1);
            EXPECT_STREQ(kind, "driftcheck");
            EXPECT_EQ(dx, (int)std::lround(-errors[trial].first));
            EXPECT_EQ(dy, (int)std::lround(-errors[trial].second));
            if (!c.expected.empty()) {
                EXPECT_EQ(dx, c.expected[trial].first);
                EXPECT_EQ(dy, c.expected[trial].second);
            }
            row = table.find('\n', row) + 1;
        }
        tested++;
    }
    if (tested == 0) GTEST_SKIP() << "no remote recordings in " << SHARED_DATA_DIR << "/asc";
}

} // namespace
