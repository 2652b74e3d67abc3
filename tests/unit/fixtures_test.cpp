// Tests of the movie fixture generator: every preset is written, then read back and
// decoded with the media libraries, and compared with what the generator promises.
#include "fixtures/movie_fixture.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// What one stream of a written file turned out to hold.
struct DecodedStream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    AVRational containerAspect = {0, 1}; // the stream's, as the demuxer reports it
    std::vector<int32_t> displayMatrix;  // the stream's side data; empty without one
    AVRational decoderAspect = {0, 1};   // the decoded pictures'
    AVRational frameRate = {0, 1};
    // Audio only: these stay 0 where the codec parameters hold no such values, as in a video
    // stream.
    int sampleRate = 0, channels = 0;
    // Counted as packets leave the demuxer, before any decoding. The two time stamp counts are
    // compared with packets, so a test can demand that all packets carry a stamp or that none do.
    int packets = 0, packetsWithPts = 0, packetsWithDts = 0;
    // video
    std::vector<double> frameSeconds; // best-effort time stamps, NAN when unknown
    // Starts at 0, so a stream without decoded pictures also reads 0. The value means something
    // only once the number of pictures has been checked.
    int worstPixelError = 0;          // largest |Y/U/V - expected| at the probe points
    // Largest RGB error, as shown, beyond what the YUV error explains: the ideal RGB
    // colours and their YUV form must agree.
    int worstRgbExcess = 0;
    int framesMisread = 0; // frameIndexFromPicture disagreed with the order
    // audio, one vector of samples in [-1, 1] per channel
    std::vector<std::vector<float>> samples;
    // subtitles, one per decoded packet
    struct Cue {
        // Both times are on the movie's clock, in seconds, not relative to the packet.
        double startSeconds, endSeconds; // packet pts plus the display times
        int format, x, y, width, height;
        uint32_t centreColour; // palette entry (ARGB) at the rectangle's centre
        std::string text;
    };
    std::vector<Cue> cues;
};

// Result of decodeMovie. When opening or probing fails, the fields after that step keep these
// defaults. It owns the metadata dictionary through a raw pointer and frees it once, so pass it by
// reference: a copy would free the same dictionary again.
struct DecodedMovie {
    int openError = 0;       // avformat_open_input's result
    int streamInfoError = 0; // avformat_find_stream_info's result
    std::string demuxer;
    double durationSeconds = NAN;
    std::vector<DecodedStream> streams;
    AVDictionary *metadata = nullptr;
    ~DecodedMovie() { av_dict_free(&metadata); }
};

// Frees one codec context on every way out of decodeMovie, including an early return that leaves
// later entries null. It must not be copied, as two owners would free the same context.
struct Decoder {
    AVCodecContext *context = nullptr;
    ~Decoder() { avcodec_free_context(&context); }
};

// Folds one picture into the stream's running worst values, so a single bad frame among many stays
// visible at the end. The index is the picture's place in decoding output order, from 0, and picks
// the expected colours.
void checkPicture(const AVFrame *frame, const VideoTrack &track, int index, DecodedStream &out) {
    // The plane arithmetic below holds for 8-bit 4:2:0 only. Any other format is recorded as the
    // largest possible error, which exceeds every tolerance used in the tests, and the RGB and
    // frame number checks are skipped.
    if (frame->format != AV_PIX_FMT_YUV420P) {
        out.worstPixelError = 255;
        return;
    }
    // An RGB copy, as the player shows it, for the colours and the frame number.
    SwsContext *sws =
        sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<uint8_t> rgb(size_t(frame->width) * frame->height * 3);
    uint8_t *planes[1] = {rgb.data()};
    int linesizes[1] = {frame->width * 3};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, linesizes);
    sws_freeContext(sws);
    for (PixelPoint p : probePoints(track)) {
        uint8_t wantYuv[3], wantRgb[3];
        expectedYuv(track, index, p.x, p.y, wantYuv);
        expectedPixel(track, index, p.x, p.y, wantRgb);
        // Chroma planes have half the width and height: a point at (101, 51) reads luma at row 51,
        // column 101, but U and V at row 25, column 50. Rows are stepped by linesize because
        // decoders may pad them beyond the width.
        int gotYuv[3] = {frame->data[0][p.y * frame->linesize[0] + p.x],
                         frame->data[1][p.y / 2 * frame->linesize[1] + p.x / 2],
                         frame->data[2][p.y / 2 * frame->linesize[2] + p.x / 2]};
        const uint8_t *gotRgb = &rgb[(size_t(p.y) * frame->width + p.x) * 3];
        int yuvError = 0, rgbError = 0;
        for (int c = 0; c < 3; c++) {
            yuvError = std::max(yuvError, std::abs(gotYuv[c] - wantYuv[c]));
            rgbError = std::max(rgbError, std::abs(gotRgb[c] - wantRgb[c]));
        }
        // Both errors are the worst channel at this one point, so the allowance follows the local
        // YUV error. An RGB error of 8 beside a YUV error of 2 leaves 8 - 32 * 2 / 10 = 2 as
        // excess.
        out.worstPixelError = std::max(out.worstPixelError, yuvError);
        // A YUV level off moves an RGB channel by up to 3.2 levels.
        out.worstRgbExcess = std::max(out.worstRgbExcess, rgbError - 32 * yuvError / 10);
    }
    // A picture whose number cannot be read gives -1, which never equals an index and so counts as
    // misread too.
    if (frameIndexFromPicture(rgb.data(), linesizes[0], frame->width, frame->height) != index)
        out.framesMisread++;
}

