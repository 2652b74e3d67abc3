// The per-event drift lookup and gaze marker placement.
#include "control/control.h"

#include <cmath>
#include <cstdint>

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"
#include "options/options.h"

DriftCorrection currentDrift = {0, 0};

bool correctedGazeAt(double t, int movieWidth, int movieHeight, int *movieX, int *movieY) {
    double ms = t * 1000;

    if (const DriftOffset *inForce = driftOffsetInForce(ms))
        currentDrift = {inForce->dx, inForce->dy};

    if (!(t >= 0)) return false;

    // Movie times of a day or more have no gaze (the store ends there).
    float x = -1, y = -1;
    bool known = ms < EYE_TRACE_ENTRIES && lookupGaze(static_cast<int64_t>(ms), &x, &y);
    // A position counts once cut toward zero: -0.5 is column 0, -1 is no gaze.
    if (!known || !(x > -1.0f) || !(y > -1.0f) || !(x < movieWidth) || !(y < movieHeight))
        return false;
    *movieX = clampToInt(int64_t{static_cast<int>(x)} + currentDrift.dx);
    *movieY = clampToInt(int64_t{static_cast<int>(y)} + currentDrift.dy);
    return true;
}

bool gazeRecordedAt(double t) {
    double ms = t * 1000;
    return t >= 0 && ms < EYE_TRACE_ENTRIES && !gazeSampleMissing(static_cast<int64_t>(ms));
}

bool correctedGazeAtPicture(double ptsSeconds, int64_t movieStartUs, int movieWidth,
                            int movieHeight, int *movieX, int *movieY) {
    double t = computeMovieTime(ptsSeconds, movieStartUs);
    // The store reads zero after the data and carries the last position over blinks: a
    // rendered picture there gets no gaze, whichever way the marker then goes.
    int x = 0, y = 0;
    if (!correctedGazeAt(t, movieWidth, movieHeight, &x, &y) || !gazeRecordedAt(t)) return false;
    *movieX = x;
    *movieY = y;
    return true;
}

void placeGazeMarker(PlaybackState *state, double t) {
    int gazeX = 0, gazeY = 0;
    bool known =
        correctedGazeAt(t, state->videoWidth.load(), state->videoHeight.load(), &gazeX, &gazeY);
    if (hidesMarkerInGazeGaps()) {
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
