// Opening, closing and cycling the streams of the input. Runs on the demultiplexing
// thread only: start-up, shutdown and the switches the a/v/t keys ask for.
#include "engine/engine.h"

#include <cmath>

extern "C" {
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "options/options.h"

// The old error-resilience levels (careful, compliant, aggressive, very aggressive) as
// the error-recognition flags of the current decoders.
static int errorRecognitionFlags(int level) {
    // The levels add up: 2 gives careful and compliant, 3 and above add aggressive.
    if (level <= 0) return 0;
    int flags = AV_EF_CAREFUL;
    if (level >= 2) flags |= AV_EF_COMPLIANT;
    if (level >= 3) flags |= AV_EF_AGGRESSIVE;
    return flags;
}

// The command line's decoder settings (-debug, -vismv, -bug, -lowres, -fast, the skips,
// -idct, -er, -ec, -threads) on a decoder context before it is opened.
static void applyDecoderSettings(AVCodecContext *decoder, const AVCodec *codec,
                                 const DecoderSettings &settings) {
    decoder->debug = settings.debug;
    if (settings.debug) av_log_set_level(AV_LOG_DEBUG);
    // Motion vectors can only be shown by exporting them and drawing them ourselves.
    if (settings.motionVectors) decoder->export_side_data |= AV_CODEC_EXPORT_DATA_MVS;
    decoder->workaround_bugs = settings.workaroundBugs;
    // The codec's max_lowres caps the request: asking for 3 where it allows 1 gives 1. A negative
    // request becomes 0 in the statement after.
    decoder->lowres =
        settings.lowResolution > codec->max_lowres ? codec->max_lowres : settings.lowResolution;
    if (decoder->lowres < 0) decoder->lowres = 0;
    decoder->idct_algo = settings.idctAlgorithm;
    if (settings.fast) decoder->flags2 |= AV_CODEC_FLAG2_FAST;
    decoder->skip_frame = static_cast<AVDiscard>(settings.skipFrame);
    decoder->skip_idct = static_cast<AVDiscard>(settings.skipIdct);
    decoder->skip_loop_filter = static_cast<AVDiscard>(settings.skipLoopFilter);
    decoder->err_recognition = errorRecognitionFlags(settings.errorResilience);
    decoder->error_concealment = settings.errorConcealment;
    decoder->thread_count = settings.threadCount;
}

// Returns a decoder that is set up but not yet open; the caller opens it and must free it. Null
// means no decoder for the codec, no memory or unusable parameters.
AVCodecContext *allocStreamDecoder(const AVStream *stream, const DecoderSettings &settings) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    if (!decoder) return nullptr;
    if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
        avcodec_free_context(&decoder);
        return nullptr;
    }
    decoder->pkt_timebase = stream->time_base;
    applyDecoderSettings(decoder, codec, settings);
    return decoder;
}

static int openAudioDevice(PlaybackState *state, AVCodecContext *decoder) {
    int channels = decoder->ch_layout.nb_channels;
    if (decoder->sample_rate <= 0 || channels <= 0) return -1;
    SDL_AudioSpec wanted = {};
    wanted.freq = decoder->sample_rate;
    wanted.format = AUDIO_S16SYS;
    // More than two channels are mixed down by the resampler.
    wanted.channels = static_cast<Uint8>(channels > 2 ? 2 : channels);
    wanted.silence = 0;
    wanted.samples = 1024;
    wanted.callback = audioCallback;
    wanted.userdata = state;
    SDL_AudioSpec granted = {};
    // With 0 as the allowed changes SDL converts to what the hardware takes, so the callback works
    // in the wanted format. Rate and channels below therefore come from wanted and only the buffer
    // size from granted. The device starts paused; openStream lets it run once the record is
    // ready.
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &granted, 0);
    if (device == 0) {
        fprintf(stderr, "SDL_OpenAudio: %s\n", SDL_GetError());
        return -1;
    }
    state->audioDevice = device;
    state->deviceBufferBytes = static_cast<int>(granted.size);
    state->audioChannels = wanted.channels;
    state->audioSampleRate = wanted.freq;
    // Two bytes per 16-bit sample: stereo at 44100 Hz gives 176400.
    state->audioBytesPerSecond = 2 * wanted.channels * wanted.freq;
    return 0;
}

