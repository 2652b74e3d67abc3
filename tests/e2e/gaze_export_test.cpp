// gazeexport: the table it writes is the recording's sample lines with the offsets the
// players apply, checked against a plain reading of the recording and of the offset
// rules; and its error paths leave no partial table behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const char *header = "time\tmovie_ms\ttrial\tx\ty\tdx\tdy\tx_corrected\ty_corrected";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result = splitText(text, '\n');
    if (!result.empty() && result.back().empty()) result.pop_back();
    return result;
}

// Whitespace-separated words.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> result;
    std::istringstream in(line);
    std::string word;
    while (in >> word) result.push_back(word);
    return result;
}

bool isNumber(const std::string &word) {
    char *end = nullptr;
    double value = strtod(word.c_str(), &end);
    return !word.empty() && *end == '\0' && std::isfinite(value);
}

bool allDigits(const std::string &word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// The recording as its lines say, read without the loader.
struct SampleLine {
    long time;
    std::string x, y; // empty when the gaze is missing
};
struct Recording {
    long sync = -1;
    std::vector<long> trialStarts; // ms after the sync
    std::vector<SampleLine> samples;
    long lastStoredMs = 0;
};

Recording readRecording(const std::string &content) {
    Recording r;
    for (const std::string &line : lines(content)) {
        std::vector<std::string> w = words(line);
        if (w.size() >= 2 && w[0] == "MSG" && line.find("SYNCTIME") != std::string::npos) {
            long t = atol(w[1].c_str());
            // "MSG stamp delay SYNCTIME": the event was the delay before the stamp.
            if (w.size() >= 4 && w[3] == "SYNCTIME" && isNumber(w[2])) t -= atol(w[2].c_str());
            if (r.sync < 0) r.sync = t;
            r.trialStarts.push_back(t - r.sync);
            continue;
        }
        if (r.sync < 0 || w.size() < 2 || !allDigits(w[0])) continue;
        long t = atol(w[0].c_str());
        if (t < r.sync) continue;
        bool known = w.size() >= 3 && isNumber(w[1]) && isNumber(w[2]);
        r.samples.push_back({t, known ? w[1] : "", known ? w[2] : ""});
        if (known) r.lastStoredMs = t - r.sync;
    }
    return r;
}

// 1-based trial of movie time ms: the last start before it, so that a trial's own
// start is still the trial before's, whose offset is in force there; none at or
// before the first start nor at or after the last stored sample.
int trialAt(const Recording &r, long ms) {
    if (r.trialStarts.empty() || ms <= r.trialStarts[0] || ms >= r.lastStoredMs) return 0;
    int trial = 0;
    for (size_t i = 0; i < r.trialStarts.size() && r.trialStarts[i] < ms; i++) trial = (int)i + 1;
    return trial;
}

// An offset is in force from the millisecond after its own; before any is, the first
// one of the file applies.
struct Offset {
    long ms;
    int dx, dy;
};
Offset offsetAt(const std::vector<Offset> &offsets, long ms) {
    Offset in = offsets.front();
    for (size_t i = 1; i < offsets.size() && offsets[i].ms < ms; i++) in = offsets[i];
    return in;
}

std::string offsetsFile(const std::vector<Offset> &offsets, long sync) {
    std::string text = "Time x y\n";
    for (const Offset &o : offsets)
        text += std::to_string(o.ms + sync) + " " + std::to_string(o.dx) + " " +
                std::to_string(o.dy) + "\n";
    return text;
}

// The written number plus a whole offset, with the number's own fraction digits.
std::string plus(const std::string &text, int offset) {
    size_t dot = text.find('.');
    int fraction = dot == std::string::npos ? 0 : (int)(text.size() - dot - 1);
    char sum[64];
    snprintf(sum, sizeof sum, "%.*f", fraction, strtod(text.c_str(), nullptr) + offset);
    return offset == 0 ? text : sum;
}

std::vector<std::vector<std::string>> tableRows(const std::string &out) {
    std::vector<std::string> all = lines(out);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return {};
    EXPECT_EQ(all[0], header);
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 1; i < all.size(); i++) rows.push_back(splitText(all[i], '\t'));
    return rows;
}

