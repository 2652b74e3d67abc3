// gazeexport -format bids: the files of a binocular recording read back (the rows per
// eye, blinks as n/a, the offsets applied, the events with their display offsets and
// the drift rows), its failures leaving nothing behind, a real recording against the
// table, and the standard's validator where it is installed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "support/run_program.h"

namespace {

// The name prefix the exporter gives its files when no -base option is passed; the tests that read
// through named() all run without -base and rely on it.
const std::string base = "sub-01_task-movie_run-1";

// An empty field in the middle is kept, but one after the last separator is lost: "a\t\tb" gives
// three parts and "a\t" gives one. The newline that ends a file therefore adds no extra row, and
// empty text gives no parts.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Rows may differ in length, because split drops a trailing empty field. A header line, where the
// text has one, is simply row 0.
std::vector<std::vector<std::string>> table(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : split(text, '\n')) rows.push_back(split(line, '\t'));
    return rows;
}

// Eyes count from 1, so eye 2 with "physio.json" gives
// DIR/sub-01_task-movie_run-1_recording-eye2_physio.json.
std::string named(const std::string &dir, int eye, const std::string &suffix) {
    return dir + "/" + base + "_recording-eye" + std::to_string(eye) + "_" + suffix;
}

// Left eye at (500 + i, 400), right at (520, 410 + i); a blink of both eyes at 1010, of
// the right eye alone at 1012; a message shown 5 ms before its stamp.
AscFixture binocular() {
    AscFixture asc;
    asc.header("EYELINK II CL v5.03 Jul  3 2014");
    asc.message(900, "DISPLAY_COORDS 0 0 1023 767");
    asc.raw("PUPIL\tAREA");
    asc.raw("SAMPLES\tGAZE\tLEFT\tRIGHT\tRATE\t 500.00\tTRACKING\tCR\tFILTER\t2");
    asc.binocularSample(998, 1, 1, 1, 1); // before the sync: no row
    asc.syncTime(1000);
    // Twenty samples 2 ms apart, matching the 500 Hz of the SAMPLES line: stamps 1000 to 1038,
    // with t = 1000 + 2 * i. The expectations of the first test are computed from the same
    // formula.
    for (int i = 0; i < 20; i++) {
        int t = 1000 + 2 * i;
        if (t == 1010)
            asc.blink(t, true);
        else if (t == 1012)
            asc.raw("1012\t  505.0\t  400.0\t 1100.0\t   .\t   .\t    0.0\t.....");
        else
            asc.binocularSample(t, 500 + i, 400, 520, 410 + i, 1200);
        // The leading 5 is the display offset: it is subtracted from the stamp and dropped from
        // the text, so the event is expected as "FRAME 1" at 1020 - 5 = 1015.
        if (t == 1020) asc.message(1020, "5 FRAME 1");
    }
    return asc;
}

