// One export: the offsets file settled, the recording loaded with a hook that keeps each
// row, and the rows written, as the load goes when the table goes to a file.
#include "export/export.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "options/options.h"

constexpr size_t HEAD = sizeof(RecordHead);

// --- the rows, as the loader hands them over ---

// A sample line is at least 3 bytes ("1 ." at the end of the file), so a record is at
// most RECORD_EXTRA / 3 + 1 times the bytes of its line.
static bool reserveRecords(RowStore &rows, off_t ascSize) {
    size_t size = ((size_t)ascSize + 1) * (RECORD_EXTRA / 3 + 1) + (64 << 20);
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    // Large pages: fewer faults and misses in filling the records, and the resident
    // memory still follows what is filled, to within one large page.
    madvise(memory, size, MADV_HUGEPAGE);
#endif
    rows.records = static_cast<char *>(memory);
    rows.capacity = size;
    return true;
}

// Touches the first part of the records ahead of the loader, so that the kernel's
// zeroing of fresh pages happens on another processor.
static void prefaultRecordsMain(char *records, size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t STEP = 4 << 20;
    for (size_t done = 0; done < size; done += STEP)
        if (madvise(records + done, size - done < STEP ? size - done : STEP, MADV_POPULATE_WRITE) !=
            0)
            return; // an older kernel: the pages come as they are used
#else
    (void)records, (void)size;
#endif
}

// --- the offsets and the trials ---

// The offset the players apply when the movie is at `ms`: the gaze marker's lookup,
// with the export's own cursor following the rows as the player's follows playback from
// the start. 0, 0 without offsets.
static void offsetInForce(const Recording &recording, DriftCursor &cursor, uint32_t ms,
                          bool fromStart, int32_t *dx, int32_t *dy) {
    if (fromStart) cursor = DriftCursor{};
    const DriftOffset *node = driftOffsetInForce(recording, cursor, ms);
    *dx = node ? node->dx : 0;
    *dy = node ? node->dy : 0;
}

int32_t rowTrial(const Recording &recording, int64_t ms) {
    int i = findTrial(recording, (uint32_t)ms);
    if (i < 0) return 0;
    while (i > 0 && (uint32_t)recording.trialStarts[i] >= (uint32_t)ms) i--;
    return i + 1;
}

// The trial a row is first given, while the load goes on: the number of trial starts
// known so far before it (0 at or before the first), as `rowTrial` gives for starts in
// time order. `startsBefore` is where the last row's count stood. Before the rows are
// final each is checked against `rowTrial` over the finished table (`trialsAsPredicted`).
static int32_t predictTrial(const Recording &recording, int64_t ms, size_t &startsBefore) {
    const std::vector<int32_t> &trialStarts = recording.trialStarts;
    size_t count = trialStarts.size();
    if (count == 0 || ms <= trialStarts[0]) return 0;
    while (startsBefore < count && trialStarts[startsBefore] < ms) startsBefore++;
    while (startsBefore > 0 && trialStarts[startsBefore - 1] >= ms) startsBefore--;
    return (int32_t)startsBefore;
}

// Whether the rows of `chunk` were first given the trials `rowTrial` gives over the
// finished table.
static bool trialsAsPredicted(const Chunk &chunk) {
    const Recording &recording = *chunk.recording;
    const char *record = chunk.records;
    int64_t lastMs = -1;
    int32_t lastTrial = 0;
    for (long row = 0; row < chunk.rows; row++) {
        RecordHead head;
        memcpy(&head, record, HEAD);
        record += HEAD + head.lengths[0] + head.lengths[1];
        int64_t ms = (int64_t)head.stamp - recording.syncTime;
        if (ms != lastMs) lastTrial = rowTrial(recording, ms);
        lastMs = ms;
        if (head.trial != lastTrial) return false;
    }
    return true;
}

// The same for every chunk, a share of them on each of a few threads (the workers
// still format the last of them meanwhile: they only read).
static bool trialsAsPredicted(const std::deque<Chunk> &chunks) {
    constexpr size_t SHARES = 4;
    std::atomic<bool> right{true};
    auto check = [&](size_t share) {
        for (size_t i = share; i < chunks.size() && right; i += SHARES)
            if (!trialsAsPredicted(chunks[i])) right = false;
    };
    std::vector<std::thread> threads;
    for (size_t share = 1; share < SHARES; share++) {
        try {
            threads.emplace_back(check, share);
        } catch (const std::system_error &) {
            check(share);
        }
    }
    check(0);
    for (std::thread &thread : threads) thread.join();
    return right;
}

// --- keeping the rows during the load ---

// What the loader's hook fills while one recording loads.
struct RowKeeping {
    Recording *recording = nullptr;
    DriftCursor cursor; // of `offsetInForce`
    RowStore *rows = nullptr;
    // The offsets file was there: it is read at the first SYNCTIME, before any row, and
    // nothing is added after; without it every offset is 0.
    bool offsetsFromFile = false;
    Chunk filling; // the chunk being filled
    // The last full chunk, held back from the pipeline: the end of the data, which only
    // the finished table knows, changes the trial of the last rows.
    Chunk held;
    Pipeline *pipeline = nullptr; // where full chunks go; null: into `kept`
    std::deque<Chunk> kept;
    size_t startsBefore = 0;  // of `predictTrial`
    bool outOfMemory = false; // the rows did not fit: nothing more was kept
};

