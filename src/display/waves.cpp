// The audio wave display: one oscilloscope trace per channel from the ring of recent
// decoded samples.
#include "display/display.h"

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "engine/engine.h"

int computeWaveStart(int deviceBufferBytes, unsigned decodedAudioPos, int channels,
                     int64_t elapsedUs, bool callbackSeen, int sampleRate, int displayWidth,
                     int waveSampleIndex) {
    // The samples per channel not yet heard, taken as a signed difference.
    int64_t unheard =
        static_cast<int64_t>(deviceBufferBytes) - static_cast<int64_t>(decodedAudioPos);
    int delay = static_cast<int>(unheard / (2 * channels));
    if (callbackSeen) {
        // The time since the callback is kept in 16 bits and the product in 32, as the
        // display has always computed it: past 32 ms the correction wraps around.
        int16_t elapsed = static_cast<int16_t>(elapsedUs);
        int32_t product = static_cast<int32_t>(static_cast<int64_t>(elapsed) * sampleRate);
        delay += product / 1000000;
    }
    delay -= displayWidth / 2;
    if (delay < displayWidth) delay = displayWidth;
    int64_t start =
        (static_cast<int64_t>(waveSampleIndex) - static_cast<int64_t>(delay) * channels) %
        WAVE_SAMPLE_COUNT;
    if (start < 0) start += WAVE_SAMPLE_COUNT;
    return static_cast<int>(start);
}

static void fillArea(SDL_Surface *surface, int x, int y, int w, int h, Uint32 colour) {
    SDL_Rect rect = {x, y, w, h};
    SDL_FillRect(surface, &rect, colour);
}

void showWaves(PlaybackState *state) {
    SDL_Surface *screen = screenSurface;
    if (!state || !screen) return;
    // The display area is the whole window, from its top left corner.
    const int width = state->displayWidth, height = state->displayHeight;
    if (width <= 0 || height <= 0) return;

    // The ring holds what the device plays: interleaved S16 of the device's channels.
    const int channels = state->audioChannels.load();
    int start = state->waveLastStart;
    if (channels > 0 && !state->paused) {
        int64_t lastCallback = lastAudioCallbackTime.load();
        start = computeWaveStart(state->deviceBufferBytes, state->decodedAudioPos, channels,
                                 av_gettime() - lastCallback, lastCallback != 0,
                                 state->audioSampleRate, width, state->waveSampleIndex);
        state->waveLastStart = start;
    }

    const Uint32 black = SDL_MapRGB(screen->format, 0, 0, 0);
    const Uint32 white = SDL_MapRGB(screen->format, 255, 255, 255);
    const Uint32 blue = SDL_MapRGB(screen->format, 0, 0, 255);
    fillArea(screen, 0, 0, width, height, black);

    if (channels > 0) {
        // The stretch to draw is copied under the ring's lock, so the callback waits
        // only for the copy, not for the drawing.
        std::vector<int16_t> samples(static_cast<size_t>(width) * channels);
        SDL_LockMutex(state->waveSamplesMutex);
        int index = start < 0 || start >= WAVE_SAMPLE_COUNT ? 0 : start;
        for (int16_t &sample : samples) {
            sample = state->waveSamples[index];
            if (++index == WAVE_SAMPLE_COUNT) index = 0;
        }
        SDL_UnlockMutex(state->waveSamplesMutex);

        const int bandHeight = height / channels;
        const int amplitude = bandHeight * 9 / 20;
        for (int k = 0; k < channels; ++k) {
            const int centre = k * bandHeight + bandHeight / 2;
            for (int x = 0; x < width; ++x) {
                int v = (samples[static_cast<size_t>(x) * channels + k] * amplitude) >> 15;
                // Negative samples rise above the centre line, positive ones hang below.
                if (v < 0)
                    fillArea(screen, x, centre + v, 1, -v, white);
                else
                    fillArea(screen, x, centre, 1, v, white);
            }
        }
        for (int j = 1; j < channels; ++j) fillArea(screen, 0, j * bandHeight, width, 1, blue);
    }

    if (mainWindow) {
        SDL_Rect area = {0, 0, width, height};
        SDL_UpdateWindowSurfaceRects(mainWindow, &area, 1);
    }
}