TEST(GazeExport, RealRecordingsCarryThePlayersOffsets) {
    const char *names[] = {"monoRemote250", "monoRemote500", "binoRemote250", "binoRemote500"};
    std::string dir = makeTempDir();
    int exported = 0, blinks = 0;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string source = std::string(SHARED_DATA_DIR) + "/asc/" + name + ".asc.gz";
        if (!fileExists(source)) continue;
        std::string content = readGzipFile(source);
        Recording r = readRecording(content);
        ASSERT_GE(r.trialStarts.size(), 3u);
        ASSERT_GT(r.samples.size(), 100u);

        // Corrections inside the second and third trials, placed on recorded
        // milliseconds, one a millisecond after another, and a first offset that is
        // in force from the start.
        auto sampleAfter = [&](long ms) {
            for (const SampleLine &s : r.samples)
                if (s.time - r.sync > ms) return s.time - r.sync;
            return ms;
        };
        long a = sampleAfter(r.trialStarts[1] + 1000);
        long b = sampleAfter(r.trialStarts[2] + 2000);
        std::vector<Offset> offsets = {
            {r.trialStarts[1] + 10, 4, -3}, {a, -12, 7}, {a + 1, 5, 5}, {b, 20, -15}};
        std::string asc = dir + "/" + name + ".asc";
        writeFile(asc, content);
        writeFile(dir + "/" + name + ".driftoffsets", offsetsFile(offsets, r.sync));

        RunResult result = runProgram(GAZEEXPORT_PATH, {asc});
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::vector<std::string>> rows = tableRows(result.out);
        ASSERT_EQ(rows.size(), r.samples.size());

        // The boundaries: at an offset's own millisecond the one before still holds.
        struct Boundary {
            long ms;
            int dx, dy;
        };
        const Boundary boundaries[] = {
            {0, 4, -3},      // before the first offset's time: the first offset
            {a, 4, -3},      // at a correction's millisecond: the one before
            {a + 1, -12, 7}, // the next millisecond: it (at 500 Hz no sample falls here)
            {a + 2, 5, 5},   // one millisecond later still: the next correction
            {b - 1, 5, 5},   {b, 5, 5}, {b + 1, 20, -15}, {r.lastStoredMs, 20, -15},
        };
        for (const Boundary &boundary : boundaries) {
            Offset expected = offsetAt(offsets, boundary.ms);
            EXPECT_EQ(expected.dx, boundary.dx) << "model at " << boundary.ms;
            EXPECT_EQ(expected.dy, boundary.dy) << "model at " << boundary.ms;
        }
        int checkedBoundaries = 0;
        for (size_t i = 0; i < rows.size(); i++) {
            const std::vector<std::string> &row = rows[i];
            const SampleLine &s = r.samples[i];
            ASSERT_EQ(row.size(), 9u) << "row " << i;
            long ms = s.time - r.sync;
            Offset o = offsetAt(offsets, ms);
            EXPECT_EQ(row[0], std::to_string(s.time));
            EXPECT_EQ(row[1], std::to_string(ms));
            EXPECT_EQ(row[2], std::to_string(trialAt(r, ms))) << "at " << ms;
            EXPECT_EQ(row[3], s.x);
            EXPECT_EQ(row[4], s.y);
            EXPECT_EQ(row[5], std::to_string(o.dx)) << "at " << ms;
            EXPECT_EQ(row[6], std::to_string(o.dy)) << "at " << ms;
            EXPECT_EQ(row[7], s.x.empty() ? "" : plus(s.x, o.dx)) << "at " << ms;
            EXPECT_EQ(row[8], s.y.empty() ? "" : plus(s.y, o.dy)) << "at " << ms;
            for (const Boundary &boundary : boundaries) {
                if (boundary.ms != ms) continue;
                EXPECT_EQ(row[5], std::to_string(boundary.dx)) << "at " << ms;
                EXPECT_EQ(row[6], std::to_string(boundary.dy)) << "at " << ms;
                checkedBoundaries++;
            }
            if (s.x.empty()) blinks++;
        }
        // a, b and the last sample are rows at any sampling rate.
        EXPECT_GE(checkedBoundaries, 3);
        exported++;
    }
    removeTree(dir);
    if (exported == 0) GTEST_SKIP() << "no recordings with SYNCTIME in " << SHARED_DATA_DIR;
    EXPECT_GT(blinks, 0) << "the remote recordings hold blinks after the sync";
}

