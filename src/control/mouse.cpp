// The mouse commands: drift correction by a left click, the fraction seek of the middle
// button and the trial navigation of the right button.
#include "control/control.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"

// A time or position in double cut toward zero to int64; pinned where int64 ends, so
// no clock reading makes the conversion undefined.
static int64_t cutToInt64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(value);
}

static bool inputOpen(PlaybackState *state) {
    return state && state->inputOpened.load();
}

// A movie without a duration has no fractions, and no end to keep a trial seek within.
static bool hasDuration(int64_t durationUs) {
    return durationUs != NO_MOVIE_DURATION && durationUs >= 0;
}

// The window width a click is a fraction of; none without a window.
static bool clickFraction(PlaybackState *state, int x, double *f) {
    if (state->displayWidth <= 0) return false;
    *f = static_cast<double>(x) / state->displayWidth;
    return true;
}

// --- left button ---

void correctDriftAtClick(PlaybackState *state, int x, int y, bool hideInGazeGaps) {
    if (!inputOpen(state) || !state->videoStream.load()) return;
    int width = state->videoWidth.load();
    int height = state->videoHeight.load();
    if (width <= 0 || height <= 0) return; // no decoded picture yet: no picture pixels

    double t = movieTime(state);
    if (!(t >= 0)) return;
    int64_t ms = cutToInt64(t * 1000);

    // The store ends after a day; later times have no gaze, like a blink.
    float gazeXRead = -1, gazeYRead = -1;
    bool known = ms < EYE_TRACE_ENTRIES && lookupGaze(recording, ms, &gazeXRead, &gazeYRead);
    // A position counts once cut toward zero: -0.5 is column 0, -1 is no gaze.
    // With -gazegaps hide no marker is shown where the recording has no sample of its
    // own, so a click there has nothing to correct either.
    if (!known || !(gazeXRead > -1.0f) || !(gazeYRead > -1.0f) || !(gazeXRead < width) ||
        !(gazeYRead < height) || (hideInGazeGaps && !gazeRecordedAt(t))) {
        drawGazeMarker();
        return;
    }
    int gazeX = static_cast<int>(gazeXRead);
    int gazeY = static_cast<int>(gazeYRead);

    int movieX = 0, movieY = 0;
    // A click in the bars beside the picture names no picture pixel: like a click
    // without gaze, it adds nothing.
    if (!windowToMovie(x, y, &movieX, &movieY)) {
        drawGazeMarker();
        return;
    }
    int dx = movieX - gazeX;
    int dy = movieY - gazeY;
    currentDrift = {dx, dy};

    addClickedDriftOffset(recording, static_cast<uint32_t>(ms), dx, dy);

    // The clicked point, up to the truncation of the two mappings.
    movieToWindow(clampToInt(int64_t{gazeX} + dx), clampToInt(int64_t{gazeY} + dy), &markerRect.x,
                  &markerRect.y);
    drawGazeMarker();
}

// --- middle button ---

std::string formatFractionSeekLine(double f, int64_t durationUs) {
    int64_t totalSeconds = durationUs / 1000000;
    int total = clampToInt(totalSeconds);
    int shown = clampToInt(cutToInt64(total * f));
    char line[160];
    snprintf(line, sizeof line,
             "Seek to %2.0f%% (%2d:%02d:%02d) of total duration (%2d:%02d:%02d)       \n", f * 100,
             shown / 3600, (shown % 3600) / 60, shown % 60, total / 3600, (total % 3600) / 60,
             total % 60);
    return line;
}

void seekToFraction(PlaybackState *state, int x) {
    if (!inputOpen(state)) return;
    int64_t durationUs = getMovieDuration(state);
    double f = 0;
    if (!hasDuration(durationUs) || !clickFraction(state, x, &f)) return;

    fputs(formatFractionSeekLine(f, durationUs).c_str(), stderr);
    int64_t startUs = getMovieStartTime(state);
    int64_t target = cutToInt64(static_cast<double>(startUs) + static_cast<double>(durationUs) * f);
    // Printed even when a pending seek swallows this one.
    requestSeek(state, target, false);
    rewindDriftOffsets(recording);
}

// --- right button ---

int chooseTrial(int i, int trialCount, double f) {
    if (f > 2.0 / 3.0 && i < trialCount - 1) return i + 1;
    if (f > 1.0 / 3.0 || i == 0) return i;
    return i - 1;
}

int64_t trialSeekTarget(int64_t startUs, int64_t durationUs, int32_t trialStartMs) {
    // The gaze lookup reads the recording one to one from movie time 0, which lies the
    // input's start time into the stream (computeMovieTime): scaling by the lengths
    // would land where the marker shows another moment.
    int64_t target = 0;
    if (__builtin_add_overflow(int64_t{trialStartMs} * 1000, startUs, &target))
        target = startUs > 0 ? INT64_MAX : INT64_MIN;
    // A recording usually runs on after the movie ends.
    if (hasDuration(durationUs) && startUs <= INT64_MAX - durationUs &&
        target > startUs + durationUs)
        target = startUs + durationUs;
    return target;
}

// The time whose trial a right click goes from. Paused (or stepping), a picture on
// screen across a trial's start counts in that trial: a trial seek shows the picture on
// screen at the start, whose own time lies just before it, and the next click would
// otherwise count from the trial before and go to the same start again.
static double trialLookupTime(PlaybackState *state) {
    double t = movieTime(state);
    double shownFor = state->lastPictureDelay; // the spacing of the pictures
    bool pictureShown = state->videoStreamIndex >= 0 && !std::isnan(state->lastShownPts);
    if ((state->paused || stepFlag) && pictureShown && shownFor > 0 && shownFor < 1.0)
        return t + shownFor - 0.001;
    return t;
}

void navigateTrials(PlaybackState *state, int x) {
    if (!inputOpen(state)) return;
    int64_t durationUs = getMovieDuration(state);
    double f = 0;
    if (!hasDuration(durationUs) || !clickFraction(state, x, &f)) return;

    // A negative movie time wraps to a large unsigned time: outside every trial.
    int64_t ms = cutToInt64(trialLookupTime(state) * 1000);
    int i = findTrial(recording, static_cast<uint32_t>(ms));
    // Outside every trial there is no entry to show: -1 stands for "none".
    long start = i >= 0 ? static_cast<long>(recording.trialStarts[i]) : -1L;
    fprintf(stderr, "Currently in trial %d, start %ld.\n", i + 1, start);
    if (i < 0 || i >= recording.trialCount) {
        fputs("ERROR: Invalid time - not inside trial.", stderr);
        return;
    }

    int k = chooseTrial(i, recording.trialCount, f);
    int64_t startUs = getMovieStartTime(state);
    int64_t target = trialSeekTarget(startUs, durationUs, recording.trialStarts[k]);
    // The end is asked for as a backward seek; the reader decodes every seek from the
    // key frame at or before its target anyway, whichever way the request says.
    bool toTheEnd = startUs <= INT64_MAX - durationUs && target >= startUs + durationUs;
    requestSeek(state, target, toTheEnd);
    rewindDriftOffsets(recording);
}

void handleMouseButton(const SDL_MouseButtonEvent &button, const ControlSettings &settings) {
    PlaybackState *state = currentPlayback;
    switch (button.button) {
    case SDL_BUTTON_LEFT:
        correctDriftAtClick(state, button.x, button.y, settings.hideMarkerInGazeGaps);
        break;
    case SDL_BUTTON_MIDDLE:
        seekToFraction(state, button.x);
        break;
    case SDL_BUTTON_RIGHT:
        navigateTrials(state, button.x);
        break;
    default:
        break;
    }
}
