// gazeexport benchmark: exporting a one-hour 1000 Hz binocular recording with its
// offsets to a file, against loading the same file with `loadEyeTrace`, side by side;
// and its BIDS export (two gzip'd sample files) against the table to a file.
//
// Usage: export_bench [file.asc] [--keep] [--out DIR] [--rounds N] [--gazeexport PATH]
//                     [--memory]
// (default /tmp/export_bench.asc, removed after with its offsets and tables; the table
// goes to DIR, by default the recording's folder). Each round also writes the table's
// bytes with a plain write and fsync, the floor of writing them. --memory: also the
// peak memory of exporting a 15-minute and a 4-hour recording of the same kind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "eyedata/eyedata.h"
#include "one_hour_recording.h"
#include "options/options.h"

// The recording the players' loader fills, in the child that measures it.
static Recording recording;

namespace {

// Reads the monotonic clock, which setting the system time does not move. The value has no meaning
// as a date; callers subtract two readings.
double wallSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// A correction every ten seconds, a little after the second, as an operator's clicks.
std::string offsetsText(int *count) {
    // The line starting with "Time" is a header and is not counted, so `*count` ends as the number
    // of corrections alone.
    std::string text = "Time x y\n";
    *count = 0;
    for (int64_t ms = 1234; ms < RECORDING_MS; ms += 10000, ++*count) {
        // The x offset cycles through 5 to 11 and the y offset through -3 to -7, so neither is
        // ever zero: count 0 gives "5 -3", count 8 gives "6 -6". `tableLooksRight` relies on this,
        // since it recognises a corrected row by its offsets not both being 0.
        text += std::to_string(FIRST_STAMP + ms) + " " + std::to_string(5 + *count % 7) + " " +
                std::to_string(-3 - *count % 5) + "\n";
    }
    return text;
}

// loadEyeTrace in a child of its own, with the offsets as the players read them: the
// load's seconds, or a negative value on failure.
double loadInChild(const std::string &asc, const std::string &offsets) {
    // The pipe carries a single double from the child to the parent: the measured seconds, or -1.
    int channel[2];
    if (pipe(channel) != 0) return -1;
    // Empties the stdio buffers before the fork, so that the child does not inherit pending report
    // text that it could print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        // The loader's messages are discarded, so that they neither mix with the report nor cost
        // terminal time.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Static because `programProfile` keeps its address. This and the filled `recording` exist
        // only in the child, so the parent starts each round with untouched globals.
        static const ProgramProfile quiet{};
        programProfile = &quiet;
        copyFileName(recording.ascFileName, asc.c_str());
        copyFileName(recording.offsetsFileName, offsets.c_str());
        // The clock runs inside the child around the load alone. Fork and exit are left out here,
        // whereas `exportOnce` counts them for the exporter.
        double start = wallSeconds();
        loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));
        double seconds = wallSeconds() - start;
        // A load that returns without a trace, or with a negative sync time, counts as failed
        // however fast it was.
        if (!recording.eyeTrace || recording.syncTime < 0) seconds = -1;
        ssize_t written = write(channel[1], &seconds, sizeof seconds);
        // `_exit` leaves without running the exit handlers or flushing the stdio buffers copied
        // from the parent.
        _exit(written == (ssize_t)sizeof seconds ? 0 : 1);
    }
    // The parent must close its own copy of the write end. Otherwise the read below would wait
    // forever if the child died without writing, because the pipe would never report its end.
    close(channel[1]);
    double seconds = -1;
    if (read(channel[0], &seconds, sizeof seconds) != (ssize_t)sizeof seconds) seconds = -1;
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A value that did arrive is still dropped when the child was killed by a signal or exited
    // with an error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) seconds = -1;
    return seconds;
}

