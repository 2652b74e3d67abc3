// Loading a recording: its trials and zero offsets, its SYNCTIME line, two recordings
// side by side, and where the load's messages go.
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

// --- trials and zero offsets ---

TEST_F(EyeDataTest, TrialsAndTheirZeroOffsets) {
    AscFixture asc;
    // The two later SYNCTIME messages stand after the last sample in the file, so a trial's start
    // must come from its stamp and not from where the line falls: 61000 - 1000 = 60000 and 121000
    // - 1000 = 120000. The last sample, 150000, gives index 149000.
    asc.syncTime(1000).samples(1000, 150000, 500, 100, 100).syncTime(61000).syncTime(121000);
    const std::string none = "ERROR: Cannot open " + offsetsPath() + ".\n";
    const std::vector<Node> zeroOffsets = {{0, 0, 0}, {60000, 0, 0}, {120000, 0, 0}};
    // A case sets up the offsets file and the message profile, then names the notices and nodes to
    // expect. The profile changes the text alone: the vistrue and gazeburn cases without a file
    // end with the same zero offsets.
    struct TrialCase {
        const char *name;
        const ProgramProfile *profile;
        const char *offsetsFile; // null: no such file
        bool unnamedOffsetsFile;
        // Expected offsetsLoaded: -1 once an offsets file has been read, even one that holds no
        // offset, and 0 when the list was made of zero offsets at the trial starts.
        int loaded;
        std::vector<Node> nodes;
        std::string err;
    };
    std::vector<TrialCase> cases = {
        {"vistrue without an offsets file", &vistrueMessages, nullptr, false, 0, zeroOffsets,
         none + "Adding new offset: 0 0 0\nAdding first offset.\n"
                "Adding new offset: 60000 0 0\nFirst offset already exists.\n"
                "Adding new offset: 120000 0 0\nFirst offset already exists.\n"},
        {"gazeburn without an offsets file", &gazeburnMessages, nullptr, false, 0, zeroOffsets,
         "SYNC: MSG\t1000 SYNCTIME\n" + none +
             "Adding first offset.\nSYNC: MSG\t61000 SYNCTIME\nSYNC: MSG\t121000 SYNCTIME\n"},
        {"no offsets file named", &vistrueMessages, nullptr, true, 0, zeroOffsets,
         "Adding new offset: 0 0 0\nAdding first offset.\n"
         "Adding new offset: 60000 0 0\nFirst offset already exists.\n"
         "Adding new offset: 120000 0 0\nFirst offset already exists.\n"},
        {"with an offsets file",
         &vistrueMessages,
         "Time x y\n1000 0 0\n31000 5 -3\n121000 0 0\n",
         false,
         -1,
         {{0, 0, 0}, {30000, 5, -3}, {120000, 0, 0}},
         "Loading new offset: 0 0 0\nAdding first offset.\nLoading new offset: 30000 5 -3\n"
         "Loading new offset: 120000 0 0\n"},
        {"with an offsets file holding no offset",
         &vistrueMessages,
         "Time x y\n",
         false,
         -1,
         {},
         ""},
    };
    for (const TrialCase &c : cases) {
        SCOPED_TRACE(c.name);
        programProfile = c.profile;
        // The folder lasts for the whole test, so a file written for one case would still be there
        // for the next. Removing it first keeps the cases free of their order in the table.
        unlink(offsetsPath().c_str());
        if (c.offsetsFile) writeFile(offsetsPath(), c.offsetsFile);
        copyFileName(recording.offsetsFileName, c.unnamedOffsetsFile ? "" : offsetsPath().c_str());
        Output output = load(asc);
        EXPECT_EQ(output.out, loadLines(149000, 1000));
        EXPECT_EQ(output.err, c.err);
        EXPECT_EQ(recording.trialCount, 3);
        // The table holds trialCount starts, then the index of the last stored sample as the end
        // of the last trial, then -1 as the closing mark. Three trials therefore make five
        // entries.
        EXPECT_EQ(recording.trialStarts, (std::vector<int32_t>{0, 60000, 120000, 149000, -1}));
        EXPECT_EQ(listNodes(), c.nodes);
        EXPECT_EQ(recording.offsetsLoaded, c.loaded);
        EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
    }
}