// Appends one decoded frame to the per-channel sample vectors. Resizing to an unchanged channel
// count keeps what earlier frames added, so the vectors grow into the whole track.
void keepSamples(const AVFrame *frame, DecodedStream &out) {
    int channels = frame->ch_layout.nb_channels;
    out.samples.resize(channels);
    auto format = AVSampleFormat(frame->format);
    bool planar = av_sample_fmt_is_planar(format);
    // Mapping a planar format to its packed twin, such as FLTP to FLT, leaves one branch per
    // sample type below; the layout is handled by the plane and position alone.
    AVSampleFormat packed = av_get_packed_sample_fmt(format);
    for (int c = 0; c < channels; c++) {
        for (int i = 0; i < frame->nb_samples; i++) {
            // Planar audio has one plane per channel, packed audio has all channels in plane 0. In
            // packed stereo, sample 3 of channel 1 sits at 3 * 2 + 1 = 7.
            const uint8_t *base = frame->extended_data[planar ? c : 0];
            int at = planar ? i : i * channels + c;
            // A sample type not listed below is kept as silence, with the sample count still
            // right.
            float value = 0;
            if (packed == AV_SAMPLE_FMT_S16)
                value = reinterpret_cast<const int16_t *>(base)[at] / 32768.0f;
            else if (packed == AV_SAMPLE_FMT_FLT)
                value = reinterpret_cast<const float *>(base)[at];
            else if (packed == AV_SAMPLE_FMT_S32)
                value = float(reinterpret_cast<const int32_t *>(base)[at] / 2147483648.0);
            out.samples[c].push_back(value);
        }
    }
}

