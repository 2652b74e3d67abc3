// gazeexport: the recorded gaze with the drift offsets the players apply, as a
// tab-separated table with one row per sample line at or after the first SYNCTIME
// (src/export does the work). Needs neither a window nor the media engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "export/export.h"
#include "options/options.h"

static const char *const USAGE_LINE = "usage: gazeexport [-offfile FILE] [-o OUT] recording.asc";

// Declared ahead because the option table names this handler and the handler prints that same
// table.
[[noreturn]] static void showExportHelp(const char *);

// The names as given, cut as the players cut theirs.
static char offsetsArgument[FILE_NAME_SIZE];
// Both buffers are static, so they start zeroed: an option that is not given leaves an empty
// string, and main hands the buffers on either way.
static char outputArgument[FILE_NAME_SIZE];
static void setOffsetsFile(const char *argument) {
    copyFileName(offsetsArgument, argument);
}
static void setOutputFile(const char *argument) {
    copyFileName(outputArgument, argument);
}

// The extensions' settings, checked as they are read.
static ExportSettings extensionSettings;
// Each accepted word assigns the flag, so of two -format options the one handled last decides.
static bool bidsFormat = false;
// Static storage, because the settings are handed this buffer and it has to last until the export
// has run.
static char baseArgument[FILE_NAME_SIZE];
// Kept apart from the text so that main can tell a base that was typed from the default one.
static bool baseGiven = false;
// Ends the process, so a handler that calls this needs no error path: whatever follows the call
// runs only for an accepted value.
[[noreturn]] static void refuseArgument(const char *option, const char *argument,
                                        const char *expected) {
    fprintf(stderr, "gazeexport: -%s %s: expected %s.\n", option, argument, expected);
    exit(EXIT_STATUS_FAILURE);
}
static void setFormat(const char *argument) {
    if (strcmp(argument, "bids") == 0)
        bidsFormat = true;
    else if (strcmp(argument, "table") == 0)
        bidsFormat = false;
    else
        refuseArgument("format", argument, "table or bids");
}
static void setBase(const char *argument) {
    // The base names files inside the output folder: no folders, nothing hidden.
    if (argument[0] == '\0' || argument[0] == '.' || strchr(argument, '/'))
        refuseArgument("base", argument,
                       "a file name's start without '/', such as "
                       "sub-01_task-movie_run-1");
    copyFileName(baseArgument, argument);
    extensionSettings.bidsBase = baseArgument;
    baseGiven = true;
}
static void setEyes(const char *argument) {
    if (strcmp(argument, "both") == 0)
        extensionSettings.bothEyes = true;
    else if (strcmp(argument, "first") == 0)
        extensionSettings.bothEyes = false;
    else
        refuseArgument("eyes", argument, "first or both");
}
// The argument is ignored, since this option's row lacks OPTION_TAKES_ARGUMENT. The handler only
// switches the column on; no option switches it off.
static void setPupil(const char *) {
    extensionSettings.pupilColumn = true;
}
static void setScreen(const char *argument) {
    if (!parseScreenGeometry(argument, &extensionSettings.screen))
        refuseArgument("screen", argument,
                       "W,H,MM_W,MM_H,DIST_MM: pixels, then millimetres, all positive");
    // Reached only when the geometry parsed, so a set flag means that the screen holds accepted
    // values. main also uses it to refuse -screen without the BIDS format.
    extensionSettings.screenGiven = true;
}

