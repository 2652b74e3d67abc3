// Audio output: the SDL callback decodes on demand into decodedAudio, keeps the audio
// clock, feeds the wave ring and, when audio is not the master, bends each block
// towards the master clock.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

int computeSyncedAudioSize(double diff, int sizeBytes, int bytesPerFrame, int sampleRate,
                           double weight, double threshold, double *diffSum, int *diffCount) {
    // Written as "not below" so that a difference that is not a number resets as well.
    if (!(diff < 10.0)) {
        *diffCount = 0;
        *diffSum = 0;
        return sizeBytes;
    }
    *diffSum = diff + weight * *diffSum;
    if (*diffCount < 20) {
        // The first measurements only fill the running average.
        *diffCount += 1;
        return sizeBytes;
    }
    double average = *diffSum * (1 - weight);
    if (std::fabs(average) < threshold || bytesPerFrame <= 0) return sizeBytes;

    int frames = sizeBytes / bytesPerFrame;
    double smallest = static_cast<double>(frames * 90 / 100) * bytesPerFrame;
    double largest = static_cast<double>(frames * 110 / 100) * bytesPerFrame;
    // In double, so that a difference of minutes cannot overflow before the clamp.
    double wanted = sizeBytes + std::trunc(diff * sampleRate) * bytesPerFrame;
    if (wanted < smallest) wanted = smallest;
    if (wanted > largest) wanted = largest;
    return static_cast<int>(wanted);
}

int resizeAudioBlock(uint8_t *samples, int sizeBytes, int wantedBytes, int bytesPerFrame,
                     int capacityBytes) {
    if (wantedBytes < 0) wantedBytes = 0;
    if (wantedBytes <= sizeBytes) return wantedBytes;
    if (bytesPerFrame <= 0 || sizeBytes < bytesPerFrame) return sizeBytes;
    if (wantedBytes > capacityBytes) wantedBytes = capacityBytes - capacityBytes % bytesPerFrame;
    // Repeat the last sample frame over the added length.
    const uint8_t *lastFrame = samples + sizeBytes - bytesPerFrame;
    int size = sizeBytes;
    while (size + bytesPerFrame <= wantedBytes) {
        memcpy(samples + size, lastFrame, static_cast<size_t>(bytesPerFrame));
        size += bytesPerFrame;
    }
    return size;
}

// (Re)configures the resampler when the decoder's output changes; false without one.
static bool prepareResampler(PlaybackState *state, const AVFrame *frame) {
    SwrContext *resampler = state->audioResampler;
    AVChannelLayout inputLayout = {};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inputLayout, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&inputLayout, &frame->ch_layout) < 0)
        return false;

    if (resampler) {
        int64_t rate = 0;
        AVSampleFormat format = AV_SAMPLE_FMT_NONE;
        AVChannelLayout current = {};
        av_opt_get_int(resampler, "in_sample_rate", 0, &rate);
        av_opt_get_sample_fmt(resampler, "in_sample_fmt", 0, &format);
        av_opt_get_chlayout(resampler, "in_chlayout", 0, &current);
        bool same = rate == frame->sample_rate && format == frame->format &&
                    av_channel_layout_compare(&current, &inputLayout) == 0;
        av_channel_layout_uninit(&current);
        if (same) {
            av_channel_layout_uninit(&inputLayout);
            return true;
        }
        swr_free(&state->audioResampler);
    }

    AVChannelLayout outputLayout = {};
    av_channel_layout_default(&outputLayout, state->audioChannels);
    int result = swr_alloc_set_opts2(
        &state->audioResampler, &outputLayout, AV_SAMPLE_FMT_S16, state->audioSampleRate,
        &inputLayout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_uninit(&outputLayout);
    if (result < 0 || swr_init(state->audioResampler) < 0) {
        swr_free(&state->audioResampler);
        return false;
    }
    return true;
}