static void keepSampleLine(void *context, const EyeSampleLine &line) {
    RowKeeping &k = *static_cast<RowKeeping *>(context);
    RowStore &rows = *k.rows;
    // Once full, the rest of the load keeps nothing; the export fails after it.
    if (k.outOfMemory) return;
    if (rows.used + RECORD_EXTRA + line.length > rows.capacity) {
        k.outOfMemory = true;
        return;
    }
    char *record = rows.records + rows.used;
    const Recording &recording = *k.recording;
    int64_t ms = line.time - recording.syncTime;
    if (k.filling.rows == 0) {
        k.filling.recording = &recording;
        k.filling.records = record;
        k.filling.firstRow = rows.count;
    }
    int32_t dx = 0, dy = 0;
    if (k.offsetsFromFile)
        offsetInForce(recording, k.cursor, (uint32_t)ms, rows.count == 0, &dx, &dy);
    if (k.filling.rows == 0 || k.filling.offsets.back().dx != dx ||
        k.filling.offsets.back().dy != dy)
        k.filling.offsets.push_back({rows.count, dx, dy});
    uint16_t lengths[2];
    keepGazeTexts(line, record + HEAD, lengths);
    if (!line.gazeKnown) rows.missing++;
    RecordHead head = {
        (uint32_t)line.time, predictTrial(recording, ms, k.startsBefore), {lengths[0], lengths[1]}};
    memcpy(record, &head, HEAD);
    rows.used += HEAD + lengths[0] + lengths[1];
    rows.count++;
    if (++k.filling.rows == CHUNK_ROWS) {
        if (k.held.rows > 0 && k.pipeline)
            sealChunk(*k.pipeline, std::move(k.held));
        else if (k.held.rows > 0)
            k.kept.push_back(std::move(k.held));
        k.held = std::move(k.filling);
        k.filling = Chunk();
    }
}

// --- start-up ---

int checkRecordingReadable(const char *name, off_t *size) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (S_ISDIR(status.st_mode))
        error = EISDIR;
    else if (size)
        *size = status.st_size;
    close(fd);
    return error;
}

ExitStatus settleExportOffsets(const ExportSettings &settings, Recording &recording,
                               bool *present) {
    *present = false;
    char *offsetsFileName = recording.offsetsFileName;
    if (settings.offsetsName[0] != '\0')
        copyFileName(offsetsFileName, settings.offsetsName);
    else
        buildDefaultName(offsetsFileName, recording.ascFileName, ".driftoffsets");
    int fd = open(offsetsFileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fprintf(stderr, "gazeexport: no offsets file %s: every offset is 0.\n", offsetsFileName);
        return EXIT_STATUS_OK;
    }
    if (fd < 0)
        return failExport("cannot read the offsets file %s: %s.", offsetsFileName, strerror(errno));
    // Corrections of a run that did not end cleanly are only in its journal until the
    // player saves them; exported without them the table would look complete.
    std::string journal = std::string(offsetsFileName) + ".journal";
    if (access(journal.c_str(), F_OK) == 0)
        fprintf(stderr,
                "gazeexport: %s holds corrections of an interrupted run that are not in %s "
                "and are left out: open the recording in vistrue and quit it to save them.\n",
                journal.c_str(), offsetsFileName);
    char block[65536];
    ssize_t count;
    while ((count = read(fd, block, sizeof block)) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            close(fd);
            return failExport("cannot read the offsets file %s: %s.", offsetsFileName,
                              strerror(error));
        }
    }
    close(fd);
    *present = true;
    return EXIT_STATUS_OK;
}

// The loader's messages, progress lines too: standard output may be where the table goes.
static void writeToStandardError(void *, MessageKind, const char *text) {
    fputs(text, stderr);
}

// The players' offsets at each trial start: the file (when there is one) at the first,
// else a zero offset at each.
static void takeTrialStartOffsets(void *context, Recording &recording, int64_t startMs,
                                  bool first) {
    const RowKeeping &k = *static_cast<const RowKeeping *>(context);
    MessageSink messages = {writeToStandardError, nullptr};
    if (first && k.offsetsFromFile) loadDriftOffsets(recording, messages);
    addTrialStartOffset(recording, messages, startMs);
}

static void loadKeepingRows(RowKeeping &k) {
    EyeTraceReader reader;
    reader.messages = {writeToStandardError, nullptr};
    reader.context = &k;
    reader.trialStart = takeTrialStartOffsets;
    reader.sampleLine = keepSampleLine;
    // The journal of an interrupted run is the players' to recover: nothing once read.
    loadEyeTrace(*k.recording, reader);
}

