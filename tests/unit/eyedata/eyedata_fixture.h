// What the eye data's tests share: the recording they load, the players' message
// profiles, captured output, the offset list's nodes, and a test folder per test.
#pragma once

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
inline Recording recording;

inline ProgramProfile makeProfile(bool echoSyncLines, bool reportZeroOffsets) {
    ProgramProfile profile{};
    profile.echoSyncLines = echoSyncLines;
    profile.reportZeroOffsets = reportZeroOffsets;
    return profile;
}
inline const ProgramProfile quietMessages = makeProfile(false, false);
inline const ProgramProfile vistrueMessages = makeProfile(false, true);
inline const ProgramProfile gazeburnMessages = makeProfile(true, false);

struct Output {
    std::string out, err;
};

inline Output captureOutput(const std::function<void()> &body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

inline std::string loadLines(long datapoints, long sync) {
    return "Loading eye trace data...\nCleared eye trace data (86400000 datapoints)\n"
           "Loaded eye trace data (" +
           std::to_string(datapoints) + " datapoints), sync = " + std::to_string(sync) + ".\n";
}

// (time, dx, dy) of every node from the head along the links.
using Node = std::tuple<uint32_t, int32_t, int32_t>;
inline std::vector<Node> listNodes() {
    std::vector<Node> nodes;
    for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next) {
        nodes.emplace_back(node->time, node->dx, node->dy);
    }
    return nodes;
}

// A list built the way the loaders build one: the first node becomes the head.
inline void buildList(const std::vector<Node> &nodes) {
    clearDriftOffsets(recording);
    for (const Node &node : nodes)
        addLoadedDriftOffset(recording, std::get<0>(node), std::get<1>(node), std::get<2>(node));
}

inline const DriftOffset *nodeAt(size_t position) {
    const DriftOffset *node = firstDriftOffset(recording);
    while (node && position-- > 0) node = node->next;
    return node;
}

// Puts the cursor on the node at `position` through the list's own lookup (the last
// node of a run of equal times, or the head).
inline void placeCursor(size_t position) {
    const DriftOffset *target = nodeAt(position);
    findDriftOffset(recording, position == 0 ? 0 : target->time + 1);
    ASSERT_EQ(driftOffsetCursor(recording), target) << "position " << position;
}

// Entries from..to (inclusive) all hold (time, x, y).
struct Span {
    int64_t from, to;
    int32_t time;
    float x, y;
};

inline void expectSpans(const std::vector<Span> &spans) {
    ASSERT_NE(recording.eyeTrace, nullptr);
    for (const Span &span : spans) {
        for (int64_t i = span.from; i <= span.to; i++) {
            const EyeSample &entry = recording.eyeTrace[i];
            if (entry.time != span.time || entry.x != span.x || entry.y != span.y) {
                ADD_FAILURE() << "entry " << i << " is (" << entry.time << ", " << entry.x << ", "
                              << entry.y << "), expected (" << span.time << ", " << span.x << ", "
                              << span.y << ")";
                break;
            }
        }
    }
}

// The names in a directory, sorted.
inline std::vector<std::string> entriesOf(const std::string &directory) {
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

class EyeDataTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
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

    Output loadText(const std::string &content) {
        writeFile(ascPath(), content);
        return captureOutput(
            [] { loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile)); });
    }
    Output load(const AscFixture &asc) { return loadText(asc.text); }

    std::string dir;
};

class DriftOffsetListTest : public testing::Test {
  protected:
    void TearDown() override { clearDriftOffsets(recording); }
};

// Runs `body` in a child process (for limits that must not touch the test process);
// gives what it printed.
inline Output runInChild(const std::function<void()> &body) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        body();
        fflush(nullptr);
        _exit(0);
    }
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
    output.out = drain(outPipe[0]);
    output.err = drain(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}
