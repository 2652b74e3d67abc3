// -version and --version of every program, --help, and the build's version stamp: the
// release number and, in a git checkout, the commit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/run_program.h"

namespace {

struct Program {
    const char *name;
    const char *path;
};
const Program programs[] = {{"vistrue", VISTRUE_PATH},
                            {"gazeburn", GAZEBURN_PATH},
                            {"gazeexport", GAZEEXPORT_PATH},
                            {"gazesuggest", GAZESUGGEST_PATH}};

// What a shell command prints on standard output; empty when it fails.
std::string commandOutput(const std::string &command) {
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    if (pclose(pipe) != 0) return "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool haveGit() {
    return system("git --version > /dev/null 2>&1") == 0;
}

// The commit the source folder is at, in full; empty outside a git checkout.
std::string sourceCommit() {
    if (!haveGit() || !fileExists(std::string(PROJECT_SOURCE_DIR) + "/.git")) return "";
    return commandOutput("git -C '" PROJECT_SOURCE_DIR "' rev-parse HEAD");
}

TEST(Version, EveryProgramPrintsItsNameTheReleaseAndTheCommit) {
    const std::regex line("([a-z]+) \\(vistrue\\) ([0-9]+\\.[0-9]+\\.[0-9]+)"
                          "( \\(commit ([0-9a-f]{12})(-dirty)?\\))?\n");
    std::string commit = sourceCommit();
    for (const Program &program : programs)
        for (const char *option : {"-version", "--version"}) {
            SCOPED_TRACE(std::string(program.name) + " " + option);
            RunResult result = runProgram(program.path, {option});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(result.out, parts, line)) << result.out;
            EXPECT_EQ(parts[1], program.name);
            EXPECT_EQ(parts[2], PROJECT_RELEASE);
            if (commit.empty()) {
                EXPECT_FALSE(parts[3].matched) << "no checkout, yet a commit: " << result.out;
            } else {
                ASSERT_TRUE(parts[3].matched) << "built from a checkout at " << commit;
                EXPECT_EQ(commit.compare(0, 12, parts[4].str()), 0) << commit;
            }
        }
}

// The version is answered at once: no file is read or written, whatever else is asked.
TEST(Version, EndsTheRunBeforeAnythingIsReadOrWritten) {
    std::string dir = makeTempDir();
    struct Case {
        const Program *program;
        std::vector<std::string> args;
    } cases[] = {
        {&programs[0], {"-ascfile", "rec.asc", "-version", "movie.mkv"}},
        {&programs[1], {"-offline", "-outfile", "out.mp4", "--version", "movie.mkv"}},
        {&programs[1], {"-version", "-outfile", "out.mp4", "movie.mkv"}},
        {&programs[2], {"-o", "table.tsv", "-version", "rec.asc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program->name);
        RunOptions options;
        options.workingDirectory = dir;
        RunResult result = runProgram(c.program->path, c.args, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.rfind(std::string(c.program->name) + " (vistrue) ", 0), 0u)
            << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fileExists(dir + "/out.mp4"));
        EXPECT_FALSE(fileExists(dir + "/table.tsv"));
        EXPECT_FALSE(fileExists(dir + "/rec.driftoffsets"));
    }
    removeTree(dir);
}

TEST(Version, DoubleDashHelpIsTheHelp) {
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        RunResult shortForm = runProgram(program.path, {"-h"});
        RunResult longForm = runProgram(program.path, {"--help"});
        EXPECT_EQ(longForm.status, 1);
        EXPECT_EQ(longForm.status, shortForm.status);
        EXPECT_EQ(longForm.out, shortForm.out);
        EXPECT_NE(longForm.out.find("usage: "), std::string::npos);
        // The help lists the version options.
        EXPECT_NE(longForm.out.find("\n-version "), std::string::npos) << longForm.out;
        EXPECT_NE(longForm.out.find("\n--version "), std::string::npos);
    }
}

// The stamp the build writes for version.cpp, made by its script in a folder of our own.
class VersionStamp : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        source = dir + "/source";
        header = dir + "/version_stamp.h";
        ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
        writeFile(source + "/file.txt", "first\n");
    }
    void TearDown() override { removeTree(dir); }
    void stamp() {
        std::string command = "'" CMAKE_PROGRAM "' -DSOURCE_DIR='" + source +
                              "' -DRELEASE=2.3.4 -DOUTPUT='" + header +
                              "' -P '" PROJECT_SOURCE_DIR "/scripts/version-stamp.cmake'";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }
    // The header's value of NAME.
    std::string value(const char *name) {
        std::smatch found;
        std::string text = readFile(header);
        if (!std::regex_search(text, found,
                               std::regex(std::string("#define ") + name + " \"([^\"]*)\"")))
            return "(missing)";
        return found[1];
    }
    bool git(const std::string &arguments) {
        std::string command = "git -C '" + source +
                              "' -c user.name=t -c user.email=t@example.invalid " + arguments +
                              " > /dev/null 2>&1";
        return system(command.c_str()) == 0;
    }
    std::string dir, source, header;
};

TEST_F(VersionStamp, WithoutGitTheReleaseAlone) {
    stamp();
    EXPECT_EQ(value("VISTRUE_RELEASE"), "2.3.4");
    EXPECT_EQ(value("VISTRUE_COMMIT"), "");
    EXPECT_EQ(value("VISTRUE_COMMIT_DATE"), "");
}

// A build with nothing new must not compile and link again: the header is left alone
// (its time too) when its text would not change.
TEST_F(VersionStamp, AnUnchangedStampIsNotWrittenAgain) {
    stamp();
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, header.c_str(), old, 0), 0);
    stamp();
    struct stat info;
    ASSERT_EQ(stat(header.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
}

TEST_F(VersionStamp, InACheckoutTheCommitAndWhetherFilesDiffer) {
    if (!haveGit()) GTEST_SKIP() << "git is not installed";
    ASSERT_TRUE(git("init -q"));
    ASSERT_TRUE(git("add file.txt"));
    ASSERT_TRUE(git("commit -q -m first"));
    std::string commit = commandOutput("git -C '" + source + "' rev-parse HEAD");
    std::string date = commandOutput("git -C '" + source + "' show -s --format=%cs HEAD");
    ASSERT_EQ(commit.size(), 40u);

    stamp();
    EXPECT_EQ(value("VISTRUE_RELEASE"), "2.3.4");
    EXPECT_EQ(value("VISTRUE_COMMIT"), commit.substr(0, 12));
    EXPECT_EQ(value("VISTRUE_COMMIT_DATE"), date);

    // A tracked file changed and not committed: the program is not that commit.
    writeFile(source + "/file.txt", "changed\n");
    stamp();
    EXPECT_EQ(value("VISTRUE_COMMIT"), commit.substr(0, 12) + "-dirty");
    // A new file that git does not track changes nothing.
    writeFile(source + "/file.txt", "first\n");
    writeFile(source + "/untracked.txt", "new\n");
    stamp();
    EXPECT_EQ(value("VISTRUE_COMMIT"), commit.substr(0, 12));
}

} // namespace
