// The demultiplexing thread: opens the input and its streams, reads packets into the
// queues, carries out seeks and stream switches, and closes everything on its way out.
#include "engine/engine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/time.h>
}

#include "options/options.h"

// Queue limits in bytes; reading pauses while a queue holds more.
static constexpr int AUDIO_QUEUE_LIMIT = 81920;
static constexpr int VIDEO_QUEUE_LIMIT = 1310720;
static constexpr int SUBTITLE_QUEUE_LIMIT = 81920;

int ioInterruptCallback(void *) {
    PlaybackState *target = interruptTarget;
    return target && target->abortRequest ? 1 : 0;
}

void printOpenError(const char *fileName, int error) {
    if (error == AVERROR(ENOENT) || error == AVERROR(EIO)) {
        fprintf(stderr,
                "%s: I/O error occured\n"
                "Usually that means that input file is truncated and/or corrupted.\n",
                fileName);
    } else if (error == AVERROR(EDOM)) {
        // EDOM stands for a bad image-sequence pattern, see openInput.
        fprintf(stderr,
                "%s: Incorrect image filename syntax.\n"
                "Use '%%d' to specify the image number:\n"
                "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\n"
                "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.\n",
                fileName);
    } else if (error == AVERROR_INVALIDDATA) {
        fprintf(stderr, "%s: Error while parsing header\n", fileName);
    } else if (error == AVERROR(ENOMEM)) {
        fprintf(stderr, "%s: memory allocation error occured\n", fileName);
    } else if (error == AVERROR_DEMUXER_NOT_FOUND) {
        fprintf(stderr, "%s: Unknown format\n", fileName);
    } else {
        fprintf(stderr, "%s: Error while opening file\n", fileName);
    }
}

static const char *tagValue(const AVDictionary *tags, const char *key) {
    const AVDictionaryEntry *entry = av_dict_get(tags, key, nullptr, 0);
    return entry && entry->value[0] ? entry->value : nullptr;
}

void printStreamMetadata(const AVFormatContext *context) {
    const AVDictionary *tags = context->metadata;
    const char *track = tagValue(tags, "track");
    if (track && atoi(track) != 0) fprintf(stderr, "Track: %d\n", atoi(track));
    if (const char *title = tagValue(tags, "title")) fprintf(stderr, "Title: %s\n", title);
    const char *author = tagValue(tags, "author");
    if (!author) author = tagValue(tags, "artist");
    if (author) fprintf(stderr, "Author: %s\n", author);
    if (const char *album = tagValue(tags, "album")) fprintf(stderr, "Album: %s\n", album);
    const char *year = tagValue(tags, "date");
    if (!year) year = tagValue(tags, "year");
    // "2014-05-01" gives its leading number, the year.
    if (year && atoi(year) != 0) fprintf(stderr, "Year: %d\n", atoi(year));
    if (const char *genre = tagValue(tags, "genre")) fprintf(stderr, "Genre: %s\n", genre);
}

static bool isImageSequenceFormat(const AVInputFormat *format) {
    return format && strcmp(format->name, "image2") == 0;
}

// The code printOpenError is given for a failed open: the library's own, except that
// a missing image-sequence pattern becomes EDOM and a file no demuxer claims becomes
// AVERROR_DEMUXER_NOT_FOUND (the library reports both less precisely).
static int classifyOpenError(const char *fileName, const AVInputFormat *format, int error) {
    if (isImageSequenceFormat(format) && error == AVERROR(ENOENT) &&
        !av_filename_number_test(fileName))
        return AVERROR(EDOM);
    if (error == AVERROR_INVALIDDATA && !format) {
        // Probe once more, by content alone: a header that a demuxer recognises but
        // cannot parse stays an InvalidData; a file that only its name made look like a
        // movie (a text file called .avi) is of unknown format.
        AVIOContext *reader = nullptr;
        if (avio_open(&reader, fileName, AVIO_FLAG_READ) >= 0) {
            const AVInputFormat *probed = nullptr;
            int result = av_probe_input_buffer2(reader, &probed, nullptr, nullptr, 0, 0);
            avio_closep(&reader);
            if (result < 0 || !probed) return AVERROR_DEMUXER_NOT_FOUND;
        }
    }
    return error;
}

