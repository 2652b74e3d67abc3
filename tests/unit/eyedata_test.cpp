// The eye-trace store, the ASC loader, the drift-offset list and the offsets file.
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

// The recording the tests load, clear and inspect, as a player holds its one.
static Recording recording;

namespace {

// The profile is value-initialised before the two flags are set, so its other fields hold their
// defaults and the three profiles below differ in nothing but these messages.
ProgramProfile makeProfile(bool echoSyncLines, bool reportZeroOffsets) {
    ProgramProfile profile{};
    profile.echoSyncLines = echoSyncLines;
    profile.reportZeroOffsets = reportZeroOffsets;
    return profile;
}
// These live at namespace scope because tests put their addresses in programProfile, and that
// pointer stays set after a test body ends. SetUp goes back to the quiet one, so a test that picks
// another need not restore it.
const ProgramProfile quietMessages = makeProfile(false, false);
const ProgramProfile vistrueMessages = makeProfile(false, true);
const ProgramProfile gazeburnMessages = makeProfile(true, false);

// The two streams are kept apart, so a check can tell progress on standard output from notices on
// standard error. How lines of one stream fell between lines of the other is lost.
struct Output {
    std::string out, err;
};

// Uses Google Test's own capture, which allows one capture of a stream at a time: a body must not
// call this function again. Output a test process prints through a forked child goes through
// runInChild instead.
Output captureOutput(const std::function<void()> &body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

// The first number in the text is the size of the store, 24 * 60 * 60 * 1000 entries of one
// millisecond. `datapoints` is not a count of samples but the index of the last one stored: a sync
// of 1000 and a last stamp of 1005 give 5.
std::string loadLines(long datapoints, long sync) {
    return "Loading eye trace data...\nCleared eye trace data (86400000 datapoints)\n"
           "Loaded eye trace data (" +
           std::to_string(datapoints) + " datapoints), sync = " + std::to_string(sync) + ".\n";
}

// (time, dx, dy) of every node from the head along the links.
using Node = std::tuple<uint32_t, int32_t, int32_t>;
// Follows the links and does no sorting, so a list whose head is later than its successors is
// shown as it stands. Times are unsigned: one 1000 ms before the sync appears as 4294966296.
std::vector<Node> listNodes() {
    std::vector<Node> nodes;
    for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next) {
        nodes.emplace_back(node->time, node->dx, node->dy);
    }
    return nodes;
}

// A list built the way the loaders build one: the first node becomes the head.
void buildList(const std::vector<Node> &nodes) {
    // Clearing first lets one test build several lists in turn. The nodes go in through the
    // loader's insertion, so the result may be ordered differently from `nodes`, and the cursor is
    // left on the node added last.
    clearDriftOffsets(recording);
    for (const Node &node : nodes)
        addLoadedDriftOffset(recording, std::get<0>(node), std::get<1>(node), std::get<2>(node));
}

// Position 0 is the head, and a position past the end gives null. The count is lowered only while
// a node is there, so the unsigned wrap at the end of the loop has no effect on the result.
const DriftOffset *nodeAt(size_t position) {
    const DriftOffset *node = firstDriftOffset(recording);
    while (node && position-- > 0) node = node->next;
    return node;
}

// Puts the cursor on the node at `position` through the list's own lookup (the last
// node of a run of equal times, or the head).
void placeCursor(size_t position) {
    // The position must exist, since the target's time is read. The lookup finds the last node
    // strictly before a time, hence the + 1: with times 0, 100, 100, asking for 101 reaches
    // position 2. Position 1 cannot be reached this way, and the check below then fails. That
    // failure leaves this helper only, so callers that must stop wrap the call.
    const DriftOffset *target = nodeAt(position);
    findDriftOffset(recording, position == 0 ? 0 : target->time + 1);
    ASSERT_EQ(driftOffsetCursor(recording), target) << "position " << position;
}

// Entries from..to (inclusive) all hold (time, x, y).
struct Span {
    int64_t from, to;
    // The stamp as stored, a signed 32-bit number, so the recorder's time 4294967295 is written
    // here as -1.
    int32_t time;
    float x, y;
};

// Compares with !=, for which a negative zero equals zero; where the sign matters a test has to
// look at it separately. The indexes are used unchecked and must lie inside the store.
void expectSpans(const std::vector<Span> &spans) {
    ASSERT_NE(recording.eyeTrace, nullptr);
    for (const Span &span : spans) {
        for (int64_t i = span.from; i <= span.to; i++) {
            const EyeSample &entry = recording.eyeTrace[i];
            if (entry.time != span.time || entry.x != span.x || entry.y != span.y) {
                ADD_FAILURE() << "entry " << i << " is (" << entry.time << ", " << entry.x << ", "
                              << entry.y << "), expected (" << span.time << ", " << span.x << ", "
                              << span.y << ")";
                // One report per span is enough: a fill that went wrong usually spoils a long run,
                // and a span can cover thousands of entries.
                break;
            }
        }
    }
}

// The names in a directory, sorted.
std::vector<std::string> entriesOf(const std::string &directory) {
    // A directory that cannot be opened gives an empty list, which callers use to skip tests whose
    // recordings are not there. Sorting is needed because readdir promises no order.
    std::vector<std::string> names;
    if (DIR *d = opendir(directory.c_str())) {
        while (dirent *entry = readdir(d)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives a test its own folder and points the shared recording's two file names into it. The
// recording itself, its store included, lives on from test to test: TearDown empties just the
// offset list, and it is the next load that clears the samples.
class EyeDataTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        // Without this stop an empty folder name would turn the paths into files directly under
        // the root.
        ASSERT_FALSE(dir.empty());
        programProfile = &quietMessages;
        copyFileName(recording.ascFileName, ascPath().c_str());
        copyFileName(recording.offsetsFileName, offsetsPath().c_str());
    }
    void TearDown() override {
        clearDriftOffsets(recording);
        removeTree(dir);
    }
    std::string ascPath() const { return dir + "/rec.asc"; }
    std::string offsetsPath() const { return dir + "/rec.driftoffsets"; }

    // The common path of the loading tests: write the bytes, load them, hand back what was
    // printed. The results stay in `recording`, where the caller inspects them, until the next
    // load replaces them. The content may hold NUL bytes, as it is passed as a string with its
    // length.
    Output loadText(const std::string &content) {
        writeFile(ascPath(), content);
        return captureOutput([] { loadRecording(recording, standardMessageSink()); });
    }
    Output load(const AscFixture &asc) { return loadText(asc.text); }

    std::string dir;
};

// --- the store ---

struct StoreCase {
    // One input with the closing line and the store contents it must lead to. `datapoints` is the
    // index of the sample line stored last, which is not the highest index when stamps go back.
    const char *name;
    AscFixture asc;
    long datapoints;
    long sync;
    std::vector<Span> spans;
};

std::vector<StoreCase> storeCases() {
    std::vector<StoreCase> cases;
    {
        // The gap fill writes the new sample's stamp with the carried position, and
        // rewrites the entry at the old high-water index.
        StoreCase c{"gaps are filled with the earlier position", {}, 5, 1000, {}};
        // The stamps land on indexes 0, 2 and 5. Storing index 2 fills 0 and 1 with (1002, 10,
        // 20), so entry 0 loses its own stamp of 1000. Storing index 5 fills 2 to 4 with (1005,
        // 30, 40) in the same way.
        c.asc.syncTime(1000).sample(1000, 10, 20).sample(1002, 30, 40).sample(1005, 50, 60);
        c.spans = {
            {0, 1, 1002, 10, 20}, {2, 4, 1005, 30, 40}, {5, 5, 1005, 50, 60}, {6, 20, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"no gaze before the first stored sample", {}, 30, 1000, {}};
        // Until a sample has been stored the carried position is (-1, -1). The sample at index 30
        // therefore fills 0 to 29 with -1, and a reader of the store can tell them from a gaze at
        // (0, 0).
        c.asc.syncTime(1000).sample(1030, 5, 6);
        c.spans = {{0, 29, 1030, -1, -1}, {30, 30, 1030, 5, 6}, {31, 40, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"lost samples keep the previous position", {}, 4, 1000, {}};
        // The lost lines store nothing and leave the fill's starting point at index 0. The sample
        // at 1004 then fills 0 to 3 in one go, which gives all four entries its stamp and the
        // position (1, 2).
        c.asc.syncTime(1000).sample(1000, 1, 2).blink(1001).blink(1002, true).raw("1003\t.\t5.0");
        c.asc.sample(1004, 3, 4);
        c.spans = {{0, 3, 1004, 1, 2}, {4, 4, 1004, 3, 4}};
        cases.push_back(c);
    }
    {
        StoreCase c{"positions that are not finite are lost samples", {}, 6, 1000, {}};
        c.asc.syncTime(1000).sample(1000, 1, 2);
        // These lines parse as numbers, so a check of the parse count alone would store them. 1e50
        // is written as a finite number but is beyond the range of a float and becomes infinity.
        c.asc.raw("1001\tnan\t2.0").raw("1002\t1.0\tinf").raw("1003 -INFINITY 5");
        c.asc.raw("1004 1e50 5").raw("1005 nan(123) 1").sample(1006, 3, 4);
        c.spans = {{0, 5, 1006, 1, 2}, {6, 6, 1006, 3, 4}};
        cases.push_back(c);
    }
    {
        StoreCase c{"the later line of one millisecond wins", {}, 0, 1000, {}};
        // Both lines map to index 0. There is no gap between them to fill, and the second simply
        // overwrites the entry.
        c.asc.syncTime(1000).sample(1000, 1, 2).sample(1000, 3, 4);
        c.spans = {{0, 0, 1000, 3, 4}, {1, 5, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"samples before the first SYNCTIME line are not stored", {}, 1, 1000, {}};
        // The early samples must not leave a trace in the carried position either: entry 0 is
        // filled with -1 and not with the (8, 8) read before the sync.
        c.asc.sample(1500, 9, 9).sample(1000, 8, 8).syncTime(1000).sample(1001, 1, 1);
        c.spans = {{0, 0, 1001, -1, -1}, {1, 1, 1001, 1, 1}, {2, 600, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"negative and earlier stamps are ignored", {}, 1, 1000, {}};
        c.asc.syncTime(1000).sample(999, 7, 7).raw("-5 7 7").raw("-1001 7 7");
        // A colon or slash right after the stamp cannot start a number, so these lines yield one
        // field and are no samples. They test a character next to the digits in the character
        // table on either side.
        c.asc.raw("1001: 7 7").raw("1001/ 7 7").sample(1001, 1, 1);
        c.spans = {{0, 0, 1001, -1, -1}, {1, 1, 1001, 1, 1}};
        cases.push_back(c);
    }
    {
        StoreCase c{"a stamp going back rewrites its entry only", {}, 2, 1000, {}};
        // 1005 fills 0 to 4 and stores 5. The 1002 after it replaces entry 2 and fills nothing, as
        // the high-water index stays at 5. The closing line still reports 2, the index of the last
        // stored line.
        c.asc.syncTime(1000).sample(1005, 1, 1).sample(1002, 2, 2);
        c.spans = {
            {0, 1, 1005, -1, -1}, {2, 2, 1002, 2, 2}, {3, 4, 1005, -1, -1}, {5, 5, 1005, 1, 1}};
        cases.push_back(c);
    }
    {
        // The recorder's 32-bit clock ends at 4294967295; larger stamps (also those
        // that saturate when read) are ignored, and the stored stamp wraps to int32.
        StoreCase c{"stamps at the 32-bit limit", {}, 295, 4294967000, {}};
        // 4294967295 - 4294967000 = 295, computed in a wider type than the stamp is stored in. The
        // stored stamp 4294967295 becomes -1 as an int32, and the gap fill copies it over entries
        // 0 to 294.
        c.asc.syncTime(4294967000).sample(4294967000, 1, 1).sample(4294967295, 2, 2);
        c.asc.sample(4294967296, 3, 3).raw("99999999999999999999 4 4");
        c.asc.raw("18446744078004518716 9 9"); // 2^64 + 4294967100: saturates, must not wrap
        c.spans = {{0, 294, -1, 1, 1}, {295, 295, -1, 2, 2}, {296, 300, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"stamps crossing the int32 limit", {}, 2, 2147483646, {}};
        // 2147483648 is one past INT32_MAX and is stored as INT32_MIN. The index must come from
        // the unwrapped stamps, 2147483648 - 2147483646 = 2, or the subtraction would go far out
        // of range.
        c.asc.syncTime(2147483646).sample(2147483646, 1, 1).sample(2147483648, 2, 2);
        c.spans = {{0, 1, INT32_MIN, 1, 1}, {2, 2, INT32_MIN, 2, 2}};
        cases.push_back(c);
    }
    {
        StoreCase c{"no SYNCTIME: nothing is stored", {}, 0, -1, {}};
        // Without a sync there is no index to compute, so even valid samples leave the store
        // zeroed and the sync at -1.
        c.asc.sample(1000, 1, 1).sample(1001, 2, 2).sample(4294967295, 3, 3);
        c.spans = {{0, 10, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        // What "%ld %f %f" makes of numbers that are written unusually.
        StoreCase c{"number forms as sscanf reads them", {}, 7, 1000, {}};
        c.asc.syncTime(1000).raw("  1001\t+1.5e1   -.5").raw("1002 5. 6.").raw("1003\t\t7\t8 x");
        // 0x10 is read as hexadecimal 16. In "1005.25 3 4" the stamp stops at the point, so .25
        // becomes x, 3 becomes y and the 4 is ignored. 16777217 is 2^24 + 1, which a float cannot
        // hold, and is rounded to 16777216.
        c.asc.raw("1004 0x10 2").raw("1005.25 3 4").raw("1006 1e 2").raw("1007 16777217 -0");
        // Each entry carries the stamp of the next line, whose gap fill rewrote it.
        c.spans = {{1, 1, 1002, 15, -0.5f},  {2, 2, 1003, 5, 6},     {3, 3, 1004, 7, 8},
                   {4, 4, 1005, 16, 2},      {5, 5, 1006, 0.25f, 3}, {6, 6, 1007, 1, 2},
                   {7, 7, 1007, 16777216, 0}};
        // This case has to stay the last one: after its loop the test reads entry 7 of the store
        // and expects the negative zero that this input left there.
        cases.push_back(c);
    }
    return cases;
}

TEST_F(EyeDataTest, StoreHoldsTheCarriedGaze) {
    for (const StoreCase &c : storeCases()) {
        SCOPED_TRACE(c.name);
        Output output = load(c.asc);
        EXPECT_EQ(output.out, loadLines(c.datapoints, c.sync));
        // None of these inputs may set off the notice about samples past 24 hours. Stamps refused
        // for being outside the 32-bit clock are dropped without it.
        EXPECT_EQ(output.err.find("Skipped"), std::string::npos) << output.err;
        EXPECT_EQ(recording.syncTime, c.sync);
        expectSpans(c.spans);
    }
    // The number form case also stores a negative zero, bit for bit.
    EXPECT_TRUE(std::signbit(recording.eyeTrace[7].y));
}

TEST_F(EyeDataTest, SamplesBeyondTwentyFourHoursAreSkippedWithANotice) {
    AscFixture asc;
    asc.syncTime(1000).sample(1000, 1, 1).sample(1005, 2, 2);
    // Index 86400000 is the first one past the store, since the entries run from 0 to 86399999.
    // The three samples are at and beyond that edge, so an off-by-one in the limit would change
    // the count in the notice.
    asc.sample(1000 + 86400000, 3, 3).sample(1000 + 86400001, 4, 4).sample(1000 + 100000000, 5, 5);
    Output output = load(asc);
    EXPECT_EQ(output.out, loadLines(5, 1000));
    EXPECT_EQ(output.err, "ERROR: Cannot open " + offsetsPath() +
                              ".\nAdding first offset.\n"
                              "ERROR: Skipped 3 samples more than 24 hours after the sync.\n");
    // A skipped sample must not fill the gap before it either. Entry 5 keeps its own stamp and the
    // entries after it stay zero.
    expectSpans({{5, 5, 1005, 2, 2}, {6, 100, 0, 0, 0}});

    float x = 7, y = 7;
    EXPECT_TRUE(lookupGaze(recording, 5, &x, &y));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 2);
    // The last index of the store is valid even though no sample reached it: the lookup succeeds
    // and gives the zero of a cleared entry. One further, and at -1, it fails.
    EXPECT_TRUE(lookupGaze(recording, 86399999, &x, &y));
    EXPECT_EQ(x, 0);
    x = 7;
    EXPECT_FALSE(lookupGaze(recording, 86400000, &x, &y));
    EXPECT_FALSE(lookupGaze(recording, -1, &x, &y));
    EXPECT_EQ(x, 7) << "a failed lookup writes nothing";
}

TEST_F(EyeDataTest, ReloadStartsFromAnEmptyStore) {
    AscFixture first;
    // Leaves samples up to index 2000 and two trials behind, both more than the second recording
    // has, so leftovers of this load would show in the checks after the next one.
    first.syncTime(1000).samples(1000, 3000, 1, 5, 5).syncTime(2000);
    load(first);
    ASSERT_EQ(recording.trialCount, 2);
    AscFixture second;
    second.syncTime(500).sample(510, 1, 1);
    Output output = load(second);
    EXPECT_EQ(output.out, loadLines(10, 500));
    // The zeros from 11 to 2500 cover the whole range the first load had filled. The single trial
    // and the single zero offset show that the other tables were emptied as well.
    expectSpans({{0, 9, 510, -1, -1}, {10, 10, 510, 1, 1}, {11, 2500, 0, 0, 0}});
    EXPECT_EQ(recording.trialStarts, (std::vector<int32_t>{0, 10, -1}));
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}}));
}

TEST_F(EyeDataTest, MissingOrUnreadableFile) {
    // The offsets file is present and valid on purpose: an empty list afterwards then means that
    // it was not read, and not that there was nothing to read.
    writeFile(offsetsPath(), "Time x y\n1000 5 5\n");
    copyFileName(recording.ascFileName, (dir + "/absent.asc").c_str());
    Output output = captureOutput([] { loadRecording(recording, standardMessageSink()); });
    // A recording that cannot be opened ends the load after the clearing, so the closing "Loaded"
    // line is absent. A read error further on, as with the directory below, still gets that line.
    EXPECT_EQ(output.out,
              "Loading eye trace data...\nCleared eye trace data (86400000 datapoints)\n");
    EXPECT_EQ(output.err, "ERROR: Cannot open " + dir + "/absent.asc.\n");
    EXPECT_EQ(recording.syncTime, -1);
    EXPECT_EQ(recording.trialCount, 0);
    EXPECT_EQ(recording.trialStarts, (std::vector<int32_t>{0, -1}));
    EXPECT_EQ(firstDriftOffset(recording), nullptr)
        << "the offsets file is read only at a SYNCTIME";
    EXPECT_EQ(recording.offsetsLoaded, 0);

    // A directory opens but cannot be read: said so, and loading ends normally.
    copyFileName(recording.ascFileName, dir.c_str());
    output = captureOutput([] { loadRecording(recording, standardMessageSink()); });
    EXPECT_EQ(output.out, loadLines(0, -1));
    EXPECT_EQ(output.err, "ERROR: Cannot read " + dir + ": Is a directory.\n");
}

// --- lines ---

TEST_F(EyeDataTest, LinesAreSplitAsA65535ByteBufferSplitsThem) {
    // fgets with a buffer of 65535 bytes takes 65534 characters and needs the last byte for the
    // NUL. Longer lines come in pieces, and the loader has to cut them at the same places.
    const size_t chars = 65534; // what one read of a line takes at most
    struct LineCase {
        const char *name;
        std::string content;
        long sync;
        std::vector<Span> spans;
    };
    // The head has 9 characters and SYNCTIME has 8. Padding of 65534 - 9 - 8 makes the word end on
    // the last character of a read; one blank more pushes its final E into the next piece, and
    // neither piece counts.
    std::string head = "MSG 1000 ";
    std::vector<LineCase> cases = {
        {"SYNCTIME ending at the last character of a read counts",
         head + std::string(chars - head.size() - 8, ' ') + "SYNCTIME\n",
         1000,
         {}},
        {"SYNCTIME cut by the end of a read does not count",
         head + std::string(chars - head.size() - 7, ' ') + "SYNCTIME\n",
         -1,
         {}},
        {"the rest of a long line is read as a line of its own",
         "MSG 1000 SYNCTIME\n" + std::string(chars, 'x') + "1003 7 8\n",
         1000,
         {{3, 3, 1003, 7, 8}}},
        {"a 100 KB sample line is stored once",
         "MSG 1000 SYNCTIME\n1001 5 6" + std::string(100000, ' ') + "\n1002 1 2\n",
         1000,
         {{1, 1, 1002, 5, 6}, {2, 2, 1002, 1, 2}}},
        {"a sample cut by the end of a read is no sample",
         "MSG 1000 SYNCTIME\n" + std::string(chars - 4, ' ') + "1001 5 6\n",
         1000,
         {{0, 5, 0, 0, 0}}},
        {"the last line needs no line end",
         "MSG 1000 SYNCTIME\n1001 5 6",
         1000,
         {{1, 1, 1001, 5, 6}}},
        {"CR LF line ends", "MSG 1000 SYNCTIME\r\n1001 5 6\r\n", 1000, {{1, 1, 1001, 5, 6}}},
    };
    // In the case of the cut sample the first piece ends with the bare stamp 1001 and the second
    // holds " 5 6", two numbers where three are needed. In the 100 KB case the second piece is
    // blank, so the sample is not stored twice.
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        loadText(c.content);
        EXPECT_EQ(recording.syncTime, c.sync);
        expectSpans(c.spans);
    }
}

TEST_F(EyeDataTest, ANulByteEndsTheTextOfItsLine) {
    // The lengths are given because a string made from a plain literal would end at the first NUL.
    // The last literal is written in two parts since "\01004" would be read as an octal escape and
    // not as a NUL followed by 1004.
    std::string content = std::string("MSG 900 SYNC\0TIME\n", 18) + "MSG 1000 SYNCTIME\n" +
                          std::string("1002 3 4\0junk\n", 14) + std::string("1003 5\0 6\n", 10) +
                          std::string("\0"
                                      "1004 5 6\n",
                                      10);
    Output output = loadText(content);
    EXPECT_EQ(output.out, loadLines(2, 1000));
    // SYNC and TIME with a NUL between them make no sync at 900, or the indexes would be 100
    // higher. 1002 is complete before its NUL and is stored; 1003 has lost its second position,
    // and 1004 stands behind a NUL that makes its line empty.
    expectSpans({{2, 2, 1002, 3, 4}, {3, 5, 0, 0, 0}});
}

// --- trials and zero offsets ---

TEST_F(EyeDataTest, TrialsAndTheirZeroOffsets) {
    AscFixture asc;
    // Sampling every 500 ms up to 150000 puts the last index at 149000, past the last trial's
    // start at 120000. Both later messages come after that sample in the file, so their trials
    // cannot depend on the reading position.
    asc.syncTime(1000).samples(1000, 150000, 500, 100, 100).syncTime(61000).syncTime(121000);
    // Expected where a file is named but absent. The case with an empty name must not print it, as
    // nothing was asked for that could be missing.
    const std::string none = "ERROR: Cannot open " + offsetsPath() + ".\n";
    const std::vector<Node> zeroOffsets = {{0, 0, 0}, {60000, 0, 0}, {120000, 0, 0}};
    struct TrialCase {
        const char *name;
        // Chooses which notices appear: one profile reports the zero offsets as they are added,
        // the other echoes the SYNCTIME lines. The resulting list must not depend on it.
        const ProgramProfile *profile;
        const char *offsetsFile; // null: no such file
        bool unnamedOffsetsFile;
        int loaded;
        std::vector<Node> nodes;
        std::string err;
    };
    // With a file the trials add no zero offsets of their own: its 31000 becomes 30000 and the
    // nodes are exactly its lines. That holds even for a file with a header alone, which leaves
    // the list empty over three trials.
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
        unlink(offsetsPath().c_str());
        if (c.offsetsFile) writeFile(offsetsPath(), c.offsetsFile);
        // An empty name stands for "no offsets file". It is set anew in each round because the
        // name stays in the shared recording from the round before.
        copyFileName(recording.offsetsFileName, c.unnamedOffsetsFile ? "" : offsetsPath().c_str());
        Output output = load(asc);
        EXPECT_EQ(output.out, loadLines(149000, 1000));
        EXPECT_EQ(output.err, c.err);
        EXPECT_EQ(recording.trialCount, 3);
        EXPECT_EQ(recording.trialStarts, (std::vector<int32_t>{0, 60000, 120000, 149000, -1}));
        EXPECT_EQ(listNodes(), c.nodes);
        EXPECT_EQ(recording.offsetsLoaded, c.loaded);
        // Loading moves the cursor from insertion to insertion, so it has to be put back on the
        // head at the end for playback to start from there.
        EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
    }
}

TEST_F(EyeDataTest, TheTrialTableHasNoFixedLimit) {
    AscFixture asc;
    // Trial n starts at n * 100 ms and has one sample on that same stamp. The last sample thus has
    // the index of the last start, and the end entry repeats 14900.
    for (int trial = 0; trial < 150; trial++)
        asc.syncTime(1000 + trial * 100).sample(1000 + trial * 100, 1, 1);
    load(asc);
    ASSERT_EQ(recording.trialCount, 150);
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
    // The word may run on, as in SYNCTIMEOUT, and text may stand before it, but MSG must open the
    // line and a stamp must follow it. The delay counts just when it is directly before the word;
    // with "trial" between them the stamp is used as it is.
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
        // The sample is there to give the load something after the message. Its own storing is not
        // checked, since for a sync of 1007 the stamp 1000 is too early and is dropped.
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
    // A refused message must leave the sync unset and add no trial, so the message at 2000 takes
    // both roles. Had the -1 been accepted, it could not be told from the value for "no sync yet".
    for (const auto &[line, shown] : refused) {
        SCOPED_TRACE(line);
        AscFixture asc;
        asc.raw(line).syncTime(2000).sample(2001, 1, 1);
        Output output = load(asc);
        EXPECT_EQ(recording.syncTime, 2000);
        EXPECT_EQ(recording.trialCount, 1);
        EXPECT_EQ(output.err, std::string("ERROR: Ignored SYNCTIME message with time stamp ") +
                                  shown + ".\nERROR: Cannot open " + offsetsPath() +
                                  ".\nAdding first offset.\n");
    }
}

// --- the fast reading equals sscanf ---

// The plain reading the loader must agree with: fgets, sscanf, the same store rules.
struct PlainReading {
    // Grows to the highest index stored and no further, unlike the loader's store of fixed size.
    // Whoever compares the two has to treat what lies beyond its end as zeros.
    std::vector<EyeSample> entries;
    long sync = -1;
    long lastIndex = 0;
    std::vector<int32_t> trials;
};

// The delay of "MSG stamp delay SYNCTIME", 0 for the other forms.
static long syncDelay(const char *line) {
    // Three fields must be read for a delay to count: "MSG 1000 SYNCTIME -7" stops at the word and
    // gives 0. The width of 8 fits the 9-byte array with its NUL, and it also makes SYNCTIMEOUT
    // match, since just its first eight letters are compared.
    long stamp = 0, delay = 0;
    char word[9] = "";
    return sscanf(line, "MSG %ld %ld %8s", &stamp, &delay, word) == 3 &&
                   strcmp(word, "SYNCTIME") == 0
               ? delay
               : 0;
}

// Deliberately simple, as it is the measure for the loader's faster code: a change to the store
// rules has to be made in both, or the comparisons fail. It keeps the sync, the high-water index
// and the carried position while it goes through the lines once.
PlainReading readPlainly(const std::string &path) {
    PlainReading r;
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return r;
    // The size decides where long lines are cut, 65534 characters a piece, and has to match the
    // loader's. Being static keeps the 64 KB off the stack.
    static char line[65535];
    long highWater = 0;
    float carriedX = -1, carriedY = -1;
    while (fgets(line, sizeof line, file)) {
        long t;
        float x, y;
        if (sscanf(line, "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) && std::isfinite(y)) {
            // A line refused here must not touch the carried position, which is why the loop goes
            // on before x and y are kept. Stamps are compared over the full unsigned range, so a
            // sync of 4294967000 works.
            if (r.sync < 0 || t < 0 || t > (long)UINT32_MAX || (uint32_t)t < (uint32_t)r.sync)
                continue;
            long index = t - r.sync;
            if (index >= EYE_TRACE_ENTRIES) continue;
            if ((long)r.entries.size() <= index) r.entries.resize(index + 1, EyeSample{0, 0, 0});
            r.lastIndex = index;
            // Starts at the high-water index itself, not after it. With samples at indexes 0 and 2
            // it writes 0 and 1, so entry 0 keeps its position but takes the later stamp. For an
            // index at or below the mark the loop does nothing.
            for (long i = highWater; i < index; i++)
                r.entries[i] = {(int32_t)t, carriedX, carriedY};
            // The mark only rises. If it followed a stamp that goes back, the next sample would
            // fill the same stretch again and overwrite entries that are already right.
            if (highWater < index) highWater = index;
            carriedX = x;
            carriedY = y;
            r.entries[index] = {(int32_t)t, x, y};
        } else if (strstr(line, "SYNCTIME") && sscanf(line, "MSG %ld SYNCTIME", &t) == 1 &&
                   t - syncDelay(line) >= 0 && t - syncDelay(line) <= (long)UINT32_MAX) {
            t -= syncDelay(line);
            if (r.sync < 0) r.sync = t;
            // The first accepted message sets the sync just before this, so the first trial starts
            // at 0. Later starts are relative to that same sync.
            r.trials.push_back((int32_t)(t - r.sync));
        }
    }
    fclose(file);
    // Closes the table as the loader does, with the index of the last stored sample and then -1,
    // so the two vectors can be compared whole.
    r.trials.push_back((int32_t)r.lastIndex);
    r.trials.push_back(-1);
    return r;
}

// Expects the same file to have been loaded into `recording` just before. Sync and trial table are
// compared as values, the store by its bytes.
void expectSameAsPlainReading(const std::string &path) {
    PlainReading plain = readPlainly(path);
    EXPECT_EQ(recording.syncTime, plain.sync);
    EXPECT_EQ(recording.trialStarts, plain.trials);
    ASSERT_NE(recording.eyeTrace, nullptr);
    size_t differences = 0;
    // Goes 1000 entries past the plain reading's end to catch samples the loader stored where
    // there should be none.
    for (size_t i = 0; i < plain.entries.size() + 1000; i++) {
        EyeSample expected = i < plain.entries.size() ? plain.entries[i] : EyeSample{0, 0, 0};
        // Comparing bytes tells -0 from 0 and catches a last-digit difference in rounding, which a
        // tolerance would hide. The counter rises for mismatches alone, because the second operand
        // is evaluated only then; ten are printed and the total is checked below.
        if (memcmp(&expected, &recording.eyeTrace[i], sizeof expected) != 0 && differences++ < 10) {
            ADD_FAILURE() << "entry " << i << ": (" << recording.eyeTrace[i].time << ", "
                          << recording.eyeTrace[i].x << ", " << recording.eyeTrace[i].y
                          << ") instead of (" << expected.time << ", " << expected.x << ", "
                          << expected.y << ")";
        }
    }
    EXPECT_EQ(differences, 0u);
}

// Numbers in every form %f and %ld accept or refuse, with awkward separators.
std::string awkwardAscText(unsigned seed) {
    // The seed fixes the sequence of random numbers, so a failure under one of the seeds can be
    // run again.
    std::mt19937 random(seed);
    auto pick = [&](const std::vector<std::string> &choices) {
        return choices[random() % choices.size()];
    };
    std::vector<std::string> numbers;
    // Numbers picked for where a fast conversion could differ. 8388608.5 and 8388609.5 lie halfway
    // between floats and round to the even neighbours 8388608 and 8388610. 3.5e38 overflows to
    // infinity, 1e-46 underflows to zero, and the last one has 70 zeros after the point but is
    // worth 12345.6789.
    std::istringstream numberList(
        "512.3 -12.5 +7 .5 5. -.75 +.25 1e3 1E-3 2.5e+2 -0 -0.0 0.1 0.3 3.14159265 "
        "123456.7 16777216 16777217 99999999 0.0000000001 0.00000000001 "
        "1.00000000000000000001 12345678901234567890 0000000000000000000000001.5 1e-12 "
        "3.4e38 3.5e38 1e39 1e-46 1e-40 0x1.8p1 0X10 inf -Infinity nan NAN(0x1) . -. + - "
        "1e 1e+ 1.2.3 1,5 e5 1e5x 7abc 1e0000000000000000002 4.9999999e-1 8388608.5 "
        "8388609.5 0.1e1 100e-2 1e10 1e11 123.456e-7 1677721.7 6710886.3 33554431e-3 "
        "1.6777219e3 .12345678 0.1234567 0." +
        std::string(70, '0') + "123456789e75");
    for (std::string number; numberList >> number;) numbers.push_back(number);
    // A separator may be any white space sscanf skips, so vertical tab, form feed and a lone
    // carriage return are in the list next to blank and tab.
    const std::vector<std::string> blanks = {" ", "\t", "  \t ", "\v", "\f", "\r", "\t\t"};
    const std::vector<std::string> tails = {"", "\t...", "\t 1100.0\t.....", " abc", "\r", "\t."};
    std::string text = "** CONVERTED FROM test.edf\nMSG 5000 !CAL eye check\n";
    long t = 100000;
    for (int i = 0; i < 20000; i++) {
        // Out of a hundred lines about two are SYNCTIME messages, three are events, one is longer
        // than the line buffer and the rest are meant as samples.
        unsigned kind = random() % 100;
        if (kind < 2) {
            text += "MSG\t" + std::to_string(t) + " SYNCTIME\n";
        } else if (kind < 5) {
            text += pick({"SFIX L   ", "EFIX R   ", "SSACC L  ", "ESACC R  ", "SBLINK L "}) +
                    std::to_string(t) + "\t" + std::to_string(t + 20) + "\t  502.3\t  411.1\n";
        } else if (kind < 6) {
            // With exactly 65534 letters the next piece begins at the stamp and is a sample. With
            // one to nine more, the piece begins with a letter and is none. The random length hits
            // both sides of the cut.
            text += std::string(65534 + random() % 10, 'x') + std::to_string(t) + " 1 2\n";
        } else {
            std::string stamp = std::to_string(t);
            // Six of forty stamps are changed. A minus makes the stamp negative and leading zeros
            // do not make it octal. ".5" after it becomes the x position, which moves the first
            // number to y, and the twenty nines saturate and are refused.
            unsigned stampKind = random() % 40;
            if (stampKind == 0)
                stamp = "+" + stamp;
            else if (stampKind == 1)
                stamp = "-" + stamp;
            else if (stampKind == 2)
                stamp = "000" + stamp;
            else if (stampKind == 3)
                stamp = stamp + ".5";
            else if (stampKind == 4)
                stamp = "99999999999999999999";
            else if (stampKind == 5)
                stamp += pick({":", "/", "x"});
            text += pick({"", " ", "\t"}) + stamp + pick(blanks) + pick(numbers) + pick(blanks) +
                    pick(numbers) + pick(tails) + "\n";
        }
        unsigned step = random() % 20;
        // Mostly one millisecond on, sometimes none, three back or forty ahead. That gives
        // repeated stamps, stamps going back and gaps to fill, yet moves on by some 2.6 ms a line,
        // so 20000 lines stay near 52000 entries.
        t += step < 15 ? 1 : step < 18 ? 0 : step < 19 ? -3 : 40;
    }
    return text;
}

TEST_F(EyeDataTest, FastReadingEqualsSscanfOnAwkwardNumbers) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::string text = awkwardAscText(seed);
        // The generated stamps begin at 100000. A sync there at the top of the file makes the
        // samples count from the start and not from the first random SYNCTIME line.
        text.insert(0, "MSG\t100000 SYNCTIME\n");
        loadText(text);
        expectSameAsPlainReading(ascPath());
    }
}

TEST_F(EyeDataTest, BinaryFileLoadsLikeSscanfWould) {
    std::mt19937 random(7);
    std::string text = "MSG 1000 SYNCTIME\n";
    // Bytes of every value, with digits and blanks common enough to form near-samples.
    const std::string common = "0123456789 \t\n.-+eE";
    int digitRun = 0;
    for (int i = 0; i < 1 << 20; i++) {
        char c = random() % 2 ? common[random() % common.size()] : (char)(random() % 256);
        // Short stamps only: a long one would fill a gap of millions of entries.
        digitRun = c >= '0' && c <= '9' ? digitRun + 1 : 0;
        // The fifth digit in a row is replaced by a letter, so no stamp exceeds 9999. With the
        // sync at 1000 the highest possible index is 8999.
        text += digitRun > 4 ? 'x' : c;
        if (digitRun > 4) digitRun = 0;
    }
    Output output = loadText(text);
    EXPECT_NE(output.out.find("Loaded eye trace data ("), std::string::npos);
    expectSameAsPlainReading(ascPath());
}

// The loader reads a file in blocks of 1 MiB: a line that straddles two blocks, cut
// anywhere from its start to its line end, loads as if in one piece. (The file stays
// short enough to be read in one part.)
TEST_F(EyeDataTest, LinesAcrossReadBlocksLoadAsInOne) {
    const size_t blockBytes = 1 << 20;
    const int64_t sync = 100000;
    std::string text = "MSG\t" + std::to_string(sync) + " SYNCTIME\n";
    std::vector<Span> spans;
    int64_t t = sync;
    auto sampleLine = [](int64_t stamp, int k) {
        return std::to_string(stamp) + "\t  " + std::to_string(100 + k) +
               ".5\t  384.25\t 1100.0\t.....\n";
    };
    // The length is the same for the whole test: the stamps stay at six digits and 100 + k at
    // three. The cut below relies on that to reach exactly from the start of a line to its end.
    const size_t lineLength = sampleLine(t, 0).size();
    const int blocks = 14;
    for (int k = 0; k <= blocks; k++) {
        // Long comment lines, then a line of the length that puts the sample `cut`
        // characters before the end of block k + 1.
        size_t cut = (size_t)k * lineLength / blocks;
        // `cut` is how much of the sample line lies before the block's end. With lines of 38
        // characters it is 0 for k = 0, where the line starts the next block, 2 for k = 1, and 38
        // for k = 14, where it just fits.
        size_t start = (size_t)(k + 1) * blockBytes - cut;
        while (start - text.size() > 60010) text += "**" + std::string(59997, 'c') + "\n";
        // The loop above adds lines of 60000 characters and leaves 11 to 60010 to fill, so this
        // last filler has room for its two stars and line end. Both kinds are shorter than the
        // line buffer and are not cut for their length.
        text += "**" + std::string(start - text.size() - 3, ' ') + "\n";
        ASSERT_EQ(text.size(), start);
        text += sampleLine(t, k);
        // The next sample's gap fill gives the entry that sample's stamp.
        spans.push_back({t - sync, t - sync, (int32_t)t + 1, 100.5f + (float)k, 384.25f});
        // The second sample directly after the straddling one shows that reading picks up at the
        // right place, and its gap fill is what gives the first one's entry the stamp t + 1.
        text += sampleLine(t + 1, k);
        t += 2;
    }
    Output output = loadText(text);
    EXPECT_EQ(output.out, loadLines(t - 1 - sync, sync));
    expectSpans(spans);
    expectSameAsPlainReading(ascPath());
}

// A long file is read in two halves at once, the second from the first line end after
// the middle: trials, messages and store come out in file order wherever the SYNCTIME
// messages (the first one too) and the long lines fall.
TEST_F(EyeDataTest, ALongFileLoadsInFileOrder) {
    programProfile = &gazeburnMessages; // echoes every SYNCTIME line as it is read
    // Twenty MiB, where the test above stays shorter so as to be read in one part.
    const size_t fileBytes = 20 << 20;
    struct SplitCase {
        const char *name;
        std::vector<double> syncAt; // where SYNCTIME messages go, as fractions of the file
        std::string atMiddle;       // put across the middle of the file
    };
    const std::vector<SplitCase> cases = {
        {"SYNCTIME messages in both halves", {0.0, 0.3, 0.5, 0.5, 0.7, 0.99}, ""},
        {"the first SYNCTIME in the second half", {0.8, 0.9}, ""},
        // Read as two pieces, the second one a sample of its own.
        {"a line longer than the line buffer", {0.1, 0.6}, std::string(65534, 'x') + "@ 7 8\n"},
        {"no line end within a megabyte of the middle",
         {0.2, 0.7},
         std::string(3 << 20, ' ') + "\n"},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, expectedEcho;
        int64_t t = 500000;
        size_t nextSync = 0;
        bool middleDone = false;
        while (text.size() < fileBytes) {
            while (nextSync < c.syncAt.size() && text.size() >= c.syncAt[nextSync] * fileBytes) {
                // Stamped a second back: the samples before it are stored only once
                // the sync time is known, so their order against it shows.
                std::string sync = "MSG\t" + std::to_string(t - 1000) + " SYNCTIME\n";
                text += sync;
                // Collected in the order of the file, so the comparison fails if the messages of
                // the second half are echoed before those of the first.
                expectedEcho += "SYNC: " + sync;
                nextSync++;
            }
            // Half the line's length is counted in, so the line is centred on the middle of the
            // file and reaches about equally far into both halves.
            if (!middleDone && text.size() + c.atMiddle.size() / 2 >= fileBytes / 2) {
                std::string line = c.atMiddle;
                size_t mark = line.find('@');
                // Uses up a stamp of its own, so the ordinary sample after it does not overwrite
                // the entry that shows whether the second piece was read.
                if (mark != std::string::npos) line.replace(mark, 1, std::to_string(t++));
                text += line;
                middleDone = true;
            }
            text += std::to_string(t) + "\t  " + std::to_string(t % 1000) + ".5\t  " +
                    std::to_string(t % 777) + ".25\t 1100.0\t.....\n";
            // After a stamp divisible by 5 one millisecond is left out. Gaps thus occur all along
            // the file, also around the place where the halves are joined, and the fill there
            // needs the position carried over from the first half.
            t += 1 + (t % 5 == 0);
        }
        // Guards the test itself: a message placed too near the end would silently not be written,
        // and the trial count would be compared with the wrong number.
        ASSERT_EQ(nextSync, c.syncAt.size());
        Output output = loadText(text);
        std::string echo;
        // Standard error also carries the notices about the offsets, so the echoed lines are
        // picked out before the order is compared.
        std::istringstream lines(output.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("SYNC: ", 0) == 0) echo += line + "\n";
        EXPECT_EQ(echo, expectedEcho);
        EXPECT_EQ(recording.trialCount, (int32_t)c.syncAt.size());
        expectSameAsPlainReading(ascPath());
    }
}

TEST_F(EyeDataTest, RealRecordingsLoadLikeSscanfWould) {
    const std::string folder = std::string(SHARED_DATA_DIR) + "/asc";
    std::vector<std::string> names = entriesOf(folder);
    // The recordings are shared data that need not be installed; an empty or absent folder skips
    // the test and does not fail it.
    if (names.empty()) GTEST_SKIP() << "no recordings in " << folder;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string text = readGzipFile(folder + "/" + name);
        ASSERT_FALSE(text.empty());
        loadText(text);
        expectSameAsPlainReading(ascPath());
        // With a sync in the file the comparison above has already covered the stored samples.
        if (recording.syncTime != -1) continue;
        // Without a SYNCTIME nothing is stored: sync at the first sample line instead.
        long first = 0;
        std::istringstream lines(text);
        // Looks for the first line that begins with a digit and parses as a sample. A failed parse
        // may already have written the stamp, so `first` goes back to 0, which is also what keeps
        // the loop running.
        for (std::string line; first == 0 && std::getline(lines, line);) {
            float x, y;
            if (!isdigit((unsigned char)line[0]) ||
                sscanf(line.c_str(), "%ld %f %f", &first, &x, &y) != 3) {
                first = 0;
            }
        }
        ASSERT_GT(first, 0);
        loadText("MSG\t" + std::to_string(first) + " SYNCTIME\n" + text);
        ASSERT_EQ(recording.syncTime, first);
        // The entry at trialCount is the last sample's index. Asking for more than 1000 makes sure
        // that the comparison after it is not made between two empty stores.
        EXPECT_GT(recording.trialStarts[recording.trialCount], 1000) << "the recording is stored";
        expectSameAsPlainReading(ascPath());
    }
}

