// The drift-offset list with its cursor, the offsets file and the journal of clicks.
#include "eyedata/eyedata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options/options.h"

extern "C" {
#include <libavutil/mem.h>
}

const DriftOffset *firstDriftOffset(const Recording &recording) {
    return recording.driftOffsetsHead;
}

const DriftOffset *driftOffsetCursor(const Recording &recording) {
    return recording.driftOffsetsCursor;
}

static DriftOffset *findNode(Recording &recording, uint32_t time) {
    recording.driftOffsetsCursor = recording.driftOffsetsHead;
    DriftOffset *node = recording.driftOffsetsHead;
    if (!node) return nullptr;
    if (!node->next || node->next->time >= time) return node;
    node = node->next;
    while (node->next && node->next->time < time) node = node->next;
    recording.driftOffsetsCursor = node;
    return node;
}

const DriftOffset *findDriftOffset(Recording &recording, uint32_t time) {
    return findNode(recording, time);
}

// Milliseconds as the list compares them: cut toward zero, within uint32. A time
// before the sync looks up from the head rather than wrapping to the far end.
static uint32_t listTime(double ms) {
    if (!(ms > 0)) return 0;
    if (ms >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(ms);
}

const DriftOffset *driftOffsetInForce(const Recording &recording, DriftCursor &cursor, double ms) {
    // Usually a step of a node or two forward; after a jump backward, or from nowhere,
    // the walk starts again from the head: the last node after it whose time is below.
    const DriftOffset *node = cursor.node;
    if (!node || node->time > ms) {
        node = recording.driftOffsetsHead;
        if (!node) return cursor.node = nullptr;
        uint32_t time = listTime(ms);
        if (node->next && node->next->time < time) {
            node = node->next;
            while (node->next && node->next->time < time) node = node->next;
        }
    }
    while (node->next && node->next->time < ms) node = node->next;
    cursor.node = node;
    return node;
}

const DriftOffset *driftOffsetInForce(Recording &recording, double ms) {
    DriftCursor cursor{recording.driftOffsetsCursor};
    const DriftOffset *node = driftOffsetInForce(recording, cursor, ms);
    // A node of this list, reached through it: the list's own cursor may stand on it.
    if (node) recording.driftOffsetsCursor = const_cast<DriftOffset *>(node);
    return node;
}

void rewindDriftOffsets(Recording &recording) {
    recording.driftOffsetsCursor = recording.driftOffsetsHead;
}

static DriftOffset *newNode(uint32_t time, int32_t dx, int32_t dy, DriftOffset *next) {
    auto *node = static_cast<DriftOffset *>(av_malloc(sizeof(DriftOffset)));
    if (!node) {
        fputs("ERROR: Memory error creating offsets", stderr);
        return nullptr;
    }
    *node = {time, dx, dy, next};
    return node;
}

// Inserts after the cursor, repositioned first when it is not the right place; the node
// becomes the cursor, and the head when the list was empty.
static DriftOffset *insertAfterCursor(Recording &recording, uint32_t time, int32_t dx, int32_t dy) {
    DriftOffset *cursor = recording.driftOffsetsCursor;
    // Insertions at the playing position mostly find the cursor in the right place;
    // only a step back in time, or past the next node, needs the walk from the head.
    if (cursor && (cursor->time > time || (cursor->next && cursor->next->time <= time))) {
        cursor = findNode(recording, time);
    }
    DriftOffset *node = newNode(time, dx, dy, cursor ? cursor->next : nullptr);
    if (!node) return nullptr;
    if (cursor) cursor->next = node;
    recording.driftOffsetsCursor = node;
    if (!recording.driftOffsetsHead) recording.driftOffsetsHead = node;
    return node;
}

bool addLoadedDriftOffset(Recording &recording, uint32_t time, int32_t dx, int32_t dy) {
    return insertAfterCursor(recording, time, dx, dy) != nullptr;
}

// Moves the cursor to the last node whose time is at or before `time` (the head is at
// or before it); a cursor already there or before it is walked on from where it is.
static void placeCursorAfterTime(Recording &recording, uint32_t time) {
    DriftOffset *node = recording.driftOffsetsCursor;
    if (!node || node->time > time) node = recording.driftOffsetsHead;
    if (!node) return;
    while (node->next && node->next->time <= time) node = node->next;
    recording.driftOffsetsCursor = node;
}

static DriftOffset *insertClicked(Recording &recording, uint32_t time, int32_t dx, int32_t dy) {
    if (recording.driftOffsetsHead && time < recording.driftOffsetsHead->time) {
        // Inserted after some node it would be out of time order, and every lookup
        // after it would skip the head's correction: it becomes the head instead.
        DriftOffset *node = newNode(time, dx, dy, recording.driftOffsetsHead);
        if (!node) return nullptr;
        recording.driftOffsetsHead = node;
        recording.driftOffsetsCursor = node;
        return node;
    }
    // After every node of its millisecond, the zero offset of a trial starting there
    // included: placed before one, it would never be in force.
    placeCursorAfterTime(recording, time);
    return insertAfterCursor(recording, time, dx, dy);
}

int64_t driftOffsetStamp(const Recording &recording, uint32_t time) {
    // Times are signed on the file's clock, so one before the sync comes back as the
    // stamp it was read from.
    return recording.syncTime + (int32_t)time;
}

// --- the journal ---

static std::string journalName(const Recording &recording) {
    return recording.offsetsFileName[0] != '\0'
               ? std::string(recording.offsetsFileName) + ".journal"
               : std::string();
}

static bool writeAll(int fd, const std::string &text);

static void reportJournalFailure(Recording &recording, const std::string &name, int error) {
    recording.journalFailed = true;
    fprintf(stderr,
            "ERROR: Cannot write the journal %s: %s; the corrections are kept until they are "
            "saved at the exit.\n",
            name.c_str(), strerror(error));
}

static bool openJournal(Recording &recording, const std::string &name) {
    int fd = open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        reportJournalFailure(recording, name, errno);
        return false;
    }
    // A line cut off by a crash (skipped when the journal was recovered) is cut away,
    // so that the next entry is a line of its own and the part never reads as one.
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        off_t keep = info.st_size;
        char byte = 0;
        while (keep > 0 && pread(fd, &byte, 1, keep - 1) == 1 && byte != '\n') keep--;
        if (keep < info.st_size && ftruncate(fd, keep) != 0) {
            reportJournalFailure(recording, name, errno);
            close(fd);
            return false;
        }
    }
    recording.journalFd = fd;
    recording.journalWrittenHere = name;
    return true;
}

