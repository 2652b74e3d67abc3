#include "fuzz_support.h"

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "eyedata/eyedata.h"

Recording recording;

void fuzzFail(const char *what) {
    // Through the sanitizers' report channel, which stays open when libFuzzer closes
    // the programs' standard error (-close_fd_mask); abort() adds the stack.
    std::string summary = std::string("FUZZ CHECK FAILED: ") + what;
    __sanitizer_report_error_summary(summary.c_str());
    abort();
}

static std::string scratchDirectory;

static void removeDirectory(const std::string &path) {
    // Only plain files are made in it.
    if (DIR *directory = opendir(path.c_str())) {
        while (dirent *entry = readdir(directory)) {
            if (entry->d_name[0] != '.') unlink((path + "/" + entry->d_name).c_str());
        }
        closedir(directory);
    }
    rmdir(path.c_str());
}

static void removeScratch() {
    removeDirectory(scratchDirectory);
}

// libFuzzer often ends a process without running exit handlers, so each process also
// removes what processes that are gone left behind.
static void removeOrphans(const std::string &base) {
    DIR *directory = opendir(base.c_str());
    if (!directory) return;
    while (dirent *entry = readdir(directory)) {
        int pid = 0;
        if (sscanf(entry->d_name, "vistrue-fuzz-%d", &pid) != 1 || pid <= 0) continue;
        if (kill(pid, 0) != 0 && errno == ESRCH) removeDirectory(base + "/" + entry->d_name);
    }
    closedir(directory);
}

std::string scratchPath(const char *name) {
    if (scratchDirectory.empty()) {
        struct stat info;
        const char *tmp = getenv("TMPDIR");
        std::string base = stat("/dev/shm", &info) == 0 && access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : (tmp && *tmp ? tmp : "/tmp");
        removeOrphans(base);
        scratchDirectory = base + "/vistrue-fuzz-" + std::to_string(getpid());
        if (mkdir(scratchDirectory.c_str(), 0700) != 0 && errno != EEXIST)
            fuzzFail("cannot make a scratch directory");
        atexit(removeScratch);
    }
    return scratchDirectory + "/" + name;
}

void writeWholeFile(const std::string &path, const uint8_t *data, size_t size) {
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) fuzzFail("cannot write a scratch file");
    if (size && fwrite(data, 1, size, file) != size) fuzzFail("cannot write a scratch file");
    fclose(file);
}

std::string readWholeFile(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    fclose(file);
    return text;
}

std::vector<OffsetValue> checkedOffsetList(size_t maxNodes) {
    std::vector<OffsetValue> values;
    bool cursorSeen = driftOffsetCursor(recording) == nullptr;
    for (const DriftOffset *node = firstDriftOffset(recording); node; node = node->next) {
        // More nodes than the input could have made: the links form a loop.
        FUZZ_CHECK(values.size() < maxNodes);
        values.push_back({node->time, node->dx, node->dy});
        cursorSeen = cursorSeen || node == driftOffsetCursor(recording);
    }
    FUZZ_CHECK(cursorSeen);
    // Only the head may be out of order: it is the first node ever added.
    for (size_t i = 2; i < values.size(); i++) FUZZ_CHECK(values[i - 1].time <= values[i].time);
    return values;
}