// Opens, demuxes and decodes the whole file. `spec` tells which video track each video
// stream came from, for the pixel checks (streams are written video first).
void decodeMovie(const std::string &path, const MovieSpec &spec, DecodedMovie &movie) {
    AVFormatContext *input = nullptr;
    movie.openError = avformat_open_input(&input, path.c_str(), nullptr, nullptr);
    // A failed avformat_open_input has already freed its context, so there is nothing to close yet
    // and the closer is made only after this line.
    if (movie.openError < 0) return;
    // Holds the address of the local pointer because avformat_close_input takes a pointer to it.
    // It closes the file on every later return, including those made by the ASSERT macros.
    std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> closer(&input,
                                                                            avformat_close_input);
    movie.streamInfoError = avformat_find_stream_info(input, nullptr);
    if (movie.streamInfoError < 0) return;
    movie.demuxer = input->iformat->name;
    // The container's duration is in microseconds, so 2,000,000 becomes 2.0. An unknown duration
    // stays NAN, which fails any EXPECT_NEAR.
    if (input->duration != AV_NOPTS_VALUE) movie.durationSeconds = input->duration / 1e6;
    // Copied because the demuxer's own dictionary goes away when the input is closed at the end of
    // this function.
    av_dict_copy(&movie.metadata, input->metadata, 0);

    // Both vectors get their final size here and never grow, so references into them stay valid
    // and no Decoder is copied.
    std::vector<Decoder> decoders(input->nb_streams);
    movie.streams.resize(input->nb_streams);
    for (unsigned i = 0; i < input->nb_streams; i++) {
        AVStream *stream = input->streams[i];
        DecodedStream &out = movie.streams[i];
        out.type = stream->codecpar->codec_type;
        out.codec = stream->codecpar->codec_id;
        out.width = stream->codecpar->width;
        out.height = stream->codecpar->height;
        out.containerAspect = stream->sample_aspect_ratio;
        size_t matrixSize = 0;
        const uint8_t *matrix =
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
        // A display matrix is nine 32-bit integers. Without one, or with another size, the vector
        // stays empty and so equals that of a track that asks for no matrix.
        if (matrix && matrixSize == 9 * sizeof(int32_t)) {
            out.displayMatrix.resize(9);
            memcpy(out.displayMatrix.data(), matrix, matrixSize);
        }
        // The average rate has a zero numerator when the demuxer could not work it out; the base
        // rate then stands in.
        out.frameRate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
        out.sampleRate = stream->codecpar->sample_rate;
        out.channels = stream->codecpar->ch_layout.nb_channels;
        const AVCodec *codec = avcodec_find_decoder(out.codec);
        // An ASSERT here returns from decodeMovie alone, which is possible because it returns
        // void. The calling test carries on with a failure recorded and with the streams filled in
        // so far.
        ASSERT_NE(codec, nullptr) << "no decoder for stream " << i;
        decoders[i].context = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoders[i].context, stream->codecpar);
        // Codec parameters do not include a time base, so the decoder has to be told the unit of
        // the packets' time stamps separately.
        decoders[i].context->pkt_timebase = stream->time_base;
        ASSERT_GE(avcodec_open2(decoders[i].context, codec, nullptr), 0);
    }

    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Takes every picture or sound frame that decoder i has ready. One packet may yield none or
    // several; the loop ends on any negative result, be it a need for more input, the end of the
    // stream or an error.
    auto receive = [&](unsigned i) {
        DecodedStream &out = movie.streams[i];
        AVStream *stream = input->streams[i];
        while (avcodec_receive_frame(decoders[i].context, frame) >= 0) {
            if (out.type == AVMEDIA_TYPE_VIDEO) {
                // Must be read before the push below: the number of pictures so far is the index
                // of this one, 0 for the first.
                int index = int(out.frameSeconds.size());
                // The best-effort stamp falls back on dts where packets have no pts, which gives
                // the dts-only preset usable picture times.
                int64_t ts = frame->best_effort_timestamp;
                out.frameSeconds.push_back(ts == AV_NOPTS_VALUE ? NAN
                                                                : ts * av_q2d(stream->time_base));
                out.decoderAspect = frame->sample_aspect_ratio;
                if (i < spec.video.size()) checkPicture(frame, spec.video[i], index, out);
            } else if (out.type == AVMEDIA_TYPE_AUDIO) {
                keepSamples(frame, out);
            }
            av_frame_unref(frame);
        }
    };
    // Subtitles go through the older one-call interface instead of send and receive. The lambda
    // reads the shared packet, so it has to run before the main loop unreferences it.
    auto decodeSubtitle = [&](unsigned i) {
        DecodedStream &out = movie.streams[i];
        AVSubtitle subtitle;
        int got = 0;
        // Nothing was decoded in these cases, so no cue is added.
        if (avcodec_decode_subtitle2(decoders[i].context, &subtitle, &got, packet) < 0 || !got)
            return;
        // Display times are milliseconds after the packet's pts. With a time base of 1/1000, a pts
        // of 1500 and an end display time of 500 give an end of 2.0 seconds.
        double start = packet->pts * av_q2d(input->streams[i]->time_base);
        DecodedStream::Cue cue = {start + subtitle.start_display_time / 1000.0,
                                  start + subtitle.end_display_time / 1000.0,
                                  subtitle.format,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  ""};
        // Only the first rectangle is kept. A subtitle without rectangles still adds a cue, with
        // zero geometry and empty text, so the cue count shows it.
        if (subtitle.num_rects > 0) {
            const AVSubtitleRect *r = subtitle.rects[0];
            cue.x = r->x;
            cue.y = r->y;
            cue.width = r->w;
            cue.height = r->h;
            // In a bitmap rectangle data[0] holds one palette index per pixel and data[1] the
            // palette of 32-bit colours. For 40 by 20 pixels the centre is row 10, column 20.
            if (r->type == SUBTITLE_BITMAP && r->w > 0 && r->h > 0) {
                uint8_t index = r->data[0][r->h / 2 * r->linesize[0] + r->w / 2];
                cue.centreColour = reinterpret_cast<const uint32_t *>(r->data[1])[index];
            }
            if (r->ass) cue.text = r->ass;
        }
        out.cues.push_back(cue);
        avsubtitle_free(&subtitle);
    };
    while (av_read_frame(input, packet) >= 0) {
        unsigned i = unsigned(packet->stream_index);
        DecodedStream &out = movie.streams[i];
        // Counted before decoding, so a packet that the decoder refuses is included although it
        // yields no frame.
        out.packets++;
        out.packetsWithPts += packet->pts != AV_NOPTS_VALUE;
        out.packetsWithDts += packet->dts != AV_NOPTS_VALUE;
        // Receiving after each accepted packet empties the decoder, so the next send is not turned
        // away for want of room.
        if (out.type == AVMEDIA_TYPE_SUBTITLE)
            decodeSubtitle(i);
        else if (avcodec_send_packet(decoders[i].context, packet) >= 0)
            receive(i);
        av_packet_unref(packet);
    }
    // A null packet marks the end of the stream and makes the decoder release the frames it still
    // holds back for reordering or delay. Without it the last pictures and samples would be
    // missing and the counts too low. Subtitles never entered this interface, so they are left
    // out.
    for (unsigned i = 0; i < input->nb_streams; i++) {
        if (movie.streams[i].type == AVMEDIA_TYPE_SUBTITLE) continue;
        avcodec_send_packet(decoders[i].context, nullptr);
        receive(i);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
}

