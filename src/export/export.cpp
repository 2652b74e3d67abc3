// One export: the offsets file settled, the recording loaded with a hook that keeps each
// row, and the rows written, as the load goes when the table goes to a file.
#include "export/export.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "options/options.h"

constexpr size_t HEAD = sizeof(RecordHead);
// How far ahead of the load the records' pages are made ready on another processor.
constexpr size_t PREFAULT_BYTES = 64 << 20;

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

bool runsAsPredicted(const Recording &recording, const std::vector<TrialRun> &runs) {
    // rowTrial is 0 up to the first start and from the end of the data on, and between
    // them, for a table in time order, grows with the time: a run whose two ends have
    // the same trial has it throughout, unless that is 0 on either side of the trials.
    const std::vector<int32_t> &entries = recording.trialStarts;
    int32_t count = recording.trialCount;
    bool trials = count > 0 && entries.size() >= (size_t)count + 1;
    if (trials)
        for (int32_t i = 1; i <= count; i++)
            if ((uint32_t)entries[i] < (uint32_t)entries[i - 1]) return false;
    for (const TrialRun &run : runs) {
        if (rowTrial(recording, run.firstMs) != run.trial ||
            rowTrial(recording, run.lastMs) != run.trial)
            return false;
        if (run.trial == 0 && trials && run.firstMs < (uint32_t)entries[count] &&
            run.lastMs > (uint32_t)entries[0])
            return false;
    }
    return true;
}

