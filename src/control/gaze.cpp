// The per-event drift lookup and gaze marker placement.
#include "control/control.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"

DriftCorrection currentDrift = {0, 0};

// The recorded gaze at t plus `drift`, as correctedGazeAt gives it.
static bool gazePlusDrift(double t, DriftCorrection drift, int movieWidth, int movieHeight,
                          int *movieX, int *movieY) {
    if (!(t >= 0)) return false;

    double ms = t * 1000;
    // Movie times of a day or more have no gaze (the store ends there).
    float x = -1, y = -1;
    bool known = ms < EYE_TRACE_ENTRIES && lookupGaze(recording, static_cast<int64_t>(ms), &x, &y);
    // A position counts once cut toward zero: -0.5 is column 0, -1 is no gaze.
    if (!known || !(x > -1.0f) || !(y > -1.0f) || !(x < movieWidth) || !(y < movieHeight))
        return false;
    *movieX = clampToInt(int64_t{static_cast<int>(x)} + drift.dx);
    *movieY = clampToInt(int64_t{static_cast<int>(y)} + drift.dy);
    return true;
}

bool correctedGazeAt(double t, int movieWidth, int movieHeight, int *movieX, int *movieY) {
    if (const DriftOffset *inForce = driftOffsetInForce(recording, t * 1000))
        currentDrift = {inForce->dx, inForce->dy};
    return gazePlusDrift(t, currentDrift, movieWidth, movieHeight, movieX, movieY);
}

bool gazeRecordedAt(double t) {
    double ms = t * 1000;
    return t >= 0 && ms < EYE_TRACE_ENTRIES &&
           !gazeSampleMissing(recording, static_cast<int64_t>(ms));
}

bool correctedGazeAtPicture(OfflineGaze &gaze, double ptsSeconds, int64_t movieStartUs,
                            int movieWidth, int movieHeight, int *movieX, int *movieY) {
    double t = computeMovieTime(ptsSeconds, movieStartUs);
    if (const DriftOffset *inForce = driftOffsetInForce(recording, gaze.cursor, t * 1000))
        gaze.drift = {inForce->dx, inForce->dy};
    // The store reads zero after the data and carries the last position over blinks: a
    // rendered picture there gets no gaze, whichever way the marker then goes.
    int x = 0, y = 0;
    if (!gazePlusDrift(t, gaze.drift, movieWidth, movieHeight, &x, &y) || !gazeRecordedAt(t))
        return false;
    *movieX = x;
    *movieY = y;
    return true;
}

// Where the marker's lookup stands in the suggestions: it follows playback like the
// player's own cursor, and walks from the head again after a step back.
static DriftCursor suggestionCursor;

// The hollow marker where the suggestion in force at t would put the gaze.
static void placeSuggestionMarker(PlaybackState *state, double t, bool hideInGazeGaps) {
    if (!firstDriftOffset(suggestedCorrections) || !(t >= 0)) return;
    const DriftOffset *suggestion =
        driftOffsetInForce(suggestedCorrections, suggestionCursor, t * 1000);
    int x = 0, y = 0;
    if (!suggestion || !gazePlusDrift(t, {suggestion->dx, suggestion->dy}, state->videoWidth.load(),
                                      state->videoHeight.load(), &x, &y))
        return;
    if (hideInGazeGaps && !gazeRecordedAt(t)) return;
    // Left where no window reaches when there is no picture to map onto.
    int windowX = INT_MIN, windowY = INT_MIN;
    movieToWindow(x, y, &windowX, &windowY);
    drawSuggestionMarker(windowX, windowY);
}

void placeGazeMarker(PlaybackState *state, double t, bool hideInGazeGaps) {
    placeSuggestionMarker(state, t, hideInGazeGaps);
    int gazeX = 0, gazeY = 0;
    bool known =
        correctedGazeAt(t, state->videoWidth.load(), state->videoHeight.load(), &gazeX, &gazeY);
    if (hideInGazeGaps) {
        if (known && gazeRecordedAt(t)) {
            movieToWindow(gazeX, gazeY, &markerRect.x, &markerRect.y);
            drawGazeMarker();
        } else {
            hideGazeMarker();
        }
        return;
    }
    if (!(t >= 0)) return;
    // Without a usable sample the marker stays where it was.
    if (known) movieToWindow(gazeX, gazeY, &markerRect.x, &markerRect.y);
    drawGazeMarker();
}
