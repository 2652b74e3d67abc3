// The drift-offset list, its journal and the offsets file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "eyedata/eyedata.h"
#include "fixtures/asc_fixture.h"
#include "options/options.h"
#include "support/run_program.h"

#include "unit/eyedata/eyedata_fixture.h"

namespace {

// --- the offset list ---

TEST_F(DriftOffsetListTest, AnEmptyList) {
    // With no nodes there is no head to fall back on, so the lookup gives null.
    EXPECT_EQ(findDriftOffset(recording, 100), nullptr);
    EXPECT_TRUE(addLoadedDriftOffset(recording, 100, 1, 2));
    EXPECT_EQ(firstDriftOffset(recording), driftOffsetCursor(recording))
        << "the first node becomes the head";
    ASSERT_NE(driftOffsetCursor(recording), nullptr);
    EXPECT_EQ(driftOffsetCursor(recording)->time, 100u);
    EXPECT_EQ(driftOffsetCursor(recording)->next, nullptr);
}

// "Before" is strict: an offset stamped 60000 is found from 60001 on, and at 60000 the node before
// it still holds. When no node is earlier, the head is given, so time 5000 in a list that starts
// at 8000 finds the 8000 node. Only an empty list gives null.
TEST_F(DriftOffsetListTest, FindGivesTheLastNodeBeforeTheTime) {
    struct FindCase {
        std::vector<Node> list;
        uint32_t time;
        int position; // of the node found, -1: none
    };
    const std::vector<Node> trials = {{0, 0, 0}, {60000, 1, 1}, {120000, 2, 2}};
    const std::vector<FindCase> cases = {
        {trials, 60000, 0},
        {trials, 60001, 1},
        {trials, 0, 0},
        {trials, 120000, 1},
        {trials, 4000000000u, 2},
        {{{8000, 0, 0}}, 5000, 0},
        {{{8000, 0, 0}, {9000, 0, 0}}, 5000, 0},
        {{}, 5, -1},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.list.size() << " nodes, time " << c.time);
        buildList(c.list);
        const DriftOffset *found = findDriftOffset(recording, c.time);
        // Compares the node's address, not its values, so equal nodes cannot be mistaken for one
        // another.
        EXPECT_EQ(found, c.position < 0 ? nullptr : nodeAt(c.position));
        // The lookup leaves the list's cursor on what it found, and a following insertion starts
        // from there.
        EXPECT_EQ(driftOffsetCursor(recording), found);
    }
}