// Whether every chunk's rows were first given their final trials, a share of the chunks
// on each of a few threads (the workers still format the last of them meanwhile).
static bool trialsAsPredicted(const std::deque<Chunk> &chunks) {
    constexpr size_t SHARES = 4;
    std::atomic<bool> right{true};
    auto check = [&](size_t share) {
        for (size_t i = share; i < chunks.size() && right; i += SHARES)
            if (!runsAsPredicted(*chunks[i].recording, chunks[i].runs)) right = false;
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
    // The trials of `recording` are final (its load is done; this is a second reading
    // of its file): every chunk takes them.
    bool finalTrials = false;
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
        k.filling.finalTrials = k.finalTrials;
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
    int32_t trial = k.finalTrials ? 0 : predictTrial(recording, ms, k.startsBefore);
    RecordHead head = {(uint32_t)line.time, trial, {lengths[0], lengths[1]}};
    memcpy(record, &head, HEAD);
    rows.used += HEAD + lengths[0] + lengths[1];
    rows.count++;
    std::vector<TrialRun> &runs = k.filling.runs;
    if (!k.finalTrials && !runs.empty() && runs.back().trial == trial && ms >= runs.back().lastMs)
        runs.back().lastMs = ms;
    else if (!k.finalTrials)
        runs.push_back({ms, ms, trial});
    k.filling.recordsEnd = rows.records + rows.used;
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
    addTrialStartOffset(recording, messages, startMs, false);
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

// The loader's messages dropped: those of a second reading of a file already loaded.
static void dropMessage(void *, MessageKind, const char *) {}

// Reads the file of `recording`, whose load is done, a second time and writes every row
// with the final trials as it goes. Loads into a record of its own: `recording` keeps
// the trials and offsets the rows take. The first write error, or 0.
static int writeFromASecondReading(Recording &recording, TableOutput &output, RowStore &rows,
                                   bool offsetsFromFile, bool *outOfMemory) {
    rows.used = 0;
    rows.count = 0;
    rows.missing = 0;
    RowKeeping k;
    k.recording = &recording;
    k.rows = &rows;
    k.offsetsFromFile = offsetsFromFile;
    k.finalTrials = true;
    Pipeline pipeline;
    pipeline.output = &output;
    pipeline.releaseFrom = rows.records;
    bool threads = startPipeline(pipeline);
    if (threads) k.pipeline = &pipeline;
    Recording again;
    copyFileName(again.ascFileName, recording.ascFileName);
    EyeTraceReader reader;
    reader.messages = {dropMessage, nullptr};
    reader.context = &k;
    reader.sampleLine = keepSampleLine;
    loadEyeTrace(again, reader);
    *outOfMemory = k.outOfMemory;
    if (k.held.rows > 0) k.kept.push_back(std::move(k.held));
    if (k.filling.rows > 0) k.kept.push_back(std::move(k.filling));
    if (!threads) return writeChunksInTurn(output, k.kept);
    for (Chunk &chunk : k.kept) sealChunk(pipeline, std::move(chunk));
    return finishPipeline(pipeline);
}

// Writes every row of the recording. To a file, as the load goes, each chunk's records
// given back once written, so the memory does not grow with the recording; should a
// trial start or the end of the data change rows already written, the table is written
// again from a second reading of the file. Standard output cannot start again: it is
// written from a second reading after the load. Returns the first write error, or 0,
// in `*writeError`; EXIT_STATUS_FAILURE, said, when the recording cannot be exported.
static ExitStatus exportRows(Recording &recording, TableOutput &output, bool stream, off_t ascSize,
                             RowStore &rows, bool offsetsFromFile, int *writeError) {
    *writeError = 0;
    RowKeeping k;
    k.recording = &recording;
    k.rows = &rows;
    k.offsetsFromFile = offsetsFromFile;
    Pipeline streaming;
    streaming.output = &output;
    streaming.releaseFrom = rows.records;
    stream = stream && startPipeline(streaming);
    if (stream) k.pipeline = &streaming;
    std::thread prefault;
    if (stream) {
        // After the threads: while it runs, starting a thread waits for it. A sample line
        // of 60 to 70 bytes makes a record of about 20; the records in flight stay within
        // the first pages touched here, and those given back are touched afresh.
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t expected = ((size_t)ascSize / 3 + page - 1) / page * page;
        try {
            prefault = std::thread(prefaultRecordsMain, rows.records,
                                   std::min(expected, (size_t)PREFAULT_BYTES));
        } catch (const std::system_error &) {
        }
        loadKeepingRows(k);
    } else {
        // Only the load: the rows come from the second reading.
        EyeTraceReader reader;
        reader.messages = {writeToStandardError, nullptr};
        reader.context = &k;
        reader.trialStart = takeTrialStartOffsets;
        loadEyeTrace(recording, reader);
    }
    k.pipeline = nullptr;
    if (prefault.joinable()) prefault.join();
    if (recording.syncTime < 0) {
        finishPipeline(streaming);
        abandonReplacementFile(&output.file);
        return failExport(
            "%s has no SYNCTIME message, so its samples have no movie time: nothing exported.",
            recording.ascFileName);
    }
    bool outOfMemory = k.outOfMemory;
    if (!outOfMemory) {
        // The rows still here are given their final trials directly.
        k.held.finalTrials = k.filling.finalTrials = true;
        // Only this thread adds chunks, so the deque holds still while it is read.
        if (stream && trialsAsPredicted(streaming.chunks)) {
            if (k.held.rows > 0) sealChunk(streaming, std::move(k.held));
            if (k.filling.rows > 0) sealChunk(streaming, std::move(k.filling));
            *writeError = finishPipeline(streaming);
            return EXIT_STATUS_OK;
        }
        *writeError = finishPipeline(streaming);
        if (*writeError != 0) return EXIT_STATUS_OK;
        if (stream && (ftruncate(output.fd, 0) != 0 || lseek(output.fd, 0, SEEK_SET) != 0)) {
            *writeError = errno;
            return EXIT_STATUS_OK;
        }
        *writeError =
            writeFromASecondReading(recording, output, rows, offsetsFromFile, &outOfMemory);
    }
    if (outOfMemory) {
        finishPipeline(streaming);
        abandonReplacementFile(&output.file);
        return failExport("not enough memory for the rows.");
    }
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
