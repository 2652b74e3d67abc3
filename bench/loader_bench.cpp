// ASC loader benchmark: the real `loadEyeTrace` against a plain fgets + sscanf loop
// with the same store rules, on a generated one-hour 1000 Hz binocular recording.
//
// Each loader runs in a child process of its own, so its peak resident memory is its
// own; the child sends back its time and a hash of the store and the trial table.
// Then the same as a user meets it: the whole vistrue process with the recording,
// less the same run without eye data.
// Then the start-up run by run, with the load average, page faults and peak memory of
// each run, on the machine as it is and again beside busy processes.
// Usage: loader_bench [file.asc] [--keep] [--rounds N] [--vistrue PATH] [--offsets-dir DIR]
//                     [--runs N] [--busy N] [--before PATH]
//        (default /tmp/loader_bench.asc, removed after; 5 rounds; this build's vistrue;
//        vistrue's offsets file in /dev/shm; 10 runs per series; 4 busy processes; no
//        earlier build to compare with)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "eyedata/eyedata.h"
#include "one_hour_recording.h"
#include "options/options.h"

// The recording the loader fills, in the child that measures it.
static Recording recording;

namespace {

constexpr size_t STORE_BYTES = EYE_TRACE_ENTRIES * sizeof(EyeSample);

// --- the two loaders ---

struct LoadResult {
    double seconds = 0;
    uint64_t hash = 0;
    long datapoints = 0;
    long sync = -1;
    long trials = 0;
    bool ok = false;
};

double wallSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

uint64_t hashBytes(uint64_t hash, const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0x100000001b3ull;
        hash ^= hash >> 29;
    }
    for (; i < size; i++) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

// The store up to a little past the recording, and the trial table.
uint64_t hashLoad(const EyeSample *store, const std::vector<int32_t> &trials, long sync) {
    uint64_t hash = 0xcbf29ce484222325ull;
    hash = hashBytes(hash, store, (size_t)(RECORDING_MS + 1000) * sizeof(EyeSample));
    hash = hashBytes(hash, trials.data(), trials.size() * sizeof(int32_t));
    return hashBytes(hash, &sync, sizeof sync);
}

LoadResult loadWithLoader(const char *path) {
    static const ProgramProfile quiet{};
    programProfile = &quiet;
    copyFileName(recording.ascFileName, path);
    recording.offsetsFileName[0] = '\0';
    LoadResult result;
    double start = wallSeconds();
    loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
    result.seconds = wallSeconds() - start;
    if (!recording.eyeTrace) return result;
    result.datapoints = recording.trialStarts[recording.trialCount];
    result.sync = (long)recording.syncTime;
    result.trials = recording.trialCount;
    result.hash = hashLoad(recording.eyeTrace, recording.trialStarts, result.sync);
    result.ok = true;
    return result;
}

// The delay of "MSG stamp delay SYNCTIME" (the event was that long before the stamp),
// 0 for the other forms.
static long syncDelay(const char *line) {
    long stamp = 0, delay = 0;
    char word[9] = "";
    return sscanf(line, "MSG %ld %ld %8s", &stamp, &delay, word) == 3 &&
                   strcmp(word, "SYNCTIME") == 0
               ? delay
               : 0;
}

// The straightforward reading, with the loader's store rules.
LoadResult loadPlainly(const char *path) {
    LoadResult result;
    double start = wallSeconds();
    void *memory = mmap(nullptr, STORE_BYTES, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    FILE *file = fopen(path, "r");
    if (memory == MAP_FAILED || !file) return result;
    EyeSample *store = static_cast<EyeSample *>(memory);
    static char line[65535];
    long sync = -1, highWater = 0, lastIndex = 0;
    float carriedX = -1, carriedY = -1;
    std::vector<int32_t> trials;
    while (fgets(line, sizeof line, file)) {
        long t;
        float x, y;
        if (sscanf(line, "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) && std::isfinite(y)) {
            if (sync < 0 || t < 0 || t > (long)UINT32_MAX || (uint32_t)t < (uint32_t)sync) continue;
            long index = t - sync;
            if (index >= EYE_TRACE_ENTRIES) continue;
            lastIndex = index;
            for (long i = highWater; i < index; i++) store[i] = {(int32_t)t, carriedX, carriedY};
            if (highWater < index) highWater = index;
            carriedX = x;
            carriedY = y;
            store[index] = {(int32_t)t, x, y};
        } else if (strstr(line, "SYNCTIME") && sscanf(line, "MSG %ld SYNCTIME", &t) == 1 &&
                   (t = t - syncDelay(line)) >= 0 && t <= (long)UINT32_MAX) {
            if (sync < 0) sync = t;
            trials.push_back((int32_t)(t - sync));
        }
    }
    fclose(file);
    result.trials = (long)trials.size();
    trials.push_back((int32_t)lastIndex);
    trials.push_back(-1);
    result.seconds = wallSeconds() - start;
    result.datapoints = lastIndex;
    result.sync = sync;
    result.hash = hashLoad(store, trials, sync);
    result.ok = true;
    return result;
}

// Runs `load` in a child; gives its result and its peak resident memory in KiB, and its
// minor page faults when `minorFaults` is given.
LoadResult runInChild(LoadResult (*load)(const char *), const char *path, long *peakKiB,
                      long *minorFaults = nullptr) {
    LoadResult result;
    int channel[2];
    if (pipe(channel) != 0) return result;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        // The loader's own messages are not part of the measurement.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        LoadResult childResult = load(path);
        ssize_t written = write(channel[1], &childResult, sizeof childResult);
        _exit(written == (ssize_t)sizeof childResult ? 0 : 1);
    }
    close(channel[1]);
    if (read(channel[0], &result, sizeof result) != (ssize_t)sizeof result) result.ok = false;
    close(channel[0]);
    int status = 0;
    rusage usage;
    wait4(pid, &status, 0, &usage);
    *peakKiB = usage.ru_maxrss;
    if (minorFaults) *minorFaults = usage.ru_minflt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result.ok = false;
    return result;
}

// --- the whole program ---

struct ProcessRun {
    double seconds = 0; // from fork to the end of wait4
    double cpuSeconds = 0;
    long minorFaults = 0;
    long peakKiB = 0;
    bool ok = false;
};

// Runs vistrue as a user would start it, headless, on a movie that cannot be opened,
// so it ends right after its start-up (the load, the start of SDL and of the
// playback) through its normal exit, which saves the offsets (only the run with eye
// data has any). Its output goes through a pipe that is read as a terminal would
// read it. The offsets file is removed first, so that every run starts alike.
ProcessRun runVistrue(const std::string &vistrue, const std::string &ascPath,
                      const std::string &offsetsDir) {
    ProcessRun run;
    std::string movie = offsetsDir + "/no-such-movie.mp4";
    std::string offsets = offsetsDir + "/loader_bench.driftoffsets";
    unlink(offsets.c_str());
    int output[2];
    if (pipe(output) != 0) return run;
    fflush(nullptr);
    double start = wallSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        close(output[0]);
        dup2(output[1], 1);
        dup2(output[1], 2);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const char *argv[] = {vistrue.c_str(), "-nodisp",       "-ascfile",    ascPath.c_str(),
                              "-offfile",      offsets.c_str(), movie.c_str(), nullptr};
        execv(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    close(output[1]);
    char buffer[65536];
    while (read(output[0], buffer, sizeof buffer) > 0) {
    }
    close(output[0]);
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = wallSeconds() - start;
    run.cpuSeconds = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.minorFaults = usage.ru_minflt;
    run.peakKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The fastest run counts; any failed run fails the whole.
void keepBest(ProcessRun &best, const ProcessRun &run, int round) {
    bool ok = (round == 0 || best.ok) && run.ok;
    if (round == 0 || run.seconds < best.seconds) best = run;
    best.ok = ok;
}

// --- start-up, run by run ---

// Processes that keep the other cores busy, as other users' builds do: each spins
// until it is killed.
std::vector<pid_t> startBusyProcesses(int count) {
    std::vector<pid_t> pids;
    fflush(nullptr);
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            volatile uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void stopBusyProcesses(std::vector<pid_t> &pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    pids.clear();
}

double loadAverage() {
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One vistrue build's start-up in one run: with the recording and without eye data.
struct StartupRun {
    ProcessRun withData;
    ProcessRun withoutData;
    double loadSeconds() const { return withData.seconds - withoutData.seconds; }
};

// A series of runs, each the plain loop and then every build's start-up right after,
// so that each ratio compares runs that met the same load. Returns whether every
// build met the goal (at least 8 times the plain loop in 9 of 10 runs, that share of
// the runs for other counts).
bool runStartupSeries(const char *title, int runs, int busy, const std::vector<std::string> &builds,
                      const std::string &ascPath, const std::string &offsetsDir) {
    std::string noFile = offsetsDir + "/no-such-recording.asc";
    std::vector<pid_t> busyPids = startBusyProcesses(busy);
    if (busy > 0) sleep(1); // let them reach the scheduler's steady state
    printf("start-up, %s (%d busy processes): per run the load average, the plain loop, and "
           "for each build the load (with the recording less without eye data), the ratio, "
           "minor faults and peak RSS of the run with the recording\n",
           title, busy);
    std::vector<int> met(builds.size(), 0);
    bool ok = true;
    for (int run = 0; run < runs && ok; run++) {
        long plainKiB = 0, plainFaults = 0;
        double load = loadAverage();
        LoadResult plain = runInChild(loadPlainly, ascPath.c_str(), &plainKiB, &plainFaults);
        ok = plain.ok;
        printf("  run %2d, load average %5.2f: fgets + sscanf %.3f s (%ld faults, %.1f MiB)",
               run + 1, load, plain.seconds, plainFaults, (double)plainKiB / 1024);
        for (size_t b = 0; b < builds.size() && ok; b++) {
            StartupRun startup;
            startup.withData = runVistrue(builds[b], ascPath, offsetsDir);
            startup.withoutData = runVistrue(builds[b], noFile, offsetsDir);
            ok = startup.withData.ok && startup.withoutData.ok;
            double ratio = plain.seconds / startup.loadSeconds();
            if (ratio >= 8) met[b]++;
            printf("; %s %.3f s, %.1f x, %ld faults, %.1f MiB",
                   builds.size() > 1 ? (b ? "after" : "before") : "vistrue", startup.loadSeconds(),
                   ratio, startup.withData.minorFaults, (double)startup.withData.peakKiB / 1024);
        }
        printf("\n");
    }
    stopBusyProcesses(busyPids);
    if (!ok) {
        fprintf(stderr, "loader_bench: a run of the start-up series failed\n");
        return false;
    }
    bool allMet = true;
    int needed = (runs * 9 + 9) / 10;
    for (size_t b = 0; b < builds.size(); b++) {
        bool pass = met[b] >= needed;
        // Only the build under test counts for the exit status.
        if (b + 1 == builds.size()) allMet = pass;
        printf("  %s (%s): at least 8 x in %d of %d runs (goal: %d) %s\n",
               builds.size() > 1 ? (b ? "after" : "before") : "vistrue", builds[b].c_str(), met[b],
               runs, needed, pass ? "PASS" : "FAIL");
    }
    return allMet;
}

} // namespace

int main(int argc, char **argv) {
    std::string path = "/tmp/loader_bench.asc";
    std::string vistrue = VISTRUE_PATH;
    // The offsets that vistrue saves at exit are synced to their disk, which on a busy
    // machine takes anything from a millisecond to a tenth of a second: in memory by
    // default, so that the figure is the start-up's.
    struct stat shm;
    std::string offsetsDir = stat("/dev/shm", &shm) == 0 ? "/dev/shm" : "/tmp";
    bool keep = false;
    int rounds = 5;
    int runs = 10, busy = 4;
    std::string before;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = atoi(argv[++i]) > 0 ? atoi(argv[i]) : 1;
        else if (strcmp(argv[i], "--vistrue") == 0 && i + 1 < argc)
            vistrue = argv[++i];
        else if (strcmp(argv[i], "--offsets-dir") == 0 && i + 1 < argc)
            offsetsDir = argv[++i];
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = atoi(argv[++i]) > 0 ? atoi(argv[i]) : 1;
        else if (strcmp(argv[i], "--busy") == 0 && i + 1 < argc)
            busy = atoi(argv[++i]) >= 0 ? atoi(argv[i]) : 0;
        else if (strcmp(argv[i], "--before") == 0 && i + 1 < argc)
            before = argv[++i];
        else
            path = argv[i];
    }

    int64_t bytes = 0, lines = 0;
    double start = wallSeconds();
    if (!writeRecording(path.c_str(), &bytes, &lines)) {
        fprintf(stderr, "loader_bench: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    printf("recording: %s, %.1f MB, %" PRId64 " lines, %" PRId64
           " ms at 1000 Hz, binocular (written in %.2f s)\n",
           path.c_str(), (double)bytes / 1e6, lines, RECORDING_MS, wallSeconds() - start);

    // Five times each, alternating; the best time counts (the first run also brings
    // the file into the page cache), the highest peak memory counts.
    LoadResult fast, plain;
    long fastKiB = 0, plainKiB = 0;
    for (int round = 0; round < rounds; round++) {
        long kib = 0;
        LoadResult r = runInChild(loadWithLoader, path.c_str(), &kib);
        if (round == 0 || r.seconds < fast.seconds || !r.ok) fast = r;
        if (kib > fastKiB) fastKiB = kib;
        printf("  round %d: loadEyeTrace %.3f s", round + 1, r.seconds);
        r = runInChild(loadPlainly, path.c_str(), &kib);
        if (round == 0 || r.seconds < plain.seconds || !r.ok) plain = r;
        if (kib > plainKiB) plainKiB = kib;
        printf(", fgets + sscanf %.3f s\n", r.seconds);
        if (!fast.ok || !plain.ok) break;
    }

    // The whole program, with and without the recording, alternating; and with the
    // recording's SYNCTIME messages alone, which shows what its trials cost (zero
    // offsets, their messages and their save) apart from the samples.
    std::string noFile = offsetsDir + "/no-such-recording.asc";
    std::string trialsFile = path + ".trials.asc";
    if (FILE *trials = fopen(trialsFile.c_str(), "w")) {
        for (int64_t t = FIRST_STAMP; t < FIRST_STAMP + RECORDING_MS; t += 60000)
            fprintf(trials, "MSG\t%" PRId64 " SYNCTIME\n", t);
        fclose(trials);
    }
    ProcessRun withData, withoutData, trialsOnly;
    printf("vistrue (%s), whole process, offsets in %s:\n", vistrue.c_str(), offsetsDir.c_str());
    for (int round = 0; round < rounds && fast.ok; round++) {
        ProcessRun run = runVistrue(vistrue, path, offsetsDir);
        keepBest(withData, run, round);
        printf("  round %d: with the recording %.3f s", round + 1, run.seconds);
        run = runVistrue(vistrue, noFile, offsetsDir);
        keepBest(withoutData, run, round);
        printf(", without eye data %.3f s", run.seconds);
        run = runVistrue(vistrue, trialsFile, offsetsDir);
        keepBest(trialsOnly, run, round);
        printf(", trials only %.3f s\n", run.seconds);
        if (!withData.ok || !withoutData.ok || !trialsOnly.ok) break;
    }
    // Run by run, on the machine as it is and with busy processes beside it; a build
    // given by --before runs right after this one's in every run.
    std::vector<std::string> builds;
    if (!before.empty()) builds.push_back(before);
    builds.push_back(vistrue);
    bool startupMet = fast.ok && withData.ok && withoutData.ok && trialsOnly.ok;
    if (startupMet) {
        startupMet = runStartupSeries("as the machine is", runs, 0, builds, path, offsetsDir);
        if (busy > 0)
            startupMet &= runStartupSeries("under load", runs, busy, builds, path, offsetsDir);
    }
    unlink((offsetsDir + "/loader_bench.driftoffsets").c_str());
    unlink(trialsFile.c_str());
    if (!keep) unlink(path.c_str());
    if (!fast.ok || !plain.ok) {
        fprintf(stderr, "loader_bench: a load failed\n");
        return 1;
    }
    if (!withData.ok || !withoutData.ok || !trialsOnly.ok) {
        fprintf(stderr, "loader_bench: vistrue (%s) failed\n", vistrue.c_str());
        return 1;
    }

    double limitMB = (12.0 * (double)(fast.datapoints + 1) + 64.0 * 1024 * 1024) / (1024 * 1024);
    double fastMB = (double)fastKiB / 1024, plainMB = (double)plainKiB / 1024;
    printf("loadEyeTrace:        %7.3f s, peak RSS %7.1f MiB, %ld datapoints, sync %ld, %ld "
           "trials\n",
           fast.seconds, fastMB, fast.datapoints, fast.sync, fast.trials);
    printf("fgets + sscanf loop: %7.3f s, peak RSS %7.1f MiB, %ld datapoints, sync %ld, %ld "
           "trials\n",
           plain.seconds, plainMB, plain.datapoints, plain.sync, plain.trials);
    double ratio = plain.seconds / fast.seconds;
    bool same = fast.hash == plain.hash && fast.datapoints == plain.datapoints &&
                fast.sync == plain.sync && fast.trials == plain.trials;
    bool fits = fastMB <= limitMB;
    printf("speed ratio: %.1f x (goal: at least 8 x) %s\n", ratio, ratio >= 8 ? "PASS" : "FAIL");
    double loadSeconds = withData.seconds - withoutData.seconds;
    double processRatio = plain.seconds / loadSeconds;
    printf(
        "vistrue with the recording:  %7.3f s, CPU %.3f s, %ld minor faults, peak RSS %.1f MiB\n",
        withData.seconds, withData.cpuSeconds, withData.minorFaults,
        (double)withData.peakKiB / 1024);
    printf(
        "vistrue without eye data:    %7.3f s, CPU %.3f s, %ld minor faults, peak RSS %.1f MiB\n",
        withoutData.seconds, withoutData.cpuSeconds, withoutData.minorFaults,
        (double)withoutData.peakKiB / 1024);
    printf("whole-process ratio: fgets + sscanf %.3f s / (%.3f s - %.3f s) = %.1f x (goal: at "
           "least 8 x) %s\n",
           plain.seconds, withData.seconds, withoutData.seconds, processRatio,
           processRatio >= 8 ? "PASS" : "FAIL");
    printf("  of which the trials alone (offsets, messages, save): %.3f s - %.3f s = %.3f s\n",
           trialsOnly.seconds, withoutData.seconds, trialsOnly.seconds - withoutData.seconds);
    // The loader's helper thread adds CPU time that the wall clock does not show.
    printf("  CPU time of the load in vistrue: %.3f s - %.3f s = %.3f s\n", withData.cpuSeconds,
           withoutData.cpuSeconds, withData.cpuSeconds - withoutData.cpuSeconds);
    printf("stores identical: %s (hash %016" PRIx64 " / %016" PRIx64 ")\n", same ? "yes" : "NO",
           fast.hash, plain.hash);
    printf("peak memory: %.1f MiB <= 12 bytes x %ld ms + 64 MiB = %.1f MiB: %s\n", fastMB,
           fast.datapoints + 1, limitMB, fits ? "PASS" : "FAIL");
    return ratio >= 8 && processRatio >= 8 && same && fits && startupMet ? 0 : 1;
}
