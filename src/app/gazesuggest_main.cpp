// gazesuggest: suggested drift corrections for recordings of people who watched the same
// movie, from the tracker's drift checks and from where the others looked (src/suggest
// does the work). Needs neither a window nor the media engine.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "options/options.h"
#include "suggest/suggest.h"

static const char *const USAGE_LINE =
    "usage: gazesuggest [-o DIR] [-window SECONDS] "
    "[-minviewers N] [-driftchecks use|off] rec1.asc rec2.asc ...";

// The handlers fill this while parseOptions runs, and runSuggest reads it afterwards. A field
// whose option is absent keeps its initial value.
static SuggestSettings settings;

[[noreturn]] static void showSuggestHelp(const char *);

// Does not return, so the assignment after each check sees only accepted values.
[[noreturn]] static void badValue(const char *option, const char *value, const char *expected) {
    fprintf(stderr, "gazesuggest: bad value for -%s: '%s' (%s)\n", option, value, expected);
    exit(EXIT_STATUS_FAILURE);
}

// parseOptions gets this as its handler for recording names; they are kept in the order they
// arrive, and a name given twice is listed twice.
static void addRecordingName(const char *argument) {
    settings.recordingNames.push_back(argument);
}

static void setOutputFolder(const char *argument) {
    struct stat info;
    // info is read only if stat succeeded. stat follows symbolic links, so a link to a folder is
    // accepted; a missing folder is refused rather than created.
    if (stat(argument, &info) != 0 || !S_ISDIR(info.st_mode))
        badValue("o", argument, "a folder that exists");
    settings.outputFolder = argument;
}

static void setWindow(const char *argument) {
    char *end = nullptr;
    double seconds = strtod(argument, &end);
    // The whole argument must be a number: 'abc' leaves end at the start, '5s' leaves it at the
    // 's'. The finite test is needed for 'nan', which would slip through both range comparisons.
    // '0.5' passes.
    if (end == argument || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400)
        badValue("window", argument, "seconds above 0, at most 86400");
    settings.cohort.windowSeconds = seconds;
}

static void setMinViewers(const char *argument) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good value.
    errno = 0;
    long value = strtol(argument, &end, 10);
    if (end == argument || *end != '\0' || errno != 0 || value < 1 || value > 100000)
        badValue("minviewers", argument, "a whole number of at least 1");
    // The range check above has already limited the value to 1 to 100000, so the narrowing to int
    // loses nothing.
    settings.cohort.minViewers = (int)value;
}

// The words are compared exactly, so 'Off' is refused.
static void setDriftChecks(const char *argument) {
    if (strcmp(argument, "use") == 0)
        settings.useDriftChecks = true;
    else if (strcmp(argument, "off") == 0)
        settings.useDriftChecks = false;
    else
        badValue("driftchecks", argument, "use or off");
}

static const CommandOption suggestOptionTable[] = {
    {"h", 0, nullptr, showSuggestHelp, "show help", nullptr},
    {"o", OPTION_TAKES_ARGUMENT, nullptr, setOutputFolder,
     "write the suggestions into this folder (default: beside each offsets file)", "DIR"},
    {"window", OPTION_TAKES_ARGUMENT, nullptr, setWindow,
     "a suggestion for each stretch of this many seconds of a trial (default: one per trial)",
     "SECONDS"},
    {"minviewers", OPTION_TAKES_ARGUMENT, nullptr, setMinViewers,
     "other viewers who must look at one place for a bin to count (4)", "N"},
    {"driftchecks", OPTION_TAKES_ARGUMENT, nullptr, setDriftChecks,
     "use the tracker's DRIFTCORRECT errors, or not (off: the tracker applied them)", "use|off"},
    VERSION_AND_HELP_ROWS(showSuggestHelp),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

static const ProgramProfile gazesuggestProfile =
    readingProgramProfile(suggestOptionTable, USAGE_LINE, "gazesuggest");

// Help on standard output and status 1, as the players' help.
static void showSuggestHelp(const char *) {
    printf("gazesuggest: suggested drift corrections for recordings of the same movie\n%s\n\n",
           USAGE_LINE);
    // With no flags to look at, every row matches, so one list also holds the version and help
    // rows.
    printOptionHelp(suggestOptionTable, "Options:\n", 0, 0);
    printf("\nEach recording's offsets file (its name, the last four characters replaced by\n"
           ".driftoffsets) is read and kept. Beside it (or in -o DIR) go\n"
           "<stem>.suggested.driftoffsets, for vistrue -offfile or -suggestions, and\n"
           "<stem>.suggested.tsv, one row per suggestion:\n"
           "%s"
           "trial: 1-based; time: tracker clock (ms); movie_ms: time after the sync;\n"
           "dx, dy: the offset to apply; source: driftcheck or cohort; support: the bins\n"
           "that agreed (1 for a drift check); spread: their median distance (pixels).\n",
           SUGGESTION_TABLE_HEADER);
    // Shared by -h and by a call without recordings, so both end with the failure status.
    exit(EXIT_STATUS_FAILURE);
}

int main(int argc, char **argv) {
    programProfile = &gazesuggestProfile;
    setHelpContext(suggestOptionTable, USAGE_LINE);
    parseOptions(argc, argv, suggestOptionTable, addRecordingName);
    // The help exits, so runSuggest is reached with at least one recording name; its result
    // becomes the exit status.
    if (settings.recordingNames.empty()) showSuggestHelp(nullptr);
    return runSuggest(settings);
}
