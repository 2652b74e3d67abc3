#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <SDL.h>

#include "control/control.h"
#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"

DecoderSettings decoderSettingsOfOptions() {
    DecoderSettings settings;
    settings.debug = decoderDebug;
    settings.motionVectors = motionVectorDebug;
    settings.workaroundBugs = workaroundBugs;
    settings.lowResolution = lowResolution;
    settings.fast = fastDecoding;
    settings.skipLoopFilter = skipLoopFilter;
    settings.skipFrame = skipFrame;
    settings.skipIdct = skipIdct;
    settings.idctAlgorithm = idctAlgorithm;
    settings.errorResilience = errorResilience;
    settings.errorConcealment = errorConcealment;
    settings.threadCount = threadCount;
    return settings;
}

static bool fileExists(const char *name) {
    struct stat info;
    return stat(name, &info) == 0;
}

// The movie-named offsets file may hold another recording's corrections (or this one's,
// from before the offsets went with the recording): it is named, never read.
static void noteMovieNamedOffsets() {
    static char movieNamed[FILE_NAME_SIZE];
    buildDefaultName(movieNamed, inputFileName, ".driftoffsets");
    if (strcmp(movieNamed, offsetsFileName) == 0 || fileExists(offsetsFileName) ||
        !fileExists(movieNamed))
        return;
    fprintf(stderr,
            "%s not found; %s (named after the movie) is not read: give -offfile %s to "
            "use it.\n",
            offsetsFileName, movieNamed, movieNamed);
}

static void settleFileNames() {
    // Offsets are times on one recording's clock: a named recording keeps its own
    // offsets, so participants who watched the same movie never share a file.
    bool ascNamed = ascFileName[0] != '\0';
    if (!ascNamed) {
        buildDefaultName(ascFileName, inputFileName, ".asc");
        fprintf(stderr, "ERROR: ASC filename not supplied using -ascfile, trying %s.\n",
                ascFileName);
    }
    if (offsetsFileName[0] == '\0') {
        buildDefaultName(offsetsFileName, ascNamed ? ascFileName : inputFileName, ".driftoffsets");
        fprintf(stderr, "ERROR: Drift offset filename not supplied using -offfile, trying %s.\n",
                offsetsFileName);
        if (ascNamed) noteMovieNamedOffsets();
    }
}

// Said before the playback starts, so that an operator does not click for an hour before
// learning that the corrections will only reach the console.
static void warnOfUnwritableOffsetsFile() {
    if (offsetsFileWritable(recording)) return;
    fprintf(stderr,
            "ERROR: %s cannot be written (%s): the drift offsets will be printed on standard "
            "output at exit instead.\n",
            offsetsFileName, strerror(errno));
}

// The loader's errors only: the lines it says for every offset read mean nothing here.
static void writeErrorNotices(void *, MessageKind kind, const char *text) {
    if (kind == MessageKind::notice && strncmp(text, "ERROR: ", 7) == 0) fputs(text, stderr);
}

// -suggestions: read once the recording is, on its clock. A file named but not readable
// ends the run before the window opens: the operator asked to review it.
static void loadSuggestions(const char *programName) {
    if (suggestionsFileName[0] == '\0') return;
    if (access(suggestionsFileName, R_OK) != 0) {
        fprintf(stderr, "%s: cannot read the suggestions %s: %s.\n", programName,
                suggestionsFileName, strerror(errno));
        exit(EXIT_STATUS_FAILURE);
    }
    copyFileName(suggestedCorrections.offsetsFileName, suggestionsFileName);
    suggestedCorrections.syncTime = recording.syncTime;
    loadDriftOffsets(suggestedCorrections, {writeErrorNotices, nullptr});
    long count = 0;
    for (const DriftOffset *node = firstDriftOffset(suggestedCorrections); node; node = node->next)
        count++;
    fprintf(stderr, "Reviewing %ld suggested offsets of %s: key c accepts the one in force.\n",
            count, suggestionsFileName);
}

// A closed terminal (SIGHUP) or SIGQUIT ends the run as `kill` does: SIGTERM, which SDL
// turns into its quit request once it runs, so the offsets are saved. Only kill() is
// called here, which is safe in a signal handler.
static void quitAsTerminated(int) {
    kill(getpid(), SIGTERM);
}

static void takeQuitSignalsAsTerminate() {
    for (int signalNumber : {SIGHUP, SIGQUIT}) {
        struct sigaction current = {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        struct sigaction forward = {};
        forward.sa_handler = quitAsTerminated;
        sigemptyset(&forward.sa_mask);
        forward.sa_flags = SA_RESTART;
        sigaction(signalNumber, &forward, nullptr);
    }
}

int runProgram(int argc, char **argv, const ProgramProfile &profile) {
    programProfile = &profile;
    takeQuitSignalsAsTerminate();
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
        exit(EXIT_STATUS_FAILURE);
    }
    // -offline only reads: what it was told to read must be there before hours of work.
    if (offlineRender && profile.renderOffline) {
        ExitStatus status = checkOfflineCommandLine(argv[0]);
        if (status != EXIT_STATUS_OK) exit(status);
    }
    settleFileNames();

    copyFileName(recording.ascFileName, ascFileName);
    copyFileName(recording.offsetsFileName, offsetsFileName);
    loadRecording(recording, standardMessageSink(), loadRulesOf(&profile));
    // -offline needs neither window nor playback, and never writes the offsets.
    if (offlineRender && profile.renderOffline) exit(profile.renderOffline());
    loadSuggestions(argv[0]);
    if (displayDisable) videoDisable = 1;
    warnOfUnwritableOffsetsFile();

    startWindowAndPlayback();
}

