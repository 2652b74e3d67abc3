// The export's pieces alone: the exact sums, the texts kept from a sample line, and the
// trial each row is labelled with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/export.h"
#include "eyedata/eyedata.h"

// The trial table the row lookups read.
static Recording recording;

namespace {

std::string sum(const std::string &text, int32_t offset) {
    // Exactly the room the contract asks for, so that a write beyond it shows under the
    // address sanitizer and in the length check.
    std::vector<char> out(text.size() + 13);
    char *end = writeDecimalSum(out.data(), text.data(), text.size(), offset);
    EXPECT_LE(end - out.data(), (ptrdiff_t)out.size()) << text << " + " << offset;
    return std::string(out.data(), end);
}

// Short numbers take 64-bit arithmetic, long ones (more than ten digits, or more than
// nine after the dot) digit strings: both must give the exact decimal sum.
TEST(ExportDecimalSum, AddsTheOffsetExactlyWithTheTextsOwnDigits) {
    struct Case {
        const char *text;
        int32_t offset;
        const char *expected;
    };
    const Case cases[] = {
        {"10.0", 0, "10.0"}, // no offset: the text as recorded
        {"-0.0", 0, "-0.0"},
        {"10.0", 1, "11.0"},
        {"0.5", -1, "-0.5"},
        {"-0.5", 1, "0.5"},
        {"1.5", -1, "0.5"}, // a digit before the dot
        {"-1.5", 1, "-0.5"},
        {"-3", 3, "0"},      // no sign on a zero
        {"-1.0", 1, "0.0"},  // nor with a fraction
        {"5.", 2, "7."},     // a trailing dot stays
        {".25", 1, "1.25"},  // a leading dot gains its digit
        {"+3.5", -3, "0.5"}, // a plus sign goes
        {"123.450", -200, "-76.550"},
        {"9.999999999", 1, "10.999999999"},
        {"0.5", INT32_MIN, "-2147483647.5"},
        {"0.5", INT32_MAX, "2147483647.5"},
        {"00001.5", 1, "2.5"},
        // Long forms.
        {"12345678901.5", 1, "12345678902.5"},
        {"99999999999.99", 1, "100000000000.99"},
        {"0.1234567890123", -1, "-0.8765432109877"},
        {"-12345678901.25", 2000000000, "-10345678901.25"},
        {"1.00000000000", -1, "0.00000000000"},
        {"-1.00000000000", 1, "0.00000000000"},
        {"0000000001.5", 1, "2.5"},
        {"12345678901234567890.25", -2, "12345678901234567888.25"},
        {"-12345678901234567890.5", 3, "-12345678901234567887.5"},
        {"0.00000000001", -2, "-1.99999999999"},
    };
    for (const Case &c : cases) EXPECT_EQ(sum(c.text, c.offset), c.expected) << c.text;
}

struct Kept {
    std::string x, y;
};

// The texts kept from `line`, read from a buffer of exactly its length (as the loader's
// block ends there at worst).
Kept keep(const std::string &line, bool gazeKnown = true) {
    std::vector<char> text(line.begin(), line.end());
    EyeSampleLine sample{};
    sample.time = 1000;
    sample.text = text.data();
    sample.length = text.size();
    sample.gazeKnown = gazeKnown;
    if (gazeKnown) {
        // What the loader stores: the numbers as "%ld %f %f" reads them.
        char *end = nullptr;
        strtol(text.data(), &end, 10);
        sample.x = strtof(end, &end);
        sample.y = strtof(end, &end);
    }
    std::vector<char> out(line.size() + RECORD_EXTRA);
    uint16_t lengths[2] = {99, 99};
    keepGazeTexts(sample, out.data(), lengths);
    return {std::string(out.data(), lengths[0]), std::string(out.data() + lengths[0], lengths[1])};
}

// Lines of 32 bytes or more have their first fields found all at once, shorter ones
// field by field: every case is read in both forms (the long one with the columns a
// binocular recorder writes after the position) and must keep the same texts.
TEST(ExportFields, KeepsThePositionAsWrittenInShortAndLongLines) {
    struct Case {
        const char *fields; // time, x, y
        const char *x, *y;
    };
    const Case cases[] = {
        {"1000\t10.0\t20.0", "10.0", "20.0"},
        {"1000 512.3 -4.5", "512.3", "-4.5"},
        {"1000\t  +3.25\t  7.", "+3.25", "7."},
        {"1000\t.5\t-.5", ".5", "-.5"},
        {"1000\t3\t4", "3", "4"},
        // What the loader reads only with the library: the stored value, shortest.
        {"1000\t1e2\t2.5e1", "100", "25"},
        {"1000\t1.5E1\t-0.25e1", "15", "-2.5"},
    };
    const char *endings[] = {"\n", "\r\n", "\t0.0\n", "\t  900.0\t  901.0\t  902.0\t.....\n"};
    for (const Case &c : cases) {
        for (const char *ending : endings) {
            std::string line = std::string(c.fields) + ending;
            SCOPED_TRACE(line);
            Kept kept = keep(line);
            EXPECT_EQ(kept.x, c.x);
            EXPECT_EQ(kept.y, c.y);
        }
    }
}

TEST(ExportFields, LinesTheFastPathLeavesToTheFieldReader) {
    static const char withNul[] = "1000\t10.0\t20.0\0 junk after the end of the line\n";
    struct Case {
        std::string line;
        const char *x, *y;
    };
    const Case cases[] = {
        // The position ends beyond the first 32 bytes.
        {"1000\t" + std::string(30, ' ') + "10.0\t20.0\t0.0\n", "10.0", "20.0"},
        // A NUL among the first 32 bytes ends the line there.
        {std::string(withNul, sizeof withNul - 1), "10.0", "20.0"},
        // The last line of a file, without its line end, short and long.
        {"1000 10.0 20.0", "10.0", "20.0"},
        {"1000\t10.0\t20.0\t  900.0\t  901.0\t  902.0", "10.0", "20.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Kept kept = keep(c.line);
        EXPECT_EQ(kept.x, c.x);
        EXPECT_EQ(kept.y, c.y);
    }
    // A missing position keeps nothing, whatever the line holds.
    for (const char *line :
         {"1000\t   .\t   .\t0.0\n", "1000\t10.0\t20.0\t0.0\t  900.0\t  901.0\n"}) {
        Kept kept = keep(line, false);
        EXPECT_EQ(kept.x, "") << line;
        EXPECT_EQ(kept.y, "") << line;
    }
}

// The trial table as the loader leaves it: the starts, the index of the last stored
// sample, -1.
void setTrials(std::vector<int32_t> starts, int32_t lastIndex) {
    recording.trialCount = (int32_t)starts.size();
    recording.trialStarts = std::move(starts);
    recording.trialStarts.push_back(lastIndex);
    recording.trialStarts.push_back(-1);
}

// A trial's rows run from the millisecond after its start to its end, the next start
// included (the offset in force there is still the trial before's); none at or before
// the first start, none at or after the end of the data.
TEST(ExportTrials, ARowAtATrialStartIsTheTrialBefores) {
    struct Case {
        int64_t ms;
        int32_t trial;
    };
    setTrials({0, 100, 250}, 400);
    const Case cases[] = {
        {0, 0},   {1, 1},   {99, 1},  {100, 1}, {101, 2},  {250, 2},
        {251, 3}, {399, 3}, {400, 0}, {401, 0}, {5000, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(rowTrial(recording, c.ms), c.trial) << "at " << c.ms;

    // Two starts on one millisecond: the first of them is empty, and its start is the
    // trial before's row as any start is.
    setTrials({0, 100, 100, 300}, 500);
    const Case shared[] = {{100, 1}, {101, 3}, {300, 3}, {301, 4}, {499, 4}, {500, 0}};
    for (const Case &c : shared) EXPECT_EQ(rowTrial(recording, c.ms), c.trial) << "at " << c.ms;

    // Without trials no row has one.
    setTrials({}, 0);
    for (int64_t ms : {0, 1, 100}) EXPECT_EQ(rowTrial(recording, ms), 0) << "at " << ms;
}

} // namespace