// Gives each test its own directory and removes it afterwards, also when an ASSERT ended the test
// early.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

// ---------------------------------------------------------------------------------
// Presets

struct PresetCase {
    const char *name;
    // A plain function pointer carries no default arguments, so a maker with further parameters
    // needs a lambda around it, and that lambda must capture nothing.
    MovieSpec (*make)(const std::string &path, double seconds);
    const char *file;
    // FFmpeg lists several names for one demuxer, such as "matroska,webm", and the one that reads
    // MP4 begins with "mov"; hence only a prefix is compared.
    const char *demuxer; // prefix of the input format's name
    // Video packets: do they carry pts, dts? (true for all others)
    bool videoPts, videoDts;
    // Read only while looping over video tracks, so presets without video can leave it at 0.
    int pixelTolerance; // per Y/U/V level at the probe points
};

const PresetCase presetCases[] = {
    {"videoOnly", videoOnlyMovie, "v.avi", "avi", true, true, 6},
    {"audioVideo", audioVideoMovie, "av.mkv", "matroska", true, true, 6},
    {"audioOnly", audioOnlyMovie, "a.wav", "wav", true, true, 0},
    {"twoVideoStreams", twoVideoStreamsMovie, "vv.mkv", "matroska", true, true, 6},
    {"twoAudioStreams", twoAudioStreamsMovie, "aa.mov", "mov", true, true, 6},
    {"surroundAudio", surroundAudioMovie, "s.mov", "mov", true, true, 6},
    {"palAnamorphic", palAnamorphicMovie, "pal.mkv", "matroska", true, true, 6},
    {"noTimestamps", noTimestampsMovie, "raw.h264", "h264", false, false, 6},
    {"dtsOnly", dtsOnlyMovie, "dts.avi", "avi", false, true, 6},
    {"subtitled", subtitledMovie, "sub.mkv", "matroska", true, true, 6},
    {"subtitleOnly", subtitleOnlyMovie, "subonly.mkv", "matroska", true, true, 0},
    {"rotated", [](const std::string &path, double seconds) { return rotatedMovie(path, seconds); },
     "rot.mp4", "mov", true, true, 6},
};

// GoogleTest finds this by argument lookup, which needs it in the same namespace as PresetCase.
// Failure messages then show the preset's name instead of the struct's bytes.
void PrintTo(const PresetCase &c, std::ostream *os) {
    *os << c.name;
}

