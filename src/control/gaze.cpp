// The per-event drift lookup and gaze marker placement.
#include "control/control.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "display/display.h"
#include "engine/engine.h"
#include "eyedata/eyedata.h"

DriftCorrection currentDrift = {0, 0};

static int clampToInt(int64_t value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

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

bool correctedGazeAtPicture(double ptsSeconds, int64_t movieStartUs, int movieWidth,
                            int movieHeight, int *movieX, int *movieY) {
    return correctedGazeAt(computeMovieTime(ptsSeconds, movieStartUs), movieWidth, movieHeight,
                           movieX, movieY);
}

void placeGazeMarker(PlaybackState *state, double t) {
    int gazeX = 0, gazeY = 0;
    bool known =
        correctedGazeAt(t, state->videoWidth.load(), state->videoHeight.load(), &gazeX, &gazeY);
    if (!(t >= 0)) return;
    // Without a usable sample the marker stays where it was.
    if (known) movieToWindow(gazeX, gazeY, &markerRect.x, &markerRect.y);
    drawGazeMarker();
}