// An insertion first tries the place right after the cursor. That place is right when the cursor
// is not later than the new time and its successor, if there is one, is later; otherwise the place
// is searched from the head. For 30000 with the cursor on 0 and 60000 next, no search is needed;
// for 90000 one is, and it ends after 60000.
TEST_F(DriftOffsetListTest, InsertionsAtTheCursorAndElsewhere) {
    struct AddCase {
        const char *name;
        std::vector<Node> list;
        int cursor; // position of the cursor before the insertion
        Node added;
        std::vector<Node> after;
    };
    const std::vector<Node> trials = {{0, 0, 0}, {60000, 0, 0}, {120000, 0, 0}};
    // A loaded offset goes behind the head even when it is earlier than the head, which is why
    // 5000 follows 8000 here. Times are compared as unsigned numbers, so 4294966296, which is
    // -1000 wrapped, sorts after all the trials.
    const std::vector<AddCase> cases = {
        {"between the cursor and its successor",
         trials,
         0,
         {30000, 1, 1},
         {{0, 0, 0}, {30000, 1, 1}, {60000, 0, 0}, {120000, 0, 0}}},
        {"after the last node",
         trials,
         2,
         {130000, 1, 1},
         {{0, 0, 0}, {60000, 0, 0}, {120000, 0, 0}, {130000, 1, 1}}},
        {"before the cursor: repositioned from the head",
         trials,
         2,
         {10000, 1, 1},
         {{0, 0, 0}, {10000, 1, 1}, {60000, 0, 0}, {120000, 0, 0}}},
        {"past the cursor's successor: repositioned",
         trials,
         0,
         {90000, 1, 1},
         {{0, 0, 0}, {60000, 0, 0}, {90000, 1, 1}, {120000, 0, 0}}},
        {"earlier than the head: right after it",
         {{8000, 0, 0}},
         0,
         {5000, 1, 1},
         {{8000, 0, 0}, {5000, 1, 1}}},
        // Telling the cursor's fast path from the walk: equal times go after the cursor
        // when it is a right place, and before every equal node after a walk.
        {"at the cursor's time: after the cursor",
         {{0, 0, 0}, {100, 1, 0}, {100, 2, 0}},
         2,
         {100, 3, 0},
         {{0, 0, 0}, {100, 1, 0}, {100, 2, 0}, {100, 3, 0}}},
        {"at the cursor's time with an equal successor: before the equal nodes",
         {{100, 1, 0}, {100, 2, 0}},
         0,
         {100, 3, 0},
         {{100, 1, 0}, {100, 3, 0}, {100, 2, 0}}},
        {"at the successor's time: before the equal nodes",
         {{0, 0, 0}, {100, 1, 0}, {100, 2, 0}},
         0,
         {100, 3, 0},
         {{0, 0, 0}, {100, 3, 0}, {100, 1, 0}, {100, 2, 0}}},
        {"a wrapped time sorts last",
         trials,
         0,
         {4294966296u, 1, 1},
         {{0, 0, 0}, {60000, 0, 0}, {120000, 0, 0}, {4294966296u, 1, 1}}},
    };
    for (const AddCase &c : cases) {
        SCOPED_TRACE(c.name);
        buildList(c.list);
        // Taken before the insertion, to show that the same node is still the head afterwards.
        const DriftOffset *head = firstDriftOffset(recording);
        // A fatal assertion inside placeCursor would leave only that helper; the macro ends the
        // test as well, so nothing is inserted from a wrong position.
        ASSERT_NO_FATAL_FAILURE(placeCursor(c.cursor));
        addLoadedDriftOffset(recording, std::get<0>(c.added), std::get<1>(c.added),
                             std::get<2>(c.added));
        EXPECT_EQ(listNodes(), c.after);
        EXPECT_EQ(firstDriftOffset(recording), head);
        // The new node becomes the cursor, so offsets loaded in ascending order are each appended
        // without a search.
        const DriftOffset *cursor = driftOffsetCursor(recording);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(Node(cursor->time, cursor->dx, cursor->dy), c.added);
    }

    // The sequence of the trial example: 30000 needs no search, 10000 then goes back.
    buildList(trials);
    // Puts the cursor on the head. 30000 then fits between 0 and 60000 and becomes the cursor;
    // 10000 is earlier than that cursor, so its place is searched from the head.
    rewindDriftOffsets(recording);
    addLoadedDriftOffset(recording, 30000, 1, 1);
    addLoadedDriftOffset(recording, 10000, 2, 2);
    EXPECT_EQ(listNodes(),
              (std::vector<Node>{
                  {0, 0, 0}, {10000, 2, 2}, {30000, 1, 1}, {60000, 0, 0}, {120000, 0, 0}}));
}

TEST_F(DriftOffsetListTest, NoMemoryForANode) {
    buildList({{0, 0, 0}, {60000, 0, 0}});
    // The cursor starts on the second node so that the search for 10000 has to move it, which the
    // last check relies on.
    ASSERT_NO_FATAL_FAILURE(placeCursor(1));
    av_max_alloc(1); // every allocation fails from here
    Output output = captureOutput([] { addLoadedDriftOffset(recording, 10000, 1, 1); });
    // The limit holds for the whole process. It has to be lifted before the checks, which allocate
    // nodes and strings of their own, and before later tests run.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(output.err, "ERROR: Memory error creating offsets");
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}, {60000, 0, 0}}));
    // The place is looked for before the node is allocated: the last node before 10000 is the
    // head, and the cursor stays there although nothing was inserted.
    EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording))
        << "left where the repositioning put it";
}

// One step on the list: 'L' a loaded offset, 'C' a click, 'U' an undo that must take
// back (time, dx), 'N' an undo with nothing to take back, 'F' the offset in force at
// `time` ms must have `dx`.
struct ListStep {
    char op;
    // A double because the lookup takes fractional milliseconds; loading, clicking and undoing use
    // it cast to an unsigned 32-bit time.
    double time;
    int32_t dx;
};

