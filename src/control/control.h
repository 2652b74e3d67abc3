// The main thread's event loop, the key commands, the per-event gaze placement and the
// console time and status lines.
//
// Everything here runs on the main thread, except correctedGazeAtPicture, which the
// -offline render calls on its drawing thread (no event loop runs then). The engine is reached
// through the fields and requests of the PlaybackState (pause, step, seek, stream switch, wave
// flag); the program's differences and the command line's come as ControlSettings, built
// by app.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

#include "eyedata/eyedata.h"

struct PlaybackState;

// The player's recording: its eye data and the operator's corrections. Code below this
// layer is handed it as an argument.
extern Recording recording;

// -suggestions: the suggested corrections under review (an offsets file, read by app at
// start-up; empty without the option). Only read afterwards: the marker's lookup and key c.
extern Recording suggestedCorrections;

// What the event loop and its commands go by, built by app from the program's profile
// and the command line.
struct ControlSettings {
    bool wavesOnAtStart = false;  // the wave flag is switched on once before the first wait
    bool endsAtEndOfFile = false; // the end of the movie ends the run (gazeburn)
    // -gazegaps hide: no marker, and no correction by click, where the recording has no
    // usable gaze of its own.
    bool hideMarkerInGazeGaps = false;
    // The orderly end of a run (app's exitProgram), which every quit path calls; it must
    // not return. The process ends nowhere else: without it a quit path does nothing.
    void (*exitProgram)() = nullptr;
};

// The drift offset applied to the recorded gaze, movie pixels. 0, 0 when the loop
// starts; set by each per-event step from the offset in force, and kept while no
// offset applies.
struct DriftCorrection {
    int dx;
    int dy;
};
extern DriftCorrection currentDrift;

// av_gettime() of the last status line, 0 before the first.
extern int64_t lastStatusTime;

// --- the loop ---

// Runs the event loop on the main thread until a quit path calls settings.exitProgram.
// With `wavesOnAtStart`, the wave flag is switched on first.
[[noreturn]] void runEventLoop(const ControlSettings &settings);

// The step before each wait: with an open input and video stream, prints the time line
// and places the gaze marker; ends the run at the end of the movie where the profile
// says so (`endsAtEndOfFile`).
void runEventStep(PlaybackState *state, const ControlSettings &settings);

// Acts on one event: keys (repeats ignored), mouse button presses, window size changes,
// quit requests and the engine's own events. Other events are ignored.
void dispatchEvent(const SDL_Event &event, const ControlSettings &settings);

// --- commands ---

// Pause or resume; on resuming the due time of the next picture moves on by the time
// since the last picture, so playback does not rush to catch up, and the video clock
// goes on from the picture on screen. Leaves step mode.
void togglePause(PlaybackState *state);
// Plays one more packet and pauses again (step mode).
void stepFrame(PlaybackState *state);
// Seeks `incrementSeconds` from the master clock (backward when negative); the drift
// offset cursor returns to the head of the list whether or not the seek was posted.
void seekByKey(PlaybackState *state, double incrementSeconds);
// Key u: takes back the latest correction clicked in this run (or recovered from an
// interrupted one) that is still in the list, and prints "Undid offset: TIME DX DY"
// (TIME on the recording's clock) or "Nothing to undo." on standard error.
// Offsets of the offsets file stay. The marker takes the offset now in force at the
// next step.
void undoDriftCorrection();
// Key c: the suggestion in force at the current movie time (-suggestions) becomes a
// correction at the suggestion's own time with its dx and dy, as a click makes one
// (journaled; u takes it back), and "Accepted suggestion: TIME DX DY" goes to standard
// error. Nothing is added, with a line saying why, without suggestions, before the
// first, or when the list holds that very correction already.
void acceptSuggestion(PlaybackState *state);

// --- movie time ---

// Master clock minus the input's exact start time (microseconds); a start time that
// is not a whole second is taken off in whole microseconds of the clock (rounded to
// the nearest), so a picture stamped at the start is at movie time 0.
double computeMovieTime(double masterClock, int64_t movieStartUs);
// The same for the current playback; an input without start time counts from 0. While
// paused or stepping, the time of the picture on screen stands in for the master clock.
double movieTime(PlaybackState *state);
// The clock movieTime reads, before the start time is taken off: the master clock, or
// paused and between steps the time of the picture on screen.
double timeOnScreen(PlaybackState *state);

