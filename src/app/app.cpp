#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "eyedata/eyedata.h"

// Builds a default file name from the movie name: its last four characters (normally
// a dot and a three-letter extension) are replaced by `extension`. A name too short
// to have four characters to replace gets the extension appended; a result that would
// not fit the buffer is cut.
static void buildDefaultName(char *buffer, const char *movieName, const char *extension) {
    size_t movieLength = strlen(movieName);
    size_t keep = movieLength >= 4 ? movieLength - 4 : movieLength;
    size_t extensionLength = strlen(extension);
    const size_t limit = FILE_NAME_SIZE - 2;
    if (keep > limit) keep = limit;
    memcpy(buffer, movieName, keep);
    if (keep + extensionLength > limit) extensionLength = limit - keep;
    memcpy(buffer + keep, extension, extensionLength);
    buffer[keep + extensionLength] = '\0';
}

static void settleFileNames() {
    if (ascFileName[0] == '\0') {
        buildDefaultName(ascFileName, inputFileName, ".asc");
        fprintf(stderr, "ERROR: ASC filename not supplied using -ascfile, trying %s.\n",
                ascFileName);
    }
    if (offsetsFileName[0] == '\0') {
        buildDefaultName(offsetsFileName, inputFileName, ".driftoffsets");
        fprintf(stderr, "ERROR: Drift offset filename not supplied using -offfile, trying %s.\n",
                offsetsFileName);
    }
}

int runProgram(int argc, char **argv, const ProgramProfile &profile) {
    programProfile = &profile;
    setHelpContext(profile.optionTable, profile.usageLine);

    ascFileName[0] = '\0';
    offsetsFileName[0] = '\0';
    parseOptions(argc, argv, profile.optionTable);
    if (!inputFileName || (profile.requiresOutput && outputFileName[0] == '\0')) showHelp();
    if (profile.requiresOutput && displayDisable) {
        // The output movie is recorded from the window, so there must be one.
        fprintf(stderr,
                "%s: -nodisp cannot be used: the output movie is recorded from "
                "the window.\n",
                argv[0]);
        exit(1);
    }
    settleFileNames();

    loadEyeTrace();
    if (displayDisable) videoDisable = 1;

    // Until the window and the playback exist, the run ends right after loading.
    exitProgram();
}

void exitProgram() {
    // The operator's corrections are saved before anything else can go wrong.
    saveDriftOffsets();

    if (showStatus) printf("\n");
    printf("Drift offsets saved in %s", offsetsFileName);
    fflush(stdout);
    SDL_Quit();
    exit(0);
}