// Exports the synthetic recording and recomputes each expected row from the sample's index, so a
// change to binocular() must be matched by the formulas and the special cases at 1010 and 1012
// below.
TEST(BidsExport, BinocularRecordingPerEyeWithOffsetsAndEvents) {
    std::string dir = makeTempDir();
    // The recording's name matters: no option names the offsets file, which is found as
    // rec.driftoffsets beside rec.asc.
    ASSERT_TRUE(writeAscFile(binocular(), dir + "/rec.asc"));
    // In force from 1021 on: rows from 1022.
    writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n1021 -2 3\n");
    // The folders are made as a dataset's are.
    RunResult run =
        runProgram(GAZEEXPORT_PATH, {"-format", "bids", "-o", dir + "/out/sub-01/beh", "-screen",
                                     "1024,768,380,290,600", dir + "/rec.asc"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("20 samples of 2 eyes"), std::string::npos) << run.err;
    // Moves the export up to dir/out, so that the paths below are short. The order counts: beh has
    // to leave out before that tree is removed, and the old out must be gone before beh can take
    // its name.
    ASSERT_EQ(rename((dir + "/out/sub-01/beh").c_str(), (dir + "/beh").c_str()), 0);
    removeTree(dir + "/out");
    ASSERT_EQ(rename((dir + "/beh").c_str(), (dir + "/out").c_str()), 0);

    auto eye1 = table(readGzipFile(named(dir + "/out", 1, "physio.tsv.gz")));
    auto eye2 = table(readGzipFile(named(dir + "/out", 2, "physio.tsv.gz")));
    // Twenty rows mean that the sample at 998 was dropped and that the file has no header line, so
    // row i belongs to sample i.
    ASSERT_EQ(eye1.size(), 20u);
    ASSERT_EQ(eye2.size(), 20u);
    for (int i = 0; i < 20; i++) {
        const std::vector<std::string> &left = eye1[i], &right = eye2[i];
        // Columns as the checks below use them: 0 time, 1 and 2 corrected gaze, 3 pupil, 4 and 5
        // gaze as recorded, 6 and 7 the offset in force, 8 trial, 9 time since the sync. The size
        // is asserted first because the indexing below is unchecked.
        ASSERT_EQ(left.size(), 10u);
        ASSERT_EQ(right.size(), 10u);
        long t = 1000 + 2 * i;
        // Samples fall on even milliseconds, so the offset stamped 1021 first shows at 1022 (i =
        // 11), while 1020 still has the zero offset.
        bool shifted = t >= 1022;
        EXPECT_EQ(left[0], std::to_string(t));
        EXPECT_EQ(right[0], std::to_string(t));
        EXPECT_EQ(left[6], shifted ? "-2" : "0") << t;
        EXPECT_EQ(left[7], shifted ? "3" : "0") << t;
        EXPECT_EQ(right[6], left[6]); // the same offsets for both eyes
        // As in the table: the trial's start and the end of the data are outside it.
        EXPECT_EQ(left[8], t == 1000 || t == 1038 ? "0" : "1") << t;
        EXPECT_EQ(left[9], std::to_string(t - 1000));
        // In a blink the corrected and the recorded gaze are both n/a, but the row itself stays:
        // time, offsets and trial were checked above and the pupil keeps its 0.0.
        if (t == 1010) {
            for (const auto *row : {&left, &right})
                for (int column : {1, 2, 4, 5}) EXPECT_EQ((*row)[column], "n/a") << t;
            EXPECT_EQ(left[3], "0.0");
            continue;
        }
        // Each eye is judged on its own: the right eye's missing gaze leaves the left eye's values
        // in place. This row needs its own branch because the raw line says 505.0, where the
        // formula for i = 6 would give 506.0.
        if (t == 1012) {
            EXPECT_EQ(left[4], "505.0");
            EXPECT_EQ(left[1], "505.0");
            EXPECT_EQ(right[1], "n/a");
            EXPECT_EQ(right[5], "n/a");
            continue;
        }
        // Corrected gaze is recorded gaze plus offset, printed with one decimal. At t = 1022, i =
        // 11: left x is 500 + 11 - 2 = 509.0, left y is 400 + 3 = 403.0 and right y is 410 + 11 +
        // 3 = 424.0.
        char expected[32];
        snprintf(expected, sizeof expected, "%.1f", 500.0 + i + (shifted ? -2 : 0));
        EXPECT_EQ(left[1], expected) << t;
        snprintf(expected, sizeof expected, "%.1f", 400.0 + (shifted ? 3 : 0));
        EXPECT_EQ(left[2], expected) << t;
        snprintf(expected, sizeof expected, "%.1f", 410.0 + i + (shifted ? 3 : 0));
        EXPECT_EQ(right[2], expected) << t;
        // The recorded x stays 520.0 on shifted rows too; the offset goes into columns 1 and 2
        // alone.
        EXPECT_EQ(right[4], "520.0");
        EXPECT_EQ(left[3], "1200.0");
    }

    // Unlike samples, messages from before the sync are kept (900). Rows are in order of corrected
    // time, and at 1000 the message comes before the drift row. Both eyes get the same events.
    std::string events = readGzipFile(named(dir + "/out", 1, "physioevents.tsv.gz"));
    EXPECT_EQ(events, readGzipFile(named(dir + "/out", 2, "physioevents.tsv.gz")));
    EXPECT_EQ(events, "900\tn/a\tn/a\tDISPLAY_COORDS 0 0 1023 767\n"
                      "1000\tn/a\tn/a\tSYNCTIME\n"
                      "1000\tn/a\tdrift_offset\toffset_x=0 offset_y=0\n"
                      "1015\tn/a\tn/a\tFRAME 1\n"
                      "1021\tn/a\tdrift_offset\toffset_x=-2 offset_y=3\n");
    // The -screen option takes millimetres and the sidecar holds metres: a distance of 600 becomes
    // 0.6, and 380 by 290 becomes [0.38, 0.29].
    std::string eventsJson = readFile(named(dir + "/out", 1, "physioevents.json"));
    EXPECT_NE(eventsJson.find("\"ScreenDistance\": 0.6"), std::string::npos) << eventsJson;
    EXPECT_NE(eventsJson.find("\"ScreenSize\": [0.38, 0.29]"), std::string::npos);
    std::string physioJson = readFile(named(dir + "/out", 2, "physio.json"));
    EXPECT_NE(physioJson.find("\"RecordedEye\": \"right\""), std::string::npos);
    // The zero offset at 1000 counts as well, so the two lines of the offsets file give 2.
    EXPECT_NE(physioJson.find("\"OffsetCount\": 2"), std::string::npos);
    EXPECT_NE(physioJson.find("both eyes"), std::string::npos);
    EXPECT_NE(physioJson.find("Pupil area"), std::string::npos);
    // Nothing but the eight files, no temporary folder.
    int entries = 0;
    // The length test skips "." and ".." but still counts longer dot names, so a hidden leftover
    // would raise the total. Eight is two eyes times four files: physio and physioevents, each as
    // .tsv.gz and .json. If the folder cannot be opened the count stays 0 and the check fails.
    if (DIR *folder = opendir((dir + "/out").c_str())) {
        while (dirent *entry = readdir(folder))
            if (entry->d_name[0] != '.' || strlen(entry->d_name) > 2) entries++;
        closedir(folder);
    }
    EXPECT_EQ(entries, 8);
    removeTree(dir);
}

// An existing folder keeps what is not the export's; an earlier export is replaced.
TEST(BidsExport, ReplacesItsOwnFilesAndLeavesOthers) {
    std::string dir = makeTempDir();
    AscFixture asc;
    // A recording of the right eye alone: its files are still numbered eye1, since the number
    // counts recorded eyes and RecordedEye tells which one it is.
    asc.raw("SAMPLES\tGAZE\tRIGHT\tRATE\t1000.00");
    asc.syncTime(5000).samples(5000, 5009, 1, 100, 200);
    ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0777), 0);
    writeFile(dir + "/out/participants.tsv", "participant_id\nsub-01\n");
    writeFile(dir + "/out/sub-02_recording-eye1_physio.json", "old\n");
    RunResult run = runProgram(GAZEEXPORT_PATH, {"-format", "bids", "-base", "sub-02", "-o",
                                                 dir + "/out", dir + "/rec.asc"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Without -screen the export still succeeds; the missing screen size is only mentioned on
    // standard error.
    EXPECT_NE(run.err.find("validator also needs ScreenSize"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir + "/out/participants.tsv"), "participant_id\nsub-01\n");
    std::string json = readFile(dir + "/out/sub-02_recording-eye1_physio.json");
    EXPECT_NE(json.find("\"RecordedEye\": \"right\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"SamplingFrequency\": 1000,"), std::string::npos);
    EXPECT_FALSE(fileExists(dir + "/out/sub-02_recording-eye2_physio.tsv.gz"));
    auto rows = table(readGzipFile(dir + "/out/sub-02_recording-eye1_physio.tsv.gz"));
    // The stamps 5000 to 5009 are both included, 1 ms apart, which makes ten rows.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[9][0], "5009");
    removeTree(dir);
}

// Most cases aim at new/out, whose parent does not exist either, so even a folder created before
// the failure would be noticed.
TEST(BidsExport, FailuresWriteNothing) {
    std::string dir = makeTempDir();
    AscFixture synced, unsynced;
    synced.syncTime(1000).samples(1000, 1010, 1, 10, 20);
    unsynced.samples(1000, 1010, 1, 10, 20);
    ASSERT_TRUE(writeAscFile(synced, dir + "/rec.asc"));
    ASSERT_TRUE(writeAscFile(unsynced, dir + "/nosync.asc"));
    writeFile(dir + "/afile", "x");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-format", "bids", dir + "/rec.asc"}, "needs its folder"},
        {{"-format", "bids", "-o", dir + "/new/out", dir + "/nosync.asc"}, "no SYNCTIME"},
        {{"-format", "bids", "-o", dir + "/new/out", dir + "/missing.asc"}, "cannot read"},
        {{"-format", "bids", "-o", dir + "/afile", dir + "/rec.asc"}, "Not a directory"},
        {{"-format", "bids", "-o", dir + "/new/out", "-screen", "1024,768", dir + "/rec.asc"},
         "-screen 1024,768: expected"},
        {{"-format", "csv", "-o", dir + "/new/out", dir + "/rec.asc"}, "expected table or bids"},
        {{"-format", "bids", "-base", "../x", "-o", dir + "/new/out", dir + "/rec.asc"},
         "-base ../x: expected"},
        {{"-screen", "1024,768,380,290,600", "-o", dir + "/new/out", dir + "/rec.asc"},
         "use them with -format bids"},
        {{"-format", "bids", "-eyes", "both", "-o", dir + "/new/out", dir + "/rec.asc"},
         "the BIDS export has a file per eye"},
    };
    // The cases share one directory, so a "new" folder left by one case also fails the checks of
    // those after it.
    for (const Case &c : cases) {
        RunResult run = runProgram(GAZEEXPORT_PATH, c.args);
        EXPECT_EQ(run.status, 1) << c.args.back();
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fileExists(dir + "/new")) << c.message;
    }
    EXPECT_EQ(readFile(dir + "/afile"), "x");
    removeTree(dir);
}

