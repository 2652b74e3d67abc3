// Fuzzes the ASC loader: each input is an ASC file, loaded into the one store that
// all runs share (as a test reloading the eye data would), so every load must also
// clear what the previous one wrote.
//
// The oracle is a plain model of the loader: lines read with fgets into a 65,535-byte
// buffer and fields with sscanf("%ld %f %f") and sscanf("MSG %ld SYNCTIME") (less the
// delay of "MSG %ld %ld SYNCTIME"), plus the loader's own rules for what the recorder
// cannot have written (stamps outside its 32-bit clock, positions that are not finite
// numbers, samples more than 24 hours after the sync). The loader's hand-written parsing must give
// exactly what this model gives, entry for entry, bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "eyedata/eyedata.h"
#include "fuzz_support.h"
#include "options/options.h"

// The model keeps a copy of the store only this far; inputs that reach further are
// still loaded and checked, apart from the store's content.
constexpr int64_t MODEL_ENTRIES = 1 << 20;

struct ModelLoad {
    int64_t syncTime = -1;
    std::vector<int32_t> trialStarts; // the trial starts only
    int64_t lastIndex = 0;
    int64_t highWater = 0;
    float carriedX = -1.0f;
    float carriedY = -1.0f;
    std::vector<EyeSample> store; // entries [0, size()); all above are zero
    bool storeBeyondModel = false;
};

static void modelSample(ModelLoad &model, long t, float x, float y) {
    if (model.syncTime < 0 || t < 0 || t > (long)UINT32_MAX) return;
    if ((uint32_t)t < (uint32_t)model.syncTime) return;
    int64_t index = t - model.syncTime;
    if (index >= EYE_TRACE_ENTRIES) return;
    model.lastIndex = index;
    int32_t stamp = (int32_t)(uint32_t)t;
    if (index >= MODEL_ENTRIES) model.storeBeyondModel = true;
    if (!model.storeBeyondModel && (int64_t)model.store.size() <= index)
        model.store.resize((size_t)index + 1, EyeSample{0, 0.0f, 0.0f});
    if (model.highWater < index) {
        if (!model.storeBeyondModel) {
            for (int64_t i = model.highWater; i < index; i++)
                model.store[i] = {stamp, model.carriedX, model.carriedY};
        }
        model.highWater = index;
    }
    model.carriedX = x;
    model.carriedY = y;
    if (!model.storeBeyondModel) model.store[index] = {stamp, x, y};
}

static void modelLine(ModelLoad &model, const char *line) {
    long t = 0;
    float x = 0, y = 0;
    if (sscanf(line, "%ld %f %f", &t, &x, &y) == 3 && std::isfinite(x) && std::isfinite(y)) {
        modelSample(model, t, x, y);
        return;
    }
    if (!strstr(line, "SYNCTIME") || sscanf(line, "MSG %ld SYNCTIME", &t) < 1) return;
    // "MSG stamp delay SYNCTIME": the event was the delay before the stamp.
    long again = 0, delay = 0;
    int word = 0;
    if (sscanf(line, "MSG %ld %ld %n", &again, &delay, &word) == 2 && word > 0 &&
        strncmp(line + word, "SYNCTIME", 8) == 0 && __builtin_sub_overflow(t, delay, &t))
        return;
    if (t < 0 || t > (long)UINT32_MAX) return;
    if (model.syncTime == -1) model.syncTime = t;
    model.trialStarts.push_back((int32_t)(t - model.syncTime));
}

static void modelLoad(ModelLoad &model, const char *path) {
    FILE *file = fopen(path, "r");
    if (!file) fuzzFail("cannot read the scratch file back");
    static char line[65535];
    while (fgets(line, sizeof line, file)) modelLine(model, line);
    fclose(file);
}

static ProgramProfile loaderProfile;
static ModelLoad runModel;
// The highest entry the previous load may have written, as far as the model knows.
static int64_t previousEntries = 0;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Both players' optional messages, so their code runs too.
    loaderProfile.echoSyncLines = true;
    loaderProfile.reportZeroOffsets = true;
    programProfile = &loaderProfile;
    // The model's store at its largest, once: runs then allocate what they free, so
    // libFuzzer's leak check only looks at runs that may really leak.
    runModel.store.reserve(MODEL_ENTRIES);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = scratchPath("trace.asc");
    writeWholeFile(path, data, size);
    copyFileName(recording.ascFileName, path.c_str());
    recording.offsetsFileName[0] = '\0'; // no offsets file: a zero offset at every trial start

    loadRecording(recording, standardMessageSink(), loadRulesOf(programProfile));

    std::vector<EyeSample> store = std::move(runModel.store);
    store.clear(); // keeps its memory: runs stay fast
    runModel = ModelLoad{};
    runModel.store = std::move(store);
    modelLoad(runModel, path.c_str());

    FUZZ_CHECK(recording.syncTime == runModel.syncTime);
    FUZZ_CHECK(recording.trialCount == (int32_t)runModel.trialStarts.size());
    std::vector<int32_t> expectedTrials = runModel.trialStarts;
    expectedTrials.push_back((int32_t)runModel.lastIndex);
    expectedTrials.push_back(-1);
    FUZZ_CHECK(recording.trialStarts == expectedTrials);

    // One zero offset per trial start, none lost, none invented.
    std::vector<OffsetValue> offsets = checkedOffsetList(runModel.trialStarts.size() + 1);
    std::vector<OffsetValue> expectedOffsets;
    for (int32_t start : runModel.trialStarts) expectedOffsets.push_back({(uint32_t)start, 0, 0});
    std::sort(offsets.begin(), offsets.end());
    std::sort(expectedOffsets.begin(), expectedOffsets.end());
    FUZZ_CHECK(offsets == expectedOffsets);
    FUZZ_CHECK(recording.offsetsLoaded == 0);

    if (!runModel.storeBeyondModel) {
        FUZZ_CHECK(recording.eyeTrace != nullptr);
        int64_t modelled = (int64_t)runModel.store.size();
        // Past what this load wrote, up to what the previous one wrote: cleared.
        int64_t end = std::min(std::max(modelled, previousEntries) + 16, MODEL_ENTRIES);
        if (modelled > 0) {
            size_t bytes = (size_t)modelled * sizeof(EyeSample);
            FUZZ_CHECK(memcmp(recording.eyeTrace, runModel.store.data(), bytes) == 0);
        }
        for (int64_t i = modelled; i < end; i++) {
            FUZZ_CHECK(recording.eyeTrace[i].time == 0);
            FUZZ_CHECK(memcmp(&recording.eyeTrace[i].x, "\0\0\0\0\0\0\0\0", 8) == 0);
        }
        previousEntries = modelled;
    } else {
        previousEntries = MODEL_ENTRIES;
    }
    // The next load would free the list too; freeing it here keeps each run's
    // allocations balanced.
    clearDriftOffsets(recording);
    return 0;
}
