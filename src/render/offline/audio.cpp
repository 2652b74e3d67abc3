// -offline's audio: the input's packets copied where the container takes their codec,
// else decoded, resampled and encoded in whole encoder frames; -ss cuts both at the
// target, and the first samples fix where the audio starts against the pictures.
#include "render/offline/offline_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "options/options.h"

// --- set-up, on the calling thread ---

// The encoder's own channel layout for the input's, or stereo when it has none like it.
static void chooseChannelLayout(const AVCodec *codec, const AVChannelLayout &input,
                                AVChannelLayout *chosen) {
    // An unspecified or custom order is replaced by the default layout for its channel count, so
    // six channels in no stated order become 5.1. Other layouts are copied as they are.
    AVChannelLayout wanted = {};
    if (input.order == AV_CHANNEL_ORDER_UNSPEC || input.order == AV_CHANNEL_ORDER_CUSTOM)
        av_channel_layout_default(&wanted, input.nb_channels);
    else
        av_channel_layout_copy(&wanted, &input);
    // A codec that publishes no layout list is taken to hold whatever is wanted. Otherwise one
    // exact match in the list, which ends at an entry with zero channels, is enough.
    bool held = !codec->ch_layouts;
    for (const AVChannelLayout *l = codec->ch_layouts; l && l->nb_channels; l++)
        held = held || av_channel_layout_compare(l, &wanted) == 0;
    // The plain assignment hands over whatever `wanted` owns, so it must not be uninitialised on
    // this path. The stereo path gives nothing away and releases it.
    if (held) {
        *chosen = wanted;
        return;
    }
    char name[64] = "?";
    av_channel_layout_describe(&wanted, name, sizeof name);
    fprintf(stderr,
            "Notice: %s cannot hold the audio's channel layout (%s): mixed down to stereo.\n",
            codec->name, name);
    av_channel_layout_uninit(&wanted);
    *chosen = AV_CHANNEL_LAYOUT_STEREO;
}

// The supported rate closest to the input's, from a list that ends in zero; without a list the
// rate passes unchanged. On a tie the earlier entry stays. With 44100, 48000 and 32000 on offer,
// an input at 96000 gets 48000.
static int nearestSampleRate(const AVCodec *codec, int rate) {
    if (!codec->supported_samplerates) return rate;
    int best = codec->supported_samplerates[0];
    for (const int *r = codec->supported_samplerates; *r; r++) {
        if (*r == rate) return rate;
        if (std::abs(*r - rate) < std::abs(best - rate)) best = *r;
    }
    return best;
}