// A movie turned a quarter by its display matrix is seen upright: unless -x or -y says
// otherwise, the default window stands the same way (480 by 640 for the 640 by 480).
static void defaultWindowShape(int *width, int *height) {
    if (windowWidthGiven || windowHeightGiven || noRotate || videoDisable) return;
    if (!turnSwapsSides(probeMovieTurn(inputFileName, forcedInputFormat))) return;
    std::swap(*width, *height);
}

// The engine's settings, from the command line; the window's size, 0 without one.
static EngineSettings engineSettingsOfOptions(const ProgramProfile &profile, int displayWidth,
                                              int displayHeight) {
    EngineSettings settings;
    settings.fileName = inputFileName;
    settings.inputFormat = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
    settings.displayWidth = displayWidth;
    settings.displayHeight = displayHeight;
    settings.noAudio = audioDisable;
    settings.noVideo = videoDisable;
    settings.noDisplay = displayDisable;
    settings.startTimeUs = startTime;
    settings.syncMode = syncType;
    settings.showStatus = showStatus;
    settings.generatePts = generatePts;
    settings.noRotate = noRotate;
    settings.decoder = decoderSettingsOfOptions();
    settings.hooks.showPicture = showPicture;
    // gazeburn shows its blank frame with the marker where vistrue draws the sound.
    settings.hooks.showWaves = profile.showBlankFrame ? profile.showBlankFrame : showWaves;
    settings.hooks.printStatusLine = printStatusLine;
    settings.hooks.afterPicture = profile.afterPicture;
    return settings;
}

// What the event loop goes by, from the profile and the command line.
static ControlSettings controlSettingsOfOptions(const ProgramProfile &profile) {
    ControlSettings settings;
    settings.wavesOnAtStart = profile.wavesOnAtStart;
    settings.endsAtEndOfFile = profile.endsAtEndOfFile;
    settings.hideMarkerInGazeGaps = hidesMarkerInGazeGaps();
    settings.exitProgram = exitProgram;
    return settings;
}

void startWindowAndPlayback() {
    const ProgramProfile &profile = *programProfile;
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "Could not initialize SDL - %s\n", SDL_GetError());
        exit(EXIT_STATUS_FAILURE);
    }
    if (!displayDisable) {
        // Without a GPU, SDL's texture-backed window surface runs every update through a
        // software OpenGL driver, several times the cost of the whole playback; the plain
        // window-system framebuffer shows the same pixels. SDL_FRAMEBUFFER_ACCELERATION in
        // the environment still decides (a machine whose GPU makes the texture cheaper).
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
        int width = windowWidth, height = windowHeight;
        defaultWindowShape(&width, &height);
        mainWindow = SDL_CreateWindow(profile.caption, SDL_WINDOWPOS_UNDEFINED,
                                      SDL_WINDOWPOS_UNDEFINED, width, height, SDL_WINDOW_RESIZABLE);
        screenSurface = mainWindow ? SDL_GetWindowSurface(mainWindow) : nullptr;
        if (!screenSurface) {
            fprintf(stderr, "SDL: could not set video mode - exiting\n");
            exit(EXIT_STATUS_FAILURE);
        }
        createGazeMarker(screenSurface, profile.markerOuter, profile.markerInner, markerSize,
                         markerAlpha);
        markerRect = {width / 2, height / 2, markerSize, markerSize};
        drawGazeMarker();
    }
    if (profile.setUpOutput) {
        ExitStatus status = profile.setUpOutput();
        if (status != EXIT_STATUS_OK) exit(status);
    }

    // Motion and window-manager events would only wake the loop for nothing; window
    // events stay on, since they carry the resizes.
    SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
    SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    if (registerPlaybackEvents() != 0) {
        fprintf(stderr, "Could not initialize SDL - %s\n", SDL_GetError());
        exit(EXIT_STATUS_FAILURE);
    }

    currentPlayback = createPlayback(engineSettingsOfOptions(
        profile, screenSurface ? screenSurface->w : 0, screenSurface ? screenSurface->h : 0));
    if (showKeys) {
        printKeyHelp();
        printf("\n");
    }
    runEventLoop(controlSettingsOfOptions(profile));
}

void exitProgram() {
    // The operator's corrections are saved before anything else can go wrong.
    OffsetsSave saved = saveDriftOffsets(recording);

    // Read before the record goes: whether the input ever gave a stream to play.
    bool inputOpened = currentPlayback && currentPlayback->inputOpened.load();
    bool videoOpened = currentPlayback && currentPlayback->videoStreamOpens.load() > 0;
    // The demultiplexing thread closes every stream (joining the decoders and closing
    // the audio device) and the input on its way out.
    destroyPlayback(currentPlayback);
    int outputStatus = EXIT_STATUS_OK;
    if (programProfile->finishOutput)
        outputStatus = programProfile->finishOutput(inputOpened, videoOpened);

    if (showStatus) printf("\n");
    if (saved == OffsetsSave::saved)
        printf("Drift offsets saved in %s", offsetsFileName);
    else if (saved == OffsetsSave::fileNotWritten)
        printf("Drift offsets written to standard output: %s could not be written.\n",
               offsetsFileName);
    else
        printf("No drift offsets to save.\n");
    fflush(stdout);
    SDL_Quit();
    // A rendering of an input that never opened has made nothing: a failure.
    exit(programProfile->requiresOutput && !inputOpened ? EXIT_STATUS_FAILURE : outputStatus);
}