// Each row ties an option to the handler that stores its value. OPTION_EXTENSION also decides
// under which heading the help lists it, and the row of nulls must stay last as the end mark.
static const CommandOption exportOptionTable[] = {
    {"h", 0, nullptr, showExportHelp, "show help", nullptr},
    {"offfile", OPTION_TAKES_ARGUMENT, nullptr, setOffsetsFile,
     "drift offsets (default: the recording's name, its last four characters replaced "
     "by .driftoffsets)",
     "filename"},
    {"o", OPTION_TAKES_ARGUMENT, nullptr, setOutputFile,
     "write the table to this file, replaced whole once written (default: standard output)",
     "filename"},
    {"format", OPTION_TAKES_ARGUMENT | OPTION_EXTENSION, nullptr, setFormat,
     "table (default) or bids: the BIDS eye-tracking recording, into the folder -o names",
     "table|bids"},
    {"eyes", OPTION_TAKES_ARGUMENT | OPTION_EXTENSION, nullptr, setEyes,
     "first (default): the table's x and y are the first eye's; both: x_left, y_left, "
     "x_right... for a binocular recording",
     "first|both"},
    {"pupil", OPTION_EXTENSION, nullptr, setPupil,
     "add the pupil size after each eye's x and y (pupil, or pupil_left and pupil_right)", nullptr},
    {"base", OPTION_TAKES_ARGUMENT | OPTION_EXTENSION, nullptr, setBase,
     "the BIDS files' names begin with this (default: sub-01_task-movie_run-1)", "entities"},
    {"screen", OPTION_TAKES_ARGUMENT | OPTION_EXTENSION, nullptr, setScreen,
     "the BIDS export's screen: pixels, size in mm, eye distance in mm (default: the "
     "resolution from DISPLAY_COORDS)",
     "W,H,MM_W,MM_H,DIST_MM"},
    VERSION_AND_HELP_ROWS(showExportHelp),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

// Its loader messages go to standard error.
static const ProgramProfile gazeexportProfile =
    readingProgramProfile(exportOptionTable, USAGE_LINE, "gazeexport");

// Help on standard output and status 1, as the players' help.
static void showExportHelp(const char *) {
    printf("gazeexport: the recorded gaze and the drift offsets the players apply, as "
           "tab-separated data\n%s\n\n",
           USAGE_LINE);
    // The last two arguments pick rows by flag: which flags to look at, and which of those must be
    // set. Here that means the rows without OPTION_EXTENSION.
    printOptionHelp(exportOptionTable, "Options:\n", OPTION_EXTENSION, 0);
    printf("\nOne row per sample line at or after the first SYNCTIME message, after a header:\n"
           "%s"
           "time: tracker clock (ms); movie_ms: time after the sync; trial: 1-based, 0 outside "
           "every trial;\n"
           "x, y: the recorded gaze as written (empty when missing); dx, dy: the offset in "
           "force;\n"
           "x_corrected, y_corrected: x + dx, y + dy.\n",
           EXPORT_HEADER_LINE);
    // Looks at both flags but asks for the extension one alone, which leaves the informational
    // rows to the heading below.
    printOptionHelp(exportOptionTable, "\nMore options:\n", OPTION_EXTENSION | OPTION_INFORMATION,
                    OPTION_EXTENSION);
    printOptionHelp(exportOptionTable, "\nVersion and help:\n", OPTION_INFORMATION,
                    OPTION_INFORMATION);
    exit(EXIT_STATUS_FAILURE);
}

// The handlers only record what was asked. Checks that involve several options wait until all are
// parsed, so '-base x -format bids' and '-format bids -base x' are treated alike.
int main(int argc, char **argv) {
    programProfile = &gazeexportProfile;
    parseOptions(argc, argv, exportOptionTable);
    // The help call does not return, so from here on there is a recording name.
    if (!inputFileName) showExportHelp(nullptr);
    // Checked before any export starts, so a named offsets file that is missing ends the run
    // before output is begun.
    if (namedOffsetsFileMissing("gazeexport", offsetsArgument)) return EXIT_STATUS_FAILURE;
    // Copied only after parsing, when the handlers have finished filling the extension settings;
    // the file names are added to the copy.
    ExportSettings settings = extensionSettings;
    settings.recordingName = inputFileName;
    settings.offsetsName = offsetsArgument;
    settings.outputName = outputArgument;
    // What a methods section cites: the program and the build it came from.
    static const std::string softwareVersions = std::string("gazeexport ") + projectVersion();
    // The string is static, so this pointer stays valid for as long as the settings are in use.
    settings.softwareVersions = softwareVersions.c_str();
    // Options of the other form would be dropped without a word.
    if (!bidsFormat && (baseGiven || settings.screenGiven)) {
        fputs("gazeexport: -base and -screen name the BIDS export's files and screen: use "
              "them with -format bids.\n",
              stderr);
        return EXIT_STATUS_FAILURE;
    }
    // Tests the resulting values, not whether the options were typed: '-format bids -eyes first'
    // passes, '-format bids -eyes both' stops here.
    if (bidsFormat && (settings.bothEyes || settings.pupilColumn)) {
        fputs("gazeexport: -eyes and -pupil widen the table; the BIDS export has a file per "
              "eye with its pupil size already.\n",
              stderr);
        return EXIT_STATUS_FAILURE;
    }
    if (bidsFormat) return exportBids(settings);
    // Either widening is enough for the wide table. With neither, as after '-eyes first' alone,
    // the plain table is written.
    if (settings.bothEyes || settings.pupilColumn) return exportWideTable(settings);
    return exportGaze(settings);
}