// Clicks follow rules other than loaded offsets: a click goes after every offset of the same
// millisecond, may become the head, and can be undone. Each case runs its steps on a cleared list
// and then compares the whole order. The lookup steps ask for a time later than the offset's own,
// such as 101 after a click at 100, because an offset holds only from after its millisecond.
TEST_F(DriftOffsetListTest, LoadedAndClickedOffsetsAndUndoKeepTheListRules) {
    struct Case {
        const char *name;
        std::vector<ListStep> steps;
        std::vector<Node> after;
    };
    const std::vector<Case> cases = {
        {"clicks at a loaded millisecond go after it, in click order",
         {{'L', 0, 0}, {'L', 100, 0}, {'C', 100, 1}, {'C', 100, 2}, {'F', 101, 2}},
         {{0, 0, 0}, {100, 0, 0}, {100, 1, 0}, {100, 2, 0}}},
        {"a click between loaded offsets goes by its time",
         {{'L', 0, 0}, {'L', 100, 0}, {'C', 50, 1}, {'F', 60, 1}, {'F', 101, 0}},
         {{0, 0, 0}, {50, 1, 0}, {100, 0, 0}}},
        {"a click after every offset goes last",
         {{'L', 0, 0}, {'L', 100, 0}, {'C', 200, 1}, {'F', 150, 0}, {'F', 201, 1}},
         {{0, 0, 0}, {100, 0, 0}, {200, 1, 0}}},
        {"a click earlier than the head becomes the head",
         {{'L', 100, 0}, {'C', 50, 1}, {'F', 60, 1}, {'F', 101, 0}},
         {{50, 1, 0}, {100, 0, 0}}},
        {"loaded offsets keep the order they were loaded in",
         {{'L', 100, 0}, {'L', 0, 2}, {'C', 50, 1}},
         {{50, 1, 0}, {100, 0, 0}, {0, 2, 0}}},
        {"undo takes clicks back newest first, never a loaded offset",
         {{'L', 0, 0}, {'C', 10, 1}, {'C', 20, 2}, {'U', 20, 2}, {'U', 10, 1}, {'N', 0, 0}},
         {{0, 0, 0}}},
        {"a click after an undo",
         {{'L', 0, 0}, {'L', 100, 0}, {'C', 10, 1}, {'U', 10, 1}, {'C', 10, 2}, {'F', 11, 2}},
         {{0, 0, 0}, {10, 2, 0}, {100, 0, 0}}},
        {"undoing a click that became the head gives the head back",
         {{'L', 100, 0}, {'C', 50, 1}, {'U', 50, 1}, {'F', 60, 0}, {'C', 40, 2}, {'F', 41, 2}},
         {{40, 2, 0}, {100, 0, 0}}},
        {"undoing the offset the cursor stands on",
         {{'L', 0, 0},
          {'L', 100, 0},
          {'C', 50, 1},
          {'C', 150, 3},
          {'F', 160, 3},
          {'U', 150, 3},
          {'F', 160, 0},
          {'F', 60, 1}},
         {{0, 0, 0}, {50, 1, 0}, {100, 0, 0}}},
        {"undoing a click at a loaded millisecond leaves the loaded offset",
         {{'L', 0, 0}, {'L', 100, 0}, {'C', 100, 1}, {'U', 100, 1}, {'F', 101, 0}},
         {{0, 0, 0}, {100, 0, 0}}},
        {"nothing loaded: a click is the head, its undo empties the list",
         {{'N', 0, 0}, {'C', 5, 1}, {'F', 6, 1}, {'U', 5, 1}, {'N', 0, 0}},
         {}},
    };
    copyFileName(recording.offsetsFileName, ""); // no journal
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's nodes, so the undo that opens the last case finds nothing to
        // take back.
        clearDriftOffsets(recording);
        for (const ListStep &step : c.steps) {
            SCOPED_TRACE(testing::Message() << step.op << " " << step.time << " " << step.dx);
            uint32_t time = static_cast<uint32_t>(step.time);
            DriftOffset removed = {};
            switch (step.op) {
            case 'L':
                EXPECT_TRUE(addLoadedDriftOffset(recording, time, step.dx, 0));
                break;
            case 'C':
                EXPECT_TRUE(addClickedDriftOffset(recording, time, step.dx, 0));
                EXPECT_EQ(driftOffsetCursor(recording)->time, time) << "the click is the cursor";
                break;
            case 'U':
                // Fatal on failure, because `removed` is compared next and has meaning only after
                // a successful undo.
                ASSERT_TRUE(undoClickedDriftOffset(recording, &removed));
                EXPECT_EQ(Node(removed.time, removed.dx, removed.dy), Node(time, step.dx, 0));
                // The undone node may have been the cursor, so the cursor goes back to the head.
                // When the undo empties the list, both are null.
                EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
                break;
            case 'N':
                EXPECT_FALSE(undoClickedDriftOffset(recording, &removed));
                break;
            case 'F': {
                // Strictly later lookups matter here too: with clicks 1 and 2 both at 100, the one
                // in force at 101 is the second, as the last node before that time.
                const DriftOffset *inForce = driftOffsetInForce(recording, step.time);
                ASSERT_NE(inForce, nullptr);
                EXPECT_EQ(inForce->dx, step.dx);
                break;
            }
            }
        }
        EXPECT_EQ(listNodes(), c.after);
    }
}

