// Movie time and the console lines (time line, engine status line).
#include "control/control.h"

#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/time.h>
}

#include "engine/engine.h"
#include "options/options.h"

int64_t lastStatusTime = 0;

double computeMovieTime(double masterClock, int64_t movieStartUs) {
    // A start on a whole second is subtracted as it is, exactly, so those movie times
    // stay the very values they always were.
    if (movieStartUs % 1000000 == 0)
        return masterClock - static_cast<double>(movieStartUs / 1000000);
    // Otherwise in whole microseconds: a picture stamped at the start (1.483 s in the
    // stream's 90 kHz ticks) is then at 0, not one rounding step before it, where it
    // would have no gaze, and a millisecond boundary stays on its millisecond.
    double clockUs = masterClock * 1000000.0;
    if (!(std::fabs(clockUs) < 9.0e18))
        return masterClock - static_cast<double>(movieStartUs) / 1000000.0;
    int64_t us = 0;
    if (__builtin_sub_overflow(std::llround(clockUs), movieStartUs, &us))
        return masterClock - static_cast<double>(movieStartUs) / 1000000.0;
    double t = static_cast<double>(us) / 1000000.0;
    // The gaze lookup and the clicks cut t × 1000 to a millisecond: keep that cut on the
    // microsecond's own millisecond, which the division may leave one rounding step short
    // of (8.04 s is 8039.999... ms as a double).
    while (us >= 0 && static_cast<int64_t>(t * 1000) < us / 1000) t = std::nextafter(t, INFINITY);
    return t;
}

// Paused, and between steps, the operator judges the picture on screen, so its time is
// the time: the master clock may stand elsewhere (the audio stops a device buffer away
// from the picture, and each step plays a little more of it).
double timeOnScreen(PlaybackState *state) {
    bool stopped = state->paused || stepFlag;
    bool pictureShown = state->videoStreamIndex >= 0 && !std::isnan(state->lastShownPts);
    return stopped && pictureShown ? state->shownPts : getMasterClock(state);
}

double movieTime(PlaybackState *state) {
    return computeMovieTime(timeOnScreen(state), getMovieStartTime(state));
}

bool movieTimeAtEnd(double t, int64_t durationUs) {
    if (durationUs == NO_MOVIE_DURATION) return false;
    return static_cast<double>(durationUs) <= t * 1000000.0;
}

std::string formatTimeLine(double t, bool atEnd) {
    if (atEnd) return "Current time: End of file.             \r";
    // Whole seconds as a 64-bit value, so that no clock reading makes the cut undefined.
    int64_t whole = std::isfinite(t) && std::fabs(t) < 9.0e15 ? static_cast<int64_t>(t) : 0;
    int hours = static_cast<int>(whole / 3600);
    int minutes = static_cast<int>((whole % 3600) / 60);
    double seconds = t - hours * 3600.0 - minutes * 60.0;
    char line[128];
    snprintf(line, sizeof line, "Current time: (%d:%d:%2.3f)\r", hours, minutes, seconds);
    return line;
}

bool printTimeLine(PlaybackState *state, double t) {
    bool atEnd = movieTimeAtEnd(t, getMovieDuration(state)) || playbackReachedEnd(state);
    fputs(formatTimeLine(t, atEnd).c_str(), stdout);
    // The line ends in a carriage return, which no buffering mode of standard output
    // flushes: without this the operator would see the time only every few kilobytes.
    fflush(stdout);
    return atEnd;
}

bool renderReachedEnd(PlaybackState *state, double t) {
    if (playbackReachedEnd(state)) return true;
    return movieTimeAtEnd(t, getMovieDuration(state)) && videoPlayedOut(state);
}

bool printRenderTimeLine(PlaybackState *state, double t) {
    bool atEnd = renderReachedEnd(state, t);
    fputs(formatTimeLine(t, atEnd).c_str(), stdout);
    fflush(stdout);
    return atEnd;
}

std::string formatStatusLine(double masterClock, double audioMinusVideo, int audioQueueBytes,
                             int videoQueueBytes, int subtitleQueueBytes) {
    char line[160];
    snprintf(line, sizeof line, "%7.2f A-V:%7.3f aq=%5dKB vq=%5dKB sq=%5dB    \r", masterClock,
             audioMinusVideo, audioQueueBytes / 1024, videoQueueBytes / 1024, subtitleQueueBytes);
    return line;
}

void printStatusLine(PlaybackState *state) {
    if (!state->settings.showStatus) return;
    int64_t now = av_gettime();
    if (lastStatusTime != 0 && now - lastStatusTime < 500000) return;

    bool audioOpen = state->audioStream.load() != nullptr;
    bool videoOpen = state->videoStream.load() != nullptr;
    bool subtitleOpen = state->subtitleStream.load() != nullptr;
    int audioBytes = audioOpen ? state->audioQueue.byteSize.load() : 0;
    int videoBytes = videoOpen ? state->videoQueue.byteSize.load() : 0;
    int subtitleBytes = subtitleOpen ? state->subtitleQueue.byteSize.load() : 0;
    double audioMinusVideo =
        audioOpen && videoOpen ? getAudioClock(state) - getVideoClock(state) : 0;

    fputs(formatStatusLine(getMasterClock(state), audioMinusVideo, audioBytes, videoBytes,
                           subtitleBytes)
              .c_str(),
          stdout);
    fflush(stdout);
    lastStatusTime = now;
}