TEST_F(EyeDataTest, TheTrialTableHasNoFixedLimit) {
    AscFixture asc;
    for (int trial = 0; trial < 150; trial++)
        asc.syncTime(1000 + trial * 100).sample(1000 + trial * 100, 1, 1);
    load(asc);
    ASSERT_EQ(recording.trialCount, 150);
    // 150 starts plus the end index and the closing -1 make 152 entries. The last SYNCTIME and the
    // last sample share the stamp 1000 + 149 * 100 = 15900, so entries 149 and 150 are both 14900.
    ASSERT_EQ(recording.trialStarts.size(), 152u);
    EXPECT_EQ(recording.trialStarts[149], 14900);
    EXPECT_EQ(recording.trialStarts[150], 14900);
    EXPECT_EQ(recording.trialStarts[151], -1);
    EXPECT_EQ(listNodes().size(), 150u);
}

TEST_F(EyeDataTest, SyncTimeLineForms) {
    struct SyncCase {
        std::string line;
        long sync; // -1: the line does not count
    };
    // The number between stamp and word is subtracted: 1000 - (-7) = 1007 and 1000 - 7 = 993. The
    // range check applies to the result, which is why a stamp of 4294967300 with a delay of 5
    // still counts: it gives 4294967295, the largest time accepted.
    const std::vector<SyncCase> cases = {
        {"MSG\t1000 SYNCTIME", 1000},
        // A number between the stamp and the word: the event was that long before.
        {"MSG 1000 -7 SYNCTIME", 1007},
        {"MSG 1000 7 SYNCTIME", 993},
        {"MSG\t1000\t+3\tSYNCTIME", 997},
        {"MSG 1000 0 SYNCTIME", 1000},
        {"MSG 1000 -7 SYNCTIME trial 1", 1007},
        {"MSG 1000 -7 trial SYNCTIME", 1000}, // not before the word: the stamp
        {"MSG 1000 SYNCTIME -7", 1000},
        {"MSG 4294967300 5 SYNCTIME", 4294967295},
        {"MSG1000 SYNCTIME", 1000},
        {"MSG 1000 SYNCTIME trial 1", 1000},
        {"MSG 1000 START, then SYNCTIMEOUT", 1000},
        {"MSG +1000 SYNCTIME", 1000},
        {"MSG 0 SYNCTIME", 0},
        {"MSG 4294967295 SYNCTIME", 4294967295},
        {" MSG 1000 SYNCTIME", -1},
        {"EVENT MSG 1000 SYNCTIME", -1},
        {"MSG SYNCTIME 1000", -1},
        {"MSG 1000 synctime", -1},
        {"MSG 1000 SYNC TIME", -1},
        {"msg 1000 SYNCTIME", -1},
        {"1000 SYNCTIME", -1},
        {"1000 1 2 SYNCTIME", -1}, // a sample line
    };
    for (const SyncCase &c : cases) {
        SCOPED_TRACE(c.line);
        AscFixture asc;
        asc.raw(c.line).sample(1000, 1, 1);
        load(asc);
        EXPECT_EQ(recording.syncTime, c.sync);
        EXPECT_EQ(recording.trialCount, c.sync == -1 ? 0 : 1);
    }

    // Times the recorder's clock cannot have are refused, so -1 keeps meaning "unset";
    // the notice names the time the line gives, after its delay.
    const std::pair<const char *, const char *> refused[] = {
        {"MSG -1 SYNCTIME", "-1"},
        {"MSG 4294967296 SYNCTIME", "4294967296"},
        {"MSG 3 7 SYNCTIME", "-4"},
        {"MSG 4294967290 -6 SYNCTIME", "4294967296"},
    };
    // The delay decides here too: 3 - 7 = -4 falls below the range and 4294967290 + 6 = 4294967296
    // is one past it. The good message at 2000 that follows must then become the sync and the
    // first trial, as if the refused line were absent.
    for (const auto &[line, shown] : refused) {
        SCOPED_TRACE(line);
        AscFixture asc;
        asc.raw(line).syncTime(2000).sample(2001, 1, 1);
        Output output = load(asc);
        EXPECT_EQ(recording.syncTime, 2000);
        EXPECT_EQ(recording.trialCount, 1);
        // The order of the notices shows that a refused message does not set off the reading of
        // the offsets file: the open is tried after the refusal, at the accepted message.
        EXPECT_EQ(output.err, std::string("ERROR: Ignored SYNCTIME message with time stamp ") +
                                  shown + ".\nERROR: Cannot open " + offsetsPath() +
                                  ".\nAdding first offset.\n");
    }
}

// --- several recordings in one process ---