// --- where the recording has no gaze ---

// The milliseconds after the sync that a plain reading of the file finds without gaze:
// those whose latest line (stamps rising) is one with a time stamp and no position, those
// before the first sample and those after the last one; up to `through`.
std::vector<bool> missingPlainly(const std::string &path, int64_t through) {
    // Everything starts as missing, so times before the first sample, or a file without a sync,
    // need no special handling.
    std::vector<bool> missing(through + 1, true);
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return missing;
    static char line[65535];
    long sync = -1;
    int64_t cursor = 0, lastSample = -1;
    bool latestIsSample = false;
    // Settles the milliseconds from the cursor up to, but not including, `index` by the kind of
    // the latest line. The limit keeps the cursor inside the vector when a stamp lies beyond
    // `through`, and an index already passed changes nothing.
    auto reach = [&](int64_t index) {
        for (; cursor < index && cursor <= through; cursor++) missing[cursor] = !latestIsSample;
    };
    while (fgets(line, sizeof line, file)) {
        long t;
        float x, y;
        char field[64];
        bool sample =
            sscanf(line, "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) && std::isfinite(y);
        // A time stamp, white space, then any other field.
        const char *p = line + strspn(line, " \t");
        const char *afterStamp = p + strspn(p, "0123456789");
        // A lost sample needs plain digits, white space and one more field that does not make it a
        // valid sample. A bare stamp fails on the second field, and MSG and event lines fail on
        // having no digits at the start.
        bool lost = !sample && afterStamp > p && (*afterStamp == ' ' || *afterStamp == '\t') &&
                    sscanf(line, "%ld %63s", &t, field) == 2;
        if (!sample && !lost) {
            if (sync < 0 && strstr(line, "SYNCTIME") && sscanf(line, "MSG %ld SYNCTIME", &t) == 1)
                sync = t - syncDelay(line);
            continue;
        }
        if (sync < 0 || t < sync) continue;
        int64_t index = t - sync;
        // The stretch before this line is settled first, with the kind of the line before, and the
        // kind is changed afterwards. So for a sample and then a lost line at 1002, index 2 is
        // settled only when 1003 comes, as missing.
        reach(index);
        latestIsSample = sample;
        if (sample) lastSample = std::max<int64_t>(lastSample, index);
    }
    fclose(file);
    reach(through + 1);
    // After the last sample the final call to `reach` would have marked the rest as present, if a
    // sample was the latest line. This overrides it. With no sample at all `lastSample` is -1 and
    // the loop covers the whole range from 0.
    for (int64_t ms = std::max<int64_t>(lastSample + 1, 0); ms <= through; ms++) missing[ms] = true;
    return missing;
}

// Checks the answers millisecond by millisecond and then the gap table itself: no gap is empty,
// and they are in order without overlapping. Two gaps may touch, since the end is not part of a
// gap.
void expectSameGapsAsPlainReading(const std::string &path, int64_t through) {
    std::vector<bool> expected = missingPlainly(path, through);
    size_t differences = 0;
    for (int64_t ms = 0; ms <= through; ms++)
        if (gazeSampleMissing(recording, ms) != expected[ms] && differences++ < 10)
            ADD_FAILURE() << "ms " << ms << ": missing " << gazeSampleMissing(recording, ms)
                          << " instead of " << expected[ms];
    EXPECT_EQ(differences, 0u);
    for (size_t i = 0; i < recording.gazeGaps.size(); i++) {
        EXPECT_LT(recording.gazeGaps[i].startMs, recording.gazeGaps[i].endMs) << "gap " << i;
        if (i > 0) {
            EXPECT_LE(recording.gazeGaps[i - 1].endMs, recording.gazeGaps[i].startMs)
                << "gap " << i;
        }
    }
}

struct GapCase {
    const char *name;
    AscFixture asc;
    // Half-open ranges in milliseconds after the sync: {3, 6} covers 3, 4 and 5. Time before the
    // first sample or after the last is missing too, but has no entry here.
    std::vector<GazeGap> gaps;
    std::vector<int64_t> missing, present; // milliseconds after the sync
};

TEST_F(EyeDataTest, GapsRunFromALineWithoutPositionToTheNextSample) {
    std::vector<GapCase> cases;
    {
        GapCase c{"a blink between samples", {}, {{3, 6}}, {3, 4, 5}, {0, 1, 2, 6, 9}};
        // Three lines without a usable position, the last with only x lost, follow the sample at
        // index 2. The gap opens at 3 and ends at 6, the next sample.
        c.asc.syncTime(1000).samples(1000, 1002, 1, 10, 10).blink(1003).blink(1004, true);
        c.asc.raw("1005\t.\t5.0\t0.0").samples(1006, 1009, 1, 20, 20);
        cases.push_back(c);
    }
    {
        // At 250 Hz the milliseconds between two samples carry the earlier one, as
        // always; only the lost samples open a gap.
        GapCase c{"a slower recorder", {}, {{8, 16}}, {8, 12, 15}, {0, 3, 7, 16, 19}};
        // One line every 4 ms: the lost lines at 8 and 12 open a gap that lasts to the sample at
        // 16. Index 7 has no line of its own and still counts as present, carried from the sample
        // at 4.
        c.asc.syncTime(1000).samples(1000, 1004, 4, 1, 1).blink(1008).blink(1012);
        c.asc.samples(1016, 1020, 4, 2, 2);
        cases.push_back(c);
    }
    {
        GapCase c{
            "before the first sample and after the last", {}, {}, {0, 29, 36, 100000}, {30, 35}};
        // Samples cover 30 to 35. The blink lines after them are not closed by another sample, so
        // no gap is recorded, and 36 is missing for lying past the last sample.
        c.asc.syncTime(1000).samples(1030, 1035, 1, 5, 5).blink(1036).blink(1037);
        cases.push_back(c);
    }
    {
        // The position of a line without one is not trusted even at the millisecond of a
        // sample before it; a sample after it at the same millisecond is.
        GapCase c{
            "lines of one millisecond: the later one counts", {}, {{2, 4}}, {2, 3}, {0, 1, 4, 5}};
        c.asc.syncTime(1000).samples(1000, 1002, 1, 1, 1).blink(1002).blink(1003);
        // The blink and the sample at 1005 would make a gap from 5 to 5. Such an empty range must
        // not be put in the table.
        c.asc.sample(1004, 2, 2).blink(1005).sample(1005, 3, 3);
        cases.push_back(c);
    }
    {
        GapCase c{"lines before the sync or earlier than it are not gaps", {}, {}, {}, {0, 1, 2}};
        c.asc.blink(1001).syncTime(1000).blink(999).samples(1000, 1002, 1, 1, 1);
        cases.push_back(c);
    }
    {
        GapCase c{"no sample at all", {}, {}, {0, 1, 5}, {}};
        c.asc.syncTime(1000).blink(1000).blink(1001);
        cases.push_back(c);
    }
    {
        GapCase c{"no SYNCTIME", {}, {}, {0, 1}, {}};
        c.asc.samples(1000, 1002, 1, 1, 1).blink(1003).sample(1004, 1, 1);
        cases.push_back(c);
    }
    {
        // A stamp that goes back: the gaps it makes are put in order and joined.
        GapCase c{"stamps going back", {}, {{2, 8}}, {2, 5, 7}, {0, 1, 8, 9}};
        // The lost line at 5 and the sample at 8 make {5, 8}. The later lines, lost at 2 and a
        // sample at 6, make {2, 6}. Sorted and joined they become the one gap {2, 8}, although a
        // sample exists at 6.
        c.asc.syncTime(1000).samples(1000, 1001, 1, 1, 1).blink(1005).sample(1008, 2, 2);
        c.asc.blink(1002).sample(1006, 3, 3).sample(1009, 4, 4);
        cases.push_back(c);
    }
    {
        // Not lines of a sample: an event line and a bare time stamp.
        GapCase c{"other lines open no gap", {}, {}, {}, {0, 1, 2, 3}};
        c.asc.syncTime(1000).sample(1000, 1, 1).startBlink('L', 1001).raw("1002");
        c.asc.raw("MSG\t1002 hello").sample(1003, 1, 1);
        cases.push_back(c);
    }
    for (const GapCase &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.asc);
        // Stops the case on a wrong count, since the loop below indexes the recording's table by
        // the expected one.
        ASSERT_EQ(recording.gazeGaps.size(), c.gaps.size());
        for (size_t i = 0; i < c.gaps.size(); i++) {
            EXPECT_EQ(recording.gazeGaps[i].startMs, c.gaps[i].startMs) << "gap " << i;
            EXPECT_EQ(recording.gazeGaps[i].endMs, c.gaps[i].endMs) << "gap " << i;
        }
        for (int64_t ms : c.missing) EXPECT_TRUE(gazeSampleMissing(recording, ms)) << ms;
        for (int64_t ms : c.present) EXPECT_FALSE(gazeSampleMissing(recording, ms)) << ms;
        EXPECT_TRUE(gazeSampleMissing(recording, -1));
        // The plain reading knows rising stamps only.
        if (std::string(c.name) != "stamps going back") {
            // The plain reading keeps a cursor that only moves forward, so it cannot settle a
            // stretch again when a stamp goes back; that case relies on the lists above alone.
            expectSameGapsAsPlainReading(ascPath(), 40);
        }
    }
    // The store itself is as it always was: the position carried over the blink.
    load(cases[0].asc);
    // Missing and stored are separate questions: the lookup succeeds within the gap and gives the
    // position from before the blink. A caller that must not show it has to ask gazeSampleMissing.
    for (int64_t ms = 3; ms <= 5; ms++) {
        float x = 0, y = 0;
        ASSERT_TRUE(lookupGaze(recording, ms, &x, &y));
        EXPECT_EQ(x, 10) << ms;
        EXPECT_EQ(y, 10) << ms;
    }
}