// Moves the drift offset cursor to the offset in force at t (seconds of movie time),
// makes it `currentDrift` and draws the marker at the corrected gaze position of t, or
// again at its last place when no usable gaze is recorded there. Nothing is drawn for
// a negative t. With `hideInGazeGaps` (-gazegaps hide), a t without usable gaze or without
// a sample of its own (gazeRecordedAt) hides the marker instead. With -suggestions the
// hollow suggestion marker is drawn first, where the suggestion in force would put the
// gaze (only where the gaze is known).
void placeGazeMarker(PlaybackState *state, double t, bool hideInGazeGaps);
// Whether the recording has a sample of its own at movie time t (seconds): false before
// the sync, in a blink or tracker loss, before the first sample and after the last.
bool gazeRecordedAt(double t);
// The lookup placeGazeMarker draws from: moves the offset cursor to the offset in force
// at t and makes it `currentDrift`; then true with the recorded gaze at t plus that
// offset, in movie pixels of a movieWidth × movieHeight picture, or false (outputs
// untouched) for a negative t or where no usable gaze is recorded.
bool correctedGazeAt(double t, int movieWidth, int movieHeight, int *movieX, int *movieY);
// The same for the picture whose time stamp is `ptsSeconds`, at the movie time the
// player shows it at (computeMovieTime with the picture's time as the master clock),
// but also false where the recording has no sample of its own (gazeRecordedAt).
// The offline renderer's gaze source, in pictures' order. It follows the offsets with
// the cursor and drift in `gaze`, which its caller owns, and leaves the player's cursor
// and `currentDrift` alone.
struct OfflineGaze {
    DriftCursor cursor;
    DriftCorrection drift = {0, 0};
};
bool correctedGazeAtPicture(OfflineGaze &gaze, double ptsSeconds, int64_t movieStartUs,
                            int movieWidth, int movieHeight, int *movieX, int *movieY);

// --- mouse commands ---
// Each does nothing without a current playback whose input is open; clicks are window
// pixels. A seek command always returns the drift offset cursor to the head.

// Left button: the clicked point minus the recorded gaze at the current millisecond
// becomes a new drift offset there, and the marker moves to the click. Needs an open
// video stream. No gaze known (or outside the picture, or a movie time of a day or
// more), or a click beside the shown picture: nothing is added and the marker is drawn
// again where it was; so is one where the recording has no sample of its own when
// `hideInGazeGaps` (no marker is shown there).
void correctDriftAtClick(PlaybackState *state, int x, int y, bool hideInGazeGaps);
// Middle button: prints the percentage and the time and seeks to that fraction of the
// movie (x over the window width). Without a duration it does nothing.
void seekToFraction(PlaybackState *state, int x);
// Right button: prints the current trial, then seeks to the start of the previous,
// current or next trial by the third of the window clicked (trialSeekTarget; forward,
// but backward when that is the end of the movie); outside every trial reports it and
// does not seek. Without a duration it does nothing.
void navigateTrials(PlaybackState *state, int x);
// Dispatches a button-down event: 1 left, 2 middle, 3 right; other buttons are ignored.
void handleMouseButton(const SDL_MouseButtonEvent &button, const ControlSettings &settings);

// The trial a right click at fraction f of the width goes to from trial i (valid): the
// next beyond 2/3, the previous at or below 1/3 (none before the first, none after the
// last: the current one).
int chooseTrial(int i, int trialCount, double f);
// The seek target of a trial that starts trialStartMs after the first SYNCTIME: the
// position whose movie time (computeMovieTime) is that start, i.e. the start plus the
// input's start time, in microseconds. A trial that starts after the end of the movie
// (startUs + durationUs) gets the end; without a duration (negative or
// NO_MOVIE_DURATION) there is no end.
int64_t trialSeekTarget(int64_t startUs, int64_t durationUs, int32_t trialStartMs);
// The middle-click line for fraction f of a movie of durationUs.
std::string formatFractionSeekLine(double f, int64_t durationUs);

// --- console lines ---

// Whether movie time t has reached the input's duration (never without a duration).
bool movieTimeAtEnd(double t, int64_t durationUs);
// The time line for t ("Current time: (h:m:s.sss)\r") or the end-of-file text.
std::string formatTimeLine(double t, bool atEnd);
// Prints the time line; true when it was the end-of-file text (the duration is reached
// or the playback has played everything).
bool printTimeLine(PlaybackState *state, double t);
// Whether a render that ends with the movie is at its end at movie time t: the
// playback has played everything, or t has reached the duration and the video has
// shown every picture it holds (a movie time that runs ahead of the pictures, or a
// first picture late in the movie, must not cut the pictures still to come).
bool renderReachedEnd(PlaybackState *state, double t);
// printTimeLine for such a render: the end-of-file text once renderReachedEnd.
bool printRenderTimeLine(PlaybackState *state, double t);

// The engine status line; queue sizes in bytes (audio and video shown in whole KB).
std::string formatStatusLine(double masterClock, double audioMinusVideo, int audioQueueBytes,
                             int videoQueueBytes, int subtitleQueueBytes);
// Prints the status line with -stats, at most every half second.
void printStatusLine(PlaybackState *state);
