// Program entry, start-up and the orderly end of a run, shared by both players
// (vistrue, gazeburn; gazeexport has a main of its own). Each player's `main` only
// passes its ProgramProfile (options.h) to `runProgram`.
#pragma once

#include "engine/engine.h"
#include "options/options.h"

// vistrue's differences (gazeburn's profile is defined beside its main).
extern const ProgramProfile vistrueProfile;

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
