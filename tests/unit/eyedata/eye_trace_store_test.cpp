// The eye-trace store's memory, and long files read in parts: whatever the parts meet
// at their borders, the load is the one a reading in one part gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "eyedata/eyedata.h"
#include "options/options.h"

namespace {

const ProgramProfile echoingSyncLines = [] {
    ProgramProfile profile{};
    profile.echoSyncLines = true;
    return profile;
}();

class EyeTraceStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        savedProfile = programProfile;
        programProfile = &echoingSyncLines;
        char name[] = "/tmp/eye_trace_store_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override {
        unlink(path.c_str());
        programProfile = savedProfile;
    }

    void write(const std::string &text) {
        FILE *file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
        ASSERT_EQ(fclose(file), 0);
    }

    // Loads the file into `recording` and gives what the load said. With a sample hook
    // the loader reads the file in one part, whatever its size.
    std::string load(Recording &recording, bool inOnePart) {
        std::string messages;
        copyFileName(recording.ascFileName, path.c_str());
        EyeTraceReader reader;
        reader.messages = {[](void *context, MessageKind, const char *text) {
                               static_cast<std::string *>(context)->append(text);
                           },
                           &messages};
        if (inOnePart) reader.sampleLine = [](void *, const EyeSampleLine &) {};
        loadEyeTrace(recording, reader);
        return messages;
    }

    std::string path;
    const ProgramProfile *savedProfile = nullptr;
};

void expectSameLoad(const Recording &parts, const Recording &whole) {
    EXPECT_EQ(parts.syncTime, whole.syncTime);
    EXPECT_EQ(parts.trialStarts, whole.trialStarts);
    EXPECT_EQ(parts.firstSampleMs, whole.firstSampleMs);
    EXPECT_EQ(parts.lastSampleMs, whole.lastSampleMs);
    EXPECT_EQ(parts.storeDirtyEntries, whole.storeDirtyEntries);
    ASSERT_EQ(parts.gazeGaps.size(), whole.gazeGaps.size());
    for (size_t i = 0; i < parts.gazeGaps.size(); i++) {
        EXPECT_EQ(parts.gazeGaps[i].startMs, whole.gazeGaps[i].startMs) << "gap " << i;
        EXPECT_EQ(parts.gazeGaps[i].endMs, whole.gazeGaps[i].endMs) << "gap " << i;
    }
    ASSERT_NE(parts.eyeTrace, nullptr);
    ASSERT_NE(whole.eyeTrace, nullptr);
    // A little past what either wrote: the rest reads as zero in both.
    int64_t entries = std::min<int64_t>(whole.storeDirtyEntries + 100000, EYE_TRACE_ENTRIES);
    int64_t differences = 0, first = -1;
    for (int64_t i = 0; i < entries; i++) {
        if (memcmp(&parts.eyeTrace[i], &whole.eyeTrace[i], sizeof(EyeSample)) != 0) {
            if (first < 0) first = i;
            differences++;
        }
    }
    EXPECT_EQ(differences, 0) << "first at entry " << first << ": (" << parts.eyeTrace[first].time
                              << ", " << parts.eyeTrace[first].x << ", " << parts.eyeTrace[first].y
                              << ") instead of (" << whole.eyeTrace[first].time << ", "
                              << whole.eyeTrace[first].x << ", " << whole.eyeTrace[first].y << ")";
}

// A recording as a recorder writes it, up to `bytes`; `stamp(position, t)` gives the stamp
// of the line at `position` (a fraction of the file) after the previous one's `t`, and
// `lineAt(position, t)` any other line to put there ("" for none).
std::string makeRecording(size_t bytes, const std::function<int64_t(double, int64_t)> &stamp,
                          const std::function<std::string(double, int64_t)> &lineAt) {
    std::string text = "** A RECORDING\nMSG\t500000 SYNCTIME\n";
    text.reserve(bytes + 100);
    int64_t t = 500000;
    while (text.size() < bytes) {
        double position = (double)text.size() / (double)bytes;
        t = stamp(position, t);
        std::string other = lineAt(position, t);
        if (!other.empty()) {
            text += other;
            continue;
        }
        text += std::to_string(t) + "\t  " + std::to_string(t % 1000) + ".5\t  " +
                std::to_string(t % 777) + ".25\t 1100.0\t.....\n";
    }
    return text;
}

// Whether `position` is within a little of a border between parts of a file of
// `parts` parts (the borders are the first line ends after each equal share).
bool nearBorder(double position, int parts, double within = 0.002) {
    for (int k = 1; k < parts; k++)
        if (std::fabs(position - (double)k / parts) < within) return true;
    return false;
}

