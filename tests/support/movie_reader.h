// Reads a movie back through the media libraries: the facts of its first video stream
// and every picture of it, decoded to the end and converted to packed RGB24.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/rational.h>
}

struct DecodedMovie {
    std::string formatName; // the demuxer's short name
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    AVRational frameRate = {0, 1};            // average rate, else the stream's base rate
    std::vector<std::vector<uint8_t>> frames; // width × 3 bytes per row, top row first
    std::vector<int64_t> pts;                 // best-effort time stamps, stream time base
    AVRational timeBase = {0, 1};
    std::vector<int32_t> displayMatrix; // the stream's display matrix; empty without one
};

// False with a message in *error when the file does not open, has no video stream or
// a decode call fails (a broken stream is reported, not skipped).
bool readMovie(const std::string &path, DecodedMovie *movie, std::string *error);

// Mean of R, G and B of pixel (x, y) of a frame of `movie`; -1 outside the picture.
int brightnessAt(const DecodedMovie &movie, int frame, int x, int y);

// The start time the demuxer reports for the file (microseconds), 0 when it gives
// none; INT64_MIN when the file does not open.
int64_t inputStartUs(const std::string &path);
