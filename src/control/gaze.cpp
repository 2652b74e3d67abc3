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

void placeGazeMarker(PlaybackState *state, double t) {
    double ms = t * 1000;

    if (const DriftOffset *inForce = driftOffsetInForce(ms))
        currentDrift = {inForce->dx, inForce->dy};

    if (!(t >= 0)) return;

    // Movie times of a day or more have no gaze (the store ends there): the marker
    // stays where it was.
    int width = state->videoWidth.load();
    int height = state->videoHeight.load();
    float x = -1, y = -1;
    bool known = ms < EYE_TRACE_ENTRIES && lookupGaze(static_cast<int64_t>(ms), &x, &y);
    // A position counts once cut toward zero: -0.5 is column 0, -1 is no gaze.
    if (!known || !(x > -1.0f) || !(y > -1.0f) || !(x < width) || !(y < height)) {
        drawGazeMarker();
        return;
    }
    int gazeX = static_cast<int>(x);
    int gazeY = static_cast<int>(y);
    movieToWindow(clampToInt(int64_t{gazeX} + currentDrift.dx),
                  clampToInt(int64_t{gazeY} + currentDrift.dy), &markerRect.x, &markerRect.y);
    drawGazeMarker();
}
