// scripts/gazeburn-slurm with stand-ins for sbatch and gazeburn: it counts the movies
// itself, submits one array task per movie, and each task renders the movie of its
// index in one name order whatever the locale.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string script = std::string(PROJECT_SOURCE_DIR) + "/scripts/gazeburn-slurm";

class SlurmScript : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        bin = dir + "/bin";
        movies = dir + "/recordings";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(movies.c_str(), 0755), 0);
        // sbatch: notes its arguments, then runs each task of the array in turn, as the
        // cluster would, with the task's variables.
        writeExecutable(bin + "/sbatch", "#!/bin/bash\n"
                                         "echo \"$*\" >> \"$LOG_DIR/sbatch.log\"\n"
                                         "range=${1#--array=}; shift\n"
                                         "for i in $(seq ${range%-*} ${range#*-}); do\n"
                                         "  SLURM_JOB_ID=7 SLURM_ARRAY_TASK_ID=$i "
                                         "SLURM_CPUS_PER_TASK=3 bash \"$@\" || exit 1\n"
                                         "done\n");
        writeExecutable(
            bin + "/gazeburn",
            "#!/bin/bash\necho \"$SLURM_ARRAY_TASK_ID $*\" >> \"$LOG_DIR/gazeburn.log\"\n");
    }
    void TearDown() override { removeTree(dir); }
    void writeExecutable(const std::string &path, const std::string &text) {
        writeFile(path, text);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    RunResult submit(const std::vector<std::string> &env = {}) {
        RunOptions options;
        options.env = {"PATH=" + bin + ":" + getenv("PATH"), "LOG_DIR=" + dir};
        options.env.insert(options.env.end(), env.begin(), env.end());
        // A machine that is itself a Slurm node must not make this a task; what the
        // case gives stays.
        for (const char *name : {"SLURM_JOB_ID", "SLURM_ARRAY_TASK_ID"}) {
            bool given = false;
            for (const std::string &entry : env)
                given = given || entry.rfind(std::string(name) + "=", 0) == 0;
            if (!given) options.unsetEnv.push_back(name);
        }
        return runProgram("/bin/bash", {script, movies, "*.mkv"}, options);
    }
    std::vector<std::string> logLines(const char *name) {
        std::vector<std::string> result;
        std::istringstream in(fileExists(dir + "/" + name) ? readFile(dir + "/" + name) : "");
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    std::string dir, bin, movies;
};

TEST_F(SlurmScript, CountsTheMoviesAndRendersEachOnceInByteOrder) {
    // Upper case sorts before lower case in byte order, after it in most locales.
    const char *names[] = {"p10", "P02", "p01", "a03"};
    for (const char *name : names) writeFile(movies + "/" + name + ".mkv", "");
    writeFile(movies + "/notes.txt", "");
    for (const char *locale : {"C", "C.UTF-8", "en_US.UTF-8"}) {
        SCOPED_TRACE(locale);
        removeTree(dir + "/sbatch.log");
        removeTree(dir + "/gazeburn.log");
        RunResult result = submit({std::string("LC_ALL=") + locale, std::string("LANG=") + locale});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("4 movies"), std::string::npos) << result.out;
        std::vector<std::string> sbatch = logLines("sbatch.log");
        ASSERT_EQ(sbatch.size(), 1u);
        EXPECT_EQ(sbatch[0].rfind("--array=0-3 ", 0), 0u) << sbatch[0];

        std::vector<std::string> sorted = {"P02", "a03", "p01", "p10"};
        std::vector<std::string> renders = logLines("gazeburn.log");
        ASSERT_EQ(renders.size(), sorted.size());
        for (size_t i = 0; i < sorted.size(); i++) {
            std::string base = movies + "/" + sorted[i];
            EXPECT_EQ(renders[i], std::to_string(i) + " -offline -threads 3 -ascfile " + base +
                                      ".asc -offfile " + base + ".driftoffsets -outfile " + base +
                                      "-gaze.mp4 " + base + ".mkv");
        }
    }
}

TEST_F(SlurmScript, RefusesAnEmptyFolderAndAJobWithoutAnArray) {
    RunResult empty = submit();
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no movie matches"), std::string::npos) << empty.err;
    EXPECT_TRUE(logLines("sbatch.log").empty());

    // Given to sbatch by hand without --array: the task must not submit again.
    writeFile(movies + "/p01.mkv", "");
    RunResult plainJob = submit({"SLURM_JOB_ID=9"});
    EXPECT_EQ(plainJob.status, 1);
    EXPECT_NE(plainJob.err.find("without an array"), std::string::npos) << plainJob.err;
    EXPECT_TRUE(logLines("sbatch.log").empty());
    EXPECT_TRUE(logLines("gazeburn.log").empty());
}

} // namespace
