// Picture times of streams whose packets carry decode times only.
#include "engine/engine.h"

#include <algorithm>

// Far more than any decoder holds back; an input that never gives a picture must not
// grow the queue without end.
static constexpr size_t NOTED_DECODE_TIMES = 256;

void noteDecodeTime(DecodeTimeQueue *queue, int64_t dts) {
    if (dts == AV_NOPTS_VALUE) return;
    queue->sent.push_back(dts);
    if (queue->sent.size() > NOTED_DECODE_TIMES) queue->sent.pop_front();
}

int64_t takePictureTime(DecodeTimeQueue *queue, int64_t pictureDts, int reorderDepth) {
    std::deque<int64_t> &sent = queue->sent;
    if (sent.empty()) return pictureDts;
    size_t taken = 0;
    if (pictureDts != AV_NOPTS_VALUE) {
        auto at = std::find(sent.begin(), sent.end(), pictureDts);
        // A decode time not noted (or taken already): the picture keeps its own.
        if (at == sent.end()) return pictureDts;
        size_t position = static_cast<size_t>(at - sent.begin());
        size_t depth = static_cast<size_t>(std::max(reorderDepth, 0));
        taken = position > depth ? position - depth : 0;
    }
    int64_t time = sent[taken];
    sent.erase(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(taken) + 1);
    return time;
}
