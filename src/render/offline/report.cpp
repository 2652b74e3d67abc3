// -offline's report: the frame count it expects, the progress while it runs and the
// closing line with the figures of the render.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/time.h>
}

#include "options/options.h"

// The stream's own count wins; else duration times rate, rounded: 10 s at 30000/1001 gives 299.7,
// so 300. 0 means unknown, and the progress then goes without a percentage. With -ss the caller
// passes 0 for `streamFrames`, as that count covers the whole stream.
int64_t estimateFrameCount(int64_t streamFrames, int64_t durationUs, AVRational averageRate) {
    if (streamFrames > 0) return streamFrames;
    if (durationUs <= 0 || durationUs == AV_NOPTS_VALUE || averageRate.num <= 0 ||
        averageRate.den <= 0)
        return 0;
    return std::llround(durationUs / 1e6 * av_q2d(averageRate));
}

static std::string formatClock(double seconds) {
    // Rounded before it is split, so 59.6 gives 1:00 and not 0:60; negative, infinite and NaN
    // times give 0:00.
    long whole = std::isfinite(seconds) && seconds > 0 ? std::lround(seconds) : 0;
    char text[32];
    if (whole >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// `framesTotal` of 0 selects the short form without percentage and time left. Before any time has
// elapsed both rates are 0, which avoids a division by zero.
std::string formatProgressLine(int64_t framesDone, int64_t framesTotal, double elapsedSeconds,
                               double movieSecondsDone) {
    double fps = elapsedSeconds > 0 ? framesDone / elapsedSeconds : 0;
    double speed = elapsedSeconds > 0 ? movieSecondsDone / elapsedSeconds : 0;
    char text[160];
    if (framesTotal > 0) {
        // An estimated total can be passed; the line never claims more than 100 %.
        int64_t total = std::max(framesTotal, framesDone);
        double percent = 100.0 * framesDone / total;
        // At the average pace so far: 250 of 1000 frames at 50 fps leave 750 / 50 = 15 s.
        double left = fps > 0 ? (total - framesDone) / fps : 0;
        snprintf(text, sizeof text, "%5.1f%%  %lld/%lld frames  %.1f fps  %.2fx  %s left", percent,
                 static_cast<long long>(framesDone), static_cast<long long>(total), fps, speed,
                 formatClock(left).c_str());
    } else {
        snprintf(text, sizeof text, "%lld frames  %.1f fps  %.2fx",
                 static_cast<long long>(framesDone), fps, speed);
    }
    return text;
}

// Runs on the encoding thread, which also writes the frame count and picture times read here, so
// they need no lock. `force` only lifts the terminal's time limit.
void Progress::update(const OfflineRender &render, bool force) {
    int64_t now = av_gettime_relative();
    double elapsed = (now - startUs) / 1e6;
    std::string line =
        formatProgressLine(render.framesWritten, total, elapsed, render.renderedSeconds());
    if (terminal) {
        // At most four redraws a second; times are in microseconds.
        if (!force && now - lastLineUs < 250000) return;
        lastLineUs = now;
        // The escape erases what a longer previous line would leave behind.
        fprintf(stderr, "\r%s\033[K", line.c_str());
        lineOpen = true;
        return;
    }
    if (total <= 0) return;
    // Whole steps of 5 %: 130 of 1000 frames give 2600 / 1000 = 2. The minimum holds the step at
    // 20 when the estimate is passed.
    int step = static_cast<int>(20 * std::min<int64_t>(render.framesWritten, total) / total);
    if (step <= lastStep) return;
    lastStep = step;
    fprintf(stderr, "%s\n", line.c_str());
}

void Progress::endLine() {
    if (lineOpen) fputc('\n', stderr);
    lineOpen = false;
}

// Called once the threads are joined and the file is closed, so a failure while finishing it
// counts too. The order ranks the causes: a write error hides a stop signal, which hides a read
// failure.
int reportRenderEnd(const OfflineRender &render, const Progress &progress, int status) {
    double seconds = (av_gettime_relative() - progress.startUs) / 1e6;
    int stopSignal = offlineStopSignal();
    if (render.writeFailed) {
        fprintf(stderr, "%s is incomplete: %lld frames written before the error.\n",
                render.settings.outputFileName, static_cast<long long>(render.framesWritten));
        status = EXIT_STATUS_OUTPUT_ERROR;
    } else if (stopSignal) {
        fprintf(stderr,
                "Stopped by %s: %s holds the first %lld frames (to %s), finished so that "
                "it plays.\n",
                stopSignal == SIGINT ? "Ctrl-C" : "SIGTERM", render.settings.outputFileName,
                static_cast<long long>(render.framesWritten),
                formatClock(render.lastPictureSeconds).c_str());
        status = EXIT_STATUS_FAILURE;
    } else if (render.readFailed) {
        fprintf(stderr, "%s: the render stopped early; %s holds %lld frames.\n",
                render.settings.inputFileName, render.settings.outputFileName,
                static_cast<long long>(render.framesWritten));
        status = EXIT_STATUS_FAILURE;
    } else {
        // 60 s of movie rendered in 20 s shows as 3.00x.
        fprintf(stderr, "Rendered %s: %lld frames in %.1f s (%.2fx real time).\n",
                render.settings.outputFileName, static_cast<long long>(render.framesWritten),
                seconds, seconds > 0 ? render.renderedSeconds() / seconds : 0);
    }
    return status;
}