// --- the journal ---

TEST_F(EyeDataTest, EachClickAndUndoIsJournaledAtOnceAndACleanSaveRemovesTheJournal) {
    // The first sync, 1000, is the zero of the list's times, while the journal and the offsets
    // file hold recording times. A click at 500 is therefore written as 1500. Both syncs also give
    // an offset of 0 0, which is why the saved file has lines for 1000 and 3000 that nobody
    // clicked.
    load(AscFixture().syncTime(1000).sample(1000, 1, 1).syncTime(3000).sample(3000, 1, 1));
    const std::string journal = offsetsPath() + ".journal";
    EXPECT_FALSE(fileExists(journal)) << "created by the first click only";
    ASSERT_TRUE(addClickedDriftOffset(recording, 500, 3, 4));
    EXPECT_EQ(readFile(journal), "add 1500 3 4\n");
    ASSERT_TRUE(addClickedDriftOffset(recording, 2500, 5, -6));
    DriftOffset removed;
    ASSERT_TRUE(undoClickedDriftOffset(recording, &removed));
    // An undo is added as a line of its own and the `add` it cancels stays, so the journal only
    // grows and a replay comes to the same list.
    EXPECT_EQ(readFile(journal), "add 1500 3 4\nadd 3500 5 -6\nundo 3500 5 -6\n");
    Output output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n1000 0 0\n1500 3 4\n3000 0 0\n");
    // The listing also shows that the save left no temporary file behind.
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"rec.asc", "rec.driftoffsets"}));
}