bool setUpAudioOutput(OfflineRender *render) {
    AVStream *in = render->input->streams[render->audioIndex];
    const AVOutputFormat *format = render->output->oformat;
    AVStream *out = avformat_new_stream(render->output, nullptr);
    if (!out) return false;
    render->audioOut = out;
    // Copying returns before an encoder is stored, and handleAudioPacket tells the two modes apart
    // by that null audioEncoder.
    if (copiesAudio(format, in->codecpar->codec_id)) {
        if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return false;
        // The tag belongs to the input's container. Zero lets the muxer choose the one its own
        // format uses for this codec.
        out->codecpar->codec_tag = 0;
        out->time_base = in->time_base;
        return true;
    }
    AVCodecID id = offlineAudioCodec(format);
    const AVCodec *codec = avcodec_find_encoder(id);
    render->audioDecoder = openDecoder(render, in, false);
    if (!codec || !render->audioDecoder) {
        fprintf(stderr, "%s: the audio cannot be %s; leaving it out.\n",
                render->settings.outputFileName, codec ? "decoded" : "encoded");
        return false;
    }
    AVCodecContext *decoder = render->audioDecoder;
    // Held in a local until it has opened, so render->audioEncoder only ever receives an opened
    // encoder from here and a failure to open frees it on the spot.
    AVCodecContext *encoder = avcodec_alloc_context3(codec);
    if (!encoder) return false;
    encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = nearestSampleRate(codec, decoder->sample_rate);
    chooseChannelLayout(codec, decoder->ch_layout, &encoder->ch_layout);
    int channels = encoder->ch_layout.nb_channels;
    // Outside MP2 the rate grows with the channels: stereo gets 128000 and six channels 384000.
    // MP2 has one rate for mono and one for everything above.
    encoder->bit_rate = id == AV_CODEC_ID_MP2 ? (channels > 1 ? 224000 : 128000) : 64000 * channels;
    // One tick per sample, which lets flushAudioFifo use plain sample counts as timestamps.
    encoder->time_base = {1, encoder->sample_rate};
    // This has to be set before avcodec_open2, because the encoder produces its global header
    // while opening, and the parameters copied to the stream afterwards carry it.
    if (needsGlobalHeader(format)) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder, codec, nullptr) < 0 ||
        avcodec_parameters_from_context(out->codecpar, encoder) < 0) {
        avcodec_free_context(&encoder);
        fprintf(stderr, "%s: could not open the audio encoder\n", render->settings.outputFileName);
        return false;
    }
    render->audioEncoder = encoder;
    out->time_base = encoder->time_base;
    // The output side comes first in this call, then the input side: the resampler turns the
    // decoder's layout, format and rate into the encoder's in one step.
    if (swr_alloc_set_opts2(&render->resampler, &encoder->ch_layout, encoder->sample_fmt,
                            encoder->sample_rate, &decoder->ch_layout, decoder->sample_fmt,
                            decoder->sample_rate, 0, nullptr) < 0 ||
        swr_init(render->resampler) < 0)
        return false;
    // 4096 samples is only the starting size, as the FIFO grows when a write needs more room.
    render->audioFifo = av_audio_fifo_alloc(encoder->sample_fmt, channels, 4096);
    return render->audioFifo != nullptr;
}

// --- on the reading thread ---

// Encodes `frame` (null: the end) and passes every packet on, in the output's time base.
static bool encodeAudio(OfflineRender *render, AVFrame *frame) {
    AVCodecContext *encoder = render->audioEncoder;
    if (avcodec_send_frame(encoder, frame) < 0) return false;
    // One frame may yield no packet or several, so this drains until the encoder asks for more
    // input (EAGAIN) or, after the null frame, has nothing left (EOF). Both count as success;
    // other errors do not.
    for (;;) {
        AVPacket *packet = av_packet_alloc();
        if (!packet) return false;
        int result = avcodec_receive_packet(encoder, packet);
        if (result < 0) {
            av_packet_free(&packet);
            return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
        }
        // The muxer may have replaced the stream's time base when it wrote the header, so it is
        // read again for each packet. In a base of 1/1000, sample 1024 at 48000 Hz becomes 21.
        av_packet_rescale_ts(packet, encoder->time_base, render->audioOut->time_base);
        packet->stream_index = render->audioOut->index;
        if (!render->decoded.put({nullptr, packet})) return false;
    }
}

// Moves whole encoder frames out of the sample queue (and at the end the rest).
static bool flushAudioFifo(OfflineRender *render, bool atEnd) {
    AVCodecContext *encoder = render->audioEncoder;
    // A frame size of zero means the encoder takes any number of samples, and 1024 is used then.
    int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
    bool smallLast = encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    // With 2500 samples queued and frames of 1024, two frames leave and 452 samples wait for the
    // next block. At the end those 452 go out too, as a short or padded frame.
    while (av_audio_fifo_size(render->audioFifo) >= frameSize ||
           (atEnd && av_audio_fifo_size(render->audioFifo) > 0)) {
        int available = av_audio_fifo_size(render->audioFifo);
        int take = std::min(available, frameSize);
        AVFrame *frame = av_frame_alloc();
        if (!frame) return false;
        frame->format = encoder->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        frame->sample_rate = encoder->sample_rate;
        // An encoder that wants full frames gets the last one padded with silence.
        frame->nb_samples = take < frameSize && !smallLast ? frameSize : take;
        bool ok = av_frame_get_buffer(frame, 0) >= 0;
        if (ok && frame->nb_samples > take)
            av_samples_set_silence(frame->extended_data, 0, frame->nb_samples,
                                   frame->ch_layout.nb_channels, encoder->sample_fmt);
        ok = ok && av_audio_fifo_read(render->audioFifo, reinterpret_cast<void **>(frame->data),
                                      take) == take;
        // Timestamps come from counting samples, not from the decoder, so frames follow one
        // another without gaps or overlaps: start, start + 1024, start + 2048. Padding is counted
        // as well.
        frame->pts = render->audioStartSample + render->audioSamplesOut;
        render->audioSamplesOut += frame->nb_samples;
        ok = ok && encodeAudio(render, frame);
        av_frame_free(&frame);
        if (!ok) return false;
    }
    return true;
}

