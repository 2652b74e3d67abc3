// The eye-trace store and the ASC loader's reading of its lines and samples.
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

// --- the store ---

struct StoreCase {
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
        c.asc.syncTime(1000).sample(1000, 10, 20).sample(1002, 30, 40).sample(1005, 50, 60);
        c.spans = {
            {0, 1, 1002, 10, 20}, {2, 4, 1005, 30, 40}, {5, 5, 1005, 50, 60}, {6, 20, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"no gaze before the first stored sample", {}, 30, 1000, {}};
        c.asc.syncTime(1000).sample(1030, 5, 6);
        c.spans = {{0, 29, 1030, -1, -1}, {30, 30, 1030, 5, 6}, {31, 40, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"lost samples keep the previous position", {}, 4, 1000, {}};
        c.asc.syncTime(1000).sample(1000, 1, 2).blink(1001).blink(1002, true).raw("1003\t.\t5.0");
        c.asc.sample(1004, 3, 4);
        c.spans = {{0, 3, 1004, 1, 2}, {4, 4, 1004, 3, 4}};
        cases.push_back(c);
    }
    {
        StoreCase c{"positions that are not finite are lost samples", {}, 6, 1000, {}};
        c.asc.syncTime(1000).sample(1000, 1, 2);
        c.asc.raw("1001\tnan\t2.0").raw("1002\t1.0\tinf").raw("1003 -INFINITY 5");
        c.asc.raw("1004 1e50 5").raw("1005 nan(123) 1").sample(1006, 3, 4);
        c.spans = {{0, 5, 1006, 1, 2}, {6, 6, 1006, 3, 4}};
        cases.push_back(c);
    }
    {
        StoreCase c{"the later line of one millisecond wins", {}, 0, 1000, {}};
        c.asc.syncTime(1000).sample(1000, 1, 2).sample(1000, 3, 4);
        c.spans = {{0, 0, 1000, 3, 4}, {1, 5, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"samples before the first SYNCTIME line are not stored", {}, 1, 1000, {}};
        c.asc.sample(1500, 9, 9).sample(1000, 8, 8).syncTime(1000).sample(1001, 1, 1);
        c.spans = {{0, 0, 1001, -1, -1}, {1, 1, 1001, 1, 1}, {2, 600, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"negative and earlier stamps are ignored", {}, 1, 1000, {}};
        c.asc.syncTime(1000).sample(999, 7, 7).raw("-5 7 7").raw("-1001 7 7");
        c.asc.raw("1001: 7 7").raw("1001/ 7 7").sample(1001, 1, 1);
        c.spans = {{0, 0, 1001, -1, -1}, {1, 1, 1001, 1, 1}};
        cases.push_back(c);
    }
    {
        StoreCase c{"a stamp going back rewrites its entry only", {}, 2, 1000, {}};
        c.asc.syncTime(1000).sample(1005, 1, 1).sample(1002, 2, 2);
        c.spans = {
            {0, 1, 1005, -1, -1}, {2, 2, 1002, 2, 2}, {3, 4, 1005, -1, -1}, {5, 5, 1005, 1, 1}};
        cases.push_back(c);
    }
    {
        // The recorder's 32-bit clock ends at 4294967295; larger stamps (also those
        // that saturate when read) are ignored, and the stored stamp wraps to int32.
        StoreCase c{"stamps at the 32-bit limit", {}, 295, 4294967000, {}};
        c.asc.syncTime(4294967000).sample(4294967000, 1, 1).sample(4294967295, 2, 2);
        c.asc.sample(4294967296, 3, 3).raw("99999999999999999999 4 4");
        c.asc.raw("18446744078004518716 9 9"); // 2^64 + 4294967100: saturates, must not wrap
        c.spans = {{0, 294, -1, 1, 1}, {295, 295, -1, 2, 2}, {296, 300, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        StoreCase c{"stamps crossing the int32 limit", {}, 2, 2147483646, {}};
        c.asc.syncTime(2147483646).sample(2147483646, 1, 1).sample(2147483648, 2, 2);
        c.spans = {{0, 1, INT32_MIN, 1, 1}, {2, 2, INT32_MIN, 2, 2}};
        cases.push_back(c);
    }
    {
        StoreCase c{"no SYNCTIME: nothing is stored", {}, 0, -1, {}};
        c.asc.sample(1000, 1, 1).sample(1001, 2, 2).sample(4294967295, 3, 3);
        c.spans = {{0, 10, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        // What "%ld %f %f" makes of numbers that are written unusually.
        StoreCase c{"number forms as sscanf reads them", {}, 7, 1000, {}};
        c.asc.syncTime(1000).raw("  1001\t+1.5e1   -.5").raw("1002 5. 6.").raw("1003\t\t7\t8 x");
        c.asc.raw("1004 0x10 2").raw("1005.25 3 4").raw("1006 1e 2").raw("1007 16777217 -0");
        // Each entry carries the stamp of the next line, whose gap fill rewrote it.
        c.spans = {{1, 1, 1002, 15, -0.5f},  {2, 2, 1003, 5, 6},     {3, 3, 1004, 7, 8},
                   {4, 4, 1005, 16, 2},      {5, 5, 1006, 0.25f, 3}, {6, 6, 1007, 1, 2},
                   {7, 7, 1007, 16777216, 0}};
        cases.push_back(c);
    }
    return cases;
}

TEST_F(EyeDataTest, StoreHoldsTheCarriedGaze) {
    for (const StoreCase &c : storeCases()) {
        SCOPED_TRACE(c.name);
        Output output = load(c.asc);
        EXPECT_EQ(output.out, loadLines(c.datapoints, c.sync));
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
    asc.sample(1000 + 86400000, 3, 3).sample(1000 + 86400001, 4, 4).sample(1000 + 100000000, 5, 5);
    Output output = load(asc);
    EXPECT_EQ(output.out, loadLines(5, 1000));
    EXPECT_EQ(output.err, "ERROR: Cannot open " + offsetsPath() +
                              ".\nAdding first offset.\n"
                              "ERROR: Skipped 3 samples more than 24 hours after the sync.\n");
    expectSpans({{5, 5, 1005, 2, 2}, {6, 100, 0, 0, 0}});

    float x = 7, y = 7;
    EXPECT_TRUE(lookupGaze(recording, 5, &x, &y));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 2);
    EXPECT_TRUE(lookupGaze(recording, 86399999, &x, &y));
    EXPECT_EQ(x, 0);
    x = 7;
    EXPECT_FALSE(lookupGaze(recording, 86400000, &x, &y));
    EXPECT_FALSE(lookupGaze(recording, -1, &x, &y));
    EXPECT_EQ(x, 7) << "a failed lookup writes nothing";
}

TEST_F(EyeDataTest, ReloadStartsFromAnEmptyStore) {
    AscFixture first;
    first.syncTime(1000).samples(1000, 3000, 1, 5, 5).syncTime(2000);
    load(first);
    ASSERT_EQ(recording.trialCount, 2);
    AscFixture second;
    second.syncTime(500).sample(510, 1, 1);
    Output output = load(second);
    EXPECT_EQ(output.out, loadLines(10, 500));
    expectSpans({{0, 9, 510, -1, -1}, {10, 10, 510, 1, 1}, {11, 2500, 0, 0, 0}});
    EXPECT_EQ(recording.trialStarts, (std::vector<int32_t>{0, 10, -1}));
    EXPECT_EQ(listNodes(), (std::vector<Node>{{0, 0, 0}}));
}

TEST_F(EyeDataTest, MissingOrUnreadableFile) {
    writeFile(offsetsPath(), "Time x y\n1000 5 5\n");
    copyFileName(recording.ascFileName, (dir + "/absent.asc").c_str());
    Output output = captureOutput(
        [] { loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile)); });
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
    output = captureOutput(
        [] { loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile)); });
    EXPECT_EQ(output.out, loadLines(0, -1));
    EXPECT_EQ(output.err, "ERROR: Cannot read " + dir + ": Is a directory.\n");
}

// --- lines ---

TEST_F(EyeDataTest, LinesAreSplitAsA65535ByteBufferSplitsThem) {
    const size_t chars = 65534; // what one read of a line takes at most
    struct LineCase {
        const char *name;
        std::string content;
        long sync;
        std::vector<Span> spans;
    };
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
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        loadText(c.content);
        EXPECT_EQ(recording.syncTime, c.sync);
        expectSpans(c.spans);
    }
}

TEST_F(EyeDataTest, ANulByteEndsTheTextOfItsLine) {
    std::string content = std::string("MSG 900 SYNC\0TIME\n", 18) + "MSG 1000 SYNCTIME\n" +
                          std::string("1002 3 4\0junk\n", 14) + std::string("1003 5\0 6\n", 10) +
                          std::string("\0"
                                      "1004 5 6\n",
                                      10);
    Output output = loadText(content);
    EXPECT_EQ(output.out, loadLines(2, 1000));
    expectSpans({{2, 2, 1002, 3, 4}, {3, 5, 0, 0, 0}});
}

// --- the fast reading equals sscanf ---

// The plain reading the loader must agree with: fgets, sscanf, the same store rules.
struct PlainReading {
    std::vector<EyeSample> entries;
    long sync = -1;
    long lastIndex = 0;
    std::vector<int32_t> trials;
};

// The delay of "MSG stamp delay SYNCTIME", 0 for the other forms.
static long syncDelay(const char *line) {
    long stamp = 0, delay = 0;
    char word[9] = "";
    return sscanf(line, "MSG %ld %ld %8s", &stamp, &delay, word) == 3 &&
                   strcmp(word, "SYNCTIME") == 0
               ? delay
               : 0;
}

PlainReading readPlainly(const std::string &path) {
    PlainReading r;
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return r;
    static char line[65535];
    long highWater = 0;
    float carriedX = -1, carriedY = -1;
    while (fgets(line, sizeof line, file)) {
        long t;
        float x, y;
        if (sscanf(line, "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) && std::isfinite(y)) {
            if (r.sync < 0 || t < 0 || t > (long)UINT32_MAX || (uint32_t)t < (uint32_t)r.sync)
                continue;
            long index = t - r.sync;
            if (index >= EYE_TRACE_ENTRIES) continue;
            if ((long)r.entries.size() <= index) r.entries.resize(index + 1, EyeSample{0, 0, 0});
            r.lastIndex = index;
            for (long i = highWater; i < index; i++)
                r.entries[i] = {(int32_t)t, carriedX, carriedY};
            if (highWater < index) highWater = index;
            carriedX = x;
            carriedY = y;
            r.entries[index] = {(int32_t)t, x, y};
        } else if (strstr(line, "SYNCTIME") && sscanf(line, "MSG %ld SYNCTIME", &t) == 1 &&
                   t - syncDelay(line) >= 0 && t - syncDelay(line) <= (long)UINT32_MAX) {
            t -= syncDelay(line);
            if (r.sync < 0) r.sync = t;
            r.trials.push_back((int32_t)(t - r.sync));
        }
    }
    fclose(file);
    r.trials.push_back((int32_t)r.lastIndex);
    r.trials.push_back(-1);
    return r;
}

void expectSameAsPlainReading(const std::string &path) {
    PlainReading plain = readPlainly(path);
    EXPECT_EQ(recording.syncTime, plain.sync);
    EXPECT_EQ(recording.trialStarts, plain.trials);
    ASSERT_NE(recording.eyeTrace, nullptr);
    size_t differences = 0;
    for (size_t i = 0; i < plain.entries.size() + 1000; i++) {
        EyeSample expected = i < plain.entries.size() ? plain.entries[i] : EyeSample{0, 0, 0};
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
    std::mt19937 random(seed);
    auto pick = [&](const std::vector<std::string> &choices) {
        return choices[random() % choices.size()];
    };
    std::vector<std::string> numbers;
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
    const std::vector<std::string> blanks = {" ", "\t", "  \t ", "\v", "\f", "\r", "\t\t"};
    const std::vector<std::string> tails = {"", "\t...", "\t 1100.0\t.....", " abc", "\r", "\t."};
    std::string text = "** CONVERTED FROM test.edf\nMSG 5000 !CAL eye check\n";
    long t = 100000;
    for (int i = 0; i < 20000; i++) {
        unsigned kind = random() % 100;
        if (kind < 2) {
            text += "MSG\t" + std::to_string(t) + " SYNCTIME\n";
        } else if (kind < 5) {
            text += pick({"SFIX L   ", "EFIX R   ", "SSACC L  ", "ESACC R  ", "SBLINK L "}) +
                    std::to_string(t) + "\t" + std::to_string(t + 20) + "\t  502.3\t  411.1\n";
        } else if (kind < 6) {
            text += std::string(65534 + random() % 10, 'x') + std::to_string(t) + " 1 2\n";
        } else {
            std::string stamp = std::to_string(t);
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
        t += step < 15 ? 1 : step < 18 ? 0 : step < 19 ? -3 : 40;
    }
    return text;
}

TEST_F(EyeDataTest, FastReadingEqualsSscanfOnAwkwardNumbers) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::string text = awkwardAscText(seed);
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
    const size_t lineLength = sampleLine(t, 0).size();
    const int blocks = 14;
    for (int k = 0; k <= blocks; k++) {
        // Long comment lines, then a line of the length that puts the sample `cut`
        // characters before the end of block k + 1.
        size_t cut = (size_t)k * lineLength / blocks;
        size_t start = (size_t)(k + 1) * blockBytes - cut;
        while (start - text.size() > 60010) text += "**" + std::string(59997, 'c') + "\n";
        text += "**" + std::string(start - text.size() - 3, ' ') + "\n";
        ASSERT_EQ(text.size(), start);
        text += sampleLine(t, k);
        // The next sample's gap fill gives the entry that sample's stamp.
        spans.push_back({t - sync, t - sync, (int32_t)t + 1, 100.5f + (float)k, 384.25f});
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
                expectedEcho += "SYNC: " + sync;
                nextSync++;
            }
            if (!middleDone && text.size() + c.atMiddle.size() / 2 >= fileBytes / 2) {
                std::string line = c.atMiddle;
                size_t mark = line.find('@');
                if (mark != std::string::npos) line.replace(mark, 1, std::to_string(t++));
                text += line;
                middleDone = true;
            }
            text += std::to_string(t) + "\t  " + std::to_string(t % 1000) + ".5\t  " +
                    std::to_string(t % 777) + ".25\t 1100.0\t.....\n";
            t += 1 + (t % 5 == 0);
        }
        ASSERT_EQ(nextSync, c.syncAt.size());
        Output output = loadText(text);
        std::string echo;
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
    if (names.empty()) GTEST_SKIP() << "no recordings in " << folder;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string text = readGzipFile(folder + "/" + name);
        ASSERT_FALSE(text.empty());
        loadText(text);
        expectSameAsPlainReading(ascPath());
        if (recording.syncTime != -1) continue;
        // Without a SYNCTIME nothing is stored: sync at the first sample line instead.
        long first = 0;
        std::istringstream lines(text);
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
        EXPECT_GT(recording.trialStarts[recording.trialCount], 1000) << "the recording is stored";
        expectSameAsPlainReading(ascPath());
    }
}

// --- where the recording has no gaze ---

// The milliseconds after the sync that a plain reading of the file finds without gaze:
// those whose latest line (stamps rising) is one with a time stamp and no position, those
// before the first sample and those after the last one; up to `through`.
std::vector<bool> missingPlainly(const std::string &path, int64_t through) {
    std::vector<bool> missing(through + 1, true);
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return missing;
    static char line[65535];
    long sync = -1;
    int64_t cursor = 0, lastSample = -1;
    bool latestIsSample = false;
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
        bool lost = !sample && afterStamp > p && (*afterStamp == ' ' || *afterStamp == '\t') &&
                    sscanf(line, "%ld %63s", &t, field) == 2;
        if (!sample && !lost) {
            if (sync < 0 && strstr(line, "SYNCTIME") && sscanf(line, "MSG %ld SYNCTIME", &t) == 1)
                sync = t - syncDelay(line);
            continue;
        }
        if (sync < 0 || t < sync) continue;
        int64_t index = t - sync;
        reach(index);
        latestIsSample = sample;
        if (sample) lastSample = std::max<int64_t>(lastSample, index);
    }
    fclose(file);
    reach(through + 1);
    for (int64_t ms = std::max<int64_t>(lastSample + 1, 0); ms <= through; ms++) missing[ms] = true;
    return missing;
}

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
    std::vector<GazeGap> gaps;
    std::vector<int64_t> missing, present; // milliseconds after the sync
};

