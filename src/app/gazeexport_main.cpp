// gazeexport: the recorded gaze with the drift offsets the players apply, as a
// tab-separated table with one row per sample line at or after the first SYNCTIME
// (src/export does the work). Needs neither a window nor the media engine.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "export/export.h"
#include "options/options.h"

static const char *const USAGE_LINE = "usage: gazeexport [-offfile FILE] [-o OUT] recording.asc";

[[noreturn]] static void showExportHelp(const char *);

// The names as given, cut as the players cut theirs.
static char offsetsArgument[FILE_NAME_SIZE];
static char outputArgument[FILE_NAME_SIZE];
static void setOffsetsFile(const char *argument) {
    copyFileName(offsetsArgument, argument);
}
static void setOutputFile(const char *argument) {
    copyFileName(outputArgument, argument);
}

static const CommandOption exportOptionTable[] = {
    {"h", 0, nullptr, showExportHelp, "show help", nullptr},
    {"offfile", OPTION_TAKES_ARGUMENT, nullptr, setOffsetsFile,
     "drift offsets (default: the recording's name, its last four characters replaced "
     "by .driftoffsets)",
     "filename"},
    {"o", OPTION_TAKES_ARGUMENT, nullptr, setOutputFile,
     "write the table to this file, replaced whole once written (default: standard output)",
     "filename"},
    {"version", OPTION_EXTENSION | OPTION_INFORMATION, nullptr, showVersion,
     "print the version and exit", nullptr},
    {"-version", OPTION_EXTENSION | OPTION_INFORMATION, nullptr, showVersion,
     "the same as -version", nullptr},
    {"-help", OPTION_EXTENSION | OPTION_INFORMATION, nullptr, showExportHelp, "the same as -h",
     nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

// The loader's messages: only what matters for the data (no echo of every SYNCTIME
// line, no line per zero offset at a trial start); they go to standard error.
static const ProgramProfile gazeexportProfile = {
    .optionTable = exportOptionTable,
    .usageLine = USAGE_LINE,
    .caption = "gazeexport",
    .requiresOutput = false,
    .echoSyncLines = false,
    .reportZeroOffsets = false,
    .leavesJournalAlone = true,
    .markerOuter = {0, 0, 0, 0},
    .markerInner = {0, 0, 0, 0},
    .wavesOnAtStart = false,
    .endsAtEndOfFile = false,
    .setUpOutput = nullptr,
    .afterPicture = nullptr,
    .showBlankFrame = nullptr,
    .finishOutput = nullptr,
    .renderOffline = nullptr,
};

// Help on standard output and status 1, as the players' help.
static void showExportHelp(const char *) {
    printf("gazeexport: the recorded gaze and the drift offsets the players apply, as "
           "tab-separated data\n%s\n\n",
           USAGE_LINE);
    printOptionHelp(exportOptionTable, "Options:\n", 0, 0);
    printf("\nOne row per sample line at or after the first SYNCTIME message, after a header:\n"
           "%s"
           "time: tracker clock (ms); movie_ms: time after the sync; trial: 1-based, 0 outside "
           "every trial;\n"
           "x, y: the recorded gaze as written (empty when missing); dx, dy: the offset in "
           "force;\n"
           "x_corrected, y_corrected: x + dx, y + dy.\n",
           EXPORT_HEADER_LINE);
    exit(EXIT_STATUS_FAILURE);
}

int main(int argc, char **argv) {
    programProfile = &gazeexportProfile;
    parseOptions(argc, argv, exportOptionTable);
    if (!inputFileName) showExportHelp(nullptr);
    if (namedOffsetsFileMissing("gazeexport", offsetsArgument)) return EXIT_STATUS_FAILURE;
    ExportSettings settings;
    settings.recordingName = inputFileName;
    settings.offsetsName = offsetsArgument;
    settings.outputName = outputArgument;
    return exportGaze(settings);
}
