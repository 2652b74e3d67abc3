#include "app/app.h"

// In the app library rather than beside vistrue's main, so that tests and benchmarks
// run exactly vistrue's behaviour (gazeburn's profile needs the renderer, which only
// gazeburn links, and stays beside its main).
const ProgramProfile vistrueProfile = {
    .optionTable = vistrueOptionTable,
    .usageLine = "usage: vistrue [options] input_movie_file",
    .caption = "Vistrue",
    .requiresOutput = false,
    .echoSyncLines = false,
    .reportZeroOffsets = true,
    .leavesJournalAlone = false,
    .markerOuter = {128, 128, 128, 76},
    .markerInner = {255, 255, 255, 0},
    .wavesOnAtStart = false,
    .endsAtEndOfFile = false,
    .setUpOutput = nullptr,
    .afterPicture = nullptr,
    .showBlankFrame = nullptr,
    .finishOutput = nullptr,
    .renderOffline = nullptr,
};
