/*
 * Runs a program in a child process, captures its output through two pipes and reports how it
 * ended. runProgram prepares environment and arguments, forks, and then loops: each pass checks
 * whether to signal or kill the child, then polls the pipes until both close, after which the
 * child is reaped. The other functions are helpers for files, text and CPU time, and
 * sanitizerSlowdown stretches the time limit in sanitizer builds.
 */
#include "support/run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

extern char **environ;

static double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The program is given as a path, since execve does not search PATH. Status 127 also stands for a
// failed chdir or exec, and -1 with no output for pipes that could not be made.
RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &options) {
    RunResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec, so that a program started at the same time from another thread
    // does not inherit these pipes and keep them open after this program has ended.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;

    // getenv finds the first entry of a name, so a setting replaces an inherited one.
    std::vector<std::string> envStrings;
    auto setEntry = [&envStrings](const std::string &entry) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        for (std::string &e : envStrings)
            if (e.compare(0, name.size(), name) == 0) {
                e = entry;
                return;
            }
        envStrings.push_back(entry);
    };
    for (char **e = environ; *e; e++) envStrings.push_back(*e);
    // Order decides: the caller's settings replace these defaults, and unsetEnv then removes from
    // the result.
    setEntry("SDL_VIDEODRIVER=dummy");
    setEntry("SDL_AUDIODRIVER=dummy");
    for (const std::string &e : options.env) setEntry(e);
    for (const std::string &name : options.unsetEnv)
        std::erase_if(envStrings, [&name](const std::string &e) {
            return e.compare(0, name.size() + 1, name + "=") == 0;
        });
    // These pointers lead into the strings, so the vector of strings must not change between here
    // and execve.
    std::vector<char *> envp;
    for (std::string &e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 are not close-on-exec, so descriptors 1 and 2 survive execve.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit, unlike exit, neither flushes stdio buffers copied from the parent nor runs its
        // exit handlers.
        _exit(127);
    }
    // If the parent kept a write end, the pipes would never report their end and the loop would
    // run into its time limit.
    close(outPipe[1]);
    close(errPipe[1]);

    double start = nowSeconds();
    bool signalled = false;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        double elapsed = nowSeconds() - start;
        if (result.outputSeenSeconds < 0 && !options.signalAfterOutput.empty() &&
            result.out.find(options.signalAfterOutput) != std::string::npos)
            result.outputSeenSeconds = elapsed;
        // Text seen at 1.2 s with a delay of 0.5 s makes the signal due on the first pass from 1.7
        // s. signalWhen is asked only while no signal was sent and neither time has come.
        bool due = (options.signalAfterSeconds > 0 && elapsed >= options.signalAfterSeconds) ||
                   (result.outputSeenSeconds >= 0 &&
                    elapsed >= result.outputSeenSeconds + options.signalDelaySeconds) ||
                   (!signalled && options.signalWhen && options.signalWhen(pid));
        if (!signalled && due) {
            kill(pid, options.signalNumber);
            signalled = true;
        }
        if (elapsed >= options.timeoutSeconds * sanitizerSlowdown()) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // The 20 ms limit brings the loop back to its clock checks while the program is silent;
        // poll skips the negative descriptor of a closed pipe.
        int ready = poll(fds, 2, 20);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // After a hang-up, read still delivers what is left in the pipe and returns 0 only
            // then.
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, n);
            else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds = nowSeconds() - start;
    // An end by SIGTERM, signal 15, gives 143.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

// mkdtemp fills in the X's in place, so it needs a writable, null-terminated copy. An empty result
// means failure.
std::string makeTempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vistrue-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return "";
    return name.data();
}

void removeTree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// A closing separator leaves an empty last piece: "a," split at commas gives "a" and "". Empty
// text gives one empty piece.
std::vector<std::string> splitText(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string readGzipFile(const std::string &path) {
    std::string content;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return content;
    char buffer[65536];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) content.append(buffer, n);
    gzclose(file);
    return content;
}

double processCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // The command name in parentheses may hold spaces: count fields after its end.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long userTicks = 0, systemTicks = 0;
    // State is field 3 of the file, utime 14 and stime 15.
    for (int number = 3; number <= 15 && fields >> field; number++) {
        if (number == 14) userTicks = std::stoull(field);
        if (number == 15) systemTicks = std::stoull(field);
    }
    if (!fields) return -1;
    // At 100 ticks per second, 250 user and 50 system ticks give 3 s.
    return static_cast<double>(userTicks + systemTicks) / sysconf(_SC_CLK_TCK);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, GCC through the __SANITIZE_ macros below.
#define VISTRUE_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define VISTRUE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VISTRUE_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VISTRUE_ASAN 1
#endif

double sanitizerSlowdown() {
#if defined(VISTRUE_TSAN)
    return 5;
#elif defined(VISTRUE_ASAN)
    return 2;
#else
    return 1;
#endif
}