// At the end of the input every open decoder gets an empty packet, which makes it give
// the pictures and samples it still holds; playbackReachedEnd waits for them.
static void markInputEnd(PlaybackState *state) {
    state->inputAtEnd = 1;
    if (state->endMarkersQueued) return;
    if (state->videoStreamIndex >= 0) queueEndMarker(&state->videoQueue);
    if (state->audioStreamIndex >= 0) queueEndMarker(&state->audioQueue);
    state->endMarkersQueued = 1;
}

static void performSeek(PlaybackState *state) {
    AVFormatContext *input = state->formatContext;
    SDL_LockMutex(state->videoDecoderMutex);
    SDL_LockMutex(state->audioDecoderMutex);
    SDL_LockMutex(state->subtitleDecoderMutex);

    int referenceIndex = state->videoStreamIndex;
    if (referenceIndex < 0) referenceIndex = state->audioStreamIndex;
    if (referenceIndex < 0) referenceIndex = state->subtitleStreamIndex;
    int64_t targetUs = state->seekTarget;
    int64_t target = targetUs;
    if (referenceIndex >= 0)
        target = av_rescale_q(targetUs, AV_TIME_BASE_Q, input->streams[referenceIndex]->time_base);

    // Always to the key frame at or before the target, whatever the request's direction:
    // the decoders then drop what comes before the target, so the first picture shown is
    // the one on screen at the target. A forward search would overshoot to the next key
    // frame, and find none past the last one. Before the first key frame there is none
    // at or before: then the first one after.
    int sought = av_seek_frame(input, referenceIndex, target, AVSEEK_FLAG_BACKWARD);
    if (sought < 0) sought = av_seek_frame(input, referenceIndex, target, 0);
    if (sought < 0) {
        fprintf(stderr, "%s: error while seeking\n", input->url);
    } else {
        // Before the flushes, which tell the consumers to look at it.
        state->seekLandingUs = targetUs;
        if (state->audioStreamIndex >= 0) {
            fifoFlush(&state->audioQueue);
            // Samples it still holds come from before the seek.
            avcodec_flush_buffers(state->audioDecoder);
        }
        if (state->subtitleStreamIndex >= 0) fifoFlush(&state->subtitleQueue);
        if (state->videoStreamIndex >= 0) {
            fifoFlush(&state->videoQueue);
            avcodec_flush_buffers(state->videoDecoder);
            state->videoDecodeTimes.sent.clear();
        }
        // Reading starts again; the end of the input is still to come.
        state->inputAtEnd = 0;
        state->endMarkersQueued = 0;
        // The decoders' end flags are theirs: each clears its own with the next packet,
        // and until then the input is not at its end, so they are not consulted.
        if (input->pb) input->pb->eof_reached = 0;
    }

    SDL_UnlockMutex(state->subtitleDecoderMutex);
    SDL_UnlockMutex(state->audioDecoderMutex);
    SDL_UnlockMutex(state->videoDecoderMutex);
    state->seeksDone = state->seekRequests.load();
}

static void performStreamCycles(PlaybackState *state) {
    static const AVMediaType kinds[] = {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO,
                                        AVMEDIA_TYPE_SUBTITLE};
    for (AVMediaType kind : kinds) {
        // Presses that came since the last read switch once, as they always have.
        unsigned requests = state->streamCycleRequests[kind];
        if (requests == state->streamCyclesTaken[kind]) continue;
        state->streamCyclesTaken[kind] = requests;
        cycleStream(state, kind);
        state->streamCyclesDone += 1;
    }
}

// While a seek decodes up to its target the audio queue may hold this much: the
// pictures up to the target (a key frame interval, seconds) must be read also while
// the audio stands still (paused).
static constexpr int LANDING_AUDIO_QUEUE_LIMIT = 32 * 1024 * 1024;