// A real binocular recording with two corrections: the first eye's rows are the
// table's, blanks as n/a; the corrections are events.
TEST(BidsExport, RealRecordingMatchesTheTable) {
    std::string source = std::string(SHARED_DATA_DIR) + "/asc/binoRemote500.asc.gz";
    if (!fileExists(source)) GTEST_SKIP() << "no shared recordings at " << SHARED_DATA_DIR;
    std::string dir = makeTempDir();
    writeFile(dir + "/rec.asc", readGzipFile(source));
    writeFile(dir + "/rec.driftoffsets", "Time x y\n11970000 5 -6\n11990000 -3 2\n");
    // Without -format the program prints the table on standard output; it serves as the reference
    // for the export of the same recording and offsets.
    RunResult tableRun = runProgram(GAZEEXPORT_PATH, {dir + "/rec.asc"});
    ASSERT_EQ(tableRun.status, 0) << tableRun.err;
    RunResult run =
        runProgram(GAZEEXPORT_PATH, {"-format", "bids", "-o", dir + "/out", dir + "/rec.asc"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto rows = table(tableRun.out);
    auto eye1 = table(readGzipFile(named(dir + "/out", 1, "physio.tsv.gz")));
    auto eye2 = table(readGzipFile(named(dir + "/out", 2, "physio.tsv.gz")));
    // The table starts with a header line and the export has none, hence the one extra row here
    // and the i + 1 below.
    ASSERT_EQ(eye1.size() + 1, rows.size());
    ASSERT_EQ(eye2.size(), eye1.size());
    long blinks = 0;
    for (size_t i = 0; i < eye1.size(); i++) {
        const auto &row = rows[i + 1];
        ASSERT_GE(row.size(), 8u) << i; // a missing last field ends the line
        // The table leaves a missing value blank where the export writes n/a. If both gaze fields
        // are blank, split still keeps row[7] as an empty string and loses only row[8], which is
        // why that one is read behind a size check.
        auto orMissing = [](const std::string &text) { return text.empty() ? "n/a" : text; };
        ASSERT_EQ(eye1[i][0], row[0]);
        EXPECT_EQ(eye1[i][1], orMissing(row[7])) << row[0];
        EXPECT_EQ(eye1[i][2], orMissing(row.size() > 8 ? row[8] : "")) << row[0];
        EXPECT_EQ(eye1[i][8], row[2]);
        EXPECT_EQ(eye1[i][9], row[1]);
        blinks += eye1[i][1] == "n/a";
    }
    // Guards the comparison itself: without a missing value in the recording, the n/a path would
    // go untested.
    EXPECT_GT(blinks, 0);
    std::string events = readGzipFile(named(dir + "/out", 1, "physioevents.tsv.gz"));
    // "MSG 11962034 -9 SYNCTIME": the event was 9 ms after its stamp.
    EXPECT_NE(events.find("11962043\tn/a\tn/a\tSYNCTIME\n"), std::string::npos);
    EXPECT_NE(events.find("11970000\tn/a\tdrift_offset\toffset_x=5 offset_y=-6\n"),
              std::string::npos);
    EXPECT_NE(events.find("11990000\tn/a\tdrift_offset\toffset_x=-3 offset_y=2\n"),
              std::string::npos);
    // The table is compared with the first eye only, so this checks that the second correction
    // reached the other eye's file too.
    long shifted = 0;
    for (const auto &row : eye2) shifted += row[6] == "-3" && row[7] == "2";
    EXPECT_GT(shifted, 0);
    std::string sidecar = readFile(named(dir + "/out", 1, "physio.json"));
    // The comma after 500 and the brace after the count below pin the whole number, so that 5000
    // or 20 would not match.
    EXPECT_NE(sidecar.find("\"SamplingFrequency\": 500,"), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\"OffsetCount\": 2}"), std::string::npos);
    EXPECT_NE(sidecar.find("Pupil area"), std::string::npos);
    removeTree(dir);
}

// Gives the validator up to 120 seconds before the run is timed out.
RunOptions validatorOptions() {
    RunOptions options;
    options.timeoutSeconds = 120;
    return options;
}

// The standard's own validator, where it is installed, over a minimal dataset around
// the export.
TEST(BidsExport, TheValidatorAcceptsTheDataset) {
    if (system("command -v bids-validator >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "bids-validator is not installed";
    // Eye tracking (and its physioevents files) came with BIDS 1.11, which only the
    // schema-based validator, version 2 on, knows; 1.x names them unknown files.
    RunResult version = runProgram("/bin/sh", {"-c", "bids-validator --version 2>&1"});
    // Takes the first run of digits and dots from whatever the version command prints. If it
    // reaches the end of the text, the huge length is cut by substr; if there is no digit, number
    // is empty.
    size_t digit = version.out.find_first_of("0123456789");
    std::string number =
        digit == std::string::npos
            ? ""
            : version.out.substr(digit,
                                 version.out.find_first_not_of("0123456789.", digit) - digit);
    // atoi stops at the first dot and so yields the major version; an empty number yields 0 and
    // the test skips.
    if (atoi(number.c_str()) < 2)
        GTEST_SKIP() << "bids-validator " << number
                     << " predates eye tracking in BIDS (1.11): version 2 or later is needed";
    std::string dir = makeTempDir();
    ASSERT_TRUE(writeAscFile(binocular(), dir + "/rec.asc"));
    std::string dataset = dir + "/dataset";
    ASSERT_EQ(mkdir(dataset.c_str(), 0777), 0);
    writeFile(dataset + "/dataset_description.json",
              "{\"Name\": \"gazeexport test\", \"BIDSVersion\": \"1.11.0\"}\n");
    writeFile(dataset + "/participants.tsv", "participant_id\nsub-01\n");
    writeFile(dataset + "/README", "A recording exported by gazeexport's tests.\n");
    ASSERT_EQ(mkdir((dataset + "/sub-01").c_str(), 0777), 0);
    // The sub-01 folder was made above, but beh is left for the export to create. The screen
    // values have to agree with those in task-movie_events.json below.
    RunResult run = runProgram(GAZEEXPORT_PATH, {"-format", "bids", "-base", "sub-01_task-movie",
                                                 "-o", dataset + "/sub-01/beh", "-screen",
                                                 "1024,768,380,290,600", dir + "/rec.asc"});
    ASSERT_EQ(run.status, 0) << run.err;
    writeFile(dataset + "/task-movie_events.json",
              "{\"StimulusPresentation\": {\"ScreenDistance\": 0.6, \"ScreenOrigin\": "
              "[\"top\", \"left\"], \"ScreenResolution\": [1024, 768], \"ScreenSize\": "
              "[0.38, 0.29]}}\n");
    // Standard error is merged into the output, so a failed check prints the validator's full
    // report.
    RunResult check =
        runProgram("/bin/sh", {"-c", "bids-validator '" + dataset + "' 2>&1"}, validatorOptions());
    EXPECT_EQ(check.status, 0) << check.out;
    removeTree(dir);
}

} // namespace