// Appends one entry and makes it durable before the program goes on.
static void journal(Recording &recording, const char *kind, const DriftOffset &offset) {
    std::string name = journalName(recording);
    if (name.empty() || recording.journalFailed) return;
    if (recording.journalFd < 0 && !openJournal(recording, name)) return;
    char line[96];
    snprintf(line, sizeof line, "%s %ld %d %d\n", kind,
             (long)driftOffsetStamp(recording, offset.time), offset.dx, offset.dy);
    if (!writeAll(recording.journalFd, line) || fsync(recording.journalFd) != 0) {
        reportJournalFailure(recording, name, errno);
        close(recording.journalFd);
        recording.journalFd = -1;
    }
}

static void closeJournal(Recording &recording) {
    if (recording.journalFd >= 0) close(recording.journalFd);
    recording.journalFd = -1;
}

bool addClickedDriftOffset(Recording &recording, uint32_t time, int32_t dx, int32_t dy) {
    DriftOffset *node = insertClicked(recording, time, dx, dy);
    if (!node) return false;
    recording.clickedOffsets.push_back(node);
    journal(recording, "add", *node);
    return true;
}

// Unlinks and frees the latest clicked node; its values go to `*removed`.
static void removeLatestClicked(Recording &recording, DriftOffset *removed) {
    DriftOffset *node = recording.clickedOffsets.back();
    recording.clickedOffsets.pop_back();
    if (recording.driftOffsetsHead == node) {
        recording.driftOffsetsHead = node->next;
    } else {
        DriftOffset *before = recording.driftOffsetsHead;
        while (before && before->next != node) before = before->next;
        if (before) before->next = node->next;
    }
    *removed = {node->time, node->dx, node->dy, nullptr};
    av_free(node);
    // The cursor may have stood on it; the next lookup walks on from the head.
    recording.driftOffsetsCursor = recording.driftOffsetsHead;
}

bool undoClickedDriftOffset(Recording &recording, DriftOffset *removed) {
    if (recording.clickedOffsets.empty()) return false;
    removeLatestClicked(recording, removed);
    journal(recording, "undo", *removed);
    return true;
}