// Converts one decoded frame to interleaved S16 in decodedAudio; bytes written.
static int convertAudioFrame(PlaybackState *state, const AVFrame *frame) {
    if (!prepareResampler(state, frame)) return 0;
    int bytesPerFrame = 2 * state->audioChannels;
    // Room is left for the largest stretch (10 %); what does not fit stays in the
    // resampler and comes out with the next frame.
    int capacityFrames = DECODED_AUDIO_SIZE / bytesPerFrame * 10 / 11;
    uint8_t *output = state->decodedAudio;
    int frames = swr_convert(state->audioResampler, &output, capacityFrames,
                             const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    return frames > 0 ? frames * bytesPerFrame : 0;
}

static void appendWaveSamples(PlaybackState *state, const uint8_t *bytes, int size) {
    const int16_t *samples = reinterpret_cast<const int16_t *>(bytes);
    int count = size / 2;
    SDL_LockMutex(state->waveSamplesMutex);
    int index = state->waveSampleIndex;
    for (int i = 0; i < count; i++) {
        state->waveSamples[index] = samples[i];
        if (++index == WAVE_SAMPLE_COUNT) index = 0;
    }
    state->waveSampleIndex = index;
    SDL_UnlockMutex(state->waveSamplesMutex);
}

// A packet the demultiplexing thread's seek has made stale since it was taken.
static constexpr int STALE_PACKET = 1;

// Lock-held send; a decoder drained before and not flushed since is started afresh.
// A packet taken before the latest flush of the queue comes from before a seek: it is
// not sent (STALE_PACKET). The first one after a new flush starts dropping the samples
// before that seek's target. The test and the send share one hold of the lock, so no
// seek comes between them.
static int sendAudioPacket(PlaybackState *state, const AVPacket *packet, unsigned takenFlushes) {
    SDL_LockMutex(state->audioDecoderMutex);
    if (takenFlushes != state->audioQueue.flushes) {
        SDL_UnlockMutex(state->audioDecoderMutex);
        return STALE_PACKET;
    }
    if (takenFlushes != state->audioFlushesSeen) {
        state->audioFlushesSeen = takenFlushes;
        state->audioSkipping = 1;
        state->audioSkipTargetUs = state->seekLandingUs;
        state->audioClock = state->audioSkipTargetUs / 1000000.0;
        state->audioSkipClock = state->audioClock; // for packets without a time
    }
    int sent = avcodec_send_packet(state->audioDecoder, packet);
    if (sent == AVERROR_EOF) {
        avcodec_flush_buffers(state->audioDecoder);
        sent = avcodec_send_packet(state->audioDecoder, packet);
    }
    SDL_UnlockMutex(state->audioDecoderMutex);
    return sent;
}

// While a seek lands: the block's samples before the target are dropped, and the clock
// of the samples decoded runs in audioSkipClock. Returns the bytes left at the start of
// decodedAudio (0: the whole block lies before it); the block that reaches the target
// ends the skipping and sets audioClock to its end.
static int dropSamplesBeforeTarget(PlaybackState *state, int size, int bytesPerSecond) {
    if (bytesPerSecond <= 0) {
        state->audioSkipping = 0;
        return size;
    }
    double target = state->audioSkipTargetUs / 1000000.0;
    state->audioSkipClock += static_cast<double>(size) / bytesPerSecond;
    double end = state->audioSkipClock;
    double start = end - static_cast<double>(size) / bytesPerSecond;
    if (end <= target) return 0;
    state->audioSkipping = 0;
    state->audioClock = end;
    if (start >= target) return size;
    int bytesPerFrame = 2 * state->audioChannels;
    int64_t dropFrames = static_cast<int64_t>((target - start) * state->audioSampleRate);
    int drop = static_cast<int>(std::min<int64_t>(dropFrames * bytesPerFrame, size));
    drop -= drop % bytesPerFrame;
    memmove(state->decodedAudio, state->decodedAudio + drop, static_cast<size_t>(size - drop));
    return size - drop;
}

int decodeAudioBlock(PlaybackState *state) {
    AVCodecContext *decoder = state->audioDecoder;
    for (;;) {
        while (state->audioPacketSize > 0) {
            SDL_LockMutex(state->audioDecoderMutex);
            int received = avcodec_receive_frame(decoder, state->audioFrame);
            if (received == AVERROR_EOF) avcodec_flush_buffers(decoder);
            SDL_UnlockMutex(state->audioDecoderMutex);
            if (received < 0) {
                if (received == AVERROR_EOF) state->audioDrained = 1;
                state->audioPacketSize = 0;
                break;
            }
            int size = convertAudioFrame(state, state->audioFrame);
            av_frame_unref(state->audioFrame);
            if (size <= 0) continue;

            int bytesPerSecond = state->audioBytesPerSecond;
            if (state->audioSkipping)
                size = dropSamplesBeforeTarget(state, size, bytesPerSecond);
            else if (bytesPerSecond > 0)
                state->audioClock = state->audioClock + static_cast<double>(size) / bytesPerSecond;
            if (size <= 0) continue;
            if (state->showAudioWaves) appendWaveSamples(state, state->decodedAudio, size);

            bool videoMaster = state->syncMode == SYNC_VIDEO && state->videoStreamIndex >= 0;
            if (videoMaster || state->syncMode == SYNC_EXTERNAL) {
                double diff = getAudioClock(state) - getMasterClock(state);
                int bytesPerFrame = 2 * state->audioChannels;
                int wanted = computeSyncedAudioSize(
                    diff, size, bytesPerFrame, state->audioSampleRate, state->syncDiffWeight,
                    state->syncDiffThreshold, &state->syncDiffSum, &state->syncDiffCount);
                size = resizeAudioBlock(state->decodedAudio, size, wanted, bytesPerFrame,
                                        DECODED_AUDIO_SIZE);
            }
            return size;
        }

        av_packet_unref(state->audioPacket);
        if (state->paused || state->audioQueue.abortRequest) return -1;
        if (state->audioDrained && state->audioQueue.packetCount == 0) {
            // Everything up to the end of the input was handed to the device; play
            // silence instead of blocking, so the last block reaches the speaker.
            if (state->audioFinishedTime == 0) state->audioFinishedTime = av_gettime();
            return -1;
        }
        unsigned takenFlushes = 0;
        if (fifoGetCounted(&state->audioQueue, state->audioPacket, &takenFlushes) < 0) return -1;

        AVPacket *packet = state->audioPacket;
        if (packet->size == 0 && !packet->data) {
            // The end of the input: the decoder gives what it still holds.
            if (sendAudioPacket(state, nullptr, takenFlushes) == STALE_PACKET) continue;
            state->audioPacketSize = 1;
            continue;
        }
        double packetClock = packet->pts != AV_NOPTS_VALUE
                                 ? packet->pts * av_q2d(state->audioStream.load()->time_base)
                                 : -1;
        int sent = sendAudioPacket(state, packet, takenFlushes);
        if (sent == STALE_PACKET) continue;
        state->audioDrained = 0;
        state->audioFinishedTime = 0;
        if (packet->pts != AV_NOPTS_VALUE) {
            if (state->audioSkipping)
                state->audioSkipClock = packetClock;
            else
                state->audioClock = packetClock;
        }
        // A packet the decoder refuses is skipped.
        state->audioPacketSize = sent >= 0 ? packet->size : 0;
    }
}

void audioCallback(void *argument, Uint8 *destination, int length) {
    PlaybackState *state = static_cast<PlaybackState *>(argument);
    lastAudioCallbackTime = av_gettime();
    // What is left of the block decoded before a seek is not played.
    if (state->audioQueue.flushes != state->audioFlushesSeen)
        state->decodedAudioPos = state->decodedAudioSize;
    while (length > 0) {
        if (state->decodedAudioPos >= state->decodedAudioSize) {
            int size = decodeAudioBlock(state);
            if (size < 0) {
                state->decodedAudioSize = 1024;
                memset(state->decodedAudio, 0, 1024);
            } else {
                state->decodedAudioSize = static_cast<unsigned>(size);
            }
            state->decodedAudioPos = 0;
        }
        unsigned available = state->decodedAudioSize - state->decodedAudioPos;
        unsigned chunk =
            available < static_cast<unsigned>(length) ? available : static_cast<unsigned>(length);
        memcpy(destination, state->decodedAudio + state->decodedAudioPos, chunk);
        destination += chunk;
        length -= static_cast<int>(chunk);
        state->decodedAudioPos += chunk;
    }
}
