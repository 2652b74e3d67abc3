#include "app/app.h"
#include "render/render.h"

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
};

int main(int argc, char **argv) {
    return runProgram(argc, argv, gazeburnProfile);
}
