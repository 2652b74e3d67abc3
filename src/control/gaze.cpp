// The per-event drift lookup and gaze marker placement.
#include "control/control.h"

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

void placeGazeMarker(PlaybackState *state, double t, bool hideInGazeGaps) {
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