// The long-file reading in two halves keeps the gaps of both, in order.
TEST_F(EyeDataTest, ALongFileKeepsTheGapsOfBothHalves) {
    // One line a millisecond for 20 MiB, about ten minutes of recording. That makes over a hundred
    // blinks and some three hundred short losses, spread over both halves, so losing the gaps of
    // one half would show.
    std::string text = "MSG\t500000 SYNCTIME\n";
    int64_t t = 500000;
    while (text.size() < (20u << 20)) {
        // A blink of 40 ms every 5 s, tracker losses of 3 ms now and then.
        bool lost = (t % 5000) >= 4960 || (t % 1777) < 3;
        if (lost)
            text += std::to_string(t) + "\t   .\t   .\t    0.0\t.....\n";
        else
            text += std::to_string(t) + "\t  " + std::to_string(t % 1000) + ".5\t  " +
                    std::to_string(t % 777) + ".25\t 1100.0\t.....\n";
        t++;
    }
    loadText(text);
    ASSERT_GT(recording.gazeGaps.size(), 200u);
    expectSameAsPlainReading(ascPath());
    // `t` is by now the first stamp not written. Going 10 ms further also checks that the time
    // after the last sample is reported as missing.
    expectSameGapsAsPlainReading(ascPath(), t - 500000 + 10);
}