TEST_F(EyeDataTest, GapsRunFromALineWithoutPositionToTheNextSample) {
    std::vector<GapCase> cases;
    {
        GapCase c{"a blink between samples", {}, {{3, 6}}, {3, 4, 5}, {0, 1, 2, 6, 9}};
        c.asc.syncTime(1000).samples(1000, 1002, 1, 10, 10).blink(1003).blink(1004, true);
        c.asc.raw("1005\t.\t5.0\t0.0").samples(1006, 1009, 1, 20, 20);
        cases.push_back(c);
    }
    {
        // At 250 Hz the milliseconds between two samples carry the earlier one, as
        // always; only the lost samples open a gap.
        GapCase c{"a slower recorder", {}, {{8, 16}}, {8, 12, 15}, {0, 3, 7, 16, 19}};
        c.asc.syncTime(1000).samples(1000, 1004, 4, 1, 1).blink(1008).blink(1012);
        c.asc.samples(1016, 1020, 4, 2, 2);
        cases.push_back(c);
    }
    {
        GapCase c{
            "before the first sample and after the last", {}, {}, {0, 29, 36, 100000}, {30, 35}};
        c.asc.syncTime(1000).samples(1030, 1035, 1, 5, 5).blink(1036).blink(1037);
        cases.push_back(c);
    }
    {
        // The position of a line without one is not trusted even at the millisecond of a
        // sample before it; a sample after it at the same millisecond is.
        GapCase c{
            "lines of one millisecond: the later one counts", {}, {{2, 4}}, {2, 3}, {0, 1, 4, 5}};
        c.asc.syncTime(1000).samples(1000, 1002, 1, 1, 1).blink(1002).blink(1003);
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
            expectSameGapsAsPlainReading(ascPath(), 40);
        }
    }
    // The store itself is as it always was: the position carried over the blink.
    load(cases[0].asc);
    for (int64_t ms = 3; ms <= 5; ms++) {
        float x = 0, y = 0;
        ASSERT_TRUE(lookupGaze(recording, ms, &x, &y));
        EXPECT_EQ(x, 10) << ms;
        EXPECT_EQ(y, 10) << ms;
    }
}

// The long-file reading in two halves keeps the gaps of both, in order.
TEST_F(EyeDataTest, ALongFileKeepsTheGapsOfBothHalves) {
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
        expectSameGapsAsPlainReading(ascPath(), recording.trialStarts[recording.trialCount] + 100);
    }
    if (names.size() >= 4) {
        EXPECT_GE(withGaps, 2u) << "the remote recordings have blinks";
    }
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
        long pages = 0;
        if (FILE *statm = fopen("/proc/self/statm", "r")) {
            if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
            fclose(statm);
        }
        rlim_t room = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (64 << 20);
        struct rlimit limit = {room, room};
        setrlimit(RLIMIT_AS, &limit);
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        float x, y;
        printf("lookup %d, trials %d\n", lookupGaze(recording, 0, &x, &y), recording.trialCount);
    });
    EXPECT_EQ(output.err, "ERROR: Cannot reserve 1036800000 bytes for the eye trace data: " +
                              std::string(strerror(ENOMEM)) + ".\nERROR: Cannot open " +
                              offsetsPath() + ".\nAdding first offset.\n");
    EXPECT_EQ(output.out, loadLines(0, 1000) + "lookup 0, trials 1\n");
}

} // namespace
