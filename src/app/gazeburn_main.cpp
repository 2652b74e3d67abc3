#include <cstdio>

#include "app/app.h"
#include "control/control.h"
#include "eyedata/eyedata.h"
#include "options/options.h"
#include "render/render.h"

// The offline render's own place in the offsets: its drawing thread is the only user.
static OfflineGaze offlineGaze;

static bool offlineGazeAt(double ptsSeconds, int64_t movieStartUs, int movieWidth, int movieHeight,
                          int *movieX, int *movieY) {
    return correctedGazeAtPicture(offlineGaze, ptsSeconds, movieStartUs, movieWidth, movieHeight,
                                  movieX, movieY);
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
    offlineGaze = OfflineGaze{};
    offlineGazeAtPicture = offlineGazeAt;
    return renderOffline();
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
    .setUpOutput = setUpOutput,
    .afterPicture = burnMarkerAndCapture,
    .showBlankFrame = showBlankFrame,
    .finishOutput = finishOutput,
    .renderOffline = renderWithGaze,
};

int main(int argc, char **argv) {
    return runProgram(argc, argv, gazeburnProfile);
}
