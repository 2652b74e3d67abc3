// The floor of an -offline render, shared by the benchmarks that measure one: a plain
// decode of a movie's video and a plain encode of every picture, in one loop without
// any pipeline of its own, the audio copied, into the container the output's name
// asks for. Header only, as one_hour_recording.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// What the two benchmarks' floors differ in: the decoder's thread count (0: the
// library's automatic choice) from the picture size, and the encoder's threads, rate
// control and options, set before it opens.
struct PlainTranscode {
    std::function<int(int width, int height)> decoderThreads;
    std::function<void(AVCodecContext *encoder, AVDictionary **options)> setUpEncoder;
};

// Decodes `input` and encodes it into `output` with the output container's own video
// encoder (libx264 for MP4). AVI numbers its pictures 0, 1, 2...; other containers keep
// the pictures' times. 0 when at least one picture was written.
inline int plainTranscode(const std::string &input, const std::string &output,
                          const PlainTranscode &how) {
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, input.c_str(), nullptr, nullptr) < 0) return 1;
    avformat_find_stream_info(in, nullptr);
    int videoIndex = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int audioIndex = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (videoIndex < 0) return 1;
    AVStream *videoIn = in->streams[videoIndex];
    const AVCodec *decoderCodec = avcodec_find_decoder(videoIn->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(decoderCodec);
    avcodec_parameters_to_context(decoder, videoIn->codecpar);
    decoder->pkt_timebase = videoIn->time_base;
    decoder->thread_count =
        how.decoderThreads ? how.decoderThreads(decoder->width, decoder->height) : 0;
    if (avcodec_open2(decoder, decoderCodec, nullptr) < 0) return 1;

    AVFormatContext *out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, nullptr, output.c_str());
    const AVCodec *encoderCodec = out ? avcodec_find_encoder(out->oformat->video_codec) : nullptr;
    if (!encoderCodec) return 1;
    AVCodecContext *encoder = avcodec_alloc_context3(encoderCodec);
    bool pictureTimes = strcmp(out->oformat->name, "avi") != 0;
    encoder->width = decoder->width;
    encoder->height = decoder->height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = pictureTimes ? videoIn->time_base : av_inv_q(videoIn->avg_frame_rate);
    encoder->framerate = videoIn->avg_frame_rate;
    encoder->sample_aspect_ratio = {1, 1};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *options = nullptr;
    if (how.setUpEncoder) how.setUpEncoder(encoder, &options);
    if (avcodec_open2(encoder, encoderCodec, &options) < 0) return 1;
    av_dict_free(&options);
    AVStream *videoOut = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(videoOut->codecpar, encoder);
    videoOut->time_base = encoder->time_base;
    AVStream *audioOut = nullptr;
    if (audioIndex >= 0) {
        audioOut = avformat_new_stream(out, nullptr);
        avcodec_parameters_copy(audioOut->codecpar, in->streams[audioIndex]->codecpar);
        audioOut->codecpar->codec_tag = 0;
        audioOut->time_base = in->streams[audioIndex]->time_base;
    }
    if (avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out, nullptr) < 0)
        return 1;

    AVPacket *packet = av_packet_alloc();
    AVPacket *encoded = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int64_t frames = 0;
    auto encode = [&](AVFrame *f) {
        avcodec_send_frame(encoder, f);
        while (avcodec_receive_packet(encoder, encoded) == 0) {
            av_packet_rescale_ts(encoded, encoder->time_base, videoOut->time_base);
            encoded->stream_index = videoOut->index;
            av_interleaved_write_frame(out, encoded);
        }
    };
    auto drain = [&]() {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            frame->pts = pictureTimes ? frame->best_effort_timestamp : frames;
            frame->pict_type = AV_PICTURE_TYPE_NONE;
            frames++;
            encode(frame);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(in, packet) >= 0) {
        if (packet->stream_index == videoIndex) {
            avcodec_send_packet(decoder, packet);
            drain();
        } else if (audioOut && packet->stream_index == audioIndex) {
            av_packet_rescale_ts(packet, in->streams[audioIndex]->time_base, audioOut->time_base);
            packet->stream_index = audioOut->index;
            packet->pos = -1;
            av_interleaved_write_frame(out, packet);
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
    encode(nullptr);
    av_write_trailer(out);
    avio_closep(&out->pb);
    return frames > 0 ? 0 : 1;
}

// The settings line libx264 writes into its stream ("cabac=1 ref=2 ... threads=8 ..."),
// read from the first megabyte of `path`; empty when there is none.
inline std::string x264Settings(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return "";
    std::string head(1 << 20, '\0');
    head.resize(fread(&head[0], 1, head.size(), file));
    fclose(file);
    size_t start = head.find("options: ");
    if (start == std::string::npos) return "";
    start += 9;
    size_t end = head.find('\0', start);
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