// The remote-mode recordings mark lost samples with dots: each becomes a gap.
TEST_F(EyeDataTest, RealRecordingsGapsAreTheirLostSamples) {
    const std::string folder = std::string(SHARED_DATA_DIR) + "/asc";
    std::vector<std::string> names = entriesOf(folder);
    if (names.empty()) GTEST_SKIP() << "no recordings in " << folder;
    size_t withGaps = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        loadText(readGzipFile(folder + "/" + name));
        if (recording.syncTime < 0) continue; // nothing stored
        withGaps += !recording.gazeGaps.empty();
        // Checks 100 ms past the last sample as well. Recordings without a sync were left out
        // above, as they have no stored samples to compare.
        expectSameGapsAsPlainReading(ascPath(), recording.trialStarts[recording.trialCount] + 100);
    }
    // The count of recordings with gaps is checked only when the folder holds at least four files,
    // so a partly filled folder does not fail the test.
    if (names.size() >= 4) {
        EXPECT_GE(withGaps, 2u) << "the remote recordings have blinks";
    }
}

// --- the offset list ---

class DriftOffsetListTest : public testing::Test {
  protected:
    // The list belongs to the recording shared by the whole program, so nodes left here would turn
    // up in the next test. These tests load no file and need no folder.
    void TearDown() override { clearDriftOffsets(recording); }
};

