// Runs the real programs for end-to-end tests and reads what they printed.
#pragma once

#include <functional>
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
    double timeoutSeconds = 60;        // longer by sanitizerSlowdown() in a sanitizer build
    // Sent after this many seconds (0: never), e.g. SIGTERM to end a player.
    double signalAfterSeconds = 0;
    int signalNumber = 15;
    // Sent once standard output holds this text (empty: never), after
    // `signalDelaySeconds` more.
    std::string signalAfterOutput;
    double signalDelaySeconds = 0;
    // Asked every 20 ms with the program's process id (empty: never): the signal is sent
    // once it says true, e.g. when the program has taken in all of a pipe and gone idle.
    std::function<bool(int pid)> signalWhen;
};

// Runs `program` with `args`, the arguments after argv[0] (which is `program` itself),
// headless SDL drivers set.
RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &options = {});

// CPU time (user and system, all threads) that process `pid` has used so far, in
// seconds, from /proc; -1 when it cannot be read.
double processCpuSeconds(int pid);

// How many times slower the programs of this build run than a plain build: 1, or about
// the sanitizer's factor. The time-outs of runProgram and of the real-window harness
// scale with it, and so should a test's own waits for the programs.
double sanitizerSlowdown();

// A fresh directory under the system's temporary directory, removed by removeTree.
std::string makeTempDir();
void removeTree(const std::string &path);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);
// The pieces of `text` between `separator`s, empty ones included: "a\t\tb" is three.
std::vector<std::string> splitText(const std::string &text, char separator);

// Reads a gzip file whole (the shared real-world recordings are gzipped).
std::string readGzipFile(const std::string &path);
