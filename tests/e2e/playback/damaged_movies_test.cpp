// Damaged movies: every fixture movie with bytes flipped, cut off or spliced in, played
// headless for a few seconds. Whatever the demuxer and decoders make of the damage, the
// program must neither crash nor hang, and it must end through its orderly exit with the
// operator's offsets saved.
//
// The damage is made from a fixed seed, so a failing variant is made again exactly by
// running the test again; its description names the bytes that were changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/run_program.h"

namespace {

const uint32_t seed = 20140820;
const double movieSeconds = 4;
const int parallelRuns = 8;
const double signalSeconds = 2; // SIGTERM after this much playing

struct Preset {
    const char *name;
    MovieSpec (*make)(const std::string &, double);
    const char *extension; // the one the preset's container goes with
};

const Preset presets[] = {
    {"video-only", videoOnlyMovie, ".avi"},      {"audio+video", audioVideoMovie, ".mkv"},
    {"audio-only", audioOnlyMovie, ".wav"},      {"two-video", twoVideoStreamsMovie, ".mkv"},
    {"two-audio", twoAudioStreamsMovie, ".mov"}, {"surround", surroundAudioMovie, ".mov"},
    {"anamorphic", palAnamorphicMovie, ".mkv"},  {"no-timestamps", noTimestampsMovie, ".h264"},
    {"dts-only", dtsOnlyMovie, ".avi"},          {"subtitled", subtitledMovie, ".mkv"},
};

using Bytes = std::string;

// One way of damaging a file: changes `bytes` in place, drawing from `random`, and
// appends what it did to `what`. `donor` is another preset's file, for splices.
struct Damage {
    const char *name;
    std::function<void(Bytes &bytes, const Bytes &donor, std::mt19937 &random, std::string &what)>
        apply;
};

size_t pick(std::mt19937 &random, size_t below) {
    return below == 0 ? 0 : std::uniform_int_distribution<size_t>(0, below - 1)(random);
}

void flipBytes(Bytes &bytes, std::mt19937 &random, size_t within, int count, std::string &what) {
    within = std::min(within, bytes.size());
    what += " flip";
    for (int i = 0; i < count && within > 0; ++i) {
        size_t at = pick(random, within);
        uint8_t mask = (uint8_t)(1 + pick(random, 255));
        bytes[at] = (char)(bytes[at] ^ mask);
        what += " " + std::to_string(at) + "^" + std::to_string(mask);
    }
}

void truncateBytes(Bytes &bytes, std::mt19937 &random, std::string &what) {
    // Cuts anywhere, the header included; at least one byte stays.
    size_t keep = 1 + pick(random, bytes.size() - 1);
    bytes.resize(keep);
    what += " cut at " + std::to_string(keep);
}

const Damage damages[] = {
    // Containers keep their stream descriptions at the front.
    {"flip-header",
     [](Bytes &b, const Bytes &, std::mt19937 &r, std::string &w) { flipBytes(b, r, 4096, 8, w); }},
    {"flip-anywhere", [](Bytes &b, const Bytes &, std::mt19937 &r,
                         std::string &w) { flipBytes(b, r, b.size(), 64, w); }},
    {"truncate",
     [](Bytes &b, const Bytes &, std::mt19937 &r, std::string &w) { truncateBytes(b, r, w); }},
    // A block of the file copied over another place of itself: well-formed packets
    // where the demuxer expects others.
    {"splice-self",
     [](Bytes &b, const Bytes &, std::mt19937 &r, std::string &w) {
         size_t length = 1 + pick(r, std::min<size_t>(b.size() / 4, 65536));
         size_t from = pick(r, b.size() - length);
         size_t to = pick(r, b.size() - length);
         Bytes block = b.substr(from, length);
         b.replace(to, length, block);
         w += " copy " + std::to_string(length) + " from " + std::to_string(from) + " to " +
              std::to_string(to);
     }},
    // A block of another container's file inserted: the sizes after it are all off.
    {"splice-foreign",
     [](Bytes &b, const Bytes &donor, std::mt19937 &r, std::string &w) {
         size_t length = 1 + pick(r, std::min<size_t>(donor.size(), 32768));
         size_t from = pick(r, donor.size() - length);
         size_t to = pick(r, b.size());
         b.insert(to, donor.substr(from, length));
         w += " insert " + std::to_string(length) + " donor bytes from " + std::to_string(from) +
              " at " + std::to_string(to);
     }},
    {"truncate+flip",
     [](Bytes &b, const Bytes &, std::mt19937 &r, std::string &w) {
         truncateBytes(b, r, w);
         flipBytes(b, r, b.size(), 16, w);
     }},
};

struct Variant {
    std::string name;  // preset/damage, for messages
    std::string what;  // the changes made
    std::string movie; // the damaged file
    std::string offsets;
    bool gazeburn = false;
    RunResult result;
};

// Two trials; no offsets file exists at the start, so each run saves the two zero
// offsets of the trial starts.
const char *expectedOffsets = "Time x y\n1000 0 0\n3000 0 0\n";

class DamagedMovies : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        asc = dir + "/rec.asc";
        AscFixture recording;
        recording.syncTime(1000).samples(1000, 2998, 4, 100, 80);
        recording.syncTime(3000).samples(3000, 6000, 4, 120, 90);
        ASSERT_TRUE(writeAscFile(recording, asc));
        for (const Preset &preset : presets) {
            std::string error;
            MovieSpec spec = preset.make(dir + "/" + preset.name + preset.extension, movieSeconds);
            ASSERT_TRUE(writeMovie(spec, &error)) << preset.name << ": " << error;
            originals.push_back(readFile(spec.path));
            ASSERT_FALSE(originals.back().empty()) << preset.name;
        }
    }
    void TearDown() override {
        if (!dir.empty()) removeTree(dir);
    }

    // Every preset with every damage, each from a seed of its own.
    std::vector<Variant> makeVariants() {
        std::vector<Variant> variants;
        const size_t presetCount = std::size(presets);
        for (size_t p = 0; p < presetCount; ++p)
            for (size_t d = 0; d < std::size(damages); ++d) {
                Variant v;
                v.name = std::string(presets[p].name) + "/" + damages[d].name;
                std::mt19937 random(seed + (uint32_t)(p * 100 + d));
                Bytes bytes = originals[p];
                damages[d].apply(bytes, originals[(p + 1 + d) % presetCount], random, v.what);
                std::string stem = dir + "/v" + std::to_string(variants.size());
                v.movie = stem + presets[p].extension;
                v.offsets = stem + ".driftoffsets";
                writeFile(v.movie, bytes);
                variants.push_back(v);
            }
        return variants;
    }

    // Plays every variant, `parallelRuns` at a time, and checks each run's end.
    static void runAll(std::vector<Variant> &variants) {
        std::atomic<size_t> next{0};
        auto worker = [&variants, &next]() {
            for (size_t i = next++; i < variants.size(); i = next++) runOne(variants[i]);
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < parallelRuns; ++t) threads.emplace_back(worker);
        for (std::thread &t : threads) t.join();

        for (const Variant &v : variants) {
            const RunResult &r = v.result;
            SCOPED_TRACE(v.name + ":" + v.what);
            EXPECT_FALSE(r.timedOut) << "still running " << r.seconds << " s after the start";
            EXPECT_LT(r.status, 128) << "killed by signal " << r.status - 128 << "\n" << r.err;
            if (v.gazeburn) {
                // A movie that does not open leaves nothing to render: no output file,
                // status 1, after the engine's open message (it starts with the name).
                bool rendered = fileExists(v.offsets + ".out.avi");
                EXPECT_EQ(r.status, rendered ? 0 : 1) << r.err;
                if (!rendered) {
                    EXPECT_NE(r.err.find(v.movie + ": "), std::string::npos) << r.err;
                }
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
            }
            EXPECT_NE(r.out.find("Drift offsets saved in " + v.offsets), std::string::npos)
                << r.err;
            EXPECT_EQ(readFile(v.offsets), expectedOffsets) << r.err;
        }
    }

    // How many runs played until the SIGTERM and how many ended by themselves before it:
    // vistrue does not stop at the end of a movie, so those were refused at the open
    // and left through the demultiplexing thread's quit path.
    static void countOutcomes(const std::vector<Variant> &variants, int *played, int *refused) {
        *played = *refused = 0;
        for (const Variant &v : variants) {
            bool early = v.result.seconds < signalSeconds;
            ++*(early ? refused : played);
            if (getenv("DAMAGED_MOVIES_VERBOSE"))
                printf("%-28s %s status %d %.1f s\n", v.name.c_str(), early ? "refused" : "played ",
                       v.result.status, v.result.seconds);
        }
    }

    static void runOne(Variant &v) {
        const char *program = v.gazeburn ? GAZEBURN_PATH : VISTRUE_PATH;
        std::vector<std::string> args = {"-ascfile", dirOf(v.offsets) + "/rec.asc", "-offfile",
                                         v.offsets};
        if (v.gazeburn) args.insert(args.end(), {"-outfile", v.offsets + ".out.avi"});
        args.push_back(v.movie);
        RunOptions options;
        options.signalAfterSeconds = signalSeconds;
        options.signalNumber = SIGTERM;
        // The run must be over well within this after the SIGTERM; loaded with eight
        // runs at once, the orderly exit takes a few tenths of a second.
        options.timeoutSeconds = options.signalAfterSeconds + 10;
        v.result = runProgram(program, args, options);
    }

    static std::string dirOf(const std::string &path) {
        return path.substr(0, path.find_last_of('/'));
    }

    std::string dir, asc;
    std::vector<Bytes> originals;
};

TEST_F(DamagedMovies, VistruePlaysEveryDamagedVariantAndSavesTheOffsetsAtExit) {
    std::vector<Variant> variants = makeVariants();
    ASSERT_GE(variants.size(), 50u);
    runAll(variants);
    // The damage must reach both paths, or it tests less than it claims.
    int played = 0, refused = 0;
    countOutcomes(variants, &played, &refused);
    EXPECT_GE(played, 10);
    EXPECT_GE(refused, 5);
}

TEST_F(DamagedMovies, GazeburnRendersDamagedVariantsAndSavesTheOffsetsAtExit) {
    // A sample across containers and damages; the output itself may be anything.
    std::vector<Variant> all = makeVariants();
    std::vector<Variant> variants;
    for (size_t i = 0; i < all.size(); i += 7) {
        all[i].gazeburn = true;
        variants.push_back(all[i]);
    }
    ASSERT_GE(variants.size(), 8u);
    runAll(variants);
}

} // namespace