void clearDriftOffsets(Recording &recording) {
    DriftOffset *node = recording.driftOffsetsHead;
    while (node) {
        DriftOffset *next = node->next;
        av_free(node);
        node = next;
    }
    recording.driftOffsetsHead = nullptr;
    recording.driftOffsetsCursor = nullptr;
    recording.clickedOffsets.clear();
    recording.offsetsLoaded = OFFSETS_FILE_NOT_READ;
    closeJournal(recording);
    recording.journalFailed = false;
}

static int32_t clampToInt32(long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

void loadDriftOffsets(Recording &recording, const MessageSink &messages) {
    FILE *file = fopen(recording.offsetsFileName, "r");
    if (!file) {
        if (recording.offsetsFileName[0] != '\0')
            sendMessage(messages, MessageKind::notice, "ERROR: Cannot open %s.\n",
                        recording.offsetsFileName);
        return;
    }
    char line[65535];
    while (fgets(line, sizeof line, file)) {
        long stamp = 0, dxRead = 0, dyRead = 0;
        if (sscanf(line, "%ld %ld %ld", &stamp, &dxRead, &dyRead) != 3) continue;
        long time = 0;
        // Saturate instead of overflowing on absurd stamps.
        if (__builtin_sub_overflow(stamp, (long)recording.syncTime, &time))
            time = stamp < 0 ? LONG_MIN : LONG_MAX;
        int32_t dx = clampToInt32(dxRead);
        int32_t dy = clampToInt32(dyRead);
        sendMessage(messages, MessageKind::notice, "Loading new offset: %ld %ld %ld\n", time,
                    (long)dx, (long)dy);
        bool first = !recording.driftOffsetsHead;
        // A stamp before the sync wraps to a large unsigned time; saving adds it back.
        if (addLoadedDriftOffset(recording, (uint32_t)time, dx, dy) && first)
            sendMessage(messages, MessageKind::notice, "Adding first offset.\n");
    }
    fclose(file);
    recording.offsetsLoaded = OFFSETS_FILE_READ;
}

std::string formatDriftOffsets(const Recording &recording) {
    std::string text = "Time x y\n";
    char line[64];
    for (const DriftOffset *node = recording.driftOffsetsHead; node; node = node->next) {
        long stamp = (long)driftOffsetStamp(recording, node->time);
        snprintf(line, sizeof line, "%ld %d %d\n", stamp, node->dx, node->dy);
        text += line;
    }
    return text;
}

static bool writeAll(int fd, const std::string &text) {
    return writeWhole(fd, text.data(), text.size());
}

OffsetsSave saveDriftOffsets(Recording &recording) {
    if (!recording.driftOffsetsHead) {
        fprintf(stderr, "ERROR: No offsets found.\n");
        return OffsetsSave::nothing;
    }
    std::string text = formatDriftOffsets(recording);
    OffsetsSave result = OffsetsSave::saved;
    if (recording.offsetsFileName[0] == '\0') {
        fputs(text.c_str(), stdout);
    } else if (int error = replaceFile(recording.offsetsFileName, text); error != 0) {
        fprintf(stderr,
                "ERROR: Cannot save drift offsets in %s: %s; writing them to standard output.\n",
                recording.offsetsFileName, strerror(error));
        fputs(text.c_str(), stdout);
        result = OffsetsSave::fileNotWritten;
    } else {
        // Everything the journal held is in the file now.
        closeJournal(recording);
        unlink(journalName(recording).c_str());
    }
    fflush(stdout);
    clearDriftOffsets(recording);
    return result;
}

bool offsetsFileWritable(const Recording &recording) {
    if (recording.offsetsFileName[0] == '\0') return true;
    // The same file and folder the save will use.
    std::string target = replacementTarget(recording.offsetsFileName);
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            errno = EISDIR; // a folder is never replaced by a file
            return false;
        }
        if (access(target.c_str(), W_OK) != 0) return false;
    }
    size_t slash = target.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    // access() also says no for a read-only file system, where root's rights end too.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

// --- after a run that did not end cleanly ---