// Each case writes an offsets file and a journal as an interrupted run would leave them, then
// loads the recording. Checked are the notices, the number of corrections recovered, the journal's
// contents, and that the recovered corrections can be undone while the offsets file's own cannot.
// A bad line is skipped with its number, and the lines after it still count.
TEST_F(EyeDataTest, AJournalOfAnInterruptedRunIsAppliedOnTopOfTheOffsetsFile) {
    const AscFixture asc =
        AscFixture().syncTime(1000).sample(1000, 1, 1).syncTime(3000).sample(3000, 1, 1);
    const std::string offsetsText = "Time x y\n1000 0 0\n1200 7 7\n3000 0 0\n";
    struct Case {
        const char *name;
        std::string journal;
        std::string skipped; // the notices, "@" standing for the journal's name
        // Counts the corrections left after the replay, not the lines read: two adds and one undo
        // recover 1.
        long recovered;
        std::string saved; // the offsets file after a clean save
    } cases[] = {
        {"two clicks, one at a trial start", "add 1500 3 4\nadd 3000 5 6\n", "", 2,
         "Time x y\n1000 0 0\n1200 7 7\n1500 3 4\n3000 0 0\n3000 5 6\n"},
        {"a click undone", "add 1500 3 4\nadd 2500 5 6\nundo 2500 5 6\n", "", 1,
         "Time x y\n1000 0 0\n1200 7 7\n1500 3 4\n3000 0 0\n"},
        {"a cut-off last line", "add 1500 3 4\nadd 25",
         "ERROR: Skipped line 2 of the journal @: cut off.\n", 1,
         "Time x y\n1000 0 0\n1200 7 7\n1500 3 4\n3000 0 0\n"},
        {"a line not understood between two", "add 1500 3 4\nadd 2500 x 6\nadd 2600 1 1\n",
         "ERROR: Skipped line 2 of the journal @: not a correction.\n", 2,
         "Time x y\n1000 0 0\n1200 7 7\n1500 3 4\n2600 1 1\n3000 0 0\n"},
        {"an undo of a loaded offset", "undo 1200 7 7\nadd 1500 3 4\n",
         "ERROR: Skipped line 1 of the journal @: undoes no correction before it.\n", 1,
         "Time x y\n1000 0 0\n1200 7 7\n1500 3 4\n3000 0 0\n"},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has names of its own, so no case picks up the journal that an earlier one left
        // in the directory.
        std::string offsets = dir + "/case" + std::to_string(++number) + ".driftoffsets";
        std::string journal = offsets + ".journal";
        // Has to come before load, which looks for the offsets file and its journal under this
        // name.
        copyFileName(recording.offsetsFileName, offsets.c_str());
        writeFile(offsets, offsetsText);
        writeFile(journal, c.journal);
        Output output = load(asc);
        std::string expected = c.skipped + "Recovered " + std::to_string(c.recovered) +
                               " corrections from an interrupted run (@).\n";
        // Puts the journal's path in place of each "@". The loop ends because the path itself
        // holds no "@".
        for (size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, journal);
        // A search, not a comparison of the whole text, since loading also prints a line for each
        // offset it reads.
        EXPECT_NE(output.err.find(expected), std::string::npos) << output.err;
        EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
        EXPECT_EQ(readFile(journal), c.journal) << "kept until a clean save";

        // The recovered corrections are this run's clicks: undone newest first, down to
        // the file's own offsets. A click after the recovery goes on the journal after
        // its last whole line.
        ASSERT_TRUE(addClickedDriftOffset(recording, 2700, 1, 2));
        // A cut-off tail has to go before the new line is written. From "add 1500 3 4\nadd 25" the
        // part up to the last line end is kept; appended straight after "add 25", the new
        // correction would become part of a broken line and be lost in the next replay.
        EXPECT_EQ(readFile(journal),
                  c.journal.substr(0, c.journal.rfind('\n') + 1) + "add 3700 1 2\n");
        DriftOffset removed;
        // Takes back the click made just above, so that the loop after it counts recovered
        // corrections alone.
        ASSERT_TRUE(undoClickedDriftOffset(recording, &removed));
        long undone = 0;
        while (undoClickedDriftOffset(recording, &removed)) undone++;
        EXPECT_EQ(undone, c.recovered);
        // What remains are the file's three offsets, 1000, 1200 and 3000, counted from the sync at
        // 1000.
        EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}, {200, 7, 7}, {2000, 0, 0}}));
        // Replayed again, the same journal with its new lines gives the same list.
        clearDriftOffsets(recording);
    }
    // A second case run: the recovered list saved cleanly.
    std::string offsets = dir + "/saved.driftoffsets";
    copyFileName(recording.offsetsFileName, offsets.c_str());
    writeFile(offsets, offsetsText);
    writeFile(offsets + ".journal", cases[0].journal);
    load(asc);
    captureOutput([] { saveDriftOffsets(recording); });
    // The recovered correction at 3000 comes after the trial's own offset of that time, as a click
    // at a loaded millisecond does.
    EXPECT_EQ(readFile(offsets), cases[0].saved);
    EXPECT_FALSE(fileExists(offsets + ".journal"));
}

// A temporary file's name ends in the pid of the process that was saving, with an optional number
// after it. Loading removes such files when they belong to this recording and their process is
// gone. A live pid, a suffix that is not a number, a missing pid or another recording's name
// leaves the file alone.
TEST_F(EyeDataTest, SavesInterruptedByTheirProcessesEndAreClearedAwayAtStart) {
    pid_t child = fork();
    // _exit ends the child at once, without running the test program's exit handlers or writing
    // out its copy of buffered output.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0); // its pid names no process now
    std::string dead = std::to_string(child), alive = std::to_string(getpid());
    // The loop's list needs a single element type. The other names are strings already because
    // they are concatenated; the plain literal has to be made one.
    for (const std::string &name :
         {"rec.driftoffsets.tmp." + dead, "rec.driftoffsets.tmp." + dead + ".3",
          "rec.driftoffsets.tmp." + alive, "rec.driftoffsets.tmp." + dead + "x",
          std::string("rec.driftoffsets.tmp."), "other.driftoffsets.tmp." + dead})
        writeFile(dir + "/" + name, "partial");
    load(AscFixture().syncTime(1000).sample(1000, 1, 1));
    std::vector<std::string> expected = {"other.driftoffsets.tmp." + dead, "rec.asc",
                                         "rec.driftoffsets.tmp.", "rec.driftoffsets.tmp." + alive,
                                         "rec.driftoffsets.tmp." + dead + "x"};
    // Which of the two pids comes first as text changes from run to run, so the expected names are
    // sorted rather than written in a fixed order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir), expected);
}

// --- the offsets file ---