TEST_F(DriftOffsetListTest, AnEmptyList) {
    // A lookup in an empty list gives null and must leave it usable: the offset added next becomes
    // head and cursor at once.
    EXPECT_EQ(findDriftOffset(recording, 100), nullptr);
    EXPECT_TRUE(addLoadedDriftOffset(recording, 100, 1, 2));
    EXPECT_EQ(firstDriftOffset(recording), driftOffsetCursor(recording))
        << "the first node becomes the head";
    ASSERT_NE(driftOffsetCursor(recording), nullptr);
    EXPECT_EQ(driftOffsetCursor(recording)->time, 100u);
    EXPECT_EQ(driftOffsetCursor(recording)->next, nullptr);
}

TEST_F(DriftOffsetListTest, FindGivesTheLastNodeBeforeTheTime) {
    struct FindCase {
        std::vector<Node> list;
        uint32_t time;
        int position; // of the node found, -1: none
    };
    const std::vector<Node> trials = {{0, 0, 0}, {60000, 1, 1}, {120000, 2, 2}};
    // "Before" is strict: 60000 still gives the node at 0, and 60001 is the first time to give the
    // one at 60000. A time earlier than the whole list gives the head and not null. 4000000000 is
    // above INT32_MAX and would sort first in a signed comparison.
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
        EXPECT_EQ(found, c.position < 0 ? nullptr : nodeAt(c.position));
        EXPECT_EQ(driftOffsetCursor(recording), found);
    }
}

