// Fuzzes the offsets file: its reading (`loadDriftOffsets`), writing
// (`saveDriftOffsets`) and reading back what was written.
//
// Input: the first line is the sync time (a decimal number, taken modulo 2^32 as the
// recorder's clock gives it); the rest is the offsets file. Checks: every offset line
// of the file, as sscanf("%ld %ld %ld") reads it, is in the list exactly once, the
// first as the head; the list is in order after the head; an empty list leaves the
// target file untouched; a saved list reads back as the same list, in the same order.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eyedata/eyedata.h"
#include "fuzz_support.h"
#include "options/options.h"

static std::vector<OffsetValue> modelOffsets(const char *path, int64_t sync) {
    std::vector<OffsetValue> values;
    FILE *file = fopen(path, "r");
    if (!file) fuzzFail("cannot read the scratch file back");
    static char line[65535];
    while (fgets(line, sizeof line, file)) {
        long stamp = 0, dx = 0, dy = 0;
        if (sscanf(line, "%ld %ld %ld", &stamp, &dx, &dy) != 3) continue;
        long time = 0;
        if (__builtin_sub_overflow(stamp, (long)sync, &time))
            time = stamp < 0 ? LONG_MIN : LONG_MAX;
        values.push_back({(uint32_t)time, (int32_t)std::clamp<long>(dx, INT32_MIN, INT32_MAX),
                          (int32_t)std::clamp<long>(dy, INT32_MIN, INT32_MAX)});
    }
    fclose(file);
    return values;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string offsetsPath = scratchPath("offsets.txt");
    static const std::string savedPath = scratchPath("saved.txt");
    static const std::string leftover = savedPath + ".tmp." + std::to_string(getpid());

    const uint8_t *newline = static_cast<const uint8_t *>(memchr(data, '\n', size));
    size_t firstLength = newline ? (size_t)(newline - data) : size;
    std::string first(reinterpret_cast<const char *>(data), firstLength);
    recording.syncTime = (int64_t)(strtoull(first.c_str(), nullptr, 10) & UINT32_MAX);
    size_t rest = newline ? firstLength + 1 : size;
    writeWholeFile(offsetsPath, data + rest, size - rest);

    clearDriftOffsets(recording);
    copyFileName(recording.offsetsFileName, offsetsPath.c_str());
    loadDriftOffsets(recording, standardMessageSink());
    FUZZ_CHECK(recording.offsetsLoaded == -1);

    std::vector<OffsetValue> expected = modelOffsets(offsetsPath.c_str(), recording.syncTime);
    std::vector<OffsetValue> loaded = checkedOffsetList(expected.size() + 1);
    FUZZ_CHECK(loaded.size() == expected.size());
    if (!expected.empty()) FUZZ_CHECK(loaded.front() == expected.front());
    std::vector<OffsetValue> sortedLoaded = loaded;
    std::sort(sortedLoaded.begin(), sortedLoaded.end());
    std::sort(expected.begin(), expected.end());
    FUZZ_CHECK(sortedLoaded == expected);

    static const uint8_t sentinel[] = "not an offsets file\n";
    writeWholeFile(savedPath, sentinel, sizeof sentinel - 1);
    copyFileName(recording.offsetsFileName, savedPath.c_str());
    saveDriftOffsets(recording);
    FUZZ_CHECK(firstDriftOffset(recording) == nullptr && driftOffsetCursor(recording) == nullptr);
    FUZZ_CHECK(access(leftover.c_str(), F_OK) != 0);
    std::string saved = readWholeFile(savedPath);
    if (loaded.empty()) {
        FUZZ_CHECK(saved == reinterpret_cast<const char *>(sentinel));
        return 0;
    }
    FUZZ_CHECK(saved.rfind("Time x y\n", 0) == 0);

    loadDriftOffsets(recording, standardMessageSink());
    FUZZ_CHECK(checkedOffsetList(loaded.size() + 1) == loaded);
    clearDriftOffsets(recording);
    return 0;
}
