// gazeexport -eyes both and -pupil: the table's wider forms keep the table's rows and
// values, add each eye's columns and the pupil, and refuse a recording of one eye.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "support/run_program.h"

namespace {

// Row 0 is the header, so data rows start at index 1. The empty piece after the final newline is
// dropped, but empty fields inside a line must survive the split, since the tests index columns by
// position and a lost eye leaves blanks.
std::vector<std::vector<std::string>> rowsOf(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : splitText(text, '\n'))
        if (!line.empty()) rows.push_back(splitText(line, '\t'));
    return rows;
}

// Left at (300 + i, 200), right at (310, 210 + i); both lost at 2006, the right eye
// alone at 2008.
AscFixture binocular() {
    AscFixture asc;
    // The eye names in this line tell which eye each group of columns belongs to; here the left
    // eye comes first.
    asc.raw("SAMPLES\tGAZE\tLEFT\tRIGHT\tRATE\t 500.00");
    asc.syncTime(2000);
    // Ten samples 2 ms apart, 2000 to 2018. The values that vary with i let a row shifted by one
    // sample show up as a mismatch.
    for (int i = 0; i < 10; i++) {
        int t = 2000 + 2 * i;
        if (t == 2006)
            asc.blink(t, true);
        else if (t == 2008)
            asc.raw("2008\t  303.5\t  200.0\t  900.0\t   .\t   .\t    0.0\t.....");
        else
            asc.binocularSample(t, 300 + i, 200, 310, 210 + i, 1000 + i);
    }
    return asc;
}

TEST(GazeExportEyes, BothEyesAndThePupilBesideTheTablesColumns) {
    std::string dir = makeTempDir();
    ASSERT_TRUE(writeAscFile(binocular(), dir + "/rec.asc"));
    // The second offset lies between the samples at 2008 and 2010, so 2010 is the first row that
    // carries 4 and -1. The file is found by its name beside the recording, without -offfile.
    writeFile(dir + "/rec.driftoffsets", "Time x y\n2000 0 0\n2009 4 -1\n");
    RunResult plain = runProgram(GAZEEXPORT_PATH, {dir + "/rec.asc"});
    RunResult both = runProgram(GAZEEXPORT_PATH, {"-eyes", "both", "-pupil", dir + "/rec.asc"});
    RunResult pupil = runProgram(GAZEEXPORT_PATH, {"-pupil", dir + "/rec.asc"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(both.status, 0) << both.err;
    ASSERT_EQ(pupil.status, 0) << pupil.err;
    auto table = rowsOf(plain.out), wide = rowsOf(both.out), withPupil = rowsOf(pupil.out);
    // Equal row counts let one index r address the same sample in all three tables below.
    ASSERT_EQ(wide.size(), table.size());
    ASSERT_EQ(withPupil.size(), table.size());
    EXPECT_EQ(both.out.substr(0, both.out.find('\n')),
              "time\tmovie_ms\ttrial\tx_left\ty_left\tpupil_left\tx_right\ty_right\tpupil_right\t"
              "dx\tdy\tx_corrected_left\ty_corrected_left\tx_corrected_right\ty_corrected_right");
    EXPECT_EQ(pupil.out.substr(0, pupil.out.find('\n')),
              "time\tmovie_ms\ttrial\tx\ty\tpupil\tdx\tdy\tx_corrected\ty_corrected");
    for (size_t r = 1; r < table.size(); r++) {
        const auto &t = table[r], &w = wide[r], &p = withPupil[r];
        ASSERT_EQ(t.size(), 9u);
        ASSERT_EQ(w.size(), 15u) << r;
        ASSERT_EQ(p.size(), 10u) << r;
        // The table's own columns, each in its place.
        std::vector<std::string> fromWide = {w[0], w[1],  w[2],  w[3], w[4],
                                             w[9], w[10], w[11], w[12]};
        std::vector<std::string> fromPupil = {p[0], p[1], p[2], p[3], p[4], p[6], p[7], p[8], p[9]};
        // Dropping the pupil and right-eye columns must give back the plain table exactly, which
        // also shows that the plain table holds the first eye listed, the left.
        EXPECT_EQ(fromWide, t) << "row " << r;
        EXPECT_EQ(fromPupil, t) << "row " << r;
        EXPECT_EQ(p[5], w[5]);
        long time = std::stol(t[0]);
        // Recovers the loop index of binocular() from the time stamp: 2012 gives 6, so the right y
        // is 216.0 and, with the offset of -1, 215.0 corrected.
        int i = (int)(time - 2000) / 2;
        bool shifted = time >= 2010;
        // With both eyes lost, raw and corrected positions are blank, yet the pupil keeps its
        // written 0.0.
        if (time == 2006) {
            for (int column : {3, 4, 6, 7, 11, 12, 13, 14}) EXPECT_EQ(w[column], "") << column;
            EXPECT_EQ(w[5], "0.0");
            continue;
        }
        // Losing the right eye must not blank the left one. The row skips the checks below because
        // their formulas assume a recorded right eye.
        if (time == 2008) {
            EXPECT_EQ(w[3], "303.5");
            for (int column : {6, 7, 13, 14}) EXPECT_EQ(w[column], "") << column;
            continue;
        }
        EXPECT_EQ(w[6], "310.0");
        EXPECT_EQ(w[7], std::to_string(210 + i) + ".0");
        EXPECT_EQ(w[8], std::to_string(1000 + i) + ".0");
        // The same offset is added to the right eye as to the left: x goes from 310.0 to 314.0
        // from time 2010 on.
        EXPECT_EQ(w[13], std::to_string(310 + (shifted ? 4 : 0)) + ".0") << time;
        EXPECT_EQ(w[14], std::to_string(210 + i - (shifted ? 1 : 0)) + ".0") << time;
    }
    removeTree(dir);
}

// The file's order names the columns: a recording that lists the right eye first.
TEST(GazeExportEyes, ColumnsFollowTheEyesOrderAndOneEyeIsRefused) {
    std::string dir = makeTempDir();
    AscFixture rightFirst, mono;
    rightFirst.raw("SAMPLES\tGAZE\tRIGHT\tLEFT\tRATE\t 500.00").syncTime(10);
    rightFirst.binocularSample(10, 1, 2, 3, 4);
    mono.raw("SAMPLES\tGAZE\tLEFT\tRATE\t 500.00").syncTime(10).sample(10, 1, 2);
    ASSERT_TRUE(writeAscFile(rightFirst, dir + "/rl.asc"));
    ASSERT_TRUE(writeAscFile(mono, dir + "/mono.asc"));
    RunResult run = runProgram(GAZEEXPORT_PATH, {"-eyes", "both", dir + "/rl.asc"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "time\tmovie_ms\ttrial\tx_right\ty_right\tx_left\ty_left\tdx\tdy\t"
              "x_corrected_right\ty_corrected_right\tx_corrected_left\ty_corrected_left");
    // With -o, the refusal can also be checked for leaving no output file behind.
    RunResult refused =
        runProgram(GAZEEXPORT_PATH, {"-eyes", "both", "-o", dir + "/out.tsv", dir + "/mono.asc"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("records one eye"), std::string::npos) << refused.err;
    EXPECT_FALSE(fileExists(dir + "/out.tsv"));
    // This recording has both eyes, so only the unknown word after -eyes can cause the failure.
    RunResult wrong = runProgram(GAZEEXPORT_PATH, {"-eyes", "two", dir + "/rl.asc"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("-eyes two: expected first or both"), std::string::npos);
    removeTree(dir);
}

} // namespace
