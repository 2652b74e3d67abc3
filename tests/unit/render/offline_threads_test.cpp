// -offline's choice of threads and look-ahead by the machine and the picture size, and
// the -memory sizes it is given.
#include <gtest/gtest.h>

#include <cstdint>

#include "options/options.h"
#include "render/render.h"

namespace {

// Checks how an offline run is planned: the decoder, encoder and look-ahead threads that a core
// count and picture size give, and the memory that limits them. The decoder's count is worked out
// first and goes into planOfflineEncoder, whose reported bytes must equal what
// estimateOfflineMemory gives for the finished plan. The budget test feeds made-up machines, the
// probe test asks the real one, and the last test covers the text form of a size.
constexpr int64_t MIB = int64_t{1} << 20;
constexpr int64_t GIB = int64_t{1} << 30;

// The table fits one frame thread per 96 rows, rounded to the nearest, then held to the cores the
// look-ahead leaves: 1080 rows give 11.25, so 11, while 1920 rows give 20 and are held to 15 - 3 =
// 12. Two cores still give two frame threads, and so does the tiny picture.
TEST(OfflineThreadsTest, EncoderPlanFollowsCoresPictureSizeAndBudget) {
    struct Case {
        const char *what;
        int cores;
        int64_t budget;
        int width, height;
        int frameThreads, lookaheadThreads;
        bool withinBudget;
    } cases[] = {
        // This machine's kind: 15 cores, 24 GB (a 6 GB budget).
        {"720p: one frame thread per 96 rows", 15, 6 * GIB, 1280, 720, 8, 3, true},
        {"1080p: one per 96 rows", 15, 6 * GIB, 1920, 1080, 11, 3, true},
        {"2160p: the cores the look-ahead leaves", 15, 6 * GIB, 3840, 2160, 12, 3, true},
        {"a small picture: few rows, few threads", 15, 6 * GIB, 640, 360, 4, 3, true},
        {"a portrait 1080p: its rows count", 15, 6 * GIB, 1080, 1920, 12, 3, true},
        // CI: 2 cores. Two frame threads at every size, the look-ahead on one.
        {"2 cores, 720p", 2, 6 * GIB, 1280, 720, 2, 1, true},
        {"2 cores, 1080p", 2, 6 * GIB, 1920, 1080, 2, 1, true},
        {"2 cores, 2160p", 2, 6 * GIB, 3840, 2160, 2, 1, true},
        {"1 core", 1, 6 * GIB, 1920, 1080, 1, 1, true},
        {"4 cores, 2160p", 4, 6 * GIB, 3840, 2160, 3, 1, true},
        {"64 cores, 2160p: the rows bound it", 64, 16 * GIB, 3840, 2160, 23, 16, true},
        // The budget cuts the frame threads, never below one.
        {"2160p in 1 GiB", 15, 1 * GIB, 3840, 2160, 4, 3, true},
        {"1080p in 300 MiB", 15, 300 * MIB, 1920, 1080, 4, 3, true},
        {"2160p in 100 MiB: one thread, over budget", 15, 100 * MIB, 3840, 2160, 1, 1, false},
        {"a tiny picture", 15, 6 * GIB, 16, 16, 2, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The memory estimate grows with the decoder's threads, so their count must be known
        // before the encoder's are planned.
        int decoderThreads = offlineDecoderThreads(c.cores, c.width, c.height);
        OfflineEncoderPlan plan = planOfflineEncoder(c.cores, c.budget, decoderThreads, c.width,
                                                     c.height, c.width, c.height);
        EXPECT_EQ(plan.frameThreads, c.frameThreads);
        EXPECT_EQ(plan.lookaheadThreads, c.lookaheadThreads);
        EXPECT_EQ(plan.lookaheadPictures, 5);
        EXPECT_EQ(plan.withinBudget, c.withinBudget);
        int64_t pixels = int64_t{c.width} * c.height;
        EXPECT_EQ(plan.estimatedBytes, estimateOfflineMemory(plan, decoderThreads, pixels, pixels));
        if (c.withinBudget) {
            EXPECT_LE(plan.estimatedBytes, c.budget);
            // Where the budget set the count, one more frame thread would not fit.
            OfflineEncoderPlan more = plan;
            more.frameThreads++;
            // With 6 GiB or more the rows or the cores set the count, and one more thread could
            // well fit. That leaves the 1 GiB and 300 MiB cases; the 100 MiB one is over budget
            // and does not get here.
            if (c.budget < 6 * GIB) {
                EXPECT_GT(estimateOfflineMemory(more, decoderThreads, pixels, pixels), c.budget);
            }
        }
    }
}

TEST(OfflineThreadsTest, EstimatedMemoryGrowsWithThreadsAndPixels) {
    OfflineEncoderPlan plan;
    plan.frameThreads = 4;
    int64_t hd = int64_t{1920} * 1080, uhd = int64_t{3840} * 2160;
    int64_t base = estimateOfflineMemory(plan, 2, hd, hd);
    OfflineEncoderPlan more = plan;
    more.frameThreads = 8;
    EXPECT_GT(estimateOfflineMemory(more, 2, hd, hd), base);
    EXPECT_GT(estimateOfflineMemory(plan, 3, hd, hd), base);
    EXPECT_GT(estimateOfflineMemory(plan, 2, uhd, hd), base); // a larger decoded picture
    EXPECT_GT(estimateOfflineMemory(plan, 2, hd, uhd), base); // a larger output (-x/-y)
    // Measured at 1080p with 11 frame threads and 2 decoder threads: 454 MiB.
    plan.frameThreads = 11;
    EXPECT_GT(estimateOfflineMemory(plan, 2, hd, hd), 420 * MIB);
    EXPECT_LT(estimateOfflineMemory(plan, 2, hd, hd), 520 * MIB);
}

TEST(OfflineThreadsTest, DecoderThreadsGrowWithThePicture) {
    // More pixels give more threads, but no more than there are cores: 2160p gets 3 of 15, yet 2
    // of 2. A size of 0 by 0 still gives 2.
    struct Case {
        int cores, width, height, threads;
    } cases[] = {
        {15, 640, 360, 2},   {15, 1920, 1080, 2}, {15, 2560, 1440, 3}, {15, 3840, 2160, 3},
        {15, 7680, 4320, 7}, {2, 3840, 2160, 2},  {1, 1920, 1080, 1},  {15, 0, 0, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(offlineDecoderThreads(c.cores, c.width, c.height), c.threads)
            << c.cores << " cores, " << c.width << "x" << c.height;
}

TEST(OfflineThreadsTest, MemoryBudgetIsGivenOrAQuarterOfTheMachine) {
    // With no given size the budget is the smaller of a quarter of the memory and half of what is
    // free: 8 GiB with 1 GiB free gives 512 MiB, not 2 GiB. A zero counts as unknown and drops
    // out; with both unknown there is no limit. A given size is taken even when it exceeds the
    // free memory.
    struct Case {
        const char *what;
        int64_t memory, available, given, budget;
    } cases[] = {
        {"a quarter of the machine", 24 * GIB, 20 * GIB, 0, 6 * GIB},
        {"half of what is free, when less", 8 * GIB, 1 * GIB, 0, 512 * MIB},
        {"free memory unknown", 8 * GIB, 0, 0, 2 * GIB},
        {"-memory wins", 24 * GIB, 1 * GIB, 3 * GIB, 3 * GIB},
        {"a machine that tells nothing", 0, 0, 0, INT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OfflineMachine machine;
        machine.cores = 4;
        machine.memoryBytes = c.memory;
        machine.availableBytes = c.available;
        EXPECT_EQ(offlineMemoryBudget(machine, c.given), c.budget);
    }
}

TEST(OfflineThreadsTest, ThisMachineIsProbed) {
    // The budget accepts zeros as unknown, but the probe must find real figures, so this test
    // needs a system that reports total and free memory.
    OfflineMachine machine = probeOfflineMachine();
    EXPECT_GE(machine.cores, 1);
    EXPECT_GT(machine.memoryBytes, 64 * MIB);
    EXPECT_GT(machine.availableBytes, 0);
    EXPECT_LE(machine.availableBytes, machine.memoryBytes);
}

TEST(OfflineThreadsTest, MemorySizesOfTheCommandLine) {
    // Units are powers of 1024 in either letter case, and fractions are allowed. The whole text
    // must be used up, so 2GB and 2 G give -1. 1023K is 1047552 bytes, just under the least size
    // accepted. nan and inf are listed because strtod would read them as numbers.
    struct Case {
        const char *text;
        int64_t bytes;
    } cases[] = {
        {"2G", 2 * GIB},
        {"2g", 2 * GIB},
        {"1.5G", 3 * GIB / 2},
        {"512M", 512 * MIB},
        {"800m", 800 * MIB},
        {"4096K", 4 * MIB},
        {"1048576", MIB},
        {"1023K", -1}, // less than 1 MiB
        {"0", -1},
        {"-1G", -1},
        {"G", -1},
        {"", -1},
        {"2GB", -1},
        {"2 G", -1},
        {"x", -1},
        {"nan", -1},
        {"inf", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(parseMemorySize(c.text), c.bytes) << c.text;
}

} // namespace