static bool queuesFull(PlaybackState *state) {
    bool landing =
        state->videoStreamIndex >= 0 && state->videoQueue.flushes != state->videoLandedFlushes;
    int audioLimit = landing ? LANDING_AUDIO_QUEUE_LIMIT : AUDIO_QUEUE_LIMIT;
    return state->audioQueue.byteSize > audioLimit ||
           state->videoQueue.byteSize > VIDEO_QUEUE_LIMIT ||
           state->subtitleQueue.byteSize > SUBTITLE_QUEUE_LIMIT;
}

InputStreams chooseInputStreams(const AVFormatContext *input, const InputOpenRules &rules) {
    InputStreams chosen;
    for (unsigned i = 0; i < input->nb_streams; i++) {
        const AVStream *stream = input->streams[i];
        AVMediaType kind = stream->codecpar->codec_type;
        bool attached = stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
        if (kind == AVMEDIA_TYPE_VIDEO && chosen.video < 0 && !rules.noVideo &&
            !(attached && rules.skipAttachedPictures))
            chosen.video = static_cast<int>(i);
        else if (kind == AVMEDIA_TYPE_AUDIO && chosen.audio < 0 && !rules.noAudio)
            chosen.audio = static_cast<int>(i);
    }
    return chosen;
}

AVFormatContext *openInputStreams(const char *fileName, const AVInputFormat *format,
                                  const InputOpenRules &rules, InputStreams *streams) {
    *streams = {};
    AVFormatContext *input = avformat_alloc_context();
    if (!input) {
        printOpenError(fileName, AVERROR(ENOMEM));
        return nullptr;
    }
    input->interrupt_callback = rules.interrupt;
    auto stopped = [&rules] {
        return rules.quietWhenStopped && rules.interrupt.callback &&
               rules.interrupt.callback(rules.interrupt.opaque);
    };
    AVDictionary *options = nullptr;
    if (rules.startPaused) av_dict_set(&options, "initial_pause", "1", 0);
    int result = avformat_open_input(&input, fileName, format, &options);
    av_dict_free(&options);
    if (result < 0) {
        if (!stopped())
            printOpenError(fileName, rules.exactOpenErrors
                                         ? classifyOpenError(fileName, format, result)
                                         : result);
        return nullptr;
    }
    if (rules.generatePts) input->flags |= AVFMT_FLAG_GENPTS;

    if (avformat_find_stream_info(input, nullptr) < 0) {
        if (!stopped()) fprintf(stderr, "%s: could not find codec parameters\n", fileName);
        avformat_close_input(&input);
        return nullptr;
    }
    if (input->pb) input->pb->eof_reached = 0;
    *streams = chooseInputStreams(input, rules);
    return input;
}

// Opens the input into formatContext as the player does; false after printing why it
// could not (nothing is printed for a stop). `*streams`: the streams to play.
static bool openFormat(PlaybackState *state, InputStreams *streams) {
    InputOpenRules rules;
    rules.interrupt.callback = ioInterruptCallback;
    rules.startPaused = true;
    rules.exactOpenErrors = true;
    rules.quietWhenStopped = true;
    rules.noVideo = state->settings.noVideo;
    rules.noAudio = state->settings.noAudio;
    rules.generatePts = state->settings.generatePts;
    state->formatContext =
        openInputStreams(state->fileName, state->settings.inputFormat, rules, streams);
    return state->formatContext != nullptr;
}

