// The real EyeLink recordings load with the numbers that a plain reading of the
// loading rules gives for each file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>

#include "support/run_program.h"

namespace {

struct Expected {
    long datapoints = 0; // index of the last stored sample
    long sync = -1;
    std::vector<long> trialStarts;
};

// Deliberately simple: sscanf per line, no attention to speed.
Expected readByTheRules(const std::string &content) {
    Expected e;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        long t;
        float x, y;
        if (sscanf(line.c_str(), "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) &&
            std::isfinite(y)) {
            if (t < 0 || e.sync < 0 || (unsigned long)t < (unsigned long)e.sync) continue;
            if (t - e.sync >= 86400000) continue;
            e.datapoints = t - e.sync;
        } else if (line.find("SYNCTIME") != std::string::npos &&
                   sscanf(line.c_str(), "MSG %ld", &t) == 1) {
            // "MSG 12605391 -7 SYNCTIME": the event was 7 ms after the stamp.
            long delay = 0;
            char word[9] = "";
            if (sscanf(line.c_str(), "MSG %*d %ld %8s", &delay, word) == 2 &&
                strcmp(word, "SYNCTIME") == 0)
                t -= delay;
            if (e.sync < 0) e.sync = t;
            e.trialStarts.push_back(t - e.sync);
        }
    }
    return e;
}

std::vector<std::string> recordings() {
    std::vector<std::string> names;
    std::string dir = std::string(SHARED_DATA_DIR) + "/asc";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d))
            if (strstr(entry->d_name, ".asc.gz")) names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RealRecordings, LoadAsTheRulesSay) {
    std::vector<std::string> names = recordings();
    if (names.empty()) GTEST_SKIP() << "no recordings in " << SHARED_DATA_DIR << "/asc";
    std::string dir = makeTempDir();
    int withTrials = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string content = readGzipFile(std::string(SHARED_DATA_DIR) + "/asc/" + name);
        ASSERT_FALSE(content.empty());
        std::string asc = dir + "/" + name.substr(0, name.size() - 3);
        std::string offsets = asc + ".driftoffsets";
        writeFile(asc, content);
        Expected e = readByTheRules(content);
        if (!e.trialStarts.empty()) withTrials++;

        RunResult result =
            runProgram(VISTRUE_PATH, {"-ascfile", asc, "-offfile", offsets, "movie.avi"});
        EXPECT_EQ(result.status, 0);
        char loaded[128];
        snprintf(loaded, sizeof loaded, "Loaded eye trace data (%ld datapoints), sync = %ld.\n",
                 e.datapoints, e.sync);
        EXPECT_NE(result.out.find(loaded), std::string::npos) << result.out;

        // Without an offsets file every trial start gets a zero offset, saved at exit.
        std::string expectedFile;
        if (!e.trialStarts.empty()) {
            expectedFile = "Time x y\n";
            for (long start : e.trialStarts)
                expectedFile += std::to_string(e.sync + start) + " 0 0\n";
        }
        EXPECT_EQ(fileExists(offsets) ? readFile(offsets) : "", expectedFile);
    }
    EXPECT_GT(withTrials, 0) << "some recordings have SYNCTIME messages";
    removeTree(dir);
}

} // namespace