class PresetTest : public ::testing::TestWithParam<PresetCase> {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

// Rising zero crossings per second give the tone's frequency. The hysteresis keeps the
// codec noise in the padded silence at the ends from counting.
double toneFrequency(const std::vector<float> &samples, int sampleRate) {
    // A crossing counts only when a sample above 0.1 follows one below -0.1, so noise between
    // these limits is ignored and the tone has to exceed them.
    int rising = 0;
    bool low = false;
    for (float s : samples) {
        if (s < -0.1f) low = true;
        if (low && s > 0.1f) {
            rising++;
            low = false;
        }
    }
    // Padding is part of the length and lowers the result: 880 crossings in 97,024 samples at
    // 48,000 Hz give 435.4 rather than 440, so callers must compare with a tolerance. No samples
    // at all give NAN.
    return rising * double(sampleRate) / double(samples.size());
}

double peak(const std::vector<float> &samples) {
    float p = 0;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

TEST_P(PresetTest, FileHoldsWhatTheSpecDescribes) {
    const PresetCase &c = GetParam();
    const double seconds = 2;
    MovieSpec spec = c.make(dir + "/" + c.file, seconds);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;

    DecodedMovie movie;
    decodeMovie(spec.path, spec, movie);
    ASSERT_EQ(movie.openError, 0);
    ASSERT_GE(movie.streamInfoError, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(movie.demuxer.rfind(c.demuxer, 0), 0u) << movie.demuxer;
    ASSERT_EQ(movie.streams.size(), spec.video.size() + spec.audio.size() + spec.subtitles.size());
    // The length is not compared where the video has no pts, nor for a movie of subtitles alone.
    if (c.videoPts && !(spec.video.empty() && spec.audio.empty())) {
        EXPECT_NEAR(movie.durationSeconds, seconds, 0.05);
    }

    for (size_t i = 0; i < spec.video.size(); i++) {
        SCOPED_TRACE("video stream " + std::to_string(i));
        const VideoTrack &track = spec.video[i];
        const DecodedStream &s = movie.streams[i];
        ASSERT_EQ(s.type, AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(s.codec, track.codec);
        EXPECT_EQ(s.width, track.width);
        EXPECT_EQ(s.height, track.height);
        // Fractions are compared by value, so 2/2 equals 1/1. This aspect comes from the decoded
        // pictures and is checked for every preset, the container's only where packets carry pts.
        EXPECT_EQ(av_cmp_q(s.decoderAspect, track.sampleAspect), 0);
        if (c.videoPts) {
            EXPECT_EQ(av_cmp_q(s.containerAspect, track.sampleAspect), 0);
        }
        EXPECT_EQ(av_cmp_q(s.frameRate, track.frameRate), 0)
            << s.frameRate.num << "/" << s.frameRate.den;
        // The pictures stay as drawn; the matrix says how they are shown.
        EXPECT_EQ(s.displayMatrix, track.displayMatrix);
        // All or nothing: a file in which just some packets are stamped fails either way.
        EXPECT_EQ(s.packetsWithPts, c.videoPts ? s.packets : 0);
        EXPECT_EQ(s.packetsWithDts, c.videoDts ? s.packets : 0);

        // At 25 pictures a second, 2 seconds must give exactly 50. Being an ASSERT, it also keeps
        // the error checks below from passing on an empty stream, whose worst values are 0.
        ASSERT_EQ(int(s.frameSeconds.size()), std::lround(seconds * av_q2d(track.frameRate)));
        EXPECT_EQ(frameCount(spec, track), int(s.frameSeconds.size()));
        EXPECT_LE(s.worstPixelError, c.pixelTolerance);
        EXPECT_LE(s.worstRgbExcess, 3);
        EXPECT_EQ(s.framesMisread, 0);
        if (c.videoPts || c.videoDts) {
            // Picture k is due at k / rate, so picture 10 at 25 a second belongs at 0.4 s. The 2
            // ms allowed cover containers that store whole milliseconds.
            double period = av_q2d(av_inv_q(track.frameRate));
            for (size_t k = 0; k < s.frameSeconds.size(); k++)
                ASSERT_NEAR(s.frameSeconds[k], k * period, 0.002) << "frame " << k;
        }
    }

    for (size_t j = 0; j < spec.audio.size(); j++) {
        SCOPED_TRACE("audio stream " + std::to_string(j));
        const AudioTrack &track = spec.audio[j];
        // Streams lie in the order video, audio, subtitles, so an audio index is offset by the
        // number of video tracks.
        const DecodedStream &s = movie.streams[spec.video.size() + j];
        ASSERT_EQ(s.type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(s.codec, track.codec);
        EXPECT_EQ(s.sampleRate, track.sampleRate);
        ASSERT_EQ(s.channels, track.channels);
        ASSERT_EQ(int(s.samples.size()), track.channels);
        int64_t want = std::llround(seconds * track.sampleRate);
        EXPECT_EQ(sampleCount(spec, track), want);
        // PCM is lossless, so it must return the exact number of samples, each less than two
        // 16-bit steps from the formula. Other codecs are judged by length, frequency and peak
        // only.
        bool exact = track.codec == AV_CODEC_ID_PCM_S16LE;
        for (int ch = 0; ch < track.channels; ch++) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const std::vector<float> &got = s.samples[ch];
            if (exact) {
                ASSERT_EQ(int64_t(got.size()), want);
                double worst = 0;
                for (int64_t k = 0; k < want; k++)
                    worst = std::max(worst, std::fabs(got[k] - expectedSample(track, k, ch)));
                EXPECT_LT(worst, 2.0 / 32768);
            } else {
                // Lossy codecs add priming and pad the last frame; the tone must survive.
                EXPECT_NEAR(double(got.size()), double(want), 2048.0);
                EXPECT_NEAR(toneFrequency(got, track.sampleRate), track.toneHz, 5.0);
                EXPECT_NEAR(peak(got), track.amplitude, 0.05);
            }
        }
    }

    for (size_t t = 0; t < spec.subtitles.size(); t++) {
        SCOPED_TRACE("subtitle stream " + std::to_string(t));
        const SubtitleTrack &track = spec.subtitles[t];
        // Subtitle streams come last, after all video and audio.
        const DecodedStream &s = movie.streams[spec.video.size() + spec.audio.size() + t];
        ASSERT_EQ(s.type, AVMEDIA_TYPE_SUBTITLE);
        EXPECT_EQ(s.codec, track.codec);
        ASSERT_EQ(s.cues.size(), track.cues.size());
        ASSERT_FALSE(track.cues.empty());
        bool bitmap = track.codec == AV_CODEC_ID_DVD_SUBTITLE;
        for (size_t k = 0; k < track.cues.size(); k++) {
            SCOPED_TRACE("cue " + std::to_string(k));
            const SubtitleCue &want = track.cues[k];
            const DecodedStream::Cue &got = s.cues[k];
            EXPECT_NEAR(got.startSeconds, want.startSeconds, 0.001);
            // DVD subtitles count their end in steps of 1024/90,000 s, rounded down.
            double endStep = bitmap ? 1024 / 90000.0 : 0;
            // For a bitmap cue asked to end at 2.0 s the two checks accept an end above about
            // 1.9876 and up to 2.001; for text only the 1 ms on each side remains.
            EXPECT_LE(got.endSeconds, want.endSeconds + 0.001);
            EXPECT_GT(got.endSeconds, want.endSeconds - endStep - 0.001);
            EXPECT_EQ(got.format, bitmap ? 0 : 1);
            if (bitmap) {
                EXPECT_EQ(got.x, want.x);
                EXPECT_EQ(got.y, want.y);
                EXPECT_EQ(got.width, want.width);
                EXPECT_EQ(got.height, want.height);
                // The spec stores red, green, blue, alpha, while the decoded palette entry has
                // alpha in the top byte: {255, 128, 0, 255} becomes 0xFFFF8000.
                uint32_t argb = uint32_t(want.rgba[3]) << 24 | uint32_t(want.rgba[0]) << 16 |
                                uint32_t(want.rgba[1]) << 8 | want.rgba[2];
                EXPECT_EQ(got.centreColour, argb) << std::hex << got.centreColour;
            } else {
                // The decoder wraps the words in a whole ASS event line with its other fields, so
                // the text is searched for rather than compared.
                EXPECT_NE(got.text.find(want.text), std::string::npos) << got.text;
            }
        }
    }
}

// The last argument turns each preset's name into the test's name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Presets, PresetTest, ::testing::ValuesIn(presetCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two streams of one movie must be told apart by their pictures.
TEST(PictureContent, PatternsAndFramesAreDistinguishable) {
    VideoTrack a, b;
    b.pattern = 1;
    uint8_t ca[3], cb[3];
    for (int corner = 0; corner < 4; corner++) {
        // The low bit of corner picks left or right, the high bit top or bottom: corner 2 is (0,
        // height - 1).
        int x = corner % 2 ? a.width - 1 : 0, y = corner / 2 ? a.height - 1 : 0;
        expectedPixel(a, 0, x, y, ca);
        expectedPixel(b, 0, x, y, cb);
        int distance = std::abs(ca[0] - cb[0]) + std::abs(ca[1] - cb[1]) + std::abs(ca[2] - cb[2]);
        EXPECT_GE(distance, 120) << "corner " << corner;
    }
    // Backgrounds of 64 consecutive frames differ by a full step in some channel.
    for (int i = 0; i < 64; i++) {
        // Compares each pair once. A pair passes if a single channel differs by 60 or more,
        // whatever the other two do.
        for (int j = i + 1; j < 64; j++) {
            backgroundColour(i, ca);
            backgroundColour(j, cb);
            int step = std::max(
                {std::abs(ca[0] - cb[0]), std::abs(ca[1] - cb[1]), std::abs(ca[2] - cb[2])});
            ASSERT_GE(step, 60) << i << " vs " << j;
        }
    }
}

// The frame number is read back from the picture at any display size, and a picture
// without the bit cells is refused rather than misread.
TEST(PictureContent, FrameIndexReadsBackAtAnySize) {
    VideoTrack track{};
    track.width = 720;
    track.height = 576;
    // In twelve binary digits 4095 is all ones, while 2730 and 1365 alternate ones and zeros in
    // opposite phase, so each of these digits is read back both set and clear.
    struct Case {
        int frame, width, height;
    } cases[] = {{0, 720, 576}, {1, 720, 576}, {4095, 720, 576}, {2730, 640, 480}, {1365, 96, 72}};
    for (const Case &c : cases) {
        std::vector<uint8_t> rgb(size_t(c.width) * c.height * 3);
        // Draws the picture at display size by taking the nearest track pixel at or before each
        // point: at 96 by 72, pixel (48, 36) shows the track's (360, 288).
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                expectedPixel(track, c.frame, x * track.width / c.width,
                              y * track.height / c.height, &rgb[(size_t(y) * c.width + x) * 3]);
        EXPECT_EQ(frameIndexFromPicture(rgb.data(), c.width * 3, c.width, c.height), c.frame)
            << c.width << "x" << c.height;
    }
    std::vector<uint8_t> grey(320 * 240 * 3, 128);
    EXPECT_EQ(frameIndexFromPicture(grey.data(), 320 * 3, 320, 240), -1);
}

// ---------------------------------------------------------------------------------
// Settings of MovieSpec that no preset uses

using MovieSpecTest = TempDir;

TEST_F(MovieSpecTest, StartTimeAndTagsReachTheFile) {
    MovieSpec spec = audioVideoMovie(dir + "/tagged.mkv", 1);
    spec.startSeconds = 1.2;
    spec.metadata = {{"title", "Fixture"}, {"artist", "Tests"}, {"date", "2014"}};
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    DecodedMovie movie;
    decodeMovie(spec.path, spec, movie);
    ASSERT_EQ(movie.openError, 0);
    ASSERT_EQ(movie.streams.size(), 2u);
    ASSERT_FALSE(movie.streams[0].frameSeconds.empty());
    // The start time moves the pictures themselves: the first one is stamped 1.2 s, not 0.
    EXPECT_NEAR(movie.streams[0].frameSeconds[0], 1.2, 0.002);
    for (const auto &[key, value] : spec.metadata) {
        // With no flags the key is matched without regard to case. Only the tags asked for are
        // looked up, so others that a muxer adds do no harm.
        AVDictionaryEntry *entry = av_dict_get(movie.metadata, key.c_str(), nullptr, 0);
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ(std::string(entry->value), value);
    }
}

TEST_F(MovieSpecTest, LargeMovieUsesTheAskedSizeAndCodec) {
    MovieSpec spec = largeMovie(dir + "/large.mp4", 0.5, 640, 360, 30, AV_CODEC_ID_H264);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    DecodedMovie movie;
    decodeMovie(spec.path, spec, movie);
    ASSERT_EQ(movie.openError, 0);
    ASSERT_EQ(movie.streams.size(), 2u);
    const DecodedStream &v = movie.streams[0];
    EXPECT_EQ(v.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 360);
    // Half a second at 30 pictures a second.
    EXPECT_EQ(int(v.frameSeconds.size()), 15);
    EXPECT_LE(v.worstPixelError, 6);
    EXPECT_LE(v.worstRgbExcess, 3);
    EXPECT_EQ(v.framesMisread, 0);
    EXPECT_EQ(movie.streams[1].codec, AV_CODEC_ID_AAC);
}

// Reads packets without decoding them, since the key frame flag is set on the packet. Each packet
// of stream 0 counts as one picture.
TEST_F(MovieSpecTest, SparseKeyFramesComeEveryFiveSecondsOnly) {
    MovieSpec spec = sparseKeyFramesMovie(dir + "/sparse.mkv", 12);
    std::string error;
    ASSERT_TRUE(writeMovie(spec, &error)) << error;
    AVFormatContext *input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, spec.path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    EXPECT_EQ(input->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
    std::vector<int> keyFrames; // picture numbers
    int pictures = 0;
    AVPacket *packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
        if (packet->stream_index == 0) {
            // Recorded before the count goes up, so picture numbers start at 0.
            if (packet->flags & AV_PKT_FLAG_KEY) keyFrames.push_back(pictures);
            pictures++;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    // 300 pictures in 12 seconds are 25 a second, so five seconds are 125 pictures. Key frames
    // fall on 0, 125 and 250; the next would be 375, past the end.
    EXPECT_EQ(pictures, 300);
    EXPECT_EQ(keyFrames, (std::vector<int>{0, 125, 250}));
}

// Every case starts from the same good movie and spoils one setting, so the refusal can be put
// down to that setting.
TEST_F(MovieSpecTest, BadSpecsAreRefusedWithAMessageAndNoFile) {
    auto noStreams = [](MovieSpec &s) {
        s.video.clear();
        s.audio.clear();
    };
    auto oddSize = [](MovieSpec &s) { s.video[0].width = 321; };
    auto noLength = [](MovieSpec &s) { s.seconds = 0; };
    auto badFormat = [](MovieSpec &s) { s.format = "no-such-format"; };
    auto badDir = [](MovieSpec &s) { s.path = "/nonexistent-dir/x.mkv"; };
    auto noEncoder = [](MovieSpec &s) { s.video[0].codec = AV_CODEC_ID_INDEO3; };
    auto badPattern = [](MovieSpec &s) { s.video[0].pattern = 7; };
    auto badChannels = [](MovieSpec &s) { s.audio[0].channels = 0; };
    // Refused by the muxer only when the header is written, after the file was created.
    auto twoStreamsInRaw = [](MovieSpec &s) {
        // The audio track stays, which makes two streams, and the codec is set to suit the raw
        // format so that the stream count is what is wrong.
        s.format = "h264";
        s.video[0].codec = AV_CODEC_ID_H264;
    };
    auto overlappingCues = [](MovieSpec &s) {
        // The base movie has no subtitles, so this adds one default track to fill.
        s.subtitles.resize(1);
        s.subtitles[0].cues = subtitleCues(3, 0);
        s.subtitles[0].cues[1].startSeconds = 0.5;
    };
    auto cueOutside = [](MovieSpec &s) {
        s.subtitles.resize(1);
        s.subtitles[0].cues = subtitleCues(3, 0);
        s.subtitles[0].cues[0].x = 300;
    };
    struct Case {
        const char *name;
        // As a plain function pointer this takes only lambdas that capture nothing.
        void (*change)(MovieSpec &);
    } cases[] = {{"no streams", noStreams},
                 {"odd size", oddSize},
                 {"no length", noLength},
                 {"unknown format", badFormat},
                 {"missing directory", badDir},
                 {"no encoder", noEncoder},
                 {"pattern out of range", badPattern},
                 {"no channels", badChannels},
                 {"two streams in a raw format", twoStreamsInRaw},
                 {"overlapping cues", overlappingCues},
                 {"cue outside the picture", cueOutside}};
    for (const Case &c : cases) {
        MovieSpec spec = audioVideoMovie(dir + "/" + c.name + ".mkv", 1);
        c.change(spec);
        std::string error;
        EXPECT_FALSE(writeMovie(spec, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // Uses the path after the change, which one case replaces. A file created before the muxer
        // refused must be gone again as well.
        EXPECT_FALSE(fileExists(spec.path)) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// Broken files

struct CorruptCase {
    const char *name;
    CorruptKind kind;
    const char *file;
    // The exact FFmpeg error code expected from opening, not merely a negative number.
    int openError;        // 0: opens
    bool streamInfoFails; // after a successful open
};

// The same kind of damage surfaces differently by file extension: some formats refuse to open,
// with differing codes, while the raw H.264 case opens and fails only when stream information is
// sought.
const CorruptCase corruptCases[] = {
    {"unknownFormatAvi", CorruptKind::unknownFormat, "x.avi", AVERROR_INVALIDDATA, false},
    {"unknownFormatMkv", CorruptKind::unknownFormat, "x.mkv", AVERROR_INVALIDDATA, false},
    {"unknownFormatMp3", CorruptKind::unknownFormat, "x.mp3", AVERROR(EINVAL), false},
    {"unknownFormatH264", CorruptKind::unknownFormat, "x.h264", 0, true},
    {"cutHeader", CorruptKind::cutHeader, "x.mkv", AVERROR(EIO), false},
    {"truncated", CorruptKind::truncated, "x.mkv", 0, false},
};

void PrintTo(const CorruptCase &c, std::ostream *os) {
    *os << c.name;
}

class CorruptTest : public ::testing::TestWithParam<CorruptCase> {
  protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST_P(CorruptTest, FailsTheWayItSays) {
    const CorruptCase &c = GetParam();
    std::string path = dir + "/" + c.file, error;
    ASSERT_TRUE(writeCorruptMovie(path, &error, c.kind)) << error;
    DecodedMovie movie;
    // Never written here. It describes the undamaged movie, giving decodeMovie the colours to
    // expect and the test the full number of pictures.
    MovieSpec full = audioVideoMovie(path, 2);
    decodeMovie(path, full, movie);
    EXPECT_EQ(movie.openError, c.openError);
    // After a failed open there are no streams to look at, so the rest concerns files that open.
    if (c.openError != 0) return;
    EXPECT_EQ(movie.streamInfoError < 0, c.streamInfoFails);
    if (c.kind == CorruptKind::truncated) {
        // It opens and plays correct pictures, but fewer than the whole movie has.
        ASSERT_EQ(movie.streams.size(), 2u);
        size_t frames = movie.streams[0].frameSeconds.size();
        EXPECT_GT(frames, 5u);
        EXPECT_LT(int(frames), frameCount(full, full.video[0]));
        EXPECT_LE(movie.streams[0].worstPixelError, 6);
        EXPECT_EQ(movie.streams[0].framesMisread, 0);
    }
    // Only the file itself is left behind.
    EXPECT_FALSE(fileExists(path + ".whole"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CorruptTest, ::testing::ValuesIn(corruptCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

// The rotation preset's matrix reads back as the angle asked for, mirrored or not.
TEST(RotatedMovie, MatrixNamesTheAskedTurn) {
    struct Case {
        double degrees;
        bool mirrored;
        int a, b, c, d; // the matrix's 2 by 2 part, in whole units
    };
    // Clockwise quarter (-90): (x, y) -> (-y, x); the mirror then negates x'.
    const Case cases[] = {{-90, false, 0, 1, -1, 0},
                          {90, false, 0, -1, 1, 0},
                          {180, false, -1, 0, 0, -1},
                          {0, true, -1, 0, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.degrees) + (c.mirrored ? " mirrored" : ""));
        // Only the returned spec is examined; nothing is written under this name.
        MovieSpec spec = rotatedMovie("unused.mp4", 1, c.degrees, c.mirrored);
        ASSERT_EQ(spec.video.size(), 1u);
        const std::vector<int32_t> &m = spec.video[0].displayMatrix;
        ASSERT_EQ(m.size(), 9u);
        // The matrix has three entries per row, so its 2 by 2 part sits at 0, 1, 3 and 4. These
        // are 16.16 fixed-point numbers, with 65536 standing for 1. A point maps to x' = a * x + c
        // * y and y' = b * x + d * y, so the first case gives (-y, x).
        EXPECT_EQ(m[0], c.a * 65536);
        EXPECT_EQ(m[1], c.b * 65536);
        EXPECT_EQ(m[3], c.c * 65536);
        EXPECT_EQ(m[4], c.d * 65536);
    }
}