TEST_F(EyeDataTest, OffsetsFileRoundTrip) {
    // Ascending, then a stamp before the sync, which sorts last as an unsigned time.
    const std::string file = "Time x y\n2000000 0 0\n2060000 12 -7\n1999000 1 1\n";
    // Times are stored relative to the sync at 2000000: 2060000 becomes 60000, and 1999000 becomes
    // -1000, which is kept as the unsigned 4294966296 and so sorts last. Saving adds the sync back
    // in the same 32-bit arithmetic, which wraps round to 1999000 again.
    writeFile(offsetsPath(), file);
    AscFixture asc;
    asc.syncTime(2000000).sample(2000001, 1, 1);
    Output output = load(asc);
    EXPECT_EQ(output.err, "Loading new offset: 0 0 0\nAdding first offset.\n"
                          "Loading new offset: 60000 12 -7\nLoading new offset: -1000 1 1\n");
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}, {60000, 12, -7}, {4294966296u, 1, 1}}));
    // Replaces the file after it was read, so that finding the old text again proves that the save
    // wrote it.
    writeFile(offsetsPath(), "something else");
    output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(readFile(offsetsPath()), file);
    EXPECT_EQ(firstDriftOffset(recording), nullptr) << "saving frees the list";
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"rec.asc", "rec.driftoffsets"}));
}

TEST_F(EyeDataTest, OffsetsFileLinesAreReadLeniently) {
    // Covers Windows line ends, extra columns, a note and a blank line, none of which stops the
    // reading. Values too large for 32 bits are clamped to the nearest limit, and the last line,
    // which lacks its third number, adds no offset.
    writeFile(offsetsPath(), "Time x y\r\n2000000 0 0\r\n2060000 12 -7 extra columns\n"
                             "# note\n\n2061000 99999999999 -99999999999\n2062000 5\n");
    AscFixture asc;
    asc.syncTime(2000000);
    Output output = load(asc);
    EXPECT_EQ(listNodes(),
              (std::vector<Node>{{0, 0, 0}, {60000, 12, -7}, {61000, INT32_MAX, INT32_MIN}}));
    EXPECT_NE(output.err.find("Loading new offset: 61000 2147483647 -2147483648\n"),
              std::string::npos);
}

TEST_F(EyeDataTest, OffsetsFileOutOfOrderGoesInPlaceExceptBeforeTheHead) {
    // The first line becomes the head and keeps that place, so 1000, loaded next, goes right after
    // it. 2000 and 5000 are each appended at the cursor. 4000 is earlier than the cursor's 5000,
    // so it is searched for from the head and goes in before it.
    writeFile(offsetsPath(), "3000 3 3\n1000 1 1\n2000 2 2\n5000 5 5\n4000 4 4\n");
    AscFixture asc;
    asc.syncTime(1000);
    load(asc);
    EXPECT_EQ(listNodes(), (std::vector<Node>{
                               {2000, 3, 3}, {0, 1, 1}, {1000, 2, 2}, {3000, 4, 4}, {4000, 5, 5}}));
}

TEST_F(EyeDataTest, SavingToStandardOutputAndWithNothingToSave) {
    // Set by hand because no recording is loaded here; saving adds it to each time, so 60000 is
    // printed as 2060000.
    recording.syncTime = 2000000;
    buildList({{0, 0, 0}, {60000, 12, -7}});
    copyFileName(recording.offsetsFileName, "");
    Output output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.out, "Time x y\n2000000 0 0\n2060000 12 -7\n");
    EXPECT_EQ(firstDriftOffset(recording), nullptr);

    // An empty list never touches the file: its offsets may never have been read.
    copyFileName(recording.offsetsFileName, offsetsPath().c_str());
    writeFile(offsetsPath(), "Time x y\n1000 1 1\n");
    // The save above freed the list, so this one has nothing to write. It must report that and
    // leave the file alone, or corrections that were not read would be overwritten by an empty
    // list.
    output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.err, "ERROR: No offsets found.\n");
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n1000 1 1\n");
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"rec.driftoffsets"}));
}

