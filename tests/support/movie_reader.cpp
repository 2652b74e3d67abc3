/*
 * Decodes a movie file fully into memory and answers simple questions about the result.
 * `readMovie` opens the container, picks one video stream and copies its facts. It then alternates
 * between sending a packet and letting `receivePictures` empty the decoder into the movie's frame
 * and time stamp lists. `brightnessAt` works on such a filled movie, while `inputStartUs` opens
 * the file by itself and decodes no pictures for its caller.
 */
#include "support/movie_reader.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {
// Everything one read holds, freed on every way out.
struct Reader {
    AVFormatContext *input = nullptr;
    AVCodecContext *decoder = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *scaler = nullptr;
    // The libraries' free functions accept null, so a read that stops half way releases just what
    // it had made.
    ~Reader() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&input);
    }
};
} // namespace

static bool fail(std::string *error, const std::string &message) {
    if (error) *error = message;
    return false;
}

// Takes every picture the decoder has ready; false on a decode error.
static bool receivePictures(Reader &reader, DecodedMovie *movie) {
    for (;;) {
        int result = avcodec_receive_frame(reader.decoder, reader.frame);
        // EAGAIN means the decoder wants another packet, EOF that it has been flushed and emptied;
        // neither is an error.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
        if (result < 0) return false;
        AVFrame *f = reader.frame;
        // Source and target sizes are equal, so only the pixel format changes. The context is
        // reused until a frame's size or format differs; then the call frees the old one, so its
        // result must replace `reader.scaler`.
        reader.scaler = sws_getCachedContext(
            reader.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
            f->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        if (!reader.scaler) return false;
        // Rows are packed without padding: a 640-pixel row takes 1920 bytes.
        std::vector<uint8_t> rgb(static_cast<size_t>(f->width) * f->height * 3);
        uint8_t *planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int pitches[4] = {f->width * 3, 0, 0, 0};
        sws_scale(reader.scaler, f->data, f->linesize, 0, f->height, planes, pitches);
        movie->frames.push_back(std::move(rgb));
        movie->pts.push_back(f->best_effort_timestamp);
        av_frame_unref(f);
    }
}

// `*movie` is emptied first; after a failure it keeps whatever was filled in before the failing
// step.
bool readMovie(const std::string &path, DecodedMovie *movie, std::string *error) {
    *movie = DecodedMovie();
    Reader reader;
    if (avformat_open_input(&reader.input, path.c_str(), nullptr, nullptr) < 0)
        return fail(error, "cannot open " + path);
    if (avformat_find_stream_info(reader.input, nullptr) < 0)
        return fail(error, "no stream information in " + path);
    int index = av_find_best_stream(reader.input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return fail(error, "no video stream in " + path);
    AVStream *stream = reader.input->streams[index];
    movie->formatName = reader.input->iformat->name;
    movie->codec = stream->codecpar->codec_id;
    movie->width = stream->codecpar->width;
    movie->height = stream->codecpar->height;
    // A zero numerator means the average rate is unknown.
    movie->frameRate =
        stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    movie->timeBase = stream->time_base;
    size_t matrixSize = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    if (matrix && matrixSize >= 9 * sizeof(int32_t)) {
        movie->displayMatrix.resize(9);
        memcpy(movie->displayMatrix.data(), matrix, 9 * sizeof(int32_t));
    }

    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return fail(error, "no decoder for " + path);
    reader.decoder = avcodec_alloc_context3(codec);
    reader.packet = av_packet_alloc();
    reader.frame = av_frame_alloc();
    if (!reader.decoder || !reader.packet || !reader.frame) return fail(error, "out of memory");
    if (avcodec_parameters_to_context(reader.decoder, stream->codecpar) < 0 ||
        avcodec_open2(reader.decoder, codec, nullptr) < 0)
        return fail(error, "cannot open the decoder of " + path);

    while (av_read_frame(reader.input, reader.packet) >= 0) {
        bool ours = reader.packet->stream_index == index;
        // Packets of other streams count as sent. Since the decoder is emptied after each packet,
        // the next send finds room for its input.
        int sent = ours ? avcodec_send_packet(reader.decoder, reader.packet) : 0;
        av_packet_unref(reader.packet);
        if (sent < 0 || !receivePictures(reader, movie))
            return fail(error, "decoding failed in " + path);
    }
    // A null packet starts the flush; without it, pictures the decoder still holds back for
    // reordering would be missing.
    if (avcodec_send_packet(reader.decoder, nullptr) < 0 || !receivePictures(reader, movie))
        return fail(error, "decoding the end failed in " + path);
    return true;
}

int brightnessAt(const DecodedMovie &movie, int frame, int x, int y) {
    if (frame < 0 || frame >= static_cast<int>(movie.frames.size()) || x < 0 || y < 0 ||
        x >= movie.width || y >= movie.height)
        return -1;
    // In a 640-pixel-wide picture, (2, 1) starts at byte (640 + 2) * 3 = 1926.
    const uint8_t *p = &movie.frames[frame][(static_cast<size_t>(y) * movie.width + x) * 3];
    return (p[0] + p[1] + p[2]) / 3;
}

int64_t inputStartUs(const std::string &path) {
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return INT64_MIN;
    // Stays at this value too when the file opens but its stream information can't be read.
    int64_t startUs = INT64_MIN;
    if (avformat_find_stream_info(input, nullptr) >= 0)
        startUs = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
    avformat_close_input(&input);
    return startUs;
}