TEST_F(EyeDataTest, TwoRecordingsSideBySideShareNothing) {
    // Two sessions of different length, sync, trials and corrections, the second with
    // an offsets file and the first without, loaded one after the other and then used
    // in turns.
    struct Session {
        const char *name;
        AscFixture asc;
        const char *offsetsFile; // null: none, so zero offsets at its trial starts
        long sync;
        int32_t trials;
        float x; // every sample's position
        float y;
    };
    // The numbers are chosen so that a mix-up shows. Relative to its sync the first runs to 2000
    // ms with trials at 0 and 1000, the second to 500 ms with one trial and offsets at 0 and 200.
    Session sessions[] = {
        {"first", AscFixture().syncTime(1000).samples(1000, 3000, 1, 100, 40).syncTime(2000),
         nullptr, 1000, 2, 100, 40},
        {"second", AscFixture().syncTime(50000).samples(50000, 50500, 1, 300, 200),
         "Time x y\n50000 7 -3\n50200 9 9\n", 50000, 1, 300, 200},
    };
    Recording recordings[2];
    for (int i = 0; i < 2; i++) {
        std::string base = dir + "/" + sessions[i].name;
        writeFile(base + ".asc", sessions[i].asc.text);
        if (sessions[i].offsetsFile) writeFile(base + ".driftoffsets", sessions[i].offsetsFile);
        copyFileName(recordings[i].ascFileName, (base + ".asc").c_str());
        copyFileName(recordings[i].offsetsFileName, (base + ".driftoffsets").c_str());
        Recording &loading = recordings[i];
        captureOutput(
            [&] { loadRecording(loading, standardMessageSink(), loadRulesOf(programProfile)); });
    }
    Recording &first = recordings[0], &second = recordings[1];
    ASSERT_NE(first.eyeTrace, nullptr);
    ASSERT_NE(second.eyeTrace, nullptr);
    EXPECT_NE(first.eyeTrace, second.eyeTrace) << "each recording has a store of its own";

    // A click and an undo in each, with journals of their own.
    ASSERT_TRUE(addClickedDriftOffset(first, 1500, 11, 12));
    ASSERT_TRUE(addClickedDriftOffset(second, 100, 21, 22));
    ASSERT_TRUE(addClickedDriftOffset(second, 300, 23, 24));
    // The first recording has one click and the second has two. After one undo the first must
    // refuse another, which it would not do if the clicks were kept in a list common to both.
    DriftOffset removed;
    ASSERT_TRUE(undoClickedDriftOffset(first, &removed));
    EXPECT_EQ(removed.dx, 11) << "the first recording's own click";
    EXPECT_FALSE(undoClickedDriftOffset(first, &removed)) << "the second's clicks are not its";
    // Clicks are given in milliseconds after the sync but journaled in the recorder's time, so the
    // same call adds 1000 in one recording and 50000 in the other: 1500 becomes 2500, 100 becomes
    // 50100.
    EXPECT_EQ(readFile(dir + "/first.driftoffsets.journal"), "add 2500 11 12\nundo 2500 11 12\n");
    EXPECT_EQ(readFile(dir + "/second.driftoffsets.journal"), "add 50100 21 22\nadd 50300 23 24\n");

    for (int i = 0; i < 2; i++) {
        const Session &s = sessions[i];
        const Recording &r = recordings[i];
        EXPECT_EQ(r.syncTime, s.sync) << s.name;
        EXPECT_EQ(r.trialCount, s.trials) << s.name;
        float x = 0, y = 0;
        ASSERT_TRUE(lookupGaze(r, 400, &x, &y)) << s.name;
        EXPECT_EQ(x, s.x) << s.name;
        EXPECT_EQ(y, s.y) << s.name;
        EXPECT_EQ(r.offsetsLoaded, s.offsetsFile ? -1 : 0) << s.name;
    }
    EXPECT_EQ(first.trialStarts, (std::vector<int32_t>{0, 1000, 2000, -1}));
    EXPECT_EQ(second.trialStarts, (std::vector<int32_t>{0, 500, -1}));
    // At 1500 ms the first is in its trial 1, which began at 1000. The second's data end at 500
    // ms, so the same time gives -1 there, and its gaze counts as missing.
    EXPECT_EQ(findTrial(first, 1500), 1);
    EXPECT_EQ(findTrial(second, 400), 0);
    EXPECT_EQ(findTrial(second, 1500), -1) << "past the second's data, within the first's";
    EXPECT_FALSE(gazeSampleMissing(first, 1500));
    EXPECT_TRUE(gazeSampleMissing(second, 1500));

    // Each save writes its own list to its own file and removes its own journal.
    Output saved = captureOutput([&] { EXPECT_EQ(saveDriftOffsets(second), OffsetsSave::saved); });
    EXPECT_EQ(saved.err, "");
    // The two loaded offsets and the two clicks come out merged by time, with 50000 added back to
    // 0, 100, 200 and 300.
    EXPECT_EQ(readFile(dir + "/second.driftoffsets"),
              "Time x y\n50000 7 -3\n50100 21 22\n50200 9 9\n50300 23 24\n");
    EXPECT_FALSE(fileExists(dir + "/second.driftoffsets.journal"));
    EXPECT_TRUE(fileExists(dir + "/first.driftoffsets.journal")) << "the first is not saved yet";
    ASSERT_NE(firstDriftOffset(first), nullptr) << "saving the second leaves the first's list";
    captureOutput([&] { EXPECT_EQ(saveDriftOffsets(first), OffsetsSave::saved); });
    // The first's click was undone before the save, so its file holds just the zero offsets of its
    // two trials.
    EXPECT_EQ(readFile(dir + "/first.driftoffsets"), "Time x y\n1000 0 0\n2000 0 0\n");

    // Freeing one gives its store back and leaves the other's samples where they are.
    freeRecording(first);
    EXPECT_EQ(first.eyeTrace, nullptr);
    EXPECT_EQ(first.syncTime, -1);
    float x = 0, y = 0;
    // 400 ms exists in both recordings, at different positions, so a lookup that read the first's
    // store would not give 300 and 200.
    ASSERT_TRUE(lookupGaze(second, 400, &x, &y));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
}

