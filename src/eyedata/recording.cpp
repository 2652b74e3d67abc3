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

LoadRules loadRulesOf(const ProgramProfile *profile) {
    LoadRules rules;
    if (!profile) return rules;
    rules.echoSyncLines = profile->echoSyncLines;
    rules.reportZeroOffsets = profile->reportZeroOffsets;
    rules.recoversJournal = !profile->leavesJournalAlone;
    return rules;
}

void addTrialStartOffset(Recording &recording, const MessageSink &messages, int64_t startMs,
                         bool reportZeroOffsets) {
    if (recording.offsetsLoaded != OFFSETS_FILE_NOT_READ) return;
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

// What the players' load hands its callbacks.
struct PlayersLoad {
    const MessageSink &messages;
    const LoadRules &rules;
};

static void takeOffsetsAtTrialStart(void *context, Recording &recording, int64_t startMs,
                                    bool first) {
    const PlayersLoad &load = *static_cast<const PlayersLoad *>(context);
    // The sync time is known from the first on: the file's stamps can be read.
    if (first) loadDriftOffsets(recording, load.messages);
    addTrialStartOffset(recording, load.messages, startMs, load.rules.reportZeroOffsets);
}

static void recoverOnceRead(void *context, Recording &recording) {
    const PlayersLoad &load = *static_cast<const PlayersLoad *>(context);
    if (load.rules.recoversJournal)
        recoverDriftOffsets(recording, load.messages);
    else
        rewindDriftOffsets(recording);
}

void loadRecording(Recording &recording, const MessageSink &messages, const LoadRules &rules) {
    PlayersLoad load = {messages, rules};
    EyeTraceReader reader;
    reader.messages = messages;
    reader.context = &load;
    reader.trialStart = takeOffsetsAtTrialStart;
    reader.dataRead = recoverOnceRead;
    reader.echoSyncLines = rules.echoSyncLines;
    loadEyeTrace(recording, reader);
}
