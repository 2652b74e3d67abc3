// gazeexport -o writes the table as the recording loads and gives the rows back once
// written; a trial start that comes later in the file than rows it changes makes it
// write the table again from a second reading. Recordings of several chunks of rows,
// so that rows are written before the end of the load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/asc_fixture.h"
#include "support/run_program.h"

namespace {

struct Case {
    const char *name;
    // A third trial's SYNCTIME at this time after the sync (within the second trial),
    // written after every sample, so it changes rows already written; -1: none.
    long lateSyncMs;
};

TEST(GazeExportStream, TheFileHoldsTheFinalTrialsOfEveryRow) {
    const long rows = 70000; // more than four chunks
    for (const Case &c : {Case{"in time order", -1}, Case{"a trial start written late", 40000}}) {
        std::string dir = makeTempDir();
        AscFixture asc;
        asc.syncTime(1000);
        asc.samples(1000, 1000 + rows / 2 - 1, 1, 320, 240);
        asc.syncTime(1000 + rows / 2); // the second trial, in its place
        asc.samples(1000 + rows / 2, 1000 + rows - 1, 1, 330, 250);
        if (c.lateSyncMs >= 0) asc.syncTime(1000 + c.lateSyncMs);
        ASSERT_TRUE(writeAscFile(asc, dir + "/rec.asc"));
        writeFile(dir + "/rec.driftoffsets", "Time x y\n1000 0 0\n20000 3 -2\n");
        RunResult toFile = runProgram(GAZEEXPORT_PATH, {"-o", dir + "/out.tsv", dir + "/rec.asc"});
        RunResult toStdout = runProgram(GAZEEXPORT_PATH, {dir + "/rec.asc"});
        ASSERT_EQ(toFile.status, 0) << toFile.err;
        ASSERT_EQ(toStdout.status, 0) << toStdout.err;
        std::string table = readFile(dir + "/out.tsv");
        // Not EXPECT_EQ: a diff of two long tables is more than a test should print.
        EXPECT_TRUE(table == toStdout.out) << c.name << ": the file and standard output differ";

        // The trial starts in time order; the end of the data is the last sample.
        std::vector<long> starts = {0, rows / 2};
        if (c.lateSyncMs >= 0) starts.push_back(c.lateSyncMs);
        std::vector<std::string> lines = splitText(table, '\n');
        ASSERT_EQ((long)lines.size(), rows + 2) << c.name; // the header, the rows, ""
        long wrong = 0;
        for (long i = 0; i < rows; i++) {
            std::vector<std::string> fields = splitText(lines[(size_t)i + 1], '\t');
            ASSERT_EQ(fields.size(), 9u);
            long ms = std::stol(fields[1]);
            ASSERT_EQ(ms, i);
            long trial = 0;
            if (ms > 0 && ms < rows - 1)
                for (size_t s = 0; s < starts.size(); s++)
                    if (starts[s] < ms) trial = (long)s + 1;
            wrong += std::stol(fields[2]) != trial;
            // In force from the millisecond after its own, 19000 after the sync.
            wrong += fields[5] != (ms > 19000 ? "3" : "0");
        }
        EXPECT_EQ(wrong, 0) << c.name;
        removeTree(dir);
    }
}

} // namespace
