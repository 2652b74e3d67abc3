// The BIDS export's files against the standard's own rules: every field and column
// that the schema files require (read from the shared data when they are there), the
// screen argument, and the gzip members the files are made of.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "export/export.h"
#include "fixtures/asc_fixture.h"
#include "support/run_program.h"

namespace {

// Exports one small binocular recording to a temporary directory and compares the JSON files
// written there with rules read from the BIDS schema's YAML. The YAML and JSON are read by plain
// text search, so the helpers depend on the indentation and spacing of those files and are no
// general parsers. exportFixture builds the recording, points the global programProfile at this
// empty profile and runs exportBids; the tests then open the results by the names that
// Export::file composes. Two further tests need no export: one checks the parsing of the screen
// argument, the other reads back gzip members written in a row.
const ProgramProfile quietProfile = {};

const std::string schemaDir = std::string(SHARED_DATA_DIR) + "/bids";

// A file that cannot be opened gives an empty string, which is how the schema test notices missing
// data and skips.
std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line end at the very end of the text adds no empty last line, but blank lines in between are
// kept, so callers have to skip them.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

size_t indentOf(const std::string &line) {
    return line.find_first_not_of(' ');
}

// The dash is stripped at the front only, as the mark of a YAML list item: `  - "left"` becomes
// `left`, while a dash inside or at the end of a word stays.
std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" -\"'");
    size_t last = text.find_last_not_of(" \"'");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The column or field name a schema key stands for ("timestamp__eyetrack" is the
// column "timestamp" with eye-tracking's definition).
std::string nameOf(const std::string &key) {
    // Without a double underscore find gives npos, and substr then returns the whole key.
    return key.substr(0, key.find("__"));
}

// A rule group of a schema file: its `key:` block's entries marked `required`, and the
// list under `initial_columns`.
struct Rule {
    std::vector<std::string> required;
    // Kept in the order of the file, since the test compares them with the export's columns
    // position by position.
    std::vector<std::string> initialColumns;
};

// Goes by indentation alone: a group name stands at column 0, a block name at two spaces, and
// deeper lines belong to the block above them. A group or block that is not found gives empty
// lists, not an error, so callers check the sizes before they rely on a loop over them.
Rule readRule(const std::string &text, const std::string &group, const std::string &block) {
    Rule rule;
    std::vector<std::string> lines = linesOf(text);
    bool inGroup = false;
    std::string inBlock;
    for (const std::string &line : lines) {
        // Blank lines and comments at column 0 must go first, or a comment would count as a new
        // top-level key and end the group.
        if (line.empty() || line[0] == '#') continue;
        size_t indent = indentOf(line);
        if (indent == 0) {
            inGroup = line == group + ":";
            // The block name belongs to the group just left; without the reset, deep lines of the
            // next group could be counted under it.
            inBlock.clear();
            continue;
        }
        if (!inGroup) continue;
        std::string content = line.substr(indent);
        if (indent == 2) {
            inBlock = content.substr(0, content.find(':'));
            continue;
        }
        // The level has to stand on the key's own line: `    timestamp__eyetrack: required` in the
        // wanted block adds "timestamp".
        if (inBlock == block && content.find(": required") != std::string::npos)
            rule.required.push_back(nameOf(trim(content.substr(0, content.find(':')))));
        // These are list items, not keys, so the whole line is the name: `    -
        // timestamp__eyetrack` gives "timestamp". The list is a neighbour of the wanted block, so
        // it is collected whatever `block` is.
        if (inBlock == "initial_columns") rule.initialColumns.push_back(nameOf(trim(content)));
    }
    return rule;
}

// The `ScreenX` names that a check of eyetrack.yaml asks of StimulusPresentation.
std::vector<std::string> stimulusFieldsChecked(const std::string &text) {
    // Two spellings count: a member access, `StimulusPresentation.X`, and a membership check, `"X"
    // in ...StimulusPresentation`. Names are not made unique, so the caller's count is one of
    // mentions.
    std::vector<std::string> fields;
    std::string marker = "StimulusPresentation.";
    for (const std::string &line : linesOf(text)) {
        for (size_t at = line.find(marker); at != std::string::npos;
             at = line.find(marker, at + 1)) {
            size_t start = at + marker.size();
            // The name ends at the first character that is not a letter. If it runs to the end of
            // the line, `end` is npos and substr cuts the length to what is left.
            size_t end = line.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", start);
            fields.push_back(line.substr(start, end - start));
        }
        size_t quoted = line.find("\" in associations.events.sidecar.StimulusPresentation");
        if (quoted != std::string::npos) {
            // The match begins at the name's closing quote, so the search goes backwards from just
            // before it. With the opening quote at 0 and the closing one at 11, the ten characters
            // of `ScreenSize` from 1 on are taken.
            size_t open = line.rfind('"', quoted - 1);
            fields.push_back(line.substr(open + 1, quoted - open - 1));
        }
    }
    return fields;
}

// The values a metadata.yaml entry allows (its `enum:` list).
std::vector<std::string> enumOf(const std::string &metadata, const std::string &name) {
    std::vector<std::string> values;
    bool inEntry = false, inEnum = false;
    for (const std::string &line : linesOf(metadata)) {
        if (line.empty()) continue;
        if (indentOf(line) == 0) {
            inEntry = line == name + ":";
            inEnum = false;
            continue;
        }
        if (!inEntry) continue;
        if (trim(line) == "enum:") {
            inEnum = true;
            continue;
        }
        // The first line after `enum:` that is not a list item ends the list, so lists under later
        // keys of the same entry are not mixed in. Empty lines were skipped above and do not end
        // it.
        if (inEnum && line.find("- ") != std::string::npos)
            values.push_back(trim(line));
        else
            inEnum = false;
    }
    return values;
}

// Matches at any depth of the JSON, and only with the colon right after the closing quote, so a
// string value of the same text does not count as a key.
bool hasKey(const std::string &json, const std::string &key) {
    return json.find("\"" + key + "\":") != std::string::npos;
}

// The strings of the JSON list after `"key": [`.
std::vector<std::string> listOf(const std::string &json, const std::string &key) {
    std::vector<std::string> items;
    size_t at = json.find("\"" + key + "\": [");
    if (at == std::string::npos) return items;
    // The list is taken to end at the first closing bracket, so this holds for flat lists whose
    // strings contain no bracket and no escaped quote.
    size_t end = json.find(']', at);
    std::string list = json.substr(at, end - at);
    // `list` starts at the key's own opening quote. For "Columns", seven letters, the search
    // starts at index 10, past the key's closing quote at 8, so that the key is not read as the
    // first item.
    for (size_t open = list.find('"', key.size() + 3); open != std::string::npos;) {
        size_t close = list.find('"', open + 1);
        items.push_back(list.substr(open + 1, close - open - 1));
        open = list.find('"', close + 1);
    }
    return items;
}

// Gives an empty string both for a missing key and for a value that is not a string, as the
// opening quote is part of the search text.
std::string stringOf(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 5;
    return json.substr(start, json.find('"', start) - start);
}

// A binocular recording in the tracker's own layout, with its header and block lines.
AscFixture binocularRecording() {
    // The tests expect values from these lines: corners 0 to 1023 and 0 to 767 mean 1024 by 768
    // pixels, PUPIL DIAMETER has to show up in the description of the pupil column, and RATE
    // 500.00 becomes the sampling frequency. The samples, one every 2 ms, agree with that rate.
    AscFixture asc;
    asc.header("VERSION: EYELINK II 1").header("EYELINK II CL v5.03 Jul  3 2014");
    asc.message(900, "DISPLAY_COORDS 0 0 1023 767");
    asc.raw("START\t950 \tLEFT\tRIGHT\tSAMPLES\tEVENTS");
    asc.raw("PUPIL\tDIAMETER");
    asc.raw("SAMPLES\tGAZE\tLEFT\tRIGHT\tRATE\t 500.00\tTRACKING\tCR\tFILTER\t2");
    asc.syncTime(1000);
    for (int t = 1000; t < 1100; t += 2) asc.binocularSample(t, 500, 400, 520, 410);
    return asc;
}

struct Export {
    std::string dir;
    // The start that the exported names must have. exportFixture passes no subject, task or run,
    // so this is what exportBids arrives at from its settings.
    std::string base = "sub-01_task-movie_run-1";
    // For eye 1 and "physio.json" the name ends in `_run-1_recording-eye1_physio.json`.
    std::string file(int eye, const std::string &suffix) const {
        return dir + "/out/" + base + "_recording-eye" + std::to_string(eye) + "_" + suffix;
    }
};

// The caller owns the directory and removes it with removeTree once it has read the files.
Export exportFixture(bool withScreen) {
    Export result;
    result.dir = makeTempDir();
    EXPECT_TRUE(writeAscFile(binocularRecording(), result.dir + "/rec.asc"));
    programProfile = &quietProfile;
    // The settings hold plain pointers into these two strings, so the strings must live until
    // exportBids has returned.
    std::string recording = result.dir + "/rec.asc", out = result.dir + "/out";
    ExportSettings settings;
    settings.recordingName = recording.c_str();
    settings.outputName = out.c_str();
    settings.screenGiven = withScreen;
    // Filled in even when withScreen is false: the sizes must then stay out of the export because
    // of screenGiven, not because there are none to write.
    settings.screen = {1024, 768, 380, 290, 600};
    // Keeps what the export prints on standard error out of the test's output; the captured text
    // is dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(exportBids(settings), EXIT_STATUS_OK);
    testing::internal::GetCapturedStderr();
    return result;
}

TEST(BidsSchema, RequiredFieldsAndColumnsAreInTheExport) {
    std::string physioRules = readText(schemaDir + "/physio.yaml");
    std::string sidecarRules = readText(schemaDir + "/continuous.yaml");
    std::string checks = readText(schemaDir + "/eyetrack.yaml");
    std::string metadata = readText(schemaDir + "/metadata.yaml");
    if (physioRules.empty() || sidecarRules.empty() || checks.empty() || metadata.empty())
        GTEST_SKIP() << "the BIDS schema files are not in " << schemaDir;

    // The rules as read: the three fields of every continuous recording, the two of
    // eye tracking.
    ASSERT_EQ(readRule(sidecarRules, "Continuous", "fields").required.size(), 3u);
    // The fixed counts guard the loops below: if readRule found nothing, each loop would run zero
    // times and the test would pass without having checked a field.
    ASSERT_EQ(readRule(sidecarRules, "EyeTrack", "fields").required.size(), 2u);
    Export done = exportFixture(true);
    for (int eye : {1, 2}) {
        std::string physio = readText(done.file(eye, "physio.json"));
        std::string events = readText(done.file(eye, "physioevents.json"));
        ASSERT_FALSE(physio.empty()) << done.file(eye, "physio.json");
        ASSERT_FALSE(events.empty());

        for (const char *group : {"Continuous", "EyeTrack"})
            for (const std::string &field : readRule(sidecarRules, group, "fields").required)
                EXPECT_TRUE(hasKey(physio, field)) << group << " needs " << field;
        for (const std::string &field : readRule(sidecarRules, "PhysioEvents", "fields").required)
            EXPECT_TRUE(hasKey(events, field)) << "PhysioEvents needs " << field;

        // The columns: the required ones named, the initial ones first and in order.
        std::vector<std::string> columns = listOf(physio, "Columns");
        Rule physioColumns = readRule(physioRules, "PhysioEyeTracking", "columns");
        ASSERT_FALSE(physioColumns.required.empty());
        for (const std::string &column : physioColumns.required)
            EXPECT_NE(std::find(columns.begin(), columns.end(), column), columns.end()) << column;
        // at() throws when the export has fewer columns than the schema's initial list, so a short
        // list fails the test instead of being read past its end.
        for (size_t i = 0; i < physioColumns.initialColumns.size(); i++)
            EXPECT_EQ(columns.at(i), physioColumns.initialColumns[i]);
        std::vector<std::string> eventColumns = listOf(events, "Columns");
        Rule eventRule = readRule(physioRules, "PhysioEventsColumns", "columns");
        for (const std::string &column : eventRule.required)
            EXPECT_NE(std::find(eventColumns.begin(), eventColumns.end(), column),
                      eventColumns.end())
                << column;
        EXPECT_EQ(eventColumns.at(0), eventRule.initialColumns.at(0));

        // The validator's checks.
        std::vector<std::string> screenFields = stimulusFieldsChecked(checks);
        ASSERT_EQ(screenFields.size(), 4u);
        // The screen fields are looked up from this position on, so a key of the same name earlier
        // in the file does not count.
        size_t stimulus = events.find("\"StimulusPresentation\"");
        ASSERT_NE(stimulus, std::string::npos);
        for (const std::string &field : screenFields)
            EXPECT_TRUE(hasKey(events.substr(stimulus), field)) << field;
        // The events file has to name a column that the physio file of the same eye really
        // contains.
        std::string onsetSource = stringOf(events, "OnsetSource");
        EXPECT_NE(std::find(columns.begin(), columns.end(), onsetSource), columns.end());
        size_t pupil = physio.find("\"pupil_size\": {");
        ASSERT_NE(pupil, std::string::npos);
        EXPECT_NE(physio.find("diameter", pupil), std::string::npos);

        // Values the metadata allows.
        std::vector<std::string> eyes = enumOf(metadata, "RecordedEye");
        ASSERT_FALSE(eyes.empty());
        EXPECT_NE(std::find(eyes.begin(), eyes.end(), stringOf(physio, "RecordedEye")), eyes.end());
        EXPECT_EQ(stringOf(physio, "RecordedEye"), eye == 1 ? "left" : "right");
        std::vector<std::string> systems = enumOf(metadata, "SampleCoordinateSystem");
        EXPECT_NE(
            std::find(systems.begin(), systems.end(), stringOf(physio, "SampleCoordinateSystem")),
            systems.end());
        EXPECT_EQ(stringOf(physio, "PhysioType"), "eyetrack");
        EXPECT_NE(physio.find("\"SamplingFrequency\": 500,"), std::string::npos);
        // Units are required for the two coordinates.
        for (const char *column : {"x_coordinate", "y_coordinate"}) {
            // Cuts out the column's own object, up to its first closing brace, so that the Units
            // of another column cannot satisfy the check.
            size_t at = physio.find(std::string("\"") + column + "\": {");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(physio.substr(at, physio.find('}', at) - at).find("\"Units\""),
                      std::string::npos);
        }
    }
    removeTree(done.dir);
}

// Without -screen only the resolution is known: the two sizes stay out rather than
// being made up.
TEST(BidsSchema, WithoutTheScreenOnlyTheResolutionIsGiven) {
    Export done = exportFixture(false);
    std::string events = readText(done.file(1, "physioevents.json"));
    EXPECT_NE(events.find("\"ScreenResolution\": [1024, 768]"), std::string::npos) << events;
    EXPECT_EQ(events.find("ScreenSize"), std::string::npos);
    EXPECT_EQ(events.find("ScreenDistance"), std::string::npos);
    removeTree(done.dir);
}

TEST(BidsScreen, ReadsFiveNumbersAndRefusesTheRest) {
    // Exactly five numbers are taken. The two pixel counts must be whole, the three lengths may
    // have fractions, and zero, negative values, NaN and words are refused.
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {
        {"1920,1080,531,299,650", true},
        {"1024,768,380.5,290,600.25", true},
        {"1920,1080,531,299", false},
        {"1920,1080,531,299,650,1", false},
        {"1920.5,1080,531,299,650", false},
        {"1920,1080,0,299,650", false},
        {"1920,1080,-531,299,650", false},
        {"a,b,c,d,e", false},
        {"", false},
        {"1920,1080,531,299,nan", false},
    };
    for (const Case &c : cases) {
        ScreenGeometry screen;
        EXPECT_EQ(parseScreenGeometry(c.text, &screen), c.valid) << c.text;
    }
    ScreenGeometry screen;
    ASSERT_TRUE(parseScreenGeometry("1024,768,380.5,290,600.25", &screen));
    EXPECT_EQ(screen.widthPx, 1024);
    EXPECT_EQ(screen.heightPx, 768);
    EXPECT_DOUBLE_EQ(screen.widthMm, 380.5);
    EXPECT_DOUBLE_EQ(screen.heightMm, 290);
    EXPECT_DOUBLE_EQ(screen.distanceMm, 600.25);
}

// Members appended one after another read back as the one text, as any gzip reader
// takes them.
TEST(BidsGzip, MembersInARowAreOneFile) {
    // A text of 300000 characters, broken up by a digit at every seventh place, so that the data
    // is long and not one repeated byte. The second member is a short row of the kind a table
    // holds.
    std::string first(300000, 'a'), second = "12\t3.5\tn/a\n";
    for (size_t i = 0; i < first.size(); i += 7) first[i] = (char)('0' + i % 10);
    std::vector<unsigned char> compressed;
    ASSERT_TRUE(appendGzipMember(first.data(), first.size(), 1, compressed));
    ASSERT_TRUE(appendGzipMember(second.data(), second.size(), 1, compressed));
    // An empty member is valid too and must add nothing to the text that is read back.
    ASSERT_TRUE(appendGzipMember("", 0, 1, compressed));
    std::string dir = makeTempDir();
    std::string path = dir + "/two.gz";
    // Built from the iterator range because compressed data may hold NUL bytes, at which a C
    // string would end.
    writeFile(path, std::string(compressed.begin(), compressed.end()));
    EXPECT_EQ(readGzipFile(path), first + second);
    removeTree(dir);
}

} // namespace
