// The trial lookup over the table the loader fills; shared by the players' trial
// navigation and the gaze export, so both number trials alike.
#include "eyedata/eyedata.h"

#include <cstddef>

int findTrial(const Recording &recording, uint32_t T) {
    const std::vector<int32_t> &trialStarts = recording.trialStarts;
    int32_t trialCount = recording.trialCount;
    // The table always ends with the end-of-data entry; without it there is no trial.
    if (trialCount <= 0 || trialStarts.size() < static_cast<size_t>(trialCount) + 1) return -1;
    auto entry = [&](int index) { return static_cast<uint32_t>(trialStarts[index]); };
    if (T <= entry(0) || T >= entry(trialCount)) return -1;
    int lo = 0, hi = trialCount;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (entry(mid) > T) hi = mid;
        if (entry(mid) < T) lo = mid;
        if (entry(mid) == T) return mid;
    }
    return lo;
}