// Opens the input and the chosen streams; false after printing why it could not.
static bool openInput(PlaybackState *state) {
    InputStreams streams;
    if (!openFormat(state, &streams)) return false;
    AVFormatContext *input = state->formatContext;
    int64_t inputStart = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    state->movieStartUs = inputStart;
    state->movieDurationUs = input->duration != AV_NOPTS_VALUE && input->duration > 0
                                 ? input->duration
                                 : NO_MOVIE_DURATION;

    int64_t playbackStart = inputStart;
    state->startLandingUs = AV_NOPTS_VALUE;
    if (state->settings.startTimeUs != NO_START_TIME) {
        int64_t target = state->settings.startTimeUs + inputStart;
        if (av_seek_frame(input, -1, target, AVSEEK_FLAG_BACKWARD) < 0) {
            fprintf(stderr, "%s: could not seek to position %0.3f\n", state->fileName,
                    static_cast<double>(target) / 1000000);
            // A failed search may have read the input to its end (inputs without an
            // index are searched by reading): open it afresh to start at the beginning.
            avformat_close_input(&state->formatContext);
            if (!openFormat(state, &streams)) return false;
            input = state->formatContext;
        } else {
            playbackStart = target;
            // The search went to the key frame at or before it: the streams opened below
            // drop what comes before.
            state->startLandingUs = target;
        }
    }
    // The external clock runs from here; the main thread sets it once inputOpened is 1.
    state->playbackStartUs = playbackStart;

    av_read_play(input);

    int videoChoice = streams.video;
    int audioChoice = streams.audio;

    if (state->settings.showStatus) {
        av_dump_format(input, 0, state->fileName, 0);
        printStreamMetadata(input);
    }

    if (audioChoice >= 0) openStream(state, audioChoice);
    if (videoChoice >= 0) openStream(state, videoChoice);
    // A stream switched to later starts where reading is.
    state->startLandingUs = AV_NOPTS_VALUE;
    // The refresh, on the main thread, switches the wave display on.
    state->wavesAtOpen = videoChoice < 0 && !state->settings.noDisplay;

    if (state->videoStreamIndex < 0 && state->audioStreamIndex < 0) {
        fprintf(stderr, "%s: could not open codecs\n", state->fileName);
        return false;
    }
    state->inputOpened = 1;
    return true;
}

// Hands one packet to the queue of its stream; takes the packet's reference.
static void distributePacket(PlaybackState *state, AVPacket *packet) {
    // An empty packet in a queue means the end of the input (markInputEnd).
    if (packet->size == 0) {
        av_packet_unref(packet);
        return;
    }
    int index = packet->stream_index;
    if (index == state->audioStreamIndex)
        fifoPut(&state->audioQueue, packet);
    else if (index == state->videoStreamIndex)
        fifoPut(&state->videoQueue, packet);
    else if (index == state->subtitleStreamIndex)
        fifoPut(&state->subtitleQueue, packet);
    else
        av_packet_unref(packet);
}

int demuxThreadMain(void *argument) {
    PlaybackState *state = static_cast<PlaybackState *>(argument);
    state->videoStreamIndex = -1;
    state->subtitleStreamIndex = -1;
    state->audioStreamIndex = -1;
    interruptTarget = state;

    bool failed = !openInput(state) && !state->abortRequest;
    AVPacket *packet = failed || state->abortRequest ? nullptr : av_packet_alloc();

    while (packet && !state->abortRequest) {
        // Switches happen here, between two reads, so no queue is in use meanwhile.
        if (streamCyclePending(state)) performStreamCycles(state);
        if (seekPending(state)) performSeek(state);
        if (queuesFull(state) || state->inputAtEnd) {
            SDL_Delay(10);
            continue;
        }
        int result = av_read_frame(state->formatContext, packet);
        if (result < 0) {
            AVIOContext *reader = state->formatContext->pb;
            if (result == AVERROR_EOF || (reader && avio_feof(reader) && !reader->error)) {
                markInputEnd(state);
                continue;
            }
            if (reader && reader->error) {
                // A broken input is not read again; wait for the stop.
                state->inputFailed = 1;
                while (!state->abortRequest) SDL_Delay(100);
                break;
            }
            SDL_Delay(100);
            continue;
        }
        distributePacket(state, packet);
    }
    av_packet_free(&packet);

    interruptTarget = nullptr;
    if (state->formatContext) {
        if (state->audioStreamIndex >= 0) closeStream(state, state->audioStreamIndex);
        if (state->videoStreamIndex >= 0) closeStream(state, state->videoStreamIndex);
        if (state->subtitleStreamIndex >= 0) closeStream(state, state->subtitleStreamIndex);
        avformat_close_input(&state->formatContext);
    }
    if (failed) postQuitEvent(state);
    return 0;
}
