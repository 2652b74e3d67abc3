#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "control/control.h"
#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"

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
    if (profile.requiresOutput && displayDisable && !offlineRender) {
        // The output movie is recorded from the window, so there must be one.
        fprintf(stderr,
                "%s: -nodisp cannot be used: the output movie is recorded from "
                "the window.\n",
                argv[0]);
        exit(1);
    }
    settleFileNames();

    loadEyeTrace();
    // -offline needs neither window nor playback, and never writes the offsets.
    if (offlineRender && profile.renderOffline) exit(profile.renderOffline());
    if (displayDisable) videoDisable = 1;

    startWindowAndPlayback();
}

void startWindowAndPlayback() {
    const ProgramProfile &profile = *programProfile;
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "Could not initialize SDL - %s\n", SDL_GetError());
        exit(1);
    }
    if (!displayDisable) {
        mainWindow =
            SDL_CreateWindow(profile.caption, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             windowWidth, windowHeight, SDL_WINDOW_RESIZABLE);
        screenSurface = mainWindow ? SDL_GetWindowSurface(mainWindow) : nullptr;
        if (!screenSurface) {
            fprintf(stderr, "SDL: could not set video mode - exiting\n");
            exit(1);
        }
        createGazeMarker(screenSurface, profile.markerOuter, profile.markerInner);
        markerRect = {windowWidth / 2, windowHeight / 2, markerSize, markerSize};
        drawGazeMarker();
    }
    if (profile.setUpOutput) profile.setUpOutput();

    // Motion and window-manager events would only wake the loop for nothing; window
    // events stay on, since they carry the resizes.
    SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
    SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    if (registerPlaybackEvents() != 0) {
        fprintf(stderr, "Could not initialize SDL - %s\n", SDL_GetError());
        exit(1);
    }

    engineHooks.showPicture = showPicture;
    // gazeburn shows its blank frame with the marker where vistrue draws the sound.
    engineHooks.showWaves = profile.showBlankFrame ? profile.showBlankFrame : showWaves;
    engineHooks.printStatusLine = printStatusLine;
    exitProgramHook = exitProgram;

    currentPlayback =
        createPlayback(inputFileName, forcedInputFormat, screenSurface ? screenSurface->w : 0,
                       screenSurface ? screenSurface->h : 0);
    if (showKeys) {
        printKeyHelp();
        printf("\n");
    }
    runEventLoop();
}

void exitProgram() {
    // The operator's corrections are saved before anything else can go wrong.
    saveDriftOffsets();

    // The demultiplexing thread closes every stream (joining the decoders and closing
    // the audio device) and the input on its way out.
    destroyPlayback(currentPlayback);
    if (programProfile->finishOutput) programProfile->finishOutput();

    if (showStatus) printf("\n");
    printf("Drift offsets saved in %s", offsetsFileName);
    fflush(stdout);
    SDL_Quit();
    exit(0);
}
