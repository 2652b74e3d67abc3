// Checks of the command line that come before anything is read, for the programs that
// only read the offsets: gazeexport and gazeburn -offline.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/app.h"
#include "options/options.h"

bool namedOffsetsFileMissing(const char *messagePrefix, const char *offsetsName) {
    struct stat info;
    // Only a name that is not there: a file that is there but cannot be read is the
    // loader's to report, as it always was.
    if (offsetsName[0] == '\0' || stat(offsetsName, &info) == 0 || errno != ENOENT) return false;
    fprintf(stderr,
            "%s: no offsets file %s (named with -offfile): nothing is written, since without "
            "it the gaze would be uncorrected.\n",
            messagePrefix, offsetsName);
    // A first run that was never quit cleanly leaves its corrections in the journal only.
    std::string journal = std::string(offsetsName) + ".journal";
    if (stat(journal.c_str(), &info) == 0)
        fprintf(stderr,
                "%s holds the corrections of an interrupted run: open the recording in "
                "vistrue and quit it to save them into %s.\n",
                journal.c_str(), offsetsName);
    return true;
}

ExitStatus checkOfflineCommandLine(const char *programName) {
    if (startTimeGiven && startTime == NO_START_TIME) {
        fprintf(stderr,
                "%s: -ss %s: not a position in the movie (seconds, e.g. 83.5, or "
                "[HH:]MM:SS[.m...]); nothing is rendered.\n",
                programName, startTimeArgument);
        return EXIT_STATUS_FAILURE;
    }
    if (startTimeGiven && startTime < 0) {
        fprintf(stderr, "%s: -ss %s: a position before the movie's start; nothing is rendered.\n",
                programName, startTimeArgument);
        return EXIT_STATUS_FAILURE;
    }
    if (namedOffsetsFileMissing(programName, offsetsFileName)) return EXIT_STATUS_FAILURE;
    return EXIT_STATUS_OK;
}