// Repeated time stamps, missing gaze, the forms a number may take (in short lines and
// in lines as long as a recorder's, which are read differently), and the lines that
// are no rows (before the SYNCTIME line, or before its time).
TEST(GazeExport, EverySampleLineIsARowWithItsWrittenNumbers) {
    std::string dir = makeTempDir();
    writeFile(dir + "/rec.asc", "** a small recording\n"
                                "MSG\t900 note\n"
                                "1000\t11.0\t12.0\t0.0\n"
                                "MSG\t1000 SYNCTIME\n"
                                "999\t1.0\t1.0\t0.0\n"
                                "1000\t100.5\t200.5\t0.0\n"
                                "1000\t100.7\t200.7\t0.0\n"
                                "1001\t   .\t   .\t0.0\n"
                                "1002\t-0.5\t.5\t0.0\t  900.0\t  901.0\t  902.0\t.....\n"
                                "1003\t+3.25\t7.\t0.0\t  900.0\t  901.0\t  902.0\t.....\n"
                                "1004\t1e2\t2.5e1\t0.0\t  900.0\t  901.0\t  902.0\t.....\n"
                                "1005\t12345678901234567890.25\t0.125\t0.0\n"
                                "1006\tnan\t3.0\n"
                                "MSG\t1006 SYNCTIME\n"
                                "SFIX L 1007\n"
                                "1007 1.5 -2.5\n"
                                "1008  3  4\t  900.0\t  901.0\t  902.0\t.....\n"
                                "1009\t0.00000000001\t-12345678901234567890.5\n");
    writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n1001 -2 3\n");
    RunResult result = runProgram(GAZEEXPORT_PATH, {dir + "/rec.asc"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Trials from 0 and 6 ms; the data end at 9 ms, the last stored sample. The second
    // trial's start still carries the first trial's offset, and is labelled with it.
    const char *expected[] = {
        "1000\t0\t0\t100.5\t200.5\t0\t0\t100.5\t200.5",
        "1000\t0\t0\t100.7\t200.7\t0\t0\t100.7\t200.7",
        "1001\t1\t1\t\t\t0\t0\t\t",
        "1002\t2\t1\t-0.5\t.5\t-2\t3\t-2.5\t3.5",
        "1003\t3\t1\t+3.25\t7.\t-2\t3\t1.25\t10.",
        // Forms the loader reads only with the library: the value it stored.
        "1004\t4\t1\t100\t25\t-2\t3\t98\t28",
        "1005\t5\t1\t12345678901234567890.25\t0.125\t-2\t3\t12345678901234567888.25\t3.125",
        "1006\t6\t1\t\t\t-2\t3\t\t",
        "1007\t7\t2\t1.5\t-2.5\t-2\t3\t-0.5\t0.5",
        "1008\t8\t2\t3\t4\t-2\t3\t1\t7",
        // One row, split in two literals: the parentheses say so.
        ("1009\t9\t0\t0.00000000001\t-12345678901234567890.5\t-2\t3\t-1.99999999999\t"
         "-12345678901234567887.5"),
    };
    std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), 1 + std::size(expected)) << result.out;
    EXPECT_EQ(out[0], header);
    for (size_t i = 0; i < std::size(expected); i++) EXPECT_EQ(out[i + 1], expected[i]);
    removeTree(dir);
}

// The journal of an interrupted run holds corrections the offsets file has not got: the
// table leaves them out and says so, and the journal stays for the player to save.
TEST(GazeExport, AJournalIsNamedAndLeftForThePlayer) {
    std::string dir = makeTempDir();
    writeFile(dir + "/rec.asc", "MSG\t1000 SYNCTIME\n1000\t10.0\t20.0\t0.0\n"
                                "1001\t11.0\t21.0\t0.0\n1002\t12.0\t22.0\t0.0\n");
    writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n");
    const std::string journal = "add 1001 5 6\n";
    writeFile(dir + "/rec.driftoffsets.journal", journal);
    RunResult result = runProgram(GAZEEXPORT_PATH, {dir + "/rec.asc"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(dir + "/rec.driftoffsets.journal holds corrections of an "
                                    "interrupted run"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("Recovered"), std::string::npos) << result.err;
    std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), 4u) << result.out;
    EXPECT_EQ(out[3], "1002\t2\t0\t12.0\t22.0\t0\t0\t12.0\t22.0");
    EXPECT_EQ(readFile(dir + "/rec.driftoffsets.journal"), journal);
    removeTree(dir);
}