// --- where the messages go ---

// Every message of a load, the offsets file's and the recovered journal's included,
// reaches the sink it is given, in the order the players print them, and nothing
// reaches the standard streams.
TEST_F(EyeDataTest, EveryMessageOfALoadGoesThroughItsSink) {
    struct Collected {
        std::vector<std::pair<MessageKind, std::string>> messages;
    } collected;
    // The callback captures nothing, so the collecting object reaches it through the context
    // pointer. That object must outlive the load, since the sink holds its address and not a copy.
    MessageSink sink = {[](void *context, MessageKind kind, const char *text) {
                            static_cast<Collected *>(context)->messages.emplace_back(kind, text);
                        },
                        &collected};
    writeFile(offsetsPath(), "Time x y\n1000 2 3\n");
    // The journal's first line is a correction at 1500 - 1000 = 500 ms and its second is
    // unreadable, so one load gives both the skip notice and the recovery notice.
    writeFile(offsetsPath() + ".journal", "add 1500 4 5\nnot one\n");
    programProfile = &gazeburnMessages;
    AscFixture asc;
    asc.syncTime(1000).sample(1000, 1, 1).raw("MSG -3 SYNCTIME").syncTime(2000).sample(2000, 1, 1);
    writeFile(ascPath(), asc.text);
    Output output =
        captureOutput([&] { loadRecording(recording, sink, loadRulesOf(programProfile)); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    const MessageKind progress = MessageKind::progress, notice = MessageKind::notice;
    // The offsets file is read at the first accepted SYNCTIME, so its notices come between the two
    // echoed lines. The journal's notices follow the second echo, after the lines have been read,
    // and the closing progress line comes last.
    const std::vector<std::pair<MessageKind, std::string>> expected = {
        {progress, "Loading eye trace data...\n"},
        {progress, "Cleared eye trace data (86400000 datapoints)\n"},
        {notice, "SYNC: MSG\t1000 SYNCTIME\n"},
        {notice, "Loading new offset: 0 2 3\n"},
        {notice, "Adding first offset.\n"},
        {notice, "ERROR: Ignored SYNCTIME message with time stamp -3.\n"},
        {notice, "SYNC: MSG\t2000 SYNCTIME\n"},
        {notice,
         "ERROR: Skipped line 2 of the journal " + offsetsPath() + ".journal: not a correction.\n"},
        {notice,
         "Recovered 1 corrections from an interrupted run (" + offsetsPath() + ".journal).\n"},
        {progress, "Loaded eye trace data (1000 datapoints), sync = 1000.\n"},
    };
    EXPECT_EQ(collected.messages, expected);
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 2, 3}, {500, 4, 5}}));
}

} // namespace
