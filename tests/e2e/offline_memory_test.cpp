// gazeburn -offline's threads under -memory: the budget given sets libx264's frame
// threads, one that cannot be met still renders (with a notice), and sizes that mean
// nothing are refused before anything is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "render/render.h"
#include "support/movie_reader.h"
#include "support/run_program.h"

namespace {

// A number from the settings line libx264 writes into its stream; -1 when not there.
int x264Setting(const std::string &stream, const std::string &name) {
    size_t at = stream.find(" " + name + "=");
    return at == std::string::npos ? -1 : atoi(stream.c_str() + at + name.size() + 2);
}

class OfflineMemoryOptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        // Three small pictures: the settings line is written before the first, and the
        // budgets below are scaled to the picture.
        movie = dir + "/film.mp4";
        ASSERT_TRUE(writeMovie(largeMovie(movie, 0.12, 640, 360, 25, AV_CODEC_ID_H264), nullptr));
        AscFixture asc;
        asc.header("DATE: Wed Aug 20 07:17:25 2014").syncTime(1000);
        asc.samples(1000, 1400, 1, 320, 180);
        ASSERT_TRUE(writeAscFile(asc, dir + "/film.asc"));
        // -offline only reads a named offsets file, which must be there: as a player saves it.
        writeFile(dir + "/film.driftoffsets", "Time x y\n1000 0 0\n");
    }
    void TearDown() override { removeTree(dir); }

    RunResult render(const std::string &output, const std::vector<std::string> &extra) {
        std::vector<std::string> args = {
            "-offline", "-ascfile", dir + "/film.asc", "-offfile", dir + "/film.driftoffsets",
            "-outfile", output};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(movie);
        RunOptions options;
        options.timeoutSeconds = 120;
        return runProgram(GAZEBURN_PATH, args, options);
    }

    std::string dir, movie;
};

TEST_F(OfflineMemoryOptionTest, MemoryBudgetSetsTheFrameThreads) {
    int cores = probeOfflineMachine().cores;
    auto planned = [&](int64_t budget) {
        return planOfflineEncoder(cores, budget, offlineDecoderThreads(cores, 640, 360), 640, 360,
                                  640, 360);
    };
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        int threads;
        bool notice;
    } cases[] = {
        {"86M: fewer frame threads", {"-memory", "86M"}, planned(86 << 20).frameThreads, false},
        {"8G: as many as without a budget",
         {"-memory", "8G"},
         planned(int64_t{8} << 30).frameThreads,
         false},
        {"70M: less than any render needs: one thread, and said", {"-memory", "70M"}, 1, true},
        {"-threads wins over -memory", {"-memory", "70M", "-threads", "3"}, 3, false},
    };
    // The first budget must be one that cuts the threads where there are cores to cut.
    if (cores >= 4) {
        EXPECT_LT(cases[0].threads, cases[1].threads);
    }
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string output = dir + "/out" + std::to_string(n++) + ".mp4";
        RunResult result = render(output, c.extra);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(x264Setting(readFile(output), "threads"), c.threads);
        bool said = result.err.find("Notice: -memory is less than a 640x360 render needs "
                                    "(about ") != std::string::npos;
        EXPECT_EQ(said, c.notice) << result.err;
        DecodedMovie decoded;
        std::string error;
        ASSERT_TRUE(readMovie(output, &decoded, &error)) << error;
        EXPECT_EQ(decoded.frames.size(), 3u);
    }
    // The budget is only planned in: a budget that is met is not worth a word, and
    // without -memory nothing is said either.
    RunResult plain = render(dir + "/plain.mp4", {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("-memory"), std::string::npos) << plain.err;
    // MPEG-4 (.avi) takes no threads from the budget: nothing to say there either.
    RunResult mpeg4 = render(dir + "/small.avi", {"-memory", "70M"});
    ASSERT_EQ(mpeg4.status, 0) << mpeg4.err;
    EXPECT_EQ(mpeg4.err.find("-memory"), std::string::npos) << mpeg4.err;
}

TEST_F(OfflineMemoryOptionTest, MemorySizesThatMeanNothingAreRefused) {
    for (const char *size : {"12x", "0", "-2G", "512K", "2GB", "G"}) {
        SCOPED_TRACE(size);
        std::string output = dir + "/refused.mp4";
        RunResult result = render(output, {"-memory", size});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(
            result.err.find(std::string("-memory ") + size + ": the memory must be 1M or more"),
            std::string::npos)
            << result.err;
        EXPECT_FALSE(fileExists(output));
    }
    RunResult missing =
        runProgram(GAZEBURN_PATH, {"-offline", "-outfile", dir + "/x.mp4", movie, "-memory"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("missing argument for option '-memory'"), std::string::npos)
        << missing.err;
}

} // namespace