// The whole gazeexport process, from fork to exit: its seconds (negative on failure)
// and peak resident memory. An empty `out` writes to standard output, discarded.
double exportOnce(const std::string &program, const std::string &asc, const std::string &out,
                  long *peakKiB) {
    fflush(nullptr);
    // Started before the fork, so that the time covers process start, the export and the process's
    // exit, as a user would wait for it.
    double start = wallSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (out.empty())
            execl(program.c_str(), program.c_str(), asc.c_str(), (char *)nullptr);
        else
            execl(program.c_str(), program.c_str(), "-o", out.c_str(), asc.c_str(),
                  (char *)nullptr);
        // Reached only when `execl` fails. The non-zero status then makes the parent return -1
        // instead of a very short time.
        _exit(127);
    }
    int status = 0;
    rusage usage;
    // `wait4` gives the resource usage of this one child, whereas `getrusage` for children would
    // give the largest peak of all those waited for so far. Linux reports `ru_maxrss` in KiB.
    wait4(pid, &status, 0, &usage);
    double seconds = wallSeconds() - start;
    *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The BIDS export into `folder`, the whole process: seconds (negative on failure) and
// peak resident memory.
double exportBidsOnce(const std::string &program, const std::string &asc, const std::string &folder,
                      long *peakKiB) {
    fflush(nullptr);
    double start = wallSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Here `-o` names a folder, not a file. `main` later opens the sample files in it by their
        // fixed names, and deletes them by those names too.
        execl(program.c_str(), program.c_str(), "-format", "bids", "-o", folder.c_str(), "-screen",
              "1920,1080,531,299,650", asc.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage;
    wait4(pid, &status, 0, &usage);
    double seconds = wallSeconds() - start;
    *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The lines of a gzip file, and its size before and after compression.
long gzipLines(const std::string &path, long *textBytes, long *fileBytes) {
    struct stat status;
    *fileBytes = stat(path.c_str(), &status) == 0 ? (long)status.st_size : -1;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return -1;
    static char block[1 << 16];
    long lines = 0;
    *textBytes = 0;
    int n;
    while ((n = gzread(file, block, sizeof block)) > 0) {
        *textBytes += n;
        // Counts newline characters, so a final line without one would not be counted. `main`
        // compares the result with RECORDING_MS directly, which means that the sample files must
        // have no header line.
        for (int i = 0; i < n; i++) lines += block[i] == '\n';
    }
    gzclose(file);
    return lines;
}

// The table has a row for every millisecond of the recording, and the corrections show.
bool tableLooksRight(const std::string &path, long *rows, long *corrected) {
    // Both outputs are filled while reading: `*rows` starts at -1 so that the header brings it to
    // 0, and a header with three lines after it gives 3. They stay unset if the file cannot be
    // opened, so callers initialise them.
    FILE *file = fopen(path.c_str(), "r");
    if (!file) return false;
    static char line[4096];
    *rows = -1;
    *corrected = 0;
    bool headerRight = false;
    while (fgets(line, sizeof line, file)) {
        if (*rows < 0)
            headerRight = strcmp(line, "time\tmovie_ms\ttrial\tx\ty\tdx\tdy\tx_corrected\t"
                                       "y_corrected\n") == 0;
        else if (strstr(line, "\t0\t0\t") == nullptr)
            ++*corrected;
        ++*rows;
    }
    fclose(file);
    // The row count must match exactly, but the corrected rows need only be more than half, since
    // the first correction comes 1234 ms into the recording.
    return headerRight && *rows == RECORDING_MS && *corrected > RECORDING_MS / 2;
}

// A plain write of `bytes` to `path` and its fsync: seconds, negative on failure.
double plainWrite(const std::string &path, const std::string &bytes) {
    double start = wallSeconds();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    size_t done = 0;
    // `write` may accept fewer bytes than asked, so the loop goes on from where it stopped. An
    // error or a zero result ends it with `done` short of the size, which makes the result -1.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == bytes.size() && fsync(fd) == 0;
    close(fd);
    unlink(path.c_str());
    return ok ? wallSeconds() - start : -1;
}

// Returns an empty string when the file cannot be opened; `main` takes that as a reason to try
// again in the next round.
std::string readAll(const std::string &path) {
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    static char block[1 << 16];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
    fclose(file);
    return bytes;
}

// The peak memory of exporting a recording of `minutes` to a file: the best of two.
long peakForMinutes(const std::string &program, const std::string &dir, int minutes) {
    std::string asc = dir + "/export_bench_" + std::to_string(minutes) + "min.asc";
    std::string out = dir + "/export_bench_" + std::to_string(minutes) + "min.tsv";
    int64_t bytes = 0, lines = 0;
    // Restarts the generator from a fixed state, so that the recording does not depend on how many
    // random numbers were drawn before.
    randomState = 0x9e3779b97f4a7c15ull;
    if (!writeRecording(asc.c_str(), &bytes, &lines, (int64_t)minutes * 60000)) return -1;
    long best = -1;
    for (int round = 0; round < 2; round++) {
        long kib = 0;
        double s = exportOnce(program, asc, out, &kib);
        printf("  %d minutes (%.0f MB): %.3f s, peak RSS %.1f MiB\n", minutes, (double)bytes / 1e6,
               s, (double)kib / 1024);
        // A failed round is ignored. If both fail, `best` stays -1, which the memory check in
        // `main` treats as a failure.
        if (s >= 0 && (best < 0 || kib < best)) best = kib;
    }
    unlink(asc.c_str());
    unlink(out.c_str());
    return best;
}

// Collects the rounds of one measurement: the fastest successful time, but the largest peak.
// Adding (2.0 s, 100), (-1, 300) and (1.5 s, 200) leaves 1.5 s and 300 KiB, as a failed round's
// memory still counts. `seconds` stays -1 until a round succeeds.
struct Best {
    double seconds = -1;
    long peakKiB = 0;
    void add(double s, long kib) {
        if (s >= 0 && (seconds < 0 || s < seconds)) seconds = s;
        if (kib > peakKiB) peakKiB = kib;
    }
};

} // namespace

// Writes the recording and its offsets, times the rounds, checks the last round's outputs, deletes
// the files and only then prints the verdicts. The checks must come before the deletion, and the
// deletion before the early return on failure, so that a failed run also cleans up.
int main(int argc, char **argv) {
    std::string path = "/tmp/export_bench.asc";
    std::string program = GAZEEXPORT_PATH;
    std::string outDir;
    bool keep = false, memory = false;
    int rounds = 5;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[i], "--memory") == 0)
            memory = true;
        else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            outDir = argv[++i];
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--gazeexport") == 0 && i + 1 < argc)
            program = argv[++i];
        else
            path = argv[i];
    }
    if (outDir.empty()) {
        // "/tmp/export_bench.asc" gives "/tmp" and a bare file name gives ".". A file directly
        // under the root gives an empty string, which still works because each use appends a
        // slash.
        size_t slash = path.find_last_of('/');
        outDir = slash == std::string::npos ? "." : path.substr(0, slash);
    }
    // Drops the last four characters whatever they are, so "/tmp/export_bench.asc" becomes
    // "/tmp/export_bench.driftoffsets". The loader is given this name, but the exporter is not, so
    // it has to find the file beside the recording by itself.
    std::string offsets =
        path.substr(0, path.size() >= 4 ? path.size() - 4 : path.size()) + ".driftoffsets";
    std::string table = outDir + "/export_bench.tsv";
    // Without a /dev/shm directory the name stays empty, and the memory-backed export is skipped
    // in the rounds, the report and the clean-up.
    struct stat shm;
    std::string memoryTable =
        stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm/export_bench.tsv" : "";

    int64_t bytes = 0, lines = 0;
    double start = wallSeconds();
    if (!writeRecording(path.c_str(), &bytes, &lines)) {
        fprintf(stderr, "export_bench: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    int offsetCount = 0;
    std::string text = offsetsText(&offsetCount);
    FILE *file = fopen(offsets.c_str(), "w");
    // The result of `fclose` is checked too, because buffered text may reach the disk, and fail
    // to, only at that point.
    if (!file || fputs(text.c_str(), file) < 0 || fclose(file) != 0) {
        fprintf(stderr, "export_bench: cannot write %s\n", offsets.c_str());
        return 1;
    }
    printf("recording: %s, %.1f MB, %" PRId64 " lines, %" PRId64
           " ms at 1000 Hz, binocular, %d offsets (written in %.2f s)\n",
           path.c_str(), (double)bytes / 1e6, lines, RECORDING_MS, offsetCount,
           wallSeconds() - start);
    printf("table: %s%s%s\n", table.c_str(), memoryTable.empty() ? "" : ", and ",
           memoryTable.c_str());

    // Alternating rounds; the best time of each counts (the first also brings the
    // recording into the page cache).
    std::string bidsFolder = outDir + "/export_bench.bids";
    Best load, toFile, toMemory, toStdout, bids, plain;
    std::string tableBytes;
    for (int round = 0; round < rounds; round++) {
        long kib = 0;
        double s = loadInChild(path, offsets);
        load.add(s, 0);
        printf("  round %d: load %.3f s", round + 1, s);
        s = exportOnce(program, path, table, &kib);
        toFile.add(s, kib);
        printf(", export to the file %.3f s", s);
        // The plain write needs the table's real bytes, so it can only follow an export. They are
        // read once, outside any timed part, and kept for the later rounds.
        if (tableBytes.empty()) tableBytes = readAll(table);
        // Written to the same folder as the table, so that both are measured on the same file
        // system.
        s = plainWrite(outDir + "/export_bench.plain", tableBytes);
        plain.add(s, 0);
        printf(", plain write + fsync %.3f s", s);
        if (!memoryTable.empty()) {
            s = exportOnce(program, path, memoryTable, &kib);
            toMemory.add(s, kib);
            printf(", to /dev/shm %.3f s", s);
        }
        s = exportOnce(program, path, "", &kib);
        toStdout.add(s, kib);
        printf(", to standard output (discarded) %.3f s", s);
        s = exportBidsOnce(program, path, bidsFolder, &kib);
        bids.add(s, kib);
        printf(", BIDS %.3f s\n", s);
        fflush(stdout);
    }

    long rows = 0, corrected = 0;
    bool right = tableLooksRight(table, &rows, &corrected);
    long bidsRows[2], textBytes[2], fileBytes[2];
    for (int eye = 0; eye < 2; eye++)
        bidsRows[eye] = gzipLines(bidsFolder + "/sub-01_task-movie_run-1_recording-eye" +
                                      std::to_string(eye + 1) + "_physio.tsv.gz",
                                  &textBytes[eye], &fileBytes[eye]);
    bool bidsRight = bidsRows[0] == RECORDING_MS && bidsRows[1] == RECORDING_MS;
    if (!keep) {
        for (const char *suffix :
             {"_physio.tsv.gz", "_physio.json", "_physioevents.tsv.gz", "_physioevents.json"})
            for (int eye = 1; eye <= 2; eye++)
                unlink((bidsFolder + "/sub-01_task-movie_run-1_recording-eye" +
                        std::to_string(eye) + suffix)
                           .c_str());
        // `rmdir` removes only an empty folder, so anything else lying in it is kept.
        rmdir(bidsFolder.c_str());
        unlink(path.c_str());
        unlink(offsets.c_str());
        unlink(table.c_str());
        if (!memoryTable.empty()) unlink(memoryTable.c_str());
    }
    // Both times are divisors in the ratios below, so the report stops here if either has no
    // usable value.
    if (load.seconds <= 0 || toFile.seconds < 0) {
        fprintf(stderr, "export_bench: a load or an export failed\n");
        return 1;
    }
    printf("loadEyeTrace:                 %7.3f s\n", load.seconds);
    printf("gazeexport -o (file, fsync):  %7.3f s, %.2f x the load, peak RSS %.1f MiB\n",
           toFile.seconds, toFile.seconds / load.seconds, (double)toFile.peakKiB / 1024);
    if (toMemory.seconds >= 0)
        printf("gazeexport -o /dev/shm:       %7.3f s, %.2f x the load\n", toMemory.seconds,
               toMemory.seconds / load.seconds);
    if (toStdout.seconds >= 0)
        printf("gazeexport > /dev/null:       %7.3f s, %.2f x the load\n", toStdout.seconds,
               toStdout.seconds / load.seconds);
    printf("table: %ld rows, %ld with a non-zero offset: %s\n", rows, corrected,
           right ? "as expected" : "WRONG");
    // An export has to read the recording and write the table, so the sum of the two separate
    // times serves as the floor. With a load of 2 s and a write of 0.5 s, an export of up to 3.25
    // s passes the 1.3 x goal.
    double floor = load.seconds + plain.seconds;
    printf("plain write + fsync:          %7.3f s; the floor, load + write: %.3f s\n",
           plain.seconds, floor);
    printf("export to a file: %.2f x the floor (goal: at most 1.3 x) %s\n", toFile.seconds / floor,
           toFile.seconds <= 1.3 * floor ? "PASS" : "FAIL");
    // Five per cent of slack keeps timing noise from failing the comparison.
    if (toMemory.seconds >= 0)
        printf("/dev/shm against the file: %.2f x (goal: not slower) %s\n",
               toMemory.seconds / toFile.seconds,
               toMemory.seconds <= toFile.seconds * 1.05 ? "PASS" : "FAIL");
    // Stays true without --memory, so that a measurement not asked for cannot affect the exit
    // status.
    bool memoryRight = true;
    if (memory) {
        long quarter = peakForMinutes(program, outDir, 15);
        long fourHours = peakForMinutes(program, outDir, 240);
        // The store: 12 bytes per millisecond of the recording.
        double storeMiB = 240.0 * 60000 * 12 / (1 << 20);
        // The store grows with the recording's length, so it is allowed on top of the 1.2 x: 240 *
        // 60000 * 12 bytes are about 165 MiB. A 15-minute peak of 20 MiB would thus allow 24 + 165
        // = 189 MiB for four hours.
        double allowed = 1.2 * (double)quarter / 1024 + storeMiB;
        memoryRight = quarter > 0 && fourHours > 0 && (double)fourHours / 1024 <= allowed;
        printf("memory: 4 hours %.1f MiB, 15 minutes %.1f MiB: %.2f x (goal: at most 1.2 x "
               "plus the store's %.0f MiB, %.1f MiB) %s\n",
               (double)fourHours / 1024, (double)quarter / 1024, (double)fourHours / quarter,
               storeMiB, allowed, memoryRight ? "PASS" : "FAIL");
    }
    double ratio = toFile.seconds / load.seconds;
    printf("export to a file: %.2f x the load (goal: at most 4 x) %s\n", ratio,
           ratio <= 4 ? "PASS" : "FAIL");
    double bidsRatio = bids.seconds / toFile.seconds;
    printf("gazeexport -format bids:      %7.3f s, peak RSS %.1f MiB; eye1 %ld rows, %.1f MB "
           "of text in %.1f MB, eye2 %ld rows, %.1f MB in %.1f MB: %s\n",
           bids.seconds, (double)bids.peakKiB / 1024, bidsRows[0], textBytes[0] / 1e6,
           fileBytes[0] / 1e6, bidsRows[1], textBytes[1] / 1e6, fileBytes[1] / 1e6,
           bidsRight ? "as expected" : "WRONG");
    printf("BIDS export: %.2f x the table to a file (goal: at most 2 x) %s\n", bidsRatio,
           bids.seconds >= 0 && bidsRatio <= 2 ? "PASS" : "FAIL");
    // The exit status covers the load ratio, the contents of the table and BIDS files, the BIDS
    // ratio and the memory goal. The floor and /dev/shm goals are only printed, so a FAIL there
    // still exits with 0.
    return ratio <= 4 && right && bidsRight && bidsRatio <= 2 && memoryRight ? 0 : 1;
}