// A recording of `samples` milliseconds at 1 kHz from stamp 100000, a trial every
// 10 s; `lateStartMs`: one trial start whose message comes four samples after its
// time; `blinkFromMs`: the gaze is missing from there to the end.
std::string longRecording(int samples, int lateStartMs, int blinkFromMs) {
    std::string text = "MSG\t100000 SYNCTIME\n";
    char line[96];
    for (int ms = 0; ms < samples; ms++) {
        if (ms > 0 && ms % 10000 == 0 && ms != lateStartMs) {
            snprintf(line, sizeof line, "MSG\t%d SYNCTIME\n", 100000 + ms);
            text += line;
        }
        if (lateStartMs > 0 && ms == lateStartMs + 4) {
            snprintf(line, sizeof line, "MSG\t%d SYNCTIME\n", 100000 + lateStartMs);
            text += line;
        }
        if (ms >= blinkFromMs)
            snprintf(line, sizeof line, "%d\t  .\t  .\t0.0\n", 100000 + ms);
        else
            snprintf(line, sizeof line, "%d\t%d.%d\t%d.5\t900.0\n", 100000 + ms, ms % 700, ms % 10,
                     ms % 500);
        text += line;
    }
    return text;
}

// A table written to a file is the one written to standard output, also when a trial
// start or the end of the data is only known after rows it changes were first given a
// trial (long enough recordings for the file's rows to be written during the load).
TEST(GazeExport, TheFileHoldsWhatStandardOutputShows) {
    struct Case {
        const char *name;
        int lateStartMs, blinkFromMs;
    };
    const Case cases[] = {
        {"trial starts in order", 0, 1 << 30},
        {"a trial start after rows it begins", 20000, 1 << 30},
        {"the gaze lost for the last 50 s", 0, 30000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeTempDir();
        std::string content = longRecording(80000, c.lateStartMs, c.blinkFromMs);
        writeFile(dir + "/rec.asc", content);
        writeFile(dir + "/rec.driftoffsets", "Time x y\n100000 1 2\n130000 -3 4\n");
        RunResult toStdout = runProgram(GAZEEXPORT_PATH, {dir + "/rec.asc"});
        RunResult toFile = runProgram(GAZEEXPORT_PATH, {"-o", dir + "/t.tsv", dir + "/rec.asc"});
        ASSERT_EQ(toStdout.status, 0) << toStdout.err;
        ASSERT_EQ(toFile.status, 0) << toFile.err;
        std::string table = readFile(dir + "/t.tsv");
        EXPECT_TRUE(table == toStdout.out) << "the file and standard output differ";

        Recording r = readRecording(content);
        std::vector<std::vector<std::string>> rows = tableRows(table);
        ASSERT_EQ(rows.size(), r.samples.size());
        int wrong = 0;
        for (size_t i = 0; i < rows.size(); i++) {
            long ms = r.samples[i].time - r.sync;
            if (rows[i].size() != 9 || rows[i][2] != std::to_string(trialAt(r, ms))) wrong++;
        }
        EXPECT_EQ(wrong, 0)
            << "rows labelled with another trial than the one whose offset they carry";
        removeTree(dir);
    }
}

struct ErrorCase {
    const char *name;
    const char *asc;     // recording content, null: no recording file
    const char *offsets; // offsets content, null: none; "<dir>": a directory
    bool toFile;         // -o into a file that exists beforehand
    int status;
    const char *message; // on standard error
};

TEST(GazeExport, ErrorsAndTheOutputFile) {
    const char *withSync = "MSG\t1000 SYNCTIME\n1000\t10.0\t20.0\n1001\t11.0\t21.0\n";
    const ErrorCase cases[] = {
        {"no SYNCTIME", "1000\t10.0\t20.0\nMSG\t1000 TRIALID 1\n", nullptr, false, 1,
         "has no SYNCTIME message"},
        {"no SYNCTIME, -o", "1000\t10.0\t20.0\n", nullptr, true, 1, "has no SYNCTIME message"},
        {"missing recording", nullptr, nullptr, false, 1, "cannot read the recording"},
        {"offsets unreadable", withSync, "<dir>", false, 1, "cannot read the offsets file"},
        {"offsets unreadable, -o", withSync, "<dir>", true, 1, "cannot read the offsets file"},
        {"no offsets file", withSync, nullptr, false, 0, "every offset is 0"},
        {"-o replaced", withSync, "Time x y\n1000 1 1\n", true, 0, "written to"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = makeTempDir();
        std::string asc = dir + "/rec.asc";
        std::string offsets = dir + "/rec.driftoffsets";
        std::string out = dir + "/table.tsv";
        if (c.asc) writeFile(asc, c.asc);
        if (c.offsets && strcmp(c.offsets, "<dir>") == 0)
            mkdir(offsets.c_str(), 0755);
        else if (c.offsets)
            writeFile(offsets, c.offsets);
        std::vector<std::string> args = {asc};
        if (c.toFile) {
            writeFile(out, "an earlier table\n");
            args = {"-o", out, asc};
        }
        RunResult result = runProgram(GAZEEXPORT_PATH, args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        if (c.status != 0 || c.toFile) {
            EXPECT_EQ(result.out, "") << "no table on stdout";
        }
        if (c.status == 0) {
            std::string table = c.toFile ? readFile(out) : result.out;
            int dx = c.offsets ? 1 : 0;
            std::string first = "1000\t0\t0\t10.0\t20.0\t" + std::to_string(dx) + "\t" +
                                std::to_string(dx) + "\t" + plus("10.0", dx) + "\t" +
                                plus("20.0", dx) + "\n";
            EXPECT_EQ(table.rfind(std::string(header) + "\n" + first, 0), 0u) << table;
        } else if (c.toFile) {
            EXPECT_EQ(readFile(out), "an earlier table\n") << "the earlier table stays";
        }
        // No temporary file is left beside the table.
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                EXPECT_EQ(strstr(entry->d_name, ".tmp."), nullptr) << entry->d_name;
            closedir(d);
        }
        removeTree(dir);
    }
}

TEST(GazeExport, RefusesToReplaceItsInputsAndShowsHelp) {
    std::string dir = makeTempDir();
    std::string asc = dir + "/rec.asc";
    const char *recording = "MSG\t1000 SYNCTIME\n1000\t10.0\t20.0\n1001\t11.0\t21.0\n";
    writeFile(asc, recording);
    writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 1 1\n");
    for (const std::string &target : {asc, dir + "/rec.driftoffsets"}) {
        RunResult result = runProgram(GAZEEXPORT_PATH, {"-o", target, asc});
        EXPECT_EQ(result.status, 1) << target;
        EXPECT_NE(result.err.find("will not write the table over"), std::string::npos)
            << result.err;
    }
    EXPECT_EQ(readFile(asc), recording);
    EXPECT_EQ(readFile(dir + "/rec.driftoffsets"), "Time x y\n1000 1 1\n");

    RunResult missingDir = runProgram(GAZEEXPORT_PATH, {"-o", dir + "/no/such/table.tsv", asc});
    EXPECT_EQ(missingDir.status, 1);
    EXPECT_NE(missingDir.err.find("cannot write"), std::string::npos) << missingDir.err;

    // Help as the players give it: on standard output, status 1.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"-h"}, {}}) {
        RunResult help = runProgram(GAZEEXPORT_PATH, args);
        EXPECT_EQ(help.status, 1);
        EXPECT_NE(help.out.find("usage: gazeexport [-offfile FILE] [-o OUT] recording.asc"),
                  std::string::npos)
            << help.out;
        EXPECT_NE(help.out.find("-offfile"), std::string::npos);
    }
    removeTree(dir);
}

} // namespace
