// Runs the real programs for end-to-end tests and reads what they printed.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int status = -1;               // exit status, or 128 + signal number
    bool timedOut = false;         // killed after the time limit
    std::string out;               // standard output
    std::string err;               // standard error
    double seconds = 0;            // run time
    double outputSeenSeconds = -1; // when `signalAfterOutput` first appeared
};

struct RunOptions {
    std::vector<std::string> env;      // extra NAME=value entries
    std::vector<std::string> unsetEnv; // names removed (also the headless drivers')
    std::string workingDirectory;      // empty: inherit
    double timeoutSeconds = 60;
    // Sent after this many seconds (0: never), e.g. SIGTERM to end a player.
    double signalAfterSeconds = 0;
    int signalNumber = 15;
    // Sent once standard output holds this text (empty: never), after
    // `signalDelaySeconds` more.
    std::string signalAfterOutput;
    double signalDelaySeconds = 0;
};

// Runs `program` with `args`, the arguments after argv[0] (which is `program` itself),
// headless SDL drivers set.
RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &options = {});

// A fresh directory under the system's temporary directory, removed by removeTree.
std::string makeTempDir();
void removeTree(const std::string &path);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);

// Reads a gzip file whole (the shared real-world recordings are gzipped).
std::string readGzipFile(const std::string &path);