// Audio, video and subtitles follow the same order: fill in the record, initialise the queue,
// publish the stream index, then start the thread or the device, which uses all of it from that
// moment. The decoder then belongs to the record. On failure the decoder is freed and -1 comes
// back; kinds that are not played return 0.
int openStream(PlaybackState *state, int streamIndex) {
    AVFormatContext *input = state->formatContext;
    if (!input || streamIndex < 0 || streamIndex >= static_cast<int>(input->nb_streams)) return -1;
    AVStream *stream = input->streams[streamIndex];
    AVCodecContext *decoder = allocStreamDecoder(stream, state->settings.decoder);
    if (!decoder) return -1;
    if (avcodec_open2(decoder, decoder->codec, nullptr) < 0) {
        avcodec_free_context(&decoder);
        return -1;
    }

    switch (decoder->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // The device is asked for the rate the opened decoder gives (some decoders only
        // know it once open).
        if (openAudioDevice(state, decoder) < 0) {
            avcodec_free_context(&decoder);
            return -1;
        }
        state->audioPacket = av_packet_alloc();
        state->audioFrame = av_frame_alloc();
        if (!state->audioPacket || !state->audioFrame) {
            // The stream index is not set yet, so closeStream could not find this device later; it
            // is closed here. The free calls accept whichever of the two is null.
            SDL_CloseAudioDevice(state->audioDevice);
            state->audioDevice = 0;
            state->audioBytesPerSecond = 0;
            av_packet_free(&state->audioPacket);
            av_frame_free(&state->audioFrame);
            avcodec_free_context(&decoder);
            return -1;
        }
        state->audioDecoder = decoder;
        state->audioStream = stream;
        state->decodedAudioSize = 0;
        state->decodedAudioPos = 0;
        // The twentieth root of 0.01, about 0.794: applied twenty times it shrinks a value to 1 %.
        state->syncDiffWeight = exp(log(0.01) / 20);
        state->syncDiffCount = 0;
        state->syncDiffThreshold = 2048.0 / decoder->sample_rate;
        state->audioPacketSize = 0;
        state->audioSkipping = state->startLandingUs != AV_NOPTS_VALUE;
        state->audioSkipTargetUs = state->startLandingUs;
        state->audioSkipClock = 0;
        // Puts the audio clock at the landing time before anything is decoded: 90000000 us gives
        // 90.0 s. Without a landing time it keeps the value it had.
        if (state->audioSkipping) state->audioClock = state->startLandingUs / 1000000.0;
        state->audioFlushesSeen = 0;
        state->audioDrained = 0;
        state->audioFinishedTime = 0;
        fifoInit(&state->audioQueue);
        // At the end of the input no more packets are due to follow, and this fresh queue has no
        // end marker yet; without one the decoder would not learn that it has to drain.
        if (state->inputAtEnd) queueEndMarker(&state->audioQueue);
        state->audioStreamIndex = streamIndex;
        SDL_PauseAudioDevice(state->audioDevice, 0);
        break;
    case AVMEDIA_TYPE_VIDEO:
        state->videoDecoder = decoder;
        state->videoStream = stream;
        // The refresh starts its picture timing afresh from this moment.
        state->videoStreamOpenedUs = av_gettime();
        // Raised after the time is stored: followOpenedStreams looks at the count first and reads
        // the time when it has changed. A count also reveals a reopening of the same stream.
        state->videoStreamOpens += 1;
        state->videoDrained = 0;
        state->videoDecodeTimes.sent.clear();
        state->videoSkipping = state->startLandingUs != AV_NOPTS_VALUE;
        state->videoSkipTargetUs = state->startLandingUs;
        state->videoFlushesSeen = 0;
        state->videoLandedFlushes = 0;
        state->videoLandedPaused = 0;
        fifoInit(&state->videoQueue);
        if (state->inputAtEnd) queueEndMarker(&state->videoQueue);
        state->videoStreamIndex = streamIndex;
        state->videoThread = SDL_CreateThread(videoThreadMain, "video", state);
        if (!state->videoThread) {
            state->videoStreamIndex = -1;
            fifoDestroy(&state->videoQueue);
            state->videoStream = nullptr;
            state->videoDecoder = nullptr;
            avcodec_free_context(&decoder);
            return -1;
        }
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        state->subtitleDecoder = decoder;
        state->subtitleStream = stream;
        startTextSubtitles(state, decoder);
        // No end marker is queued here, unlike for the other two: playbackReachedEnd looks only at
        // audio and video.
        fifoInit(&state->subtitleQueue);
        state->subtitleStreamIndex = streamIndex;
        state->subtitleThread = SDL_CreateThread(subtitleThreadMain, "subtitle", state);
        if (!state->subtitleThread) {
            state->subtitleStreamIndex = -1;
            fifoDestroy(&state->subtitleQueue);
            state->subtitleStream = nullptr;
            state->subtitleDecoder = nullptr;
            avcodec_free_context(&decoder);
            return -1;
        }
        break;
    default:
        // Other kinds are never played; their decoder is not kept.
        avcodec_free_context(&decoder);
        break;
    }
    return 0;
}

