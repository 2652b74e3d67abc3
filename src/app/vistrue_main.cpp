/*
 * Defines the profile that makes the shared player behave as vistrue, with no output required and
 * its output hooks left null, and passes it with the command line to runProgram.
 */
#include "app/app.h"

static const ProgramProfile vistrueProfile = {
    .optionTable = vistrueOptionTable,
    .usageLine = "usage: vistrue [options] input_movie_file",
    .caption = "Vistrue",
    .requiresOutput = false,
    .echoSyncLines = false,
    .reportZeroOffsets = true,
    .markerOuter = {128, 128, 128, 76},
    .markerInner = {255, 255, 255, 0},
    .wavesOnAtStart = false,
    .endsAtEndOfFile = false,
    .stepAddsElapsedTwice = true,
    .setUpOutput = nullptr,
    .afterPicture = nullptr,
    .showBlankFrame = nullptr,
    .finishOutput = nullptr,
};

int main(int argc, char **argv) {
    return runProgram(argc, argv, vistrueProfile);
}
