// Program entry, start-up and the orderly end of a run, shared by both players
// (vistrue, gazeburn; gazeexport has a main of its own). Each player's `main` only
// passes its ProgramProfile (options.h) to `runProgram`.
#pragma once

#include "options/options.h"

// engine.h's; declared here so that the programs without the media engine (gazeexport)
// can use the checks below.
struct DecoderSettings;

// vistrue's differences (gazeburn's profile is defined beside its main).
extern const ProgramProfile vistrueProfile;

// The profile of a program that only reads recordings (gazeexport, gazesuggest): no
// window and no output movie; the loader says only what matters for the data (no echo
// of every SYNCTIME line, no line per zero offset at a trial start) and leaves the
// journal of an interrupted run to the players.
constexpr ProgramProfile readingProgramProfile(const CommandOption *table, const char *usageLine,
                                               const char *caption) {
    return {.optionTable = table,
            .usageLine = usageLine,
            .caption = caption,
            .requiresOutput = false,
            .echoSyncLines = false,
            .reportZeroOffsets = false,
            .leavesJournalAlone = true,
            .markerOuter = {0, 0, 0, 0},
            .markerInner = {0, 0, 0, 0},
            .wavesOnAtStart = false,
            .endsAtEndOfFile = false,
            .setUpOutput = nullptr,
            .afterPicture = nullptr,
            .showBlankFrame = nullptr,
            .finishOutput = nullptr,
            .renderOffline = nullptr};
}

// `main` of both players: parses the command line, settles the file names, loads
// the eye data and runs to the end of the run. Returns only if the run returns.
int runProgram(int argc, char **argv, const ProgramProfile &profile);

// The decoders' settings from the command line (the players and -offline).
DecoderSettings decoderSettingsOfOptions();

// Starts SDL, opens the window with the gaze marker, sets up the output (gazeburn),
// creates the playback and runs the event loop. Never returns.
[[noreturn]] void startWindowAndPlayback();

// Saves the offsets, stops and frees the playback, finishes the output (gazeburn),
// prints the closing line and ends the process: status 0, except for a program that
// requires an output (gazeburn) whose input never opened with a stream, which ends with
// status 1 and no output, and otherwise with the status the output's finish returns
// (4 when the output could not be written). Never returns.
[[noreturn]] void exitProgram();

// --- checks of the command line (command_checks.cpp; gazeexport links it too) ---

// A program that only reads the offsets (gazeexport, gazeburn -offline) refuses a named
// offsets file that is not there: a mistyped name would give uncorrected gaze with
// status 0. True, after saying so on standard error (beginning with `messagePrefix`,
// and naming the journal of an interrupted run when there is one), when `offsetsName`
// is not empty and no file of that name exists. A file that exists is never refused
// here, readable or not.
bool namedOffsetsFileMissing(const char *messagePrefix, const char *offsetsName);

// gazeburn -offline's command line, before anything is read: a -ss that is not a
// position or lies before the start, and a named offsets file that is missing, are
// refused with a message (beginning with `programName`) and EXIT_STATUS_FAILURE.
ExitStatus checkOfflineCommandLine(const char *programName);