TEST_F(EyeDataTest, SavingKeepsTheFileModeAndFollowsALink) {
    recording.syncTime = 0;
    writeFile(offsetsPath(), "old\n");
    // A mode that a new file would not get under the common umask of 022, so keeping it shows that
    // it was copied from the old file.
    chmod(offsetsPath().c_str(), 0640);
    std::string link = dir + "/link.driftoffsets";
    ASSERT_EQ(symlink(offsetsPath().c_str(), link.c_str()), 0);
    copyFileName(recording.offsetsFileName, link.c_str());
    buildList({{5, 1, 2}});
    captureOutput([] { saveDriftOffsets(recording); });
    struct stat info;
    // lstat looks at the link itself, stat further down at the file behind it: the save has to
    // replace the target's contents and leave the link a link.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(offsetsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n5 1 2\n");

    // A stale temporary file of the same name is left alone.
    std::string stale = offsetsPath() + ".tmp." + std::to_string(getpid());
    writeFile(stale, "stale\n");
    copyFileName(recording.offsetsFileName, offsetsPath().c_str());
    buildList({{6, 3, 4}});
    Output output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n6 3 4\n");
    EXPECT_EQ(readFile(stale), "stale\n");

    // A new file gets 0666 less the umask.
    std::string fresh = dir + "/new.driftoffsets";
    copyFileName(recording.offsetsFileName, fresh.c_str());
    buildList({{5, 1, 2}});
    // A known umask makes the expected mode definite: 0666 without the bits of 022 is 0644. The
    // process's own umask is put back right after the save, as it affects every file created
    // later.
    mode_t mask = umask(022);
    captureOutput([] { saveDriftOffsets(recording); });
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Each case saves in a child process, so the ignored signal, the size limit and the list built
// there end with it. The save must name its reason, print the whole list on standard output so
// that no correction is lost, and leave the old file and the directory listing as they were.
TEST_F(EyeDataTest, AFailedSaveKeepsTheOldFileAndPrintsTheOffsets) {
    struct FailureCase {
        const char *name;
        std::string target;
        std::string reason;
        // Permission bits do not stop the superuser, so these cases would not fail when run as
        // root.
        bool needsUnprivileged;
        std::function<void()> prepare; // runs in the child, before saving
    };
    const std::string readOnly = dir + "/read-only";
    // The target of the read-only file case lies in a writable directory, where a rename could
    // replace it. The save is still expected to refuse, so the file's own mode is respected.
    const std::vector<FailureCase> cases = {
        {"missing directory", dir + "/missing/rec.driftoffsets", strerror(ENOENT), false, [] {}},
        {"the name is a directory", dir + "/folder", strerror(EISDIR), false, [] {}},
        {"a write fails", offsetsPath(), strerror(EFBIG), false,
         [] {
             // A file size limit makes the writes fail even for the superuser.
             signal(SIGXFSZ, SIG_IGN);
             // Eight bytes are fewer than the nine of the header line "Time x y\n". Going past the
             // limit raises SIGXFSZ, which ends a process by default; with the signal ignored, the
             // write fails with EFBIG instead.
             struct rlimit limit = {8, 8};
             setrlimit(RLIMIT_FSIZE, &limit);
         }},
        {"read-only directory", readOnly + "/rec.driftoffsets", strerror(EACCES), true, [] {}},
        {"read-only file", offsetsPath(), strerror(EACCES), true,
         [this] { chmod(offsetsPath().c_str(), 0444); }},
    };
    mkdir((dir + "/folder").c_str(), 0755);
    mkdir(readOnly.c_str(), 0755);
    writeFile(readOnly + "/rec.driftoffsets", "old\n");
    // Comes after the file inside was written, since no entry can be created in the directory from
    // here on.
    chmod(readOnly.c_str(), 0555);
    const std::string list = "Time x y\n2000000 0 0\n2060000 12 -7\n";
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && geteuid() == 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": the superuser may write anyway\n";
            continue;
        }
        writeFile(offsetsPath(), "old\n");
        // Listed after the old file is written anew, so the later comparison shows only what the
        // save itself changed.
        std::vector<std::string> before = entriesOf(dir);
        std::string target = c.target;
        Output output = runInChild([&] {
            c.prepare();
            recording.syncTime = 2000000;
            buildList({{0, 0, 0}, {60000, 12, -7}});
            copyFileName(recording.offsetsFileName, target.c_str());
            saveDriftOffsets(recording);
        });
        EXPECT_EQ(output.err, "ERROR: Cannot save drift offsets in " + target + ": " + c.reason +
                                  "; writing them to standard output.\n");
        EXPECT_EQ(output.out, list);
        EXPECT_EQ(readFile(offsetsPath()), "old\n");
        EXPECT_EQ(entriesOf(dir), before) << "no temporary file is left behind";
        EXPECT_EQ(entriesOf(readOnly), (std::vector<std::string>{"rec.driftoffsets"}));
        // A mode set in the child stays on disk after the child has ended. It has to be undone
        // here so that the next case can write the file.
        chmod(offsetsPath().c_str(), 0644);
    }
    // Deleting the file inside needs write permission on its directory, so this lets the test's
    // directory be cleared away.
    chmod(readOnly.c_str(), 0755);
}

