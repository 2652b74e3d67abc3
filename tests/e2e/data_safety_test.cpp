// The operator's drift corrections must survive every way a run can end: the signals
// that arrive as a quit request, the demultiplexing thread's quit after a failed open,
// a closed window, a full disk, a read-only directory, gazeburn's output movie that
// cannot be written, and a SIGKILL at any moment of the save (the file is replaced by
// a rename, so it is always either the old or the new content, never a mixture or a
// cut-off copy).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "fixtures/asc_fixture.h"
#include "fixtures/movie_fixture.h"
#include "support/run_program.h"
#include "support/xwindow.h"

namespace {

const double waitSeconds = 15;
const int gazeX = 100, gazeY = 80;
const char *stdbufPath = "/usr/bin/stdbuf";

// An offsets file as an operator may have edited it: carriage returns, a changed header
// and a note after an offset. The program reads all four offsets and writes them back
// in its own layout, so the file's content tells whether the save happened.
const char *editedOffsets =
    "Time x y (edited)\r\n1000 0 0\r\n1500 12 -7 clicked\r\n3000 0 0\r\n3400 -5 9\r\n";
const char *savedOffsets = "Time x y\n1000 0 0\n1500 12 -7\n3000 0 0\n3400 -5 9\n";
// What a run that found no offsets file saves: the zero offsets of the two trial starts.
const char *trialOffsets = "Time x y\n1000 0 0\n3000 0 0\n";

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DataSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        asc = dir + "/rec.asc";
        AscFixture recording;
        recording.syncTime(1000).samples(1000, 2998, 2, gazeX, gazeY);
        recording.syncTime(3000).samples(3000, 7000, 2, gazeX, gazeY);
        ASSERT_TRUE(writeAscFile(recording, asc));
        MovieSpec spec = videoOnlyMovie(dir + "/movie.avi", 6);
        std::string error;
        ASSERT_TRUE(writeMovie(spec, &error)) << error;
        movie = spec.path;
        brokenMovie = dir + "/broken.avi";
        ASSERT_TRUE(writeCorruptMovie(brokenMovie, &error)) << error;
    }
    void TearDown() override {
        if (!mountPoint.empty()) umount2(mountPoint.c_str(), MNT_DETACH);
        if (!dir.empty()) removeTree(dir);
    }

    std::vector<std::string> args(const std::string &offsets, const std::string &input) {
        return {"-ascfile", asc, "-offfile", offsets, input};
    }

    // vistrue on the fixture movie in a real window, unbuffered (the first time line is
    // seen as it is printed), and playing.
    void startPlayingInWindow(XSession &session, const std::string &offsets, XProgram *player) {
        std::string why;
        std::vector<std::string> all = {"-o0", VISTRUE_PATH};
        for (const std::string &a : args(offsets, movie)) all.push_back(a);
        ASSERT_TRUE(startXProgram(session, stdbufPath, all, player, &why)) << why;
        ASSERT_TRUE(waitForWindow(*player, "Vistrue", waitSeconds)) << currentErrorOutput(*player);
        ASSERT_TRUE(waitForOutput(*player, "Current time: (", waitSeconds))
            << currentErrorOutput(*player);
    }

    // A small tmpfs at dir/disk; false (the test then skips) when mounting is refused.
    bool mountSmallDisk(std::string *why) {
        std::string point = dir + "/disk";
        std::filesystem::create_directory(point);
        if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
            *why = std::string("cannot mount a tmpfs (needs root): ") + strerror(errno);
            return false;
        }
        mountPoint = point;
        return true;
    }

    // Ends a normal playback with SIGTERM once it is under way.
    static RunOptions stopAfterPlaying() {
        RunOptions options;
        options.signalAfterSeconds = 1.5;
        options.timeoutSeconds = 1.5 + waitSeconds;
        return options;
    }

    static void expectOrderlyEnd(const RunResult &r, const std::string &offsets) {
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Drift offsets saved in " + offsets), std::string::npos) << r.err;
    }

    // The end of a run whose offsets file could not be written: the closing line says
    // where the offsets went instead, and never that they were saved.
    static void expectOrderlyEndOnStandardOutput(const RunResult &r, const std::string &offsets) {
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string closing =
            "Drift offsets written to standard output: " + offsets + " could not be written.\n";
        EXPECT_TRUE(r.out.size() >= closing.size() &&
                    r.out.compare(r.out.size() - closing.size(), closing.size(), closing) == 0)
            << r.out;
        EXPECT_EQ(r.out.find("Drift offsets saved in"), std::string::npos) << r.out;
    }

    // The start-up warning of an offsets file that cannot be written, said once.
    static void expectUnwritableWarning(const RunResult &r, const std::string &offsets,
                                        bool warned) {
        const std::string warning = "ERROR: " + offsets + " cannot be written (";
        size_t first = r.err.find(warning);
        if (!warned) {
            EXPECT_EQ(first, std::string::npos) << r.err;
            return;
        }
        ASSERT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "said more than once";
        EXPECT_NE(r.err.find("): the drift offsets will be printed on standard output at exit "
                             "instead.\n",
                             first),
                  std::string::npos)
            << r.err;
        // Before the playback: ahead of the first line the engine or the loop prints.
        EXPECT_LT(first, r.err.find("Cannot save drift offsets")) << r.err;
    }

    std::string dir, asc, movie, brokenMovie, mountPoint;
};