TEST_F(DriftOffsetListTest, InsertionsAtTheCursorAndElsewhere) {
    struct AddCase {
        const char *name;
        std::vector<Node> list;
        int cursor; // position of the cursor before the insertion
        Node added;
        std::vector<Node> after;
    };
    const std::vector<Node> trials = {{0, 0, 0}, {60000, 0, 0}, {120000, 0, 0}};
    // The cursor's place is used when the new time is not before the cursor's and is before its
    // successor's, or there is no successor. Otherwise the walk starts at the head and stops after
    // the last earlier node. The head itself is not replaced by a loaded offset, so 5000 lands
    // behind a head at 8000.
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
        // Kept as a pointer, so the check after the insertion sees whether the head is the same
        // node and not just an equal one.
        const DriftOffset *head = firstDriftOffset(recording);
        ASSERT_NO_FATAL_FAILURE(placeCursor(c.cursor));
        addLoadedDriftOffset(recording, std::get<0>(c.added), std::get<1>(c.added),
                             std::get<2>(c.added));
        EXPECT_EQ(listNodes(), c.after);
        EXPECT_EQ(firstDriftOffset(recording), head);
        const DriftOffset *cursor = driftOffsetCursor(recording);
        ASSERT_NE(cursor, nullptr);
        // The new node becomes the cursor, which makes the next insertion in time order a matter
        // of one comparison.
        EXPECT_EQ(Node(cursor->time, cursor->dx, cursor->dy), c.added);
    }

    // The sequence of the trial example: 30000 needs no search, 10000 then goes back.
    buildList(trials);
    // Building left the cursor on the last node, 120000. From the head, 30000 fits between 0 and
    // 60000 at once; 10000 is then before the cursor and has to be found from the head.
    rewindDriftOffsets(recording);
    addLoadedDriftOffset(recording, 30000, 1, 1);
    addLoadedDriftOffset(recording, 10000, 2, 2);
    EXPECT_EQ(listNodes(),
              (std::vector<Node>{
                  {0, 0, 0}, {10000, 2, 2}, {30000, 1, 1}, {60000, 0, 0}, {120000, 0, 0}}));
}

TEST_F(DriftOffsetListTest, NoMemoryForANode) {
    buildList({{0, 0, 0}, {60000, 0, 0}});
    // The cursor stands at 60000 and the new offset is at 10000, so the list is walked before the
    // allocation is tried. That is how the test can see that the failure comes after the
    // repositioning.
    ASSERT_NO_FATAL_FAILURE(placeCursor(1));
    av_max_alloc(1); // every allocation fails from here
    Output output = captureOutput([] { addLoadedDriftOffset(recording, 10000, 1, 1); });
    // The limit holds for the whole process, so it is lifted before anything is checked; INT_MAX
    // is libavutil's default.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(output.err, "ERROR: Memory error creating offsets");
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}, {60000, 0, 0}}));
    EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording))
        << "left where the repositioning put it";
}

// One step on the list: 'L' a loaded offset, 'C' a click, 'U' an undo that must take
// back (time, dx), 'N' an undo with nothing to take back, 'F' the offset in force at
// `time` ms must have `dx`.
struct ListStep {
    char op;
    // A double because the offset in force is asked for with one. The other steps convert it to
    // the list's unsigned milliseconds.
    double time;
    int32_t dx;
};

TEST_F(DriftOffsetListTest, LoadedAndClickedOffsetsAndUndoKeepTheListRules) {
    struct Case {
        const char *name;
        std::vector<ListStep> steps;
        std::vector<Node> after;
    };
    // An offset holds from the millisecond after its own, so the F steps ask at 101 for one made
    // at 100. Clicks differ from loaded offsets in two ways: one earlier than the head becomes the
    // head, and undo takes back clicks alone. In "loaded offsets keep the order" the list stays
    // 100, 0 and the click at 50 goes in front.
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
        // Clearing must also forget the clicks of the case before. Otherwise the case that starts
        // with an N step would find something to undo.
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
                ASSERT_TRUE(undoClickedDriftOffset(recording, &removed));
                EXPECT_EQ(Node(removed.time, removed.dx, removed.dy), Node(time, step.dx, 0));
                // The removed node may have been the one the cursor stood on, so undo sends the
                // cursor back to the head and does not leave it on memory that is gone.
                EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
                break;
            case 'N':
                EXPECT_FALSE(undoClickedDriftOffset(recording, &removed));
                break;
            case 'F': {
                // This lookup moves the list's cursor, so an F step also changes where the next
                // click or undo starts from.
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
    // The sync is 1000, so the clicks at 500 and 2500 appear in the journal as 1500 and 3500, the
    // recorder's time that the offsets file uses as well.
    load(AscFixture().syncTime(1000).sample(1000, 1, 1).syncTime(3000).sample(3000, 1, 1));
    const std::string journal = offsetsPath() + ".journal";
    EXPECT_FALSE(fileExists(journal)) << "created by the first click only";
    ASSERT_TRUE(addClickedDriftOffset(recording, 500, 3, 4));
    EXPECT_EQ(readFile(journal), "add 1500 3 4\n");
    ASSERT_TRUE(addClickedDriftOffset(recording, 2500, 5, -6));
    DriftOffset removed;
    ASSERT_TRUE(undoClickedDriftOffset(recording, &removed));
    // An undo is written as a line of its own and takes nothing out of the file. Since lines are
    // only added, a run that ends at some point leaves the steps before it readable.
    EXPECT_EQ(readFile(journal), "add 1500 3 4\nadd 3500 5 -6\nundo 3500 5 -6\n");
    Output output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n1000 0 0\n1500 3 4\n3000 0 0\n");
    // The listing shows at once that the journal is gone and that no temporary file of the save
    // stayed behind.
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"rec.asc", "rec.driftoffsets"}));
}

TEST_F(EyeDataTest, AJournalOfAnInterruptedRunIsAppliedOnTopOfTheOffsetsFile) {
    const AscFixture asc =
        AscFixture().syncTime(1000).sample(1000, 1, 1).syncTime(3000).sample(3000, 1, 1);
    const std::string offsetsText = "Time x y\n1000 0 0\n1200 7 7\n3000 0 0\n";
    // The notices are compared with the text that ends in the recovery count. A correction that
    // was undone in the journal does not count: two adds and an undo recover 1.
    struct Case {
        const char *name;
        std::string journal;
        std::string skipped; // the notices, "@" standing for the journal's name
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
        // A name of its own for each case, so the file and journal of an earlier one cannot be
        // picked up.
        std::string offsets = dir + "/case" + std::to_string(++number) + ".driftoffsets";
        std::string journal = offsets + ".journal";
        copyFileName(recording.offsetsFileName, offsets.c_str());
        writeFile(offsets, offsetsText);
        writeFile(journal, c.journal);
        Output output = load(asc);
        std::string expected = c.skipped + "Recovered " + std::to_string(c.recovered) +
                               " corrections from an interrupted run (@).\n";
        // Puts the journal's path in for the "@" marks. The loop ends because the path holds no
        // "@" of its own.
        for (size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, journal);
        EXPECT_NE(output.err.find(expected), std::string::npos) << output.err;
        EXPECT_EQ(driftOffsetCursor(recording), firstDriftOffset(recording));
        // Recovery reads the journal and leaves it untouched. If this run is interrupted too,
        // before a save, the corrections can be recovered again.
        EXPECT_EQ(readFile(journal), c.journal) << "kept until a clean save";

        // The recovered corrections are this run's clicks: undone newest first, down to
        // the file's own offsets. A click after the recovery goes on the journal after
        // its last whole line.
        ASSERT_TRUE(addClickedDriftOffset(recording, 2700, 1, 2));
        // For "add 1500 3 4\nadd 25" the text is kept up to and including its last line end, and
        // the new line follows there. Appended to the cut-off rest instead, it would become one
        // unreadable line with it.
        EXPECT_EQ(readFile(journal),
                  c.journal.substr(0, c.journal.rfind('\n') + 1) + "add 3700 1 2\n");
        DriftOffset removed;
        // Takes back the click at 2700 made just above; the loop after it counts what is left,
        // which has to be the recovered corrections and nothing from the file.
        ASSERT_TRUE(undoClickedDriftOffset(recording, &removed));
        long undone = 0;
        while (undoClickedDriftOffset(recording, &removed)) undone++;
        EXPECT_EQ(undone, c.recovered);
        // 1000, 1200 and 3000 less the sync of 1000: the offsets file's own three, which undo
        // leaves alone.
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
    EXPECT_EQ(readFile(offsets), cases[0].saved);
    EXPECT_FALSE(fileExists(offsets + ".journal"));
}

TEST_F(EyeDataTest, SavesInterruptedByTheirProcessesEndAreClearedAwayAtStart) {
    // A child that ends at once supplies a process number known to be unused, once waitpid has
    // collected it. Until then the number would still be taken.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0); // its pid names no process now
    std::string dead = std::to_string(child), alive = std::to_string(getpid());
    // The first two names belong to the ended process, one with the numbered ending, and must go.
    // The others stay: a process still running, an ending that is no number, no number at all, and
    // another file's name.
    for (const std::string &name :
         {"rec.driftoffsets.tmp." + dead, "rec.driftoffsets.tmp." + dead + ".3",
          "rec.driftoffsets.tmp." + alive, "rec.driftoffsets.tmp." + dead + "x",
          std::string("rec.driftoffsets.tmp."), "other.driftoffsets.tmp." + dead})
        writeFile(dir + "/" + name, "partial");
    load(AscFixture().syncTime(1000).sample(1000, 1, 1));
    std::vector<std::string> expected = {"other.driftoffsets.tmp." + dead, "rec.asc",
                                         "rec.driftoffsets.tmp.", "rec.driftoffsets.tmp." + alive,
                                         "rec.driftoffsets.tmp." + dead + "x"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir), expected);
}