// -ss: whether decoded samples are kept; *dropSamples of them (at the decoder's rate)
// are cut from the front of the first block that reaches the target.
static bool landAudio(OfflineRender *render, const AVFrame *decoded, int64_t *dropSamples) {
    *dropSamples = 0;
    // Landing happens once. After it, or without -ss, blocks pass whole and are not compared with
    // the target.
    if (render->audioLanded || render->startTargetUs == NO_START_TIME) return true;
    AVStream *stream = render->input->streams[render->audioIndex];
    int64_t pts = decoded->best_effort_timestamp;
    // A block without a time or a rate cannot be placed against the target, so it is kept whole
    // and counts as having reached it.
    if (pts == AV_NOPTS_VALUE || decoded->sample_rate <= 0) {
        render->audioLanded = true;
        return true;
    }
    int64_t startUs = av_rescale_q(pts, stream->time_base, AV_TIME_BASE_Q);
    int64_t endUs = startUs + av_rescale(decoded->nb_samples, AV_TIME_BASE, decoded->sample_rate);
    // A block that ends exactly on the target is still left out. For a target of 1000000 us, a
    // block of 1024 samples at 48000 Hz starting at 990000 ends at 1011333, so it lands and loses
    // its first 10000 us, which is 480 samples.
    if (endUs <= render->startTargetUs) return false;
    render->audioLanded = true;
    if (startUs < render->startTargetUs)
        *dropSamples =
            av_rescale(render->startTargetUs - startUs, decoded->sample_rate, AV_TIME_BASE);
    return true;
}

// -ss with the audio copied: a packet that ends before the target is left out.
static bool endsBeforeStart(OfflineRender *render, const AVPacket *packet, const AVStream *in) {
    if (render->audioLanded || render->startTargetUs == NO_START_TIME) return false;
    // Without a timestamp the packet is kept, but audioLanded stays unset, so the next one is
    // still tested.
    if (packet->pts == AV_NOPTS_VALUE) return false;
    int64_t endUs = av_rescale_q(packet->pts + std::max<int64_t>(packet->duration, 0),
                                 in->time_base, AV_TIME_BASE_Q);
    // Compressed packets cannot be cut, so the one that spans the target is kept whole and copied
    // audio may begin slightly before it.
    if (endUs <= render->startTargetUs) return true;
    render->audioLanded = true;
    return false;
}

