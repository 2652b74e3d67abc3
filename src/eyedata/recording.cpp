// The players' load of a recording: the loader, with the offsets taken at the trial
// starts as it reads them, and the messages on the standard streams.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "eyedata/eyedata.h"
#include "options/options.h"

static void writeToStandardStreams(void *, MessageKind kind, const char *text) {
    fputs(text, kind == MessageKind::progress ? stdout : stderr);
}

MessageSink standardMessageSink() {
    return {writeToStandardStreams, nullptr};
}

void sendMessage(const MessageSink &sink, MessageKind kind, const char *format, ...) {
    if (!sink.write) return;
    // Most messages are short; an echoed line may be as long as a line can be.
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if ((size_t)length < sizeof line) {
        sink.write(sink.context, kind, line);
        return;
    }
    std::string text((size_t)length + 1, '\0');
    va_start(arguments, format);
    vsnprintf(&text[0], text.size(), format, arguments);
    va_end(arguments);
    sink.write(sink.context, kind, text.c_str());
}

void addTrialStartOffset(Recording &recording, const MessageSink &messages, int64_t startMs) {
    if (recording.offsetsLoaded != OFFSETS_FILE_NOT_READ) return;
    bool reportZeroOffsets = programProfile && programProfile->reportZeroOffsets;
    if (reportZeroOffsets)
        sendMessage(messages, MessageKind::notice, "Adding new offset: %ld %d %d\n", (long)startMs,
                    0, 0);
    bool firstOffset = !firstDriftOffset(recording);
    addLoadedDriftOffset(recording, (uint32_t)startMs, 0, 0);
    if (firstOffset)
        sendMessage(messages, MessageKind::notice, "Adding first offset.\n");
    else if (reportZeroOffsets)
        sendMessage(messages, MessageKind::notice, "First offset already exists.\n");
}

static void takeOffsetsAtTrialStart(void *context, Recording &recording, int64_t startMs,
                                    bool first) {
    const MessageSink &messages = *static_cast<const MessageSink *>(context);
    // The sync time is known from the first on: the file's stamps can be read.
    if (first) loadDriftOffsets(recording, messages);
    addTrialStartOffset(recording, messages, startMs);
}

static void recoverOnceRead(void *context, Recording &recording) {
    recoverDriftOffsets(recording, *static_cast<const MessageSink *>(context));
}

void loadRecording(Recording &recording, const MessageSink &messages) {
    EyeTraceReader reader;
    reader.messages = messages;
    reader.context = const_cast<MessageSink *>(&messages);
    reader.trialStart = takeOffsetsAtTrialStart;
    reader.dataRead = recoverOnceRead;
    loadEyeTrace(recording, reader);
}
