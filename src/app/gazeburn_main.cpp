#include <cstdio>

#include "app/app.h"
#include "control/control.h"
#include "eyedata/eyedata.h"
#include "options/options.h"
#include "render/render.h"

// The gaze of -offline's pictures; `context` is the render's own place in the offsets
// (an OfflineGaze), whose drawing thread is its only user.
static bool offlineGazeAt(void *context, double ptsSeconds, int64_t movieStartUs, int movieWidth,
                          int movieHeight, int *movieX, int *movieY) {
    return correctedGazeAtPicture(*static_cast<OfflineGaze *>(context), ptsSeconds, movieStartUs,
                                  movieWidth, movieHeight, movieX, movieY);
}

// -offline's settings, from the command line.
static OfflineSettings offlineSettingsOfOptions(const ProgramProfile &profile) {
    OfflineSettings settings;
    settings.inputFileName = inputFileName;
    settings.outputFileName = outputFileName;
    settings.inputFormat = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
    settings.noAudio = audioDisable;
    settings.noVideo = videoDisable;
    settings.startTimeUs = startTime;
    settings.generatePts = generatePts;
    settings.decoder = decoderSettingsOfOptions();
    settings.threadsGiven = threadCountGiven;
    settings.windowGiven = windowWidthGiven || windowHeightGiven;
    settings.windowWidth = windowWidth;
    settings.windowHeight = windowHeight;
    settings.noRotate = noRotate;
    settings.videoBitRate = videoBitRate;
    settings.memoryBytes = offlineMemoryBytes;
    settings.markerOuter = profile.markerOuter;
    settings.markerInner = profile.markerInner;
    settings.markerSize = markerSize;
    settings.markerAlpha = markerAlpha;
    settings.hideMarkerInGazeGaps = hidesMarkerInGazeGaps();
    settings.subtitles = offlineSubtitles;
    settings.subtitleNumber = offlineSubtitleNumber;
    settings.gazeAtPicture = offlineGazeAt;
    return settings;
}

// -offline: the renderer reads the gaze through control's lookup (it may not include
// the eye data itself). Without eye data it does not start: a batch must not turn out
// gaze videos without gaze.
static int renderWithGaze() {
    if (recording.syncTime < 0) {
        fprintf(stderr,
                "%s: no eye data (the file is missing, unreadable or has no SYNCTIME "
                "message): -offline renders nothing without gaze.\n",
                ascFileName);
        return EXIT_STATUS_FAILURE;
    }
    OfflineGaze offlineGaze;
    OfflineSettings settings = offlineSettingsOfOptions(*programProfile);
    settings.gazeContext = &offlineGaze;
    return renderOffline(settings);
}

// The output movie's set-up, with its settings from the command line.
static ExitStatus setUpOutputOfOptions() {
    OutputSettings settings;
    settings.inputFileName = inputFileName;
    settings.inputFormat = forcedInputFormat ? forcedInputFormat : forcedImageFormat;
    settings.noVideo = videoDisable;
    settings.outputFileName = outputFileName;
    settings.windowWidth = windowWidth;
    settings.windowHeight = windowHeight;
    return setUpOutput(settings);
}

static const ProgramProfile gazeburnProfile = {
    .optionTable = gazeburnOptionTable,
    .usageLine = "usage: vistrue [options] -outfile output_movie_file input_movie_file",
    .caption = "Gazeburn",
    .requiresOutput = true,
    .echoSyncLines = true,
    .reportZeroOffsets = false,
    .leavesJournalAlone = false,
    .markerOuter = {127, 127, 127, 255},
    .markerInner = {255, 255, 255, 255},
    .wavesOnAtStart = true,
    .endsAtEndOfFile = true,
    .setUpOutput = setUpOutputOfOptions,
    .afterPicture = burnMarkerAndCapture,
    .showBlankFrame = showBlankFrame,
    .finishOutput = finishOutput,
    .renderOffline = renderWithGaze,
};

int main(int argc, char **argv) {
    return runProgram(argc, argv, gazeburnProfile);
}