// Converts decoded samples (null: the resampler's rest) into the queue for the encoder.
static bool queueAudioSamples(OfflineRender *render, const AVFrame *decoded) {
    AVCodecContext *encoder = render->audioEncoder;
    int64_t dropSamples = 0;
    // Skipping a block before the target is not a failure, hence true.
    if (decoded && !landAudio(render, decoded, &dropSamples)) return true;
    // INT64_MIN marks a start not yet fixed. It is set once, by the first block kept, and every
    // later timestamp counts from it.
    if (decoded && render->audioStartSample == INT64_MIN) {
        // The first samples fix where the audio starts against the pictures.
        AVStream *stream = render->input->streams[render->audioIndex];
        int64_t pts = decoded->best_effort_timestamp;
        int64_t startUs = pts != AV_NOPTS_VALUE
                              ? av_rescale_q(pts, stream->time_base, AV_TIME_BASE_Q)
                              : render->movieStartUs;
        // The samples ahead of the target are drained below, so the first one left sits on the
        // target itself and not at the block's own time.
        if (dropSamples > 0) startUs = render->startTargetUs;
        render->audioStartSample =
            av_rescale(startUs - render->shiftUs, encoder->sample_rate, AV_TIME_BASE);
    }
    int inSamples = decoded ? decoded->nb_samples : 0;
    // An upper bound that includes samples the resampler still holds from earlier calls;
    // swr_convert reports how many were really made.
    int room = swr_get_out_samples(render->resampler, inSamples);
    if (room <= 0) return true;
    uint8_t **converted = nullptr;
    if (av_samples_alloc_array_and_samples(&converted, nullptr, encoder->ch_layout.nb_channels,
                                           room, encoder->sample_fmt, 0) < 0)
        return false;
    int made = swr_convert(render->resampler, converted, room,
                           decoded ? const_cast<const uint8_t **>(decoded->extended_data) : nullptr,
                           inSamples);
    // The cut follows the conversion, so the count is rescaled to the encoder's rate: 480 samples
    // at 48000 become 441 at 44100, limited to what is queued. It must come before flushAudioFifo,
    // which would otherwise encode the unwanted samples.
    bool ok = made >= 0 && av_audio_fifo_write(render->audioFifo,
                                               reinterpret_cast<void **>(converted), made) == made;
    // The samples before the target: the queue held none before these.
    if (ok && dropSamples > 0)
        av_audio_fifo_drain(render->audioFifo,
                            static_cast<int>(std::min<int64_t>(
                                av_rescale(dropSamples, encoder->sample_rate, decoded->sample_rate),
                                av_audio_fifo_size(render->audioFifo))));
    // The first pointer owns the one block that holds the samples of all channels, so it is freed
    // before the pointer array.
    av_freep(&converted[0]);
    av_freep(&converted);
    return ok && flushAudioFifo(render, false);
}

// One audio packet of the input (null: the end).
bool handleAudioPacket(OfflineRender *render, AVPacket *packet) {
    AVStream *in = render->input->streams[render->audioIndex];
    if (!render->audioEncoder) {
        // Copied: only the times change.
        if (!packet) return true;
        if (endsBeforeStart(render, packet, in)) return true;
        // The clone has its own timestamps and shares the data by reference, so the caller's
        // packet stays unchanged.
        AVPacket *copy = av_packet_clone(packet);
        if (!copy) return false;
        // The shift is brought into the input's time base because it is subtracted before the
        // rescale to the output's. Missing timestamps are left missing.
        int64_t shift = av_rescale_q(render->shiftUs, AV_TIME_BASE_Q, in->time_base);
        if (copy->pts != AV_NOPTS_VALUE) copy->pts -= shift;
        if (copy->dts != AV_NOPTS_VALUE) copy->dts -= shift;
        av_packet_rescale_ts(copy, in->time_base, render->audioOut->time_base);
        copy->stream_index = render->audioOut->index;
        // The byte position referred to the input file; -1 marks it unknown.
        copy->pos = -1;
        return render->decoded.put({nullptr, copy});
    }
    // A damaged packet is skipped, as the player skips it.
    if (avcodec_send_packet(render->audioDecoder, packet) < 0 && packet) return true;
    AVFrame *frame = av_frame_alloc();
    if (!frame) return false;
    bool ok = true;
    // A packet may give several frames or none yet, and the null packet makes the decoder release
    // what it held back. One frame is reused, so it is unreferenced after each turn.
    while (ok && avcodec_receive_frame(render->audioDecoder, frame) >= 0) {
        ok = queueAudioSamples(render, frame);
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    // The stages are emptied in the order the samples flow: the resampler's rest into the queue,
    // the queue with its short remainder into the encoder, then the null frame. The encoder takes
    // no more frames after that null, so it must come last.
    if (ok && !packet) {
        ok = queueAudioSamples(render, nullptr) && flushAudioFifo(render, true) &&
             encodeAudio(render, nullptr);
    }
    return ok;
}