// Removes "<target>.tmp.<pid>[.<n>]" files whose process no longer runs: a save that was
// killed between writing and renaming. A live process's file (a save under way) stays.
static void removeStaleSaveFiles(const Recording &recording) {
    std::string target = replacementTarget(recording.offsetsFileName);
    size_t slash = target.find_last_of('/');
    std::string directory = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp.";
    DIR *listing = opendir(directory.c_str());
    if (!listing) return;
    while (const dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        const char *digits = name + prefix.size();
        char *end = nullptr;
        errno = 0;
        long pid = strtol(digits, &end, 10);
        if (end == digits || !isdigit((unsigned char)*digits) || errno != 0 || pid <= 0 ||
            pid > INT_MAX)
            continue;
        // An attempt number may follow: ".<n>".
        if (*end == '.') {
            const char *attempt = end + 1;
            if (!isdigit((unsigned char)*attempt)) continue;
            while (isdigit((unsigned char)*attempt)) attempt++;
            end = const_cast<char *>(attempt);
        }
        if (*end != '\0') continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        unlink((directory + name).c_str());
    }
    closedir(listing);
}

// One journal line: "add|undo STAMP DX DY". False when it does not read as one.
static bool parseJournalLine(const std::string &line, bool *isUndo, long *stamp, int32_t *dx,
                             int32_t *dy) {
    char kind[8];
    long dxRead = 0, dyRead = 0;
    int length = 0;
    if (sscanf(line.c_str(), "%7s %ld %ld %ld%n", kind, stamp, &dxRead, &dyRead, &length) != 4)
        return false;
    if (line.find_first_not_of(" \t\r", (size_t)length) != std::string::npos) return false;
    if (strcmp(kind, "add") != 0 && strcmp(kind, "undo") != 0) return false;
    if (dxRead != clampToInt32(dxRead) || dyRead != clampToInt32(dyRead)) return false;
    *isUndo = kind[0] == 'u';
    *dx = (int32_t)dxRead;
    *dy = (int32_t)dyRead;
    return true;
}

static void skipJournalLine(const MessageSink &messages, const std::string &name, int number,
                            const char *why) {
    sendMessage(messages, MessageKind::notice, "ERROR: Skipped line %d of the journal %s: %s.\n",
                number, name.c_str(), why);
}

// Applies the journal's entries in order on top of the list, as the clicks and undos of
// the interrupted run did; they count as this run's clicks.
static void replayJournal(Recording &recording, const MessageSink &messages,
                          const std::string &name) {
    FILE *file = fopen(name.c_str(), "r");
    if (!file) return;
    std::string text;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    fclose(file);

    long recovered = 0;
    int number = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        number++;
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            // A crash in the middle of a write: the entry never counted.
            skipJournalLine(messages, name, number, "cut off");
            break;
        }
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        bool isUndo = false;
        long stamp = 0;
        int32_t dx = 0, dy = 0;
        if (!parseJournalLine(line, &isUndo, &stamp, &dx, &dy)) {
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                skipJournalLine(messages, name, number, "not a correction");
            continue;
        }
        long time = 0;
        if (__builtin_sub_overflow(stamp, (long)recording.syncTime, &time))
            time = stamp < 0 ? LONG_MIN : LONG_MAX;
        if (!isUndo) {
            if (!insertClicked(recording, (uint32_t)time, dx, dy)) break;
            recording.clickedOffsets.push_back(recording.driftOffsetsCursor);
            recovered++;
            continue;
        }
        // An undo takes back the latest click, which it names.
        const DriftOffset *latest =
            recording.clickedOffsets.empty() ? nullptr : recording.clickedOffsets.back();
        if (!latest || latest->time != (uint32_t)time || latest->dx != dx || latest->dy != dy) {
            skipJournalLine(messages, name, number, "undoes no correction before it");
            continue;
        }
        DriftOffset removed;
        removeLatestClicked(recording, &removed);
        recovered--;
    }
    sendMessage(messages, MessageKind::notice,
                "Recovered %ld corrections from an interrupted run (%s).\n", recovered,
                name.c_str());
}

void recoverDriftOffsets(Recording &recording, const MessageSink &messages) {
    if (recording.offsetsFileName[0] != '\0') {
        removeStaleSaveFiles(recording);
        std::string name = journalName(recording);
        // Its times are on the recording's clock: without the sync they mean nothing yet.
        if (recording.syncTime != -1 && name != recording.journalWrittenHere &&
            access(name.c_str(), F_OK) == 0)
            replayJournal(recording, messages, name);
    }
    rewindDriftOffsets(recording);
}
