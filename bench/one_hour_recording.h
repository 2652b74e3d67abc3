// The benchmarks' recording: one hour at 1000 Hz, binocular, as a recorder writes it
// (samples with pupil columns, blinks as dots, fixation, saccade and blink event
// lines, calibration lines, a SYNCTIME message every minute). Reproducible: the same
// file every time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int64_t RECORDING_MS = 3600000; // one hour at 1000 Hz
constexpr int64_t FIRST_STAMP = 7427362;

inline uint64_t randomState = 0x9e3779b97f4a7c15ull;
inline uint64_t nextRandom() {
    // splitmix64: reproducible, and fast enough not to dominate the generation.
    uint64_t z = (randomState += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
inline int randomBelow(int n) {
    return (int)(nextRandom() % (uint64_t)n);
}

// "%7.1f" of tenths / 10, without the cost of printf.
inline void appendTenths(std::string &out, int64_t tenths) {
    char digits[24];
    int n = 0;
    bool negative = tenths < 0;
    uint64_t v = negative ? (uint64_t)-tenths : (uint64_t)tenths;
    digits[n++] = (char)('0' + v % 10);
    digits[n++] = '.';
    v /= 10;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) digits[n++] = '-';
    for (int pad = n; pad < 7; pad++) out += ' ';
    while (n) out += digits[--n];
}

inline void appendStamp(std::string &out, int64_t t) {
    out += std::to_string(t);
}

// Writes the recording; returns false on a write error.
// `durationMs`: a shorter or longer recording of the same kind.
inline bool writeRecording(const char *path, int64_t *bytes, int64_t *lines,
                           int64_t durationMs = RECORDING_MS) {
    FILE *file = fopen(path, "w");
    if (!file) return false;
    std::string out;
    out.reserve(2 << 20);
    *bytes = 0;
    *lines = 0;
    auto line = [&](const std::string &text) {
        out += text;
        out += '\n';
        ++*lines;
    };
    auto flush = [&](bool force) {
        if (out.size() < (1 << 20) && !force) return true;
        bool ok = fwrite(out.data(), 1, out.size(), file) == out.size();
        *bytes += (int64_t)out.size();
        out.clear();
        return ok;
    };
    line("** CONVERTED FROM bench.edf using edfapi 3.1");
    line("** DATE: Wed Aug 20 07:17:25 2014");
    line("** TYPE: EDF_FILE BINARY EVENT SAMPLE TAGGED");
    line("** RECORDED BY bench");
    line("MSG\t7404206 !CAL Cal coeff:(X=a+bx+cy+dxx+eyy,Y=f+gx+goaly+ixx+jyy)");
    // Calibration continuation lines: numbers that sscanf takes for a sample.
    line("   5000.7  163.59 -4.5309  0.38666  0.24391 ");
    line("   23639  12.918  839.67 -0.53534  10.232");
    line("\t-5051  5051 -3531  3577");
    line("START\t7427300 \tLEFT\tRIGHT\tSAMPLES\tEVENTS");
    line("PRESCALER\t1");
    line("SAMPLES\tGAZE\tLEFT\tRIGHT\tRATE\t1000.00\tTRACKING\tCR\tFILTER\t1");

    int64_t x = 5120, y = 3840;     // tenths of a pixel
    int64_t phaseEnd = FIRST_STAMP; // end of the current fixation or saccade
    bool inSaccade = true;
    int64_t phaseStart = FIRST_STAMP;
    int64_t nextBlink = FIRST_STAMP + 4000, blinkStart = -1, blinkEnd = -1;
    std::string text;
    for (int64_t t = FIRST_STAMP; t < FIRST_STAMP + durationMs; t++) {
        if ((t - FIRST_STAMP) % 60000 == 0) line("MSG\t" + std::to_string(t) + " SYNCTIME");
        if (t >= phaseEnd) {
            const char *eyes[2] = {"L", "R"};
            for (const char *eye : eyes) {
                text = (inSaccade ? "ESACC " : "EFIX ") + std::string(eye) + "   ";
                appendStamp(text, phaseStart);
                text += '\t';
                appendStamp(text, t - 1);
                text += '\t' + std::to_string(t - phaseStart) + '\t';
                appendTenths(text, x);
                text += '\t';
                appendTenths(text, y);
                text += inSaccade ? "\t  245.3\t  389.6\t   7.43\t    348" : "\t   1070";
                if (t > FIRST_STAMP) line(text);
            }
            inSaccade = !inSaccade;
            phaseStart = t;
            phaseEnd = t + (inSaccade ? 30 + randomBelow(20) : 200 + randomBelow(200));
            for (const char *eye : eyes) {
                line(std::string(inSaccade ? "SSACC " : "SFIX ") + eye + "   " + std::to_string(t));
            }
        }
        if (t == nextBlink) {
            line("SBLINK L " + std::to_string(t));
            line("SBLINK R " + std::to_string(t));
            blinkStart = t;
            blinkEnd = t + 100 + randomBelow(50);
            nextBlink = t + 3000 + randomBelow(4000);
        }
        text.clear();
        appendStamp(text, t);
        bool blinking = blinkEnd >= t;
        if (blinking) {
            // A lost sample: dots for both eyes.
            text += "\t   .\t   .\t    0.0\t   .\t   .\t    0.0\t.....";
        } else {
            if (inSaccade) {
                x += randomBelow(401) - 200;
                y += randomBelow(301) - 150;
            } else {
                x += randomBelow(7) - 3;
                y += randomBelow(7) - 3;
            }
            if (x < 0) x = 0;
            if (x > 10239) x = 10239;
            if (y < 0) y = 0;
            if (y > 7679) y = 7679;
            int64_t pupil = 11000 + randomBelow(400);
            const int64_t fields[6] = {x, y, pupil, x + 105, y - 82, pupil - 90};
            for (int64_t field : fields) {
                text += '\t';
                appendTenths(text, field);
            }
            text += "\t.....";
        }
        line(text);
        if (blinking && blinkEnd == t) {
            for (const char *eye : {"L", "R"}) {
                line(std::string("EBLINK ") + eye + " " + std::to_string(blinkStart) + "\t" +
                     std::to_string(t) + "\t" + std::to_string(t - blinkStart + 1));
            }
        }
        if (!flush(false)) break;
    }
    line("END\t" + std::to_string(FIRST_STAMP + durationMs) +
         " \tSAMPLES\tEVENTS\tRES\t 38.54\t 31.12");
    bool ok = flush(true);
    if (fclose(file) != 0) ok = false;
    return ok;
}
