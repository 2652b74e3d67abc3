// Fuzzes the command-line parser. The input is the argument vector, its elements
// separated by NUL bytes (the first element is the invocation name); an input whose
// first byte is odd is parsed with gazeburn's table, any other with vistrue's.
//
// The parser ends the process on errors and for the help text. This target is linked
// with -Wl,--wrap=exit, so that its calls to exit() come to __wrap_exit below, which
// records the status and jumps back here instead of ending the process: the
// product's code is unchanged, each input runs in the same process (fast, and with
// coverage of the exit paths), and exit() everywhere else still ends the process.
// The jump leaves only plain C frames (the parser, its handlers, the help printer),
// which hold no resources.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "options/options.h"

extern "C" [[noreturn]] void __real_exit(int status);

static bool parsing = false;
static jmp_buf backToTarget;
static int exitStatus = 0;

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!parsing) __real_exit(status);
    parsing = false;
    exitStatus = status;
    longjmp(backToTarget, 1);
}

// Everything the parser may write, as it stands at program start.
struct Settings {
    int windowWidth, windowHeight, audioDisable, videoDisable, displayDisable;
    int64_t startTime;
    const AVInputFormat *forcedInputFormat, *forcedImageFormat;
    int showStatus, decoderDebug, workaroundBugs, motionVectorDebug, fastDecoding;
    int generatePts, lowResolution, skipLoopFilter, skipFrame, skipIdct, idctAlgorithm;
    int errorResilience, errorConcealment, syncType, threadCount, showKeys;
};

static Settings captureSettings() {
    return {windowWidth,      windowHeight,      audioDisable,      videoDisable,  displayDisable,
            startTime,        forcedInputFormat, forcedImageFormat, showStatus,    decoderDebug,
            workaroundBugs,   motionVectorDebug, fastDecoding,      generatePts,   lowResolution,
            skipLoopFilter,   skipFrame,         skipIdct,          idctAlgorithm, errorResilience,
            errorConcealment, syncType,          threadCount,       showKeys};
}

static void restoreSettings(const Settings &s) {
    windowWidth = s.windowWidth;
    windowHeight = s.windowHeight;
    audioDisable = s.audioDisable;
    videoDisable = s.videoDisable;
    displayDisable = s.displayDisable;
    startTime = s.startTime;
    forcedInputFormat = s.forcedInputFormat;
    forcedImageFormat = s.forcedImageFormat;
    showStatus = s.showStatus;
    decoderDebug = s.decoderDebug;
    workaroundBugs = s.workaroundBugs;
    motionVectorDebug = s.motionVectorDebug;
    fastDecoding = s.fastDecoding;
    generatePts = s.generatePts;
    lowResolution = s.lowResolution;
    skipLoopFilter = s.skipLoopFilter;
    skipFrame = s.skipFrame;
    skipIdct = s.skipIdct;
    idctAlgorithm = s.idctAlgorithm;
    errorResilience = s.errorResilience;
    errorConcealment = s.errorConcealment;
    syncType = static_cast<SyncMode>(s.syncType);
    threadCount = s.threadCount;
    showKeys = s.showKeys;
    inputFileName = nullptr;
    // As `main` does just before parsing; the output name starts empty too.
    ascFileName[0] = offsetsFileName[0] = outputFileName[0] = '\0';
}

static Settings defaults;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    defaults = captureSettings();
    return 0;
}

static bool terminatedInBuffer(const char *buffer) {
    return memchr(buffer, '\0', FILE_NAME_SIZE - 1) != nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bool gazeburn = size > 0 && (data[0] & 1);
    const CommandOption *table = gazeburn ? gazeburnOptionTable : vistrueOptionTable;
    setHelpContext(table,
                   gazeburn ? "usage: vistrue [options] -outfile output_movie_file input_movie_file"
                            : "usage: vistrue [options] input_movie_file");
    restoreSettings(defaults);

    // Each element in its own allocation of its exact size, so that reading past its
    // terminator is caught.
    std::vector<char *> argv;
    const char *text = reinterpret_cast<const char *>(data) + (size > 0);
    const char *end = reinterpret_cast<const char *>(data) + size;
    for (;;) {
        const char *nul = static_cast<const char *>(memchr(text, '\0', (size_t)(end - text)));
        size_t length = (size_t)((nul ? nul : end) - text);
        char *element = static_cast<char *>(malloc(length + 1));
        memcpy(element, text, length);
        element[length] = '\0';
        argv.push_back(element);
        if (!nul) break;
        text = nul + 1;
    }
    int argc = (int)argv.size();
    argv.push_back(nullptr);

    exitStatus = 0;
    bool exited = false;
    if (setjmp(backToTarget) == 0) {
        parsing = true;
        parseOptions(argc, argv.data(), table);
        parsing = false;
    } else {
        exited = true;
    }

    // Every way the parser ends the process is a command-line error or the help, but
    // the version, which ends it with status 0.
    bool versionAsked = false;
    for (int i = 1; i < argc; i++)
        versionAsked =
            versionAsked || strcmp(argv[i], "-version") == 0 || strcmp(argv[i], "--version") == 0;
    if (exited) FUZZ_CHECK(exitStatus == 1 || (exitStatus == 0 && versionAsked));
    FUZZ_CHECK(terminatedInBuffer(ascFileName));
    FUZZ_CHECK(terminatedInBuffer(offsetsFileName));
    FUZZ_CHECK(terminatedInBuffer(outputFileName));
    if (!gazeburn) FUZZ_CHECK(outputFileName[0] == '\0');
    FUZZ_CHECK(syncType >= 0 && syncType <= 2);
    // The input name is the last plain argument itself, or "pipe:" for a lone dash.
    if (inputFileName && strcmp(inputFileName, "pipe:") != 0) {
        bool fromArgv = false;
        for (int i = 1; i < argc; i++) fromArgv = fromArgv || inputFileName == argv[i];
        FUZZ_CHECK(fromArgv);
    }
    for (char *element : argv) free(element);
    return 0;
}