// An offsets file saved when a SYNCTIME's delay field was not read starts at the
// message's stamp, a few milliseconds before the sync: that first offset still holds
// from the start, each correction stays on the samples it was made against, and the
// file is saved back as it was.
TEST_F(EyeDataTest, AnOffsetsFileOfTheStampAloneKeepsItsCorrections) {
    const std::string file = "Time x y\n1000 0 0\n1500 5 5\n3000 0 0\n";
    writeFile(offsetsPath(), file);
    AscFixture asc;
    // A stamp of 1000 with a delay of -7 puts the sync at 1007, so the file's times become -7, 493
    // and 1993. The first is stored as 4294967289, which is 2 to the 32nd less 7.
    asc.delayedSyncTime(1000, -7).samples(1000, 5000, 2, 10, 10).syncTime(3000);
    load(asc);
    EXPECT_EQ(recording.syncTime, 1007);
    EXPECT_EQ(listNodes(), (std::vector<Node>{{4294967289u, 0, 0}, {493, 5, 5}, {1993, 0, 0}}));
    // The wrapped time of the head is later than all of these as an unsigned number, yet the head
    // is what a lookup gives when no node is earlier. It therefore holds up to 493, the correction
    // made at 493 holds from 494 to 1993, and the third offset from 1994 on.
    const struct {
        double ms;
        int dx;
    } inForce[] = {{0, 0}, {492, 0}, {493, 0}, {494, 5}, {1993, 5}, {1994, 0}};
    for (const auto &c : inForce) {
        // Starts each lookup from the head, so no result depends on where the one before it
        // stopped.
        rewindDriftOffsets(recording);
        const DriftOffset *offset = driftOffsetInForce(recording, c.ms);
        ASSERT_NE(offset, nullptr) << c.ms;
        EXPECT_EQ(offset->dx, c.dx) << "at " << c.ms;
    }
    captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(readFile(offsetsPath()), file);
}

// --- lookups with a cursor of their own ---

TEST_F(DriftOffsetListTest, ALookupWithItsOwnCursorMovesNothingElse) {
    buildList({{0, 0, 0}, {100, 1, 1}, {200, 2, 2}, {300, 3, 3}});
    // Puts the list's cursor away from the head, so that a lookup that reset it or moved it would
    // be noticed.
    placeCursor(1);
    const DriftOffset *listCursor = driftOffsetCursor(recording);
    const std::vector<Node> before = listNodes();
    // In play order, a jump back, and the same times again from another reader: each
    // gives the offset in force, as the list's own lookup would.
    struct Step {
        double ms;
        int32_t dx; // of the offset in force
    };
    // Includes times outside the range of the stored 32-bit ones: -5 must give the head, and 1e12
    // the last offset rather than one chosen by a wrapped time.
    const Step steps[] = {{50, 0}, {150, 1}, {301, 3}, {120, 1}, {99, 0}, {-5, 0}, {1e12, 3}};
    // Two readers with a position each take the same times, so neither may depend on the other's
    // last lookup.
    DriftCursor reader, other;
    for (const Step &step : steps) {
        const DriftOffset *found = driftOffsetInForce(recording, reader, step.ms);
        ASSERT_NE(found, nullptr) << step.ms;
        EXPECT_EQ(found->dx, step.dx) << step.ms;
        EXPECT_EQ(reader.node, found) << "the reader's cursor stops where it found it";
        EXPECT_EQ(driftOffsetInForce(recording, other, step.ms), found) << step.ms;
        EXPECT_EQ(driftOffsetCursor(recording), listCursor)
            << "the list's cursor stays at " << step.ms;
    }
    EXPECT_EQ(listNodes(), before);
    // The list's own lookup, the player's, gives the same and does move its cursor.
    EXPECT_EQ(driftOffsetInForce(recording, 250.0)->dx, 2);
    // The overload without a cursor argument uses the list's own, which stood on node 1 and has to
    // follow to the offset of 200, the last one before 250.
    EXPECT_EQ(driftOffsetCursor(recording), nodeAt(2));
    clearDriftOffsets(recording);
    // A new cursor, because `reader` and `other` still point at nodes of the list that was just
    // cleared. With no nodes the lookup gives null here as well.
    DriftCursor empty;
    EXPECT_EQ(driftOffsetInForce(recording, empty, 10), nullptr);
}

} // namespace
