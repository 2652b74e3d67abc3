// The drift-offset list with its cursor, and the offsets file.
#include "eyedata/eyedata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options/options.h"

extern "C" {
#include <libavutil/mem.h>
}

DriftOffset *driftOffsetsHead = nullptr;
DriftOffset *driftOffsetsCursor = nullptr;
int offsetsLoaded = 0;

DriftOffset *findDriftOffset(uint32_t time) {
    driftOffsetsCursor = driftOffsetsHead;
    DriftOffset *node = driftOffsetsHead;
    if (!node) return nullptr;
    if (!node->next || node->next->time >= time) return node;
    node = node->next;
    while (node->next && node->next->time < time) node = node->next;
    driftOffsetsCursor = node;
    return node;
}

void addDriftOffset(uint32_t time, int32_t dx, int32_t dy) {
    DriftOffset *cursor = driftOffsetsCursor;
    // Insertions at the playing position mostly find the cursor in the right place;
    // only a step back in time, or past the next node, needs the walk from the head.
    if (cursor && (cursor->time > time || (cursor->next && cursor->next->time <= time))) {
        cursor = findDriftOffset(time);
    }
    auto *node = static_cast<DriftOffset *>(av_malloc(sizeof(DriftOffset)));
    if (!node) {
        fputs("ERROR: Memory error creating offsets", stderr);
        return;
    }
    node->time = time;
    node->dx = dx;
    node->dy = dy;
    node->next = nullptr;
    if (cursor) {
        node->next = cursor->next;
        cursor->next = node;
    }
    driftOffsetsCursor = node;
}

void clearDriftOffsets() {
    // Without a head the only nodes are those the cursor reaches.
    DriftOffset *node = driftOffsetsHead ? driftOffsetsHead : driftOffsetsCursor;
    while (node) {
        DriftOffset *next = node->next;
        av_free(node);
        node = next;
    }
    driftOffsetsHead = nullptr;
    driftOffsetsCursor = nullptr;
    offsetsLoaded = 0;
}

static int32_t clampToInt32(long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

void loadDriftOffsets() {
    FILE *file = fopen(offsetsFileName, "r");
    if (!file) {
        if (offsetsFileName[0] != '\0')
            fprintf(stderr, "ERROR: Cannot open %s.\n", offsetsFileName);
        return;
    }
    char line[65535];
    while (fgets(line, sizeof line, file)) {
        long stamp = 0, dxRead = 0, dyRead = 0;
        if (sscanf(line, "%ld %ld %ld", &stamp, &dxRead, &dyRead) != 3) continue;
        long time = 0;
        // Saturate instead of overflowing on absurd stamps.
        if (__builtin_sub_overflow(stamp, (long)syncTime, &time))
            time = stamp < 0 ? LONG_MIN : LONG_MAX;
        int32_t dx = clampToInt32(dxRead);
        int32_t dy = clampToInt32(dyRead);
        fprintf(stderr, "Loading new offset: %ld %ld %ld\n", time, (long)dx, (long)dy);
        // A stamp before the sync wraps to a large unsigned time; saving adds it back.
        addDriftOffset((uint32_t)time, dx, dy);
        if (!driftOffsetsHead && driftOffsetsCursor) {
            fprintf(stderr, "Adding first offset.\n");
            driftOffsetsHead = driftOffsetsCursor;
        }
    }
    fclose(file);
    offsetsLoaded = -1;
}

static std::string formatDriftOffsets() {
    std::string text = "Time x y\n";
    char line[64];
    for (const DriftOffset *node = driftOffsetsHead; node; node = node->next) {
        // Times are signed on the file's clock, so one before the sync comes back as
        // the stamp it was read from.
        long stamp = (long)(syncTime + (int32_t)node->time);
        snprintf(line, sizeof line, "%ld %d %d\n", stamp, node->dx, node->dy);
        text += line;
    }
    return text;
}

static bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = EIO;
            return false;
        }
        done += (size_t)count;
    }
    return true;
}

// Replaces `name` with `text` through a temporary file beside it, so the earlier
// file survives any failure. On failure returns the errno, with nothing left behind.
static int replaceFile(const char *name, const std::string &text) {
    // Write through a symbolic link to the file it names, as opening it would.
    std::string target = name;
    if (char *resolved = realpath(name, nullptr)) {
        target = resolved;
        free(resolved);
    }
    struct stat existing;
    bool existed = stat(target.c_str(), &existing) == 0;
    // Renaming ignores the file's own permission; a file we may not write stays as it is.
    if (existed && access(target.c_str(), W_OK) != 0) return errno;

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        temporary = target + ".tmp." + std::to_string(getpid());
        if (attempt > 0) temporary += "." + std::to_string(attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno;
    // Keep the mode of the file being replaced; a new file gets 0666 less the umask.
    if (existed && S_ISREG(existing.st_mode)) fchmod(fd, existing.st_mode & 07777);

    int error = 0;
    if (!writeAll(fd, text) || fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    // Make the rename itself durable; the data is safe either way.
    std::string directory = target.substr(0, target.find_last_of('/') + 1);
    int directoryFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
    return 0;
}

bool saveDriftOffsets() {
    if (!driftOffsetsHead) {
        fprintf(stderr, "ERROR: No offsets found.\n");
        return false;
    }
    std::string text = formatDriftOffsets();
    if (offsetsFileName[0] == '\0') {
        fputs(text.c_str(), stdout);
    } else if (int error = replaceFile(offsetsFileName, text); error != 0) {
        fprintf(stderr,
                "ERROR: Cannot save drift offsets in %s: %s; writing them to standard output.\n",
                offsetsFileName, strerror(error));
        fputs(text.c_str(), stdout);
    }
    fflush(stdout);
    clearDriftOffsets();
    return true;
}