TEST_F(EyeTraceStoreTest, ALongFileReadInPartsLoadsAsInOnePart) {
    const size_t twoParts = 17 << 20, threeParts = 50 << 20;
    auto next = [](double, int64_t t) { return t + 1; };
    auto samplesOnly = [](double, int64_t) { return std::string(); };
    struct Case {
        const char *name;
        size_t bytes;
        std::function<int64_t(double, int64_t)> stamp;
        std::function<std::string(double, int64_t)> lineAt;
    };
    const std::vector<Case> cases = {
        {"a blink across every border, a trial in every part", threeParts, next,
         [](double position, int64_t t) {
             if (nearBorder(position, 3)) return std::to_string(t) + "\t   .\t   .\t    0.0\n";
             if (t % 400000 == 0) return "MSG\t" + std::to_string(t) + " SYNCTIME\n";
             return std::string();
         }},
        {"a part without samples, opening a gap", threeParts, next,
         [](double position, int64_t t) {
             if (position < 1.0 / 3 || position > 2.0 / 3) return std::string();
             if (t % 1000 == 0) return std::to_string(t) + "\t   .\t   .\t    0.0\n";
             return "MSG\t" + std::to_string(t) + " a message\n";
         }},
        // Minutes without a sample around the border, carried over as ever.
        {"a pause at the border", twoParts,
         [](double position, int64_t t) {
             return t + (nearBorder(position, 2, 0.00001) ? 60000 : 1);
         },
         samplesOnly},
        {"the second part goes back below its first sample", twoParts,
         [done = false](double position, int64_t t) mutable {
             bool back = !done && position >= 0.75;
             done |= back;
             return t + (back ? -200000 : 1);
         },
         samplesOnly},
        {"the first part reaches past the second's first sample", twoParts,
         [ahead = false, back = false](double position, int64_t t) mutable {
             if (!ahead && position >= 0.3) return ahead = true, t + 300000;
             if (!back && position >= 0.4) return back = true, t - 300000;
             return t + 1;
         },
         samplesOnly},
        {"stamps past 24 hours in the second part", twoParts,
         [done = false](double position, int64_t t) mutable {
             bool past = !done && position >= 0.9;
             done |= past;
             return t + (past ? EYE_TRACE_ENTRIES : 1);
         },
         samplesOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(makeRecording(c.bytes, c.stamp, c.lineAt));
        Recording parts, whole;
        std::string partsSaid = load(parts, false);
        std::string wholeSaid = load(whole, true);
        EXPECT_EQ(partsSaid, wholeSaid);
        expectSameLoad(parts, whole);
        EXPECT_GT(parts.trialCount, 0);
        EXPECT_LE(eyeTraceResidentBytes(parts),
                  eyeTraceResidentBytes(whole) + 2 * (size_t)sysconf(_SC_PAGESIZE))
            << "the parts' pages are moved into the store, not left beside it";
    }
}

// The store is sized for 24 hours but only what a load writes becomes resident, and a
// later load gives back what an earlier one wrote. Lookups past the samples read as
// an empty store always has.
TEST_F(EyeTraceStoreTest, TheStoreHoldsMemoryForTheRecordingOnly) {
    auto recordingOf = [](int64_t ms) {
        std::string text = "MSG\t1000 SYNCTIME\n";
        for (int64_t t = 1000; t < 1000 + ms; t++)
            text += std::to_string(t) + "\t 100.0\t 200.0\t 1100.0\n";
        return text;
    };
    // Large pages, where the system gives them, round each end up by one.
    const size_t slack = 4 << 20;
    Recording recording;
    EXPECT_EQ(eyeTraceResidentBytes(recording), 0u) << "no store before the first load";

    const int64_t longMs = 600000, shortMs = 2000;
    write(recordingOf(longMs));
    load(recording, false);
    ASSERT_NE(recording.eyeTrace, nullptr);
    size_t longBytes = eyeTraceResidentBytes(recording);
    EXPECT_GE(longBytes, (size_t)longMs * sizeof(EyeSample) - (size_t)sysconf(_SC_PAGESIZE));
    EXPECT_LE(longBytes, (size_t)longMs * sizeof(EyeSample) + slack);

    write(recordingOf(shortMs));
    load(recording, false);
    EXPECT_LE(eyeTraceResidentBytes(recording), (size_t)shortMs * sizeof(EyeSample) + slack);
    float x = -1, y = -1;
    ASSERT_TRUE(lookupGaze(recording, shortMs - 1, &x, &y));
    EXPECT_EQ(x, 100.0f);
    EXPECT_EQ(y, 200.0f);
    for (int64_t ms : {shortMs + 1, longMs - 1, EYE_TRACE_ENTRIES - 1}) {
        ASSERT_TRUE(lookupGaze(recording, ms, &x, &y)) << ms;
        EXPECT_EQ(x, 0.0f) << ms;
        EXPECT_EQ(y, 0.0f) << ms;
    }
    EXPECT_FALSE(lookupGaze(recording, EYE_TRACE_ENTRIES, &x, &y));

    freeRecording(recording);
    EXPECT_EQ(eyeTraceResidentBytes(recording), 0u);
}

} // namespace