// --- quit requests ---

struct QuitCase {
    const char *name;
    int signalNumber; // 0: no signal, the movie fails to open
};

void PrintTo(const QuitCase &c, std::ostream *os) {
    *os << c.name;
}

class QuitPaths : public DataSafety, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitPaths, SaveEveryOffsetAndEndWithStatusZero) {
    const QuitCase &c = GetParam();
    std::string offsets = dir + "/rec.driftoffsets";
    writeFile(offsets, editedOffsets);
    RunOptions options = stopAfterPlaying();
    options.signalNumber = c.signalNumber;
    if (c.signalNumber == 0) options.signalAfterSeconds = 0;
    RunResult r =
        runProgram(VISTRUE_PATH, args(offsets, c.signalNumber ? movie : brokenMovie), options);
    expectOrderlyEnd(r, offsets);
    EXPECT_EQ(readFile(offsets), savedOffsets);
    EXPECT_EQ(filesIn(dir),
              (std::vector<std::string>{"broken.avi", "movie.avi", "rec.asc", "rec.driftoffsets"}));
}

INSTANTIATE_TEST_SUITE_P(All, QuitPaths,
                         ::testing::Values(QuitCase{"SIGINT", SIGINT}, QuitCase{"SIGTERM", SIGTERM},
                                           // A closed terminal, an SSH link that dropped.
                                           QuitCase{"SIGHUP", SIGHUP}, QuitCase{"SIGQUIT", SIGQUIT},
                                           QuitCase{"FailedOpen", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- gazeburn with nothing to render ---

TEST_F(DataSafety, GazeburnWithAMovieThatDoesNotOpenSavesTheOffsetsAndMakesNoOutput) {
    struct Case {
        const char *name;
        std::string input;
        bool outputBefore; // an output file of that name is there before the run
    } cases[] = {
        {"missing movie", dir + "/missing.avi", false},
        {"missing movie, earlier output", dir + "/missing.avi", true},
        {"broken movie, earlier output", brokenMovie, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string offsets = dir + "/rec.driftoffsets";
        std::string output = dir + "/out.avi";
        writeFile(offsets, editedOffsets);
        unlink(output.c_str());
        const std::string earlier = "an earlier rendering";
        if (c.outputBefore) writeFile(output, earlier);
        std::vector<std::string> all = args(offsets, c.input);
        all.insert(all.end() - 1, {"-outfile", output});
        RunOptions options;
        options.timeoutSeconds = waitSeconds;
        RunResult r = runProgram(GAZEBURN_PATH, all, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1) << r.err;
        // The engine's open message names the movie.
        EXPECT_NE(r.err.find(c.input + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Drift offsets saved in " + offsets), std::string::npos) << r.out;
        EXPECT_EQ(readFile(offsets), savedOffsets);
        if (c.outputBefore)
            EXPECT_EQ(readFile(output), earlier);
        else
            EXPECT_FALSE(fileExists(output));
    }
}

// --- one movie, several participants ---

// Offsets are times on one recording's clock: with -ascfile, each recording reads and
// writes the offsets file named after it, never the one named after the movie.
TEST_F(DataSafety, EachRecordingKeepsItsOwnOffsetsFile) {
    AscFixture second;
    second.syncTime(20000).samples(20000, 21998, 2, gazeX, gazeY);
    second.syncTime(22000).samples(22000, 26000, 2, gazeX, gazeY);
    ASSERT_TRUE(writeAscFile(second, dir + "/p02.asc"));
    writeFile(dir + "/p01.asc", readFile(asc));
    writeFile(dir + "/p03.asc", readFile(asc));
    const std::string own01 = "Time x y\n1000 0 0\n1500 12 -7\n3000 0 0\n";
    const std::string own02 = "Time x y\n20000 0 0\n20400 -3 5\n22000 0 0\n";
    // From the time the offsets went with the movie: somebody else's corrections.
    const std::string movieNamed = "Time x y\n1000 0 0\n2000 40 40\n3000 0 0\n";
    writeFile(dir + "/p01.driftoffsets", own01);
    writeFile(dir + "/p02.driftoffsets", own02);
    writeFile(dir + "/movie.driftoffsets", movieNamed);
    const std::string notice = dir + "/p03.driftoffsets not found; " + dir +
                               "/movie.driftoffsets (named after the movie) is not read: give "
                               "-offfile " +
                               dir + "/movie.driftoffsets to use it.\n";
    struct Case {
        const char *program;
        const char *recording;
        std::string saved; // its offsets file afterwards
        bool notice;       // the movie-named file is pointed out
    } cases[] = {
        {VISTRUE_PATH, "p01", own01, false},
        {VISTRUE_PATH, "p02", own02, false},
        {VISTRUE_PATH, "p03", trialOffsets, true},
        {GAZEBURN_PATH, "p03", trialOffsets, true},
    };
    for (const Case &c : cases) {
        std::string name = std::string(c.recording);
        SCOPED_TRACE(std::string(c.program) + " on " + name);
        std::string offsets = dir + "/" + name + ".driftoffsets";
        if (name == "p03") unlink(offsets.c_str());
        std::vector<std::string> all = {"-ascfile", dir + "/" + name + ".asc"};
        if (std::string(c.program) == GAZEBURN_PATH)
            all.insert(all.end(), {"-outfile", dir + "/out.avi"});
        all.push_back(movie);
        RunResult r = runProgram(c.program, all, stopAfterPlaying());
        expectOrderlyEnd(r, offsets);
        EXPECT_NE(r.err.find("ERROR: Drift offset filename not supplied using -offfile, trying " +
                             offsets + ".\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(notice) != std::string::npos, c.notice) << r.err;
        EXPECT_EQ(readFile(offsets), c.saved);
        EXPECT_EQ(readFile(dir + "/movie.driftoffsets"), movieNamed);
    }
    EXPECT_EQ(readFile(dir + "/p01.driftoffsets"), own01);
    EXPECT_EQ(readFile(dir + "/p02.driftoffsets"), own02);
}

// --- closing the window ---

TEST_F(DataSafety, ClosingTheWindowKeepsANewClick) {
    std::string why;
    if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
    if (access(stdbufPath, X_OK) != 0) GTEST_SKIP() << "stdbuf (coreutils) is missing";
    XSession session;
    ASSERT_TRUE(startXSession(&session, &why)) << why;
    std::string offsets = dir + "/rec.driftoffsets";
    writeFile(offsets, editedOffsets);

    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayingInWindow(session, offsets, &player));
    // The 320x240 movie fills the 640x480 window: (300, 200) is movie pixel (150, 100),
    // 50 right of and 20 below the recorded gaze.
    ASSERT_TRUE(clickAt(player, 300, 200, 1));
    // A middle click at the left edge answers with a line; once it is there, the left
    // click before it has been handled.
    size_t before = currentErrorOutput(player).size();
    ASSERT_TRUE(clickAt(player, 0, 10, 2));
    ASSERT_TRUE(waitForErrorOutput(player, "Seek to  0%", waitSeconds, before))
        << currentErrorOutput(player);
    ASSERT_TRUE(closeWindow(player));
    RunResult r = finishXProgram(player, waitSeconds);
    expectOrderlyEnd(r, offsets);

    // Every old offset plus the click's, and nothing else.
    std::string saved = readFile(offsets);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(saved, match, std::regex("\n\\d+ 50 20\n"))) << saved;
    std::string withoutClick = saved;
    withoutClick.erase(match.position(0) + 1, match.length(0) - 1);
    EXPECT_EQ(withoutClick, savedOffsets) << saved;
}

// --- a full disk and a read-only directory ---

// Fills the file system holding `path` to the last byte.
void fillDisk(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string block(4096, 'x');
    for (size_t size = block.size(); size > 0; size /= 2)
        while (write(fd, block.data(), size) == (ssize_t)size) {
        }
    close(fd);
}

struct FullDiskCase {
    const char *name;
    bool oldFile; // an offsets file is there before the run
};

void PrintTo(const FullDiskCase &c, std::ostream *os) {
    *os << c.name;
}

class FullDisk : public DataSafety, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, OffsetsGoToStandardOutputAndTheOldFileStaysIntact) {
    std::string why;
    if (!mountSmallDisk(&why)) GTEST_SKIP() << why;
    std::string offsets = mountPoint + "/rec.driftoffsets";
    if (GetParam().oldFile) writeFile(offsets, editedOffsets);
    ASSERT_NO_FATAL_FAILURE(fillDisk(mountPoint + "/filler"));
    struct statvfs disk;
    ASSERT_EQ(statvfs(mountPoint.c_str(), &disk), 0);
    ASSERT_EQ(disk.f_bavail, 0u) << "the disk is not full";

    RunResult r = runProgram(VISTRUE_PATH, args(offsets, movie), stopAfterPlaying());
    expectOrderlyEndOnStandardOutput(r, offsets);
    // The folder can be written: only the save itself finds the disk full.
    expectUnwritableWarning(r, offsets, false);
    EXPECT_NE(r.err.find("ERROR: Cannot save drift offsets in " + offsets), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(GetParam().oldFile ? savedOffsets : trialOffsets), std::string::npos)
        << r.out;
    if (GetParam().oldFile)
        EXPECT_EQ(readFile(offsets), editedOffsets);
    else
        EXPECT_FALSE(fileExists(offsets));
    // No half-written temporary file is left to fill the disk further.
    std::vector<std::string> expected = {"filler"};
    if (GetParam().oldFile) expected.push_back("rec.driftoffsets");
    EXPECT_EQ(filesIn(mountPoint), expected);
}

INSTANTIATE_TEST_SUITE_P(All, FullDisk,
                         ::testing::Values(FullDiskCase{"OldFile", true},
                                           FullDiskCase{"NoFile", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// gazeburn's output movie stops being written in the middle of the render.
struct OutputFailureCase {
    const char *name;
    enum { device, fullDisk, missingFolder } where;
    const char *message; // on standard error, once
};

void PrintTo(const OutputFailureCase &c, std::ostream *os) {
    *os << c.name;
}

class OutputFailure : public DataSafety, public ::testing::WithParamInterface<OutputFailureCase> {};

// The render ends with status 4, as it always has, but through the orderly end: the
// offsets are saved and the closing line is printed.
TEST_P(OutputFailure, EndsWithStatusFourAfterSavingTheOffsets) {
    const OutputFailureCase &c = GetParam();
    std::string output;
    if (c.where == OutputFailureCase::device) {
        // Every write fails with "no space"; the file itself opens.
        if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
        output = "/dev/full";
    } else if (c.where == OutputFailureCase::fullDisk) {
        std::string why;
        if (!mountSmallDisk(&why)) GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(fillDisk(mountPoint + "/filler"));
        output = mountPoint + "/out.avi";
    } else {
        output = dir + "/nodir/out.avi";
    }
    std::string offsets = dir + "/rec.driftoffsets";
    writeFile(offsets, editedOffsets);
    std::vector<std::string> all = args(offsets, movie);
    all.insert(all.end() - 1, {"-outfile", output});
    RunOptions options;
    options.timeoutSeconds = waitSeconds;
    RunResult r = runProgram(GAZEBURN_PATH, all, options);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 4) << r.err;
    size_t first = r.err.find(c.message);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.message, first + 1), std::string::npos) << "said more than once";
    // Nothing is recorded after the failure.
    EXPECT_EQ(r.err.find("invid: ", first), std::string::npos) << r.err;
    const std::string closing = "Drift offsets saved in " + offsets;
    EXPECT_TRUE(r.out.size() >= closing.size() &&
                r.out.compare(r.out.size() - closing.size(), closing.size(), closing) == 0)
        << r.out;
    EXPECT_EQ(readFile(offsets), savedOffsets);
}

INSTANTIATE_TEST_SUITE_P(
    All, OutputFailure,
    ::testing::Values(OutputFailureCase{"FullDevice", OutputFailureCase::device,
                                        "Error while writing video frame\n"},
                      OutputFailureCase{"FullDisk", OutputFailureCase::fullDisk,
                                        "Error while writing video frame\n"},
                      // The file is made at the first capture, inside the refresh, too.
                      OutputFailureCase{"MissingFolder", OutputFailureCase::missingFolder,
                                        "Could not open '"}),
    [](const auto &info) { return std::string(info.param.name); });

struct ReadOnlyCase {
    const char *name;
    const char *program;
    bool oldFile; // an offsets file is there before the run
};

void PrintTo(const ReadOnlyCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadOnlyDirectory : public DataSafety, public ::testing::WithParamInterface<ReadOnlyCase> {};

// The operator learns at start that the corrections will not reach the file, and the
// closing line says where they went.
TEST_P(ReadOnlyDirectory, WarnsAtStartAndGivesTheOffsetsOnStandardOutput) {
    const ReadOnlyCase &c = GetParam();
    std::string why;
    if (!mountSmallDisk(&why)) GTEST_SKIP() << why;
    std::string offsets = mountPoint + "/rec.driftoffsets";
    if (c.oldFile) writeFile(offsets, editedOffsets);
    // Root writes through any mode bits; only a read-only mount stops it.
    ASSERT_EQ(mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);

    std::vector<std::string> all = args(offsets, movie);
    bool rendering = std::string(c.program) == GAZEBURN_PATH;
    if (rendering) all.insert(all.end() - 1, {"-outfile", dir + "/out.avi"});
    RunOptions options = stopAfterPlaying();
    if (rendering) options.signalAfterSeconds = 0; // the render ends with the movie
    RunResult r = runProgram(c.program, all, options);
    expectOrderlyEndOnStandardOutput(r, offsets);
    expectUnwritableWarning(r, offsets, true);
    EXPECT_NE(r.err.find("ERROR: Cannot save drift offsets in " + offsets), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(c.oldFile ? savedOffsets : trialOffsets), std::string::npos) << r.out;
    if (c.oldFile)
        EXPECT_EQ(readFile(offsets), editedOffsets);
    else
        EXPECT_FALSE(fileExists(offsets));
}

INSTANTIATE_TEST_SUITE_P(All, ReadOnlyDirectory,
                         ::testing::Values(ReadOnlyCase{"VistrueOldFile", VISTRUE_PATH, true},
                                           ReadOnlyCase{"VistrueNoFile", VISTRUE_PATH, false},
                                           ReadOnlyCase{"GazeburnOldFile", GAZEBURN_PATH, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file the run may not replace, in a folder it may write: warned of the same way.
// Without a read-only mount this needs a user that file modes stop, so root skips.
TEST_F(DataSafety, ReadOnlyOffsetsFileIsWarnedOfAtStart) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes through file modes";
    std::string offsets = dir + "/rec.driftoffsets";
    writeFile(offsets, editedOffsets);
    ASSERT_EQ(chmod(offsets.c_str(), 0444), 0) << strerror(errno);
    RunResult r = runProgram(VISTRUE_PATH, args(offsets, movie), stopAfterPlaying());
    expectOrderlyEndOnStandardOutput(r, offsets);
    expectUnwritableWarning(r, offsets, true);
    EXPECT_EQ(readFile(offsets), editedOffsets);
}

// A folder that can be written gives no warning, whether the file is there yet or not.
TEST_F(DataSafety, WritableFolderGivesNoWarning) {
    for (bool oldFile : {true, false}) {
        SCOPED_TRACE(oldFile ? "old file" : "no file");
        std::string offsets = dir + "/rec.driftoffsets";
        unlink(offsets.c_str());
        if (oldFile) writeFile(offsets, editedOffsets);
        RunResult r = runProgram(VISTRUE_PATH, args(offsets, movie), stopAfterPlaying());
        expectOrderlyEnd(r, offsets);
        expectUnwritableWarning(r, offsets, false);
        EXPECT_EQ(readFile(offsets), oldFile ? savedOffsets : trialOffsets);
    }
}

// Clicks in a folder where nothing can be written: the journal cannot be kept, which is
// said once; the clicks still reach standard output at the exit.
TEST_F(DataSafety, ReadOnlyDirectoryWarnsOnceOfTheJournalAndKeepsTheClicks) {
    std::string why;
    if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
    if (access(stdbufPath, X_OK) != 0) GTEST_SKIP() << "stdbuf (coreutils) is missing";
    if (!mountSmallDisk(&why)) GTEST_SKIP() << why;
    std::string offsets = mountPoint + "/rec.driftoffsets";
    writeFile(offsets, editedOffsets);
    ASSERT_EQ(mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    XSession session;
    ASSERT_TRUE(startXSession(&session, &why)) << why;

    XProgram player;
    ASSERT_NO_FATAL_FAILURE(startPlayingInWindow(session, offsets, &player));
    // Movie pixels (150, 100) and (60, 50): (50, 20) and (-40, -30) from the gaze.
    ASSERT_TRUE(clickAt(player, 300, 200, 1));
    ASSERT_TRUE(clickAt(player, 120, 100, 1));
    size_t before = currentErrorOutput(player).size();
    ASSERT_TRUE(clickAt(player, 0, 10, 2));
    ASSERT_TRUE(waitForErrorOutput(player, "Seek to  0%", waitSeconds, before))
        << currentErrorOutput(player);
    ASSERT_TRUE(pressKey(player, "q"));
    RunResult r = finishXProgram(player, waitSeconds);
    expectOrderlyEndOnStandardOutput(r, offsets);

    const std::string warning = "ERROR: Cannot write the journal " + offsets + ".journal: ";
    size_t first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "said more than once";
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\d+ 50 20\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\d+ -40 -30\n"))) << r.out;
    EXPECT_EQ(readFile(offsets), editedOffsets);
    EXPECT_EQ(filesIn(mountPoint), std::vector<std::string>{"rec.driftoffsets"});
}

// --- SIGKILL during the save ---

// Runs `program` with the headless drivers, sends SIGTERM once standard output holds
// `readyText` and SIGKILL `killDelaySeconds` after that. Both pipes are drained all
// along, so the program never waits on a full pipe.
RunResult terminateThenKill(const std::string &program, const std::vector<std::string> &args,
                            const std::string &readyText, double killDelaySeconds,
                            double timeoutSeconds) {
    RunResult result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "SDL_VIDEODRIVER=", 16) != 0 && strncmp(*e, "SDL_AUDIODRIVER=", 16) != 0)
            envStrings.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto now = []() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    };
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    double start = now(), terminatedAt = -1;
    bool killed = false;
    size_t searchFrom = 0;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int openPipes = 2;
    char buffer[65536];
    while (openPipes > 0) {
        double t = now();
        if (terminatedAt < 0 && result.out.find(readyText, searchFrom) != std::string::npos) {
            kill(pid, SIGTERM);
            terminatedAt = t;
        }
        if (terminatedAt < 0) searchFrom = result.out.size() > 200 ? result.out.size() - 200 : 0;
        if (!killed && terminatedAt >= 0 && t >= terminatedAt + killDelaySeconds) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (t - start >= timeoutSeconds * sanitizerSlowdown()) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Short waits once the SIGTERM is out, so the SIGKILL comes on time.
        int ready = poll(fds, 2, terminatedAt >= 0 ? 1 : 10);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                openPipes--;
            }
        }
    }
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds = now() - start;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST_F(DataSafety, KillDuringTheSaveLeavesTheOldOrTheNewFileWhole) {
    // A hundred thousand offsets, read at the start and written again at the exit: the
    // save takes long enough for the kills below to land inside it.
    if (access(stdbufPath, X_OK) != 0) GTEST_SKIP() << "stdbuf (coreutils) is missing";
    const int lines = 100000;
    std::string oldText = "Time x y (old)\n", newText = "Time x y\n";
    for (int i = 0; i < lines; ++i) {
        std::string line = std::to_string(1000 + 2 * i) + " " + std::to_string(i % 61 - 30) + " " +
                           std::to_string(i % 37 - 18);
        oldText += line + " old\n";
        newText += line + "\n";
    }

    // Kills every 2 ms from the SIGTERM on, where an unloaded machine saves after some
    // 30 ms, then a sparse tail to well past the end of even a slow exit.
    std::vector<double> killDelays;
    for (int i = 0; i < 40; ++i) killDelays.push_back(0.002 * i);
    for (double tail : {0.1, 0.15, 0.25, 0.4, 0.7, 1.0, 1.5, 3.0}) killDelays.push_back(tail);
    const int runs = (int)killDelays.size();
    struct Outcome {
        std::string runDir;
        RunResult result;
        std::string content;
        std::vector<std::string> files;
    };
    std::vector<Outcome> outcomes(runs);
    std::atomic<int> next{0};
    auto worker = [&]() {
        for (int i = next++; i < runs; i = next++) {
            Outcome &o = outcomes[i];
            o.runDir = dir + "/run" + std::to_string(i);
            std::filesystem::create_directory(o.runDir);
            std::string offsets = o.runDir + "/rec.driftoffsets";
            writeFile(offsets, oldText);
            // The first time line comes from the event loop, after the offsets are
            // loaded and SDL has taken over SIGTERM; unbuffered, it shows at once.
            std::vector<std::string> all = {"-o0", VISTRUE_PATH};
            for (const std::string &a : args(offsets, movie)) all.push_back(a);
            o.result = terminateThenKill(stdbufPath, all, "Current time: (", killDelays[i], 30);
            o.content = readFile(offsets);
            o.files = filesIn(o.runDir);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(worker);
    for (std::thread &t : threads) t.join();

    int keptOld = 0, gotNew = 0, leftTemporary = 0, finished = 0;
    for (int i = 0; i < runs; ++i) {
        const Outcome &o = outcomes[i];
        SCOPED_TRACE("SIGKILL " + std::to_string(killDelays[i] * 1000) + " ms after SIGTERM");
        ASSERT_FALSE(o.result.timedOut) << o.result.err.substr(
            o.result.err.size() - std::min<size_t>(o.result.err.size(), 2000));
        // Killed, or ended in order before the kill came.
        EXPECT_TRUE(o.result.status == 128 + SIGKILL || o.result.status == 0) << o.result.status;
        bool isOld = o.content == oldText, isNew = o.content == newText;
        EXPECT_TRUE(isOld || isNew) << "offsets file of " << o.content.size() << " bytes";
        if (o.result.status == 0) {
            ++finished;
            EXPECT_TRUE(isNew);
        }
        keptOld += isOld;
        gotNew += isNew;
        // Only the file itself, or beside it a temporary file of the killed run's own
        // name: "<file>.tmp.<pid>".
        for (const std::string &name : o.files) {
            if (name == "rec.driftoffsets") continue;
            EXPECT_TRUE(std::regex_match(name, std::regex("rec\\.driftoffsets\\.tmp\\.\\d+")))
                << name;
            EXPECT_EQ(o.result.status, 128 + SIGKILL) << "an orderly exit left " << name;
            ++leftTemporary;
        }
    }
    printf("SIGKILL sweep: %d runs kept the old file, %d had the new one (%d finished before "
           "the kill), %d left a temporary file\n",
           keptOld, gotNew, finished, leftTemporary);
    // The sweep reaches both sides of the rename, or it has not tested the moment.
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(gotNew, 0);

    // A later run beside a left-over temporary file reads the real file, not that one,
    // and saves over the real file as usual.
    for (const Outcome &o : outcomes) {
        if (o.files.size() < 2) continue;
        std::string offsets = o.runDir + "/rec.driftoffsets";
        RunResult r = runProgram(VISTRUE_PATH, args(offsets, brokenMovie), {});
        expectOrderlyEnd(r, offsets);
        EXPECT_EQ(readFile(offsets), newText);
        // The killed run's temporary file is cleared away at the start.
        EXPECT_EQ(filesIn(o.runDir), std::vector<std::string>{"rec.driftoffsets"});
        break;
    }
}

} // namespace
