// Shared pieces of the fuzz targets: a private scratch directory for the files the
// loaders read and write, and checks of the drift-offset list that hold whatever the
// input was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eyedata/eyedata.h"

// The recording each fuzzer loads and checks, one per process.
extern Recording recording;

// Stops the run so that libFuzzer records the input, after saying what broke.
[[noreturn]] void fuzzFail(const char *what);
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) fuzzFail(#condition);                                                    \
    } while (0)

// A path in this process's own scratch directory (in memory when /dev/shm exists, so
// the loaders' fsync costs nothing); the directory goes when the process exits, or
// else with the next target process that starts.
std::string scratchPath(const char *name);
void writeWholeFile(const std::string &path, const uint8_t *data, size_t size);
std::string readWholeFile(const std::string &path);

struct OffsetValue {
    uint32_t time;
    int32_t dx;
    int32_t dy;
    bool operator==(const OffsetValue &) const = default;
    auto operator<=>(const OffsetValue &) const = default;
};

// The list from the head along the links. Fails the run on more than `maxNodes` nodes
// (a loop), on a cursor that is not in the list, and on nodes after the head that are
// out of time order.
std::vector<OffsetValue> checkedOffsetList(size_t maxNodes);