// Writes every row of the recording: as the load goes when `stream` (the table goes to
// a file that can start again), else after the load. Returns the first write error, or
// 0, in `*writeError`; EXIT_STATUS_FAILURE, said, when the recording cannot be exported.
static ExitStatus exportRows(Recording &recording, TableOutput &output, bool stream, off_t ascSize,
                             RowStore &rows, bool offsetsFromFile, int *writeError) {
    *writeError = 0;
    RowKeeping k;
    k.recording = &recording;
    k.rows = &rows;
    k.offsetsFromFile = offsetsFromFile;
    Pipeline streaming;
    streaming.output = &output;
    stream = stream && startPipeline(streaming);
    if (stream) k.pipeline = &streaming;
    // After the threads: while it runs, starting a thread waits for it. A sample line of
    // 60 to 70 bytes makes a record of about 20.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t expected = ((size_t)ascSize / 3 + page - 1) / page * page;
    std::thread prefault;
    try {
        prefault = std::thread(prefaultRecordsMain, rows.records, expected);
    } catch (const std::system_error &) {
    }
    loadKeepingRows(k);
    k.pipeline = nullptr;
    if (prefault.joinable()) prefault.join();
    if (recording.syncTime < 0) {
        finishPipeline(streaming);
        abandonReplacementFile(&output.file);
        return failExport(
            "%s has no SYNCTIME message, so its samples have no movie time: nothing exported.",
            recording.ascFileName);
    }
    if (k.outOfMemory) {
        finishPipeline(streaming);
        abandonReplacementFile(&output.file);
        return failExport("not enough memory for the rows.");
    }
    // The rows still here are given their final trials directly.
    k.held.finalTrials = k.filling.finalTrials = true;
    if (stream) {
        // Only this thread adds chunks, so the deque holds still while it is read.
        if (trialsAsPredicted(streaming.chunks)) {
            if (k.held.rows > 0) sealChunk(streaming, std::move(k.held));
            if (k.filling.rows > 0) sealChunk(streaming, std::move(k.filling));
            *writeError = finishPipeline(streaming);
            return EXIT_STATUS_OK;
        }
        // A trial start or the end of the data came after rows it changes: the table
        // is written again from the start with the final trials.
        *writeError = finishPipeline(streaming);
        if (*writeError != 0) return EXIT_STATUS_OK;
        if (ftruncate(output.fd, 0) != 0 || lseek(output.fd, 0, SEEK_SET) != 0) {
            *writeError = errno;
            return EXIT_STATUS_OK;
        }
        k.kept = std::move(streaming.chunks);
        for (Chunk &chunk : k.kept) chunk.finalTrials = true;
    }
    if (k.held.rows > 0) k.kept.push_back(std::move(k.held));
    if (k.filling.rows > 0) k.kept.push_back(std::move(k.filling));
    for (Chunk &chunk : k.kept) chunk.finalTrials = true;
    Pipeline after;
    after.output = &output;
    if (!startPipeline(after)) {
        *writeError = writeChunksInTurn(output, k.kept);
        return EXIT_STATUS_OK;
    }
    for (Chunk &chunk : k.kept) sealChunk(after, std::move(chunk));
    *writeError = finishPipeline(after);
    return EXIT_STATUS_OK;
}

ExitStatus exportGaze(const ExportSettings &settings) {
    if (strcmp(settings.recordingName, "pipe:") == 0)
        return failExport("the recording must be a file: standard input is not read.");
    // Its store is reserved when it is loaded, and only what the recording fills costs
    // memory.
    Recording recording;
    const char *ascFileName = recording.ascFileName;
    copyFileName(recording.ascFileName, settings.recordingName);

    off_t ascSize = 0;
    if (int error = checkRecordingReadable(ascFileName, &ascSize); error != 0)
        return failExport("cannot read the recording %s: %s.", ascFileName, strerror(error));
    bool offsetsFromFile = false;
    if (ExitStatus status = settleExportOffsets(settings, recording, &offsetsFromFile);
        status != EXIT_STATUS_OK)
        return status;
    // Before the load, so that a table that cannot be written is known at once.
    TableOutput output;
    if (ExitStatus status =
            openTableOutput(settings.outputName, ascFileName, recording.offsetsFileName, &output);
        status != EXIT_STATUS_OK)
        return status;

    RowStore rows;
    // The rows' address space goes back when the export returns, however it ends.
    struct RowsRelease {
        RowStore &rows;
        ~RowsRelease() {
            if (rows.records) munmap(rows.records, rows.capacity);
        }
    } release{rows};
    if (!reserveRecords(rows, ascSize)) {
        abandonReplacementFile(&output.file);
        return failExport("not enough memory for the rows of %s.", ascFileName);
    }
    // Standard output cannot start again, so its rows wait for the finished table.
    int error = 0;
    if (ExitStatus status = exportRows(recording, output, !output.file.temporary.empty(), ascSize,
                                       rows, offsetsFromFile, &error);
        status != EXIT_STATUS_OK)
        return status;
    if (error != 0) return failTableOutput(output, error);
    if (ExitStatus status = finishTableOutput(output); status != EXIT_STATUS_OK) return status;
    fprintf(stderr, "gazeexport: %ld samples (%ld without gaze) written to %s.\n", rows.count,
            rows.missing, output.name.empty() ? "standard output" : output.name.c_str());
    return EXIT_STATUS_OK;
}