// Each branch sets the index to -1 first so that others stop using the stream, aborts the queue so
// that no one stays blocked in it, ends the thread or device, and only then frees queue and
// decoder. A stream that is not open is ignored.
void closeStream(PlaybackState *state, int streamIndex) {
    AVFormatContext *input = state->formatContext;
    if (!input || streamIndex < 0 || streamIndex >= static_cast<int>(input->nb_streams)) return;

    if (streamIndex == state->audioStreamIndex) {
        // The main thread stops using the audio clock before the device goes.
        state->audioStreamIndex = -1;
        state->audioBytesPerSecond = 0;
        // A callback blocked in fifoGet returns, so the device can close.
        fifoAbort(&state->audioQueue);
        // Once this returns no callback is running, so what the callback used can be freed below.
        SDL_CloseAudioDevice(state->audioDevice);
        state->audioDevice = 0;
        fifoDestroy(&state->audioQueue);
        av_packet_free(&state->audioPacket);
        av_frame_free(&state->audioFrame);
        swr_free(&state->audioResampler);
        avcodec_free_context(&state->audioDecoder);
        state->audioStream = nullptr;
    } else if (streamIndex == state->videoStreamIndex) {
        state->videoStreamIndex = -1;
        fifoAbort(&state->videoQueue);
        // Wakes a video thread waiting for a free slot or for its picture allocation.
        SDL_LockMutex(state->frameSlotsMutex);
        SDL_CondSignal(state->frameSlotsCond);
        SDL_UnlockMutex(state->frameSlotsMutex);
        // Must come after the abort and the signal, or a blocked thread would keep this waiting
        // for good. SDL also frees the thread object here, so the pointer is cleared.
        SDL_WaitThread(state->videoThread, nullptr);
        state->videoThread = nullptr;
        fifoDestroy(&state->videoQueue);
        avcodec_free_context(&state->videoDecoder);
        state->videoStream = nullptr;
    } else if (streamIndex == state->subtitleStreamIndex) {
        state->subtitleStreamIndex = -1;
        fifoAbort(&state->subtitleQueue);
        SDL_LockMutex(state->subtitleSlotsMutex);
        // The slots are emptied by the main thread: expireSubtitles compares this count under the
        // same mutex and drops what the closed stream left.
        state->subtitleSwitches += 1;
        SDL_CondSignal(state->subtitleSlotsCond);
        SDL_UnlockMutex(state->subtitleSlotsMutex);
        SDL_WaitThread(state->subtitleThread, nullptr);
        state->subtitleThread = nullptr;
        fifoDestroy(&state->subtitleQueue);
        avcodec_free_context(&state->subtitleDecoder);
        state->subtitleStream = nullptr;
    }
}

static int openIndexOf(PlaybackState *state, AVMediaType kind) {
    switch (kind) {
    case AVMEDIA_TYPE_VIDEO:
        return state->videoStreamIndex;
    case AVMEDIA_TYPE_AUDIO:
        return state->audioStreamIndex;
    default:
        return state->subtitleStreamIndex;
    }
}

void cycleStream(PlaybackState *state, AVMediaType kind) {
    AVFormatContext *input = state->formatContext;
    if (!input) return;
    int streamCount = static_cast<int>(input->nb_streams);
    int startIndex = openIndexOf(state, kind);
    // Audio and video are only exchanged while one is open; subtitles can also go from off to the
    // first stream.
    if (kind != AVMEDIA_TYPE_SUBTITLE && startIndex < 0) return;

    int index = startIndex;
    for (;;) {
        // Audio and video wrap round, while subtitles have an off position after the last stream.
        // With the streams video, audio, audio, subtitle, audio at 2 goes past 3 and 0 to 1;
        // subtitles go from 3 to -1, and the next time back to 3.
        if (++index >= streamCount) {
            if (kind == AVMEDIA_TYPE_SUBTITLE) {
                index = -1; // subtitles off
                break;
            }
            index = 0;
        }
        if (index == startIndex) return; // no other stream of that kind
        const AVCodecParameters *parameters = input->streams[index]->codecpar;
        if (parameters->codec_type != kind) continue;
        if (kind == AVMEDIA_TYPE_AUDIO &&
            (parameters->sample_rate == 0 || parameters->ch_layout.nb_channels == 0))
            continue;
        break;
    }
    // With subtitles off and none found, index is back at -1 == startIndex.
    if (index == startIndex) return;
    // The record has room for one stream of each kind, so the old one goes first. An index of -1,
    // for subtitles off before or after, is turned away by the range checks of both calls.
    closeStream(state, startIndex);
    openStream(state, index);
}