// --- the offsets file ---

TEST_F(EyeDataTest, OffsetsFileRoundTrip) {
    // Ascending, then a stamp before the sync, which sorts last as an unsigned time.
    const std::string file = "Time x y\n2000000 0 0\n2060000 12 -7\n1999000 1 1\n";
    // 1999000 is 1000 ms before the sync and is held as 4294966296, so it sorts after 60000. The
    // notice shows it as -1000, and adding the sync on saving wraps it back to 1999000.
    writeFile(offsetsPath(), file);
    AscFixture asc;
    asc.syncTime(2000000).sample(2000001, 1, 1);
    Output output = load(asc);
    EXPECT_EQ(output.err, "Loading new offset: 0 0 0\nAdding first offset.\n"
                          "Loading new offset: 60000 12 -7\nLoading new offset: -1000 1 1\n");
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}, {60000, 12, -7}, {4294966296u, 1, 1}}));
    // Overwritten after the load so that the comparison below can only succeed if the save really
    // wrote the file.
    writeFile(offsetsPath(), "something else");
    output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(readFile(offsetsPath()), file);
    EXPECT_EQ(firstDriftOffset(recording), nullptr) << "saving frees the list";
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"rec.asc", "rec.driftoffsets"}));
}

TEST_F(EyeDataTest, OffsetsFileLinesAreReadLeniently) {
    // Line ends with CR, more columns than needed, a note and an empty line are passed over.
    // 99999999999 does not fit in 32 bits and is brought to the nearest limit, and the last line,
    // with one position missing, gives no offset.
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
    // There is no header line, so the first line has to be read as an offset: 3000 becomes the
    // head at 2000 ms. The smaller times that follow go after it, in order among themselves, and
    // 4000 is put before the 5000 read earlier.
    writeFile(offsetsPath(), "3000 3 3\n1000 1 1\n2000 2 2\n5000 5 5\n4000 4 4\n");
    AscFixture asc;
    asc.syncTime(1000);
    load(asc);
    EXPECT_EQ(listNodes(), (std::vector<Node>{
                               {2000, 3, 3}, {0, 1, 1}, {1000, 2, 2}, {3000, 4, 4}, {4000, 5, 5}}));
}

TEST_F(EyeDataTest, SavingToStandardOutputAndWithNothingToSave) {
    // Set by hand, as nothing is loaded here: the save adds it to the node times, giving 2060000
    // for 60000.
    recording.syncTime = 2000000;
    buildList({{0, 0, 0}, {60000, 12, -7}});
    copyFileName(recording.offsetsFileName, "");
    Output output = captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(output.out, "Time x y\n2000000 0 0\n2060000 12 -7\n");
    EXPECT_EQ(firstDriftOffset(recording), nullptr);

    // An empty list never touches the file: its offsets may never have been read.
    copyFileName(recording.offsetsFileName, offsetsPath().c_str());
    writeFile(offsetsPath(), "Time x y\n1000 1 1\n");
    output = captureOutput([] { saveDriftOffsets(recording); });
    // With no offsets the save reports it and stops before opening a file, so the earlier
    // corrections in that file survive a run that did not get as far as reading them.
    EXPECT_EQ(output.err, "ERROR: No offsets found.\n");
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n1000 1 1\n");
    EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"rec.driftoffsets"}));
}

TEST_F(EyeDataTest, SavingKeepsTheFileModeAndFollowsALink) {
    // With a sync of 0 the times in the file equal the times in the list, so the node at 5 is
    // written as 5.
    recording.syncTime = 0;
    writeFile(offsetsPath(), "old\n");
    chmod(offsetsPath().c_str(), 0640);
    std::string link = dir + "/link.driftoffsets";
    ASSERT_EQ(symlink(offsetsPath().c_str(), link.c_str()), 0);
    copyFileName(recording.offsetsFileName, link.c_str());
    buildList({{5, 1, 2}});
    captureOutput([] { saveDriftOffsets(recording); });
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    // lstat looks at the link itself. Had the save renamed its new file over the link's name, this
    // would be an ordinary file and the real target would still say "old".
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(offsetsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(offsetsPath()), "Time x y\n5 1 2\n");

    // A stale temporary file of the same name is left alone.
    std::string stale = offsetsPath() + ".tmp." + std::to_string(getpid());
    // Takes the name a save from this process would try first, so the save has to go on to another
    // one.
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
    // The umask belongs to the process, so it is set for this one save and put back: 0666 without
    // 022 is 0644. The expected mode then does not depend on the shell that started the tests.
    mode_t mask = umask(022);
    captureOutput([] { saveDriftOffsets(recording); });
    umask(mask);
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Runs `body` in a child process (for limits that must not touch the test process);
// gives what it printed.
Output runInChild(const std::function<void()> &body) {
    // One pipe for each stream, so output and errors stay apart as in captureOutput. The checks
    // belong in the parent, on the returned text: a failure recorded in the child is lost when it
    // ends.
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    // Text still in the stdio buffers would be copied by fork and printed a second time by the
    // child, into the pipe.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        body();
        // _exit does not flush stdio, so without this the output of `body` would be lost. _exit is
        // used because a normal exit would run the test program's exit handlers and destructors in
        // the child as well.
        fflush(nullptr);
        _exit(0);
    }
    // The parent has to close its copies of the write ends. As long as one is open, read waits for
    // more and does not report the end.
    close(outPipe[1]);
    close(errPipe[1]);
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        ssize_t count;
        while ((count = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)count);
        close(fd);
        return text;
    };
    Output output;
    // Standard output is read to its end before standard error is looked at, so what a body writes
    // to standard error has to fit in the pipe's buffer.
    output.out = drain(outPipe[0]);
    output.err = drain(errPipe[0]);
    int status = 0;
    // Waiting comes after the reading: a child with more output than a pipe holds would otherwise
    // block in its write while the parent waits for it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

TEST_F(EyeDataTest, NoMemoryForTheStore) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address space limit and the address sanitizer do not mix";
#endif
    AscFixture asc;
    asc.syncTime(1000).sample(1000, 1, 1).sample(1010, 2, 2);
    writeFile(ascPath(), asc.text);
    Output output = runInChild([] {
        // A fresh process without the store, whose address space has no room for it.
        recording.eyeTrace = nullptr;
        // The first number in statm is the process's whole address space in pages. The limit has
        // to start from it, as one below the present size would make even small allocations fail.
        long pages = 0;
        if (FILE *statm = fopen("/proc/self/statm", "r")) {
            if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
            fclose(statm);
        }
        // Leaves 64 MiB of room, enough for the load's small allocations and far less than the
        // 86400000 * 12 = 1036800000 bytes of the store.
        rlim_t room = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (64 << 20);
        struct rlimit limit = {room, room};
        setrlimit(RLIMIT_AS, &limit);
        loadRecording(recording, standardMessageSink());
        float x, y;
        // Printed and not checked here, since the parent sees the child's text alone. The load is
        // expected to go on without a store: the trial is counted, and the lookup fails without
        // touching memory.
        printf("lookup %d, trials %d\n", lookupGaze(recording, 0, &x, &y), recording.trialCount);
    });
    EXPECT_EQ(output.err, "ERROR: Cannot reserve 1036800000 bytes for the eye trace data: " +
                              std::string(strerror(ENOMEM)) + ".\nERROR: Cannot open " +
                              offsetsPath() + ".\nAdding first offset.\n");
    EXPECT_EQ(output.out, loadLines(0, 1000) + "lookup 0, trials 1\n");
}

TEST_F(EyeDataTest, AFailedSaveKeepsTheOldFileAndPrintsTheOffsets) {
    struct FailureCase {
        const char *name;
        std::string target;
        std::string reason;
        // Set where the failure comes from permission bits, which do not hold back the superuser;
        // those cases are passed over when the tests run as root.
        bool needsUnprivileged;
        std::function<void()> prepare; // runs in the child, before saving
    };
    const std::string readOnly = dir + "/read-only";
    const std::vector<FailureCase> cases = {
        {"missing directory", dir + "/missing/rec.driftoffsets", strerror(ENOENT), false, [] {}},
        {"the name is a directory", dir + "/folder", strerror(EISDIR), false, [] {}},
        {"a write fails", offsetsPath(), strerror(EFBIG), false,
         [] {
             // A file size limit makes the writes fail even for the superuser.
             signal(SIGXFSZ, SIG_IGN);
             // Eight bytes are fewer than the header line, so the first write already hits the
             // limit. With SIGXFSZ ignored, that gives the error EFBIG and does not end the
             // process.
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
    chmod(readOnly.c_str(), 0555);
    const std::string list = "Time x y\n2000000 0 0\n2060000 12 -7\n";
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && geteuid() == 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": the superuser may write anyway\n";
            continue;
        }
        // Written anew for each case, and the listing is taken after it, so it matches what the
        // folder holds when the save starts.
        writeFile(offsetsPath(), "old\n");
        std::vector<std::string> before = entriesOf(dir);
        std::string target = c.target;
        // The list, the sync and the limits are set in the child, so a failed save there cannot
        // disturb the shared recording or later cases.
        Output output = runInChild([&] {
            c.prepare();
            recording.syncTime = 2000000;
            buildList({{0, 0, 0}, {60000, 12, -7}});
            copyFileName(recording.offsetsFileName, target.c_str());
            saveDriftOffsets(recording);
        });
        EXPECT_EQ(output.err, "ERROR: Cannot save drift offsets in " + target + ": " + c.reason +
                                  "; writing them to standard output.\n");
        // The corrections must not be lost with the failed file: the whole table, header included,
        // goes to standard output, where it can be copied into a file.
        EXPECT_EQ(output.out, list);
        EXPECT_EQ(readFile(offsetsPath()), "old\n");
        EXPECT_EQ(entriesOf(dir), before) << "no temporary file is left behind";
        EXPECT_EQ(entriesOf(readOnly), (std::vector<std::string>{"rec.driftoffsets"}));
        // The prepare step of the last case took away the write permission on the real file; this
        // gives it back for later writes and the clean-up.
        chmod(offsetsPath().c_str(), 0644);
    }
    // An ordinary user cannot delete a file from a folder without write permission, so TearDown
    // needs this to remove the tree.
    chmod(readOnly.c_str(), 0755);
}

} // namespace

// An offsets file saved when a SYNCTIME's delay field was not read starts at the
// message's stamp, a few milliseconds before the sync: that first offset still holds
// from the start, each correction stays on the samples it was made against, and the
// file is saved back as it was.
TEST_F(EyeDataTest, AnOffsetsFileOfTheStampAloneKeepsItsCorrections) {
    const std::string file = "Time x y\n1000 0 0\n1500 5 5\n3000 0 0\n";
    writeFile(offsetsPath(), file);
    AscFixture asc;
    // The message at 1000 with a delay of -7 puts the sync at 1007. The file's first offset is
    // then at -7 ms, held as 4294967289, and the others are at 493 and 1993.
    asc.delayedSyncTime(1000, -7).samples(1000, 5000, 2, 10, 10).syncTime(3000);
    load(asc);
    EXPECT_EQ(recording.syncTime, 1007);
    EXPECT_EQ(listNodes(), (std::vector<Node>{{4294967289u, 0, 0}, {493, 5, 5}, {1993, 0, 0}}));
    // The wrapped time does no harm at the start because a lookup earlier than the following node
    // falls back on the head. The later pairs show the strict limit: at 493 the old offset still
    // holds, from 494 the new one.
    const struct {
        double ms;
        int dx;
    } inForce[] = {{0, 0}, {492, 0}, {493, 0}, {494, 5}, {1993, 5}, {1994, 0}};
    for (const auto &c : inForce) {
        // Going back to the head makes the answers independent of where the previous lookup left
        // the cursor.
        rewindDriftOffsets(recording);
        const DriftOffset *offset = driftOffsetInForce(recording, c.ms);
        ASSERT_NE(offset, nullptr) << c.ms;
        EXPECT_EQ(offset->dx, c.dx) << "at " << c.ms;
    }
    captureOutput([] { saveDriftOffsets(recording); });
    EXPECT_EQ(readFile(offsetsPath()), file);
}

// The writer behind the offsets file and the export's table: a file is replaced only
// once it is complete, through a link to the file the link names, with that file's
// mode; an abandoned one leaves the target as it was and nothing beside it; a temporary
// name an earlier process of the same number left is passed over, not written into.
TEST(ReplacementFile, ReplacesWholeOrNotAtAll) {
    std::string dir = makeTempDir();
    std::string target = dir + "/table.tsv";
    std::string link = dir + "/link.tsv";
    writeFile(target, "earlier\n");
    chmod(target.c_str(), 0640);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Put beside the real file and not beside the link, as that is where the writer has to create
    // its temporary: a rename replaces a file in one step only within the same file system.
    std::string stale = target + ".tmp." + std::to_string(getpid());
    writeFile(stale, "a killed run's\n");

    auto files = [&] {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Holds the table, the link and the stale file. Equality with this list later shows that
    // neither an abandoned nor a committed write leaves a file of its own.
    const std::vector<std::string> before = files();

    ReplacementFile abandoned;
    ASSERT_EQ(openReplacementFile(link.c_str(), &abandoned), 0);
    // Shows two things at once: the name is built from the link's target, and since the first
    // choice is taken a number is added and the old file is not opened.
    EXPECT_EQ(abandoned.temporary, stale + ".1");
    ASSERT_TRUE(writeWhole(abandoned.fd, "half", 4));
    EXPECT_EQ(readFile(target), "earlier\n") << "not in place before it is complete";
    abandonReplacementFile(&abandoned);
    EXPECT_EQ(readFile(target), "earlier\n");
    EXPECT_EQ(readFile(stale), "a killed run's\n");
    EXPECT_EQ(files(), before);

    ReplacementFile file;
    ASSERT_EQ(openReplacementFile(link.c_str(), &file), 0);
    ASSERT_TRUE(writeWhole(file.fd, "new\ntable\n", 10));
    // The commit puts the finished file in place under the target's name; a result of 0 means
    // success, as with opening, and other results are errno values.
    EXPECT_EQ(commitReplacementFile(&file), 0);
    EXPECT_EQ(readFile(target), "new\ntable\n");
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // The new content is in a newly created file, so the 0640 has to be carried over from the old
    // one; the mask leaves the permission bits and drops the file type.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(files(), before);

    // A folder that is not there: its errno, and nothing made.
    std::string missing = dir + "/no/such/file";
    EXPECT_EQ(replaceFile(missing.c_str(), "x"), ENOENT);
    EXPECT_EQ(files(), before);
    removeTree(dir);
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
    // Both are loaded with the same code but differ in whether an offsets file exists, so state
    // left over from the first load, such as "file absent", would show in the second.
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
        // A reference for the callback to capture, which makes the load fill the array element
        // itself.
        Recording &loading = recordings[i];
        captureOutput([&] { loadRecording(loading, standardMessageSink()); });
    }
    Recording &first = recordings[0], &second = recordings[1];
    ASSERT_NE(first.eyeTrace, nullptr);
    ASSERT_NE(second.eyeTrace, nullptr);
    EXPECT_NE(first.eyeTrace, second.eyeTrace) << "each recording has a store of its own";

    // A click and an undo in each, with journals of their own.
    ASSERT_TRUE(addClickedDriftOffset(first, 1500, 11, 12));
    ASSERT_TRUE(addClickedDriftOffset(second, 100, 21, 22));
    // The second recording's clicks come after the first's, so a common undo history would hand
    // 300 ms, 23 to the first one here in place of its own 11.
    ASSERT_TRUE(addClickedDriftOffset(second, 300, 23, 24));
    DriftOffset removed;
    ASSERT_TRUE(undoClickedDriftOffset(first, &removed));
    EXPECT_EQ(removed.dx, 11) << "the first recording's own click";
    EXPECT_FALSE(undoClickedDriftOffset(first, &removed)) << "the second's clicks are not its";
    EXPECT_EQ(readFile(dir + "/first.driftoffsets.journal"), "add 2500 11 12\nundo 2500 11 12\n");
    EXPECT_EQ(readFile(dir + "/second.driftoffsets.journal"), "add 50100 21 22\nadd 50300 23 24\n");

    for (int i = 0; i < 2; i++) {
        const Session &s = sessions[i];
        const Recording &r = recordings[i];
        EXPECT_EQ(r.syncTime, s.sync) << s.name;
        EXPECT_EQ(r.trialCount, s.trials) << s.name;
        float x = 0, y = 0;
        // 400 ms lies within both recordings, so the same question must give two different
        // positions.
        ASSERT_TRUE(lookupGaze(r, 400, &x, &y)) << s.name;
        EXPECT_EQ(x, s.x) << s.name;
        EXPECT_EQ(y, s.y) << s.name;
        EXPECT_EQ(r.offsetsLoaded, s.offsetsFile ? -1 : 0) << s.name;
    }
    EXPECT_EQ(first.trialStarts, (std::vector<int32_t>{0, 1000, 2000, -1}));
    EXPECT_EQ(second.trialStarts, (std::vector<int32_t>{0, 500, -1}));
    EXPECT_EQ(findTrial(first, 1500), 1);
    EXPECT_EQ(findTrial(second, 400), 0);
    // The end of the data comes from the recording's own table: the second's last index is 500,
    // while 1500 is well inside the first.
    EXPECT_EQ(findTrial(second, 1500), -1) << "past the second's data, within the first's";
    EXPECT_FALSE(gazeSampleMissing(first, 1500));
    EXPECT_TRUE(gazeSampleMissing(second, 1500));

    // Each save writes its own list to its own file and removes its own journal.
    Output saved = captureOutput([&] { EXPECT_EQ(saveDriftOffsets(second), OffsetsSave::saved); });
    EXPECT_EQ(saved.err, "");
    // Times in the file are the node times plus this recording's sync of 50000. With the first's
    // sync the lines would start at 1000.
    EXPECT_EQ(readFile(dir + "/second.driftoffsets"),
              "Time x y\n50000 7 -3\n50100 21 22\n50200 9 9\n50300 23 24\n");
    EXPECT_FALSE(fileExists(dir + "/second.driftoffsets.journal"));
    EXPECT_TRUE(fileExists(dir + "/first.driftoffsets.journal")) << "the first is not saved yet";
    ASSERT_NE(firstDriftOffset(first), nullptr) << "saving the second leaves the first's list";
    captureOutput([&] { EXPECT_EQ(saveDriftOffsets(first), OffsetsSave::saved); });
    // The save succeeds after the other recording's list has been freed, and holds no trace of the
    // click that was undone.
    EXPECT_EQ(readFile(dir + "/first.driftoffsets"), "Time x y\n1000 0 0\n2000 0 0\n");

    // Freeing one gives its store back and leaves the other's samples where they are.
    freeRecording(first);
    EXPECT_EQ(first.eyeTrace, nullptr);
    // Freeing also puts the sync back to -1, so the freed recording reads as one that has not been
    // loaded.
    EXPECT_EQ(first.syncTime, -1);
    float x = 0, y = 0;
    ASSERT_TRUE(lookupGaze(second, 400, &x, &y));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
}

// --- lookups with a cursor of their own ---

TEST_F(DriftOffsetListTest, ALookupWithItsOwnCursorMovesNothingElse) {
    buildList({{0, 0, 0}, {100, 1, 1}, {200, 2, 2}, {300, 3, 3}});
    // Puts the list's own cursor on a node other than the head, so a lookup that moved it, or
    // reset it to the head, would be noticed.
    placeCursor(1);
    const DriftOffset *listCursor = driftOffsetCursor(recording);
    const std::vector<Node> before = listNodes();
    // In play order, a jump back, and the same times again from another reader: each
    // gives the offset in force, as the list's own lookup would.
    struct Step {
        double ms;
        int32_t dx; // of the offset in force
    };
    // Goes forward, then back, then outside the list on both sides. -5 gives the head, and 1e12,
    // more than 32 bits can hold, gives the last node and does not wrap to some early time.
    const Step steps[] = {{50, 0}, {150, 1}, {301, 3}, {120, 1}, {99, 0}, {-5, 0}, {1e12, 3}};
    // Two cursors are used in the same loop to show that they do not influence one another. A new
    // one needs no setting up before its first lookup.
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
    // The last offset before 250 ms is the one at 200, position 2, so the list's cursor has moved
    // on from position 1, where the lookups above left it.
    EXPECT_EQ(driftOffsetCursor(recording), nodeAt(2));
    clearDriftOffsets(recording);
    // A new cursor, since the two above still refer to nodes of the list that was just cleared.
    DriftCursor empty;
    EXPECT_EQ(driftOffsetInForce(recording, empty, 10), nullptr);
}

// --- where the messages go ---

// Every message of a load, the offsets file's and the recovered journal's included,
// reaches the sink it is given, in the order the players print them, and nothing
// reaches the standard streams.
TEST_F(EyeDataTest, EveryMessageOfALoadGoesThroughItsSink) {
    struct Collected {
        std::vector<std::pair<MessageKind, std::string>> messages;
    } collected;
    // A lambda without captures fits a plain function pointer, so the place to collect the
    // messages is passed as the context and cast back. The text is copied into a string, and the
    // collected list does not rely on how long the pointer stays valid.
    MessageSink sink = {[](void *context, MessageKind kind, const char *text) {
                            static_cast<Collected *>(context)->messages.emplace_back(kind, text);
                        },
                        &collected};
    writeFile(offsetsPath(), "Time x y\n1000 2 3\n");
    writeFile(offsetsPath() + ".journal", "add 1500 4 5\nnot one\n");
    programProfile = &gazeburnMessages;
    AscFixture asc;
    // The refused message stands between two good ones, so its notice has a fixed place in the
    // order. The last sample, at 2000, gives the closing line its 1000.
    asc.syncTime(1000).sample(1000, 1, 1).raw("MSG -3 SYNCTIME").syncTime(2000).sample(2000, 1, 1);
    writeFile(ascPath(), asc.text);
    Output output = captureOutput([&] { loadRecording(recording, sink); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    const MessageKind progress = MessageKind::progress, notice = MessageKind::notice;
    // Kinds are compared along with the texts: the loading, clearing and closing lines are
    // progress, everything else a notice, errors included. With the standard streams empty,
    // nothing went around the sink.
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
    // One node from the offsets file and one from the journal. The trial at 2000 adds no zero
    // offset, since an offsets file was read.
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 2, 3}, {500, 4, 5}}));
}
