// gazeburn's output movie: the muxer and encoder set up at start-up, the capture of the
// window into one encoded frame per shown picture or blank frame, and the finishing of
// the file at exit.
//
// Everything here runs on the main thread: set-up before the playback exists, the
// captures inside the refresh, the finishing after the playback has stopped. The output
// is recorded from the window surface, so the marker is burnt in as it was drawn.
#pragma once

#include <SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <vector>

struct PlaybackState;

// --- globals, set by setUpOutput and cleared again by finishOutput ---

extern const AVOutputFormat *outputFormat; // from the file name, or "mpeg"
extern AVFormatContext *outputContext;     // the output movie
extern AVStream *outputVideoStream;        // null when the format has no video codec
extern AVCodecContext *outputEncoder;      // the encoder of outputVideoStream
extern AVFrame *encoderPicture;            // the encoder's picture, refilled per capture
extern int64_t capturedFrameCount;         // frames handed to the encoder so far
// Codec of the input's first video stream, learnt by the probe of setUpOutput for the
// per-frame debug line; AV_CODEC_ID_NONE when the input has no video (or was not probed).
extern AVCodecID inputVideoCodecId;

// --- set-up ---

// Prepares the output named `outputFileName`: format, video stream and encoder of the
// window's size (`screenSurface`) at the input's frame rate and the encoder picture.
// Prints the set-up messages; ends the process on every failure (status 4, or 1 when
// the stream cannot be created). The file itself, with the container header, is created
// by the first capture (or by finishOutput), so that nothing is written before the
// input has opened; a file that cannot be created ends the process then (status 4).
void setUpOutput();

// The first video stream of `fileName` opened with `format` (null: probed): its frame
// rate (average, else the stream's base rate) and codec. {0, 1} and AV_CODEC_ID_NONE
// when it has none, cannot be opened, or the name is "pipe:" (reading it would take
// the input away from the playback). Prints nothing.
AVRational probeInputVideo(const char *fileName, const AVInputFormat *format, AVCodecID *codecId);

// The output frame rates to try, best first, for an input of `inputRate` and an encoder
// that offers the rates `supported` (null: any; else ending with {0, 0}): the input's
// rate, then the offered ones nearest to it first, then 25 (the only one when the input
// has no usable rate). Rates outside (0, 240] fps count as unusable; the input's rate
// is reduced to a denominator that fits in 16 bits.
std::vector<AVRational> outputFrameRateCandidates(AVRational inputRate,
                                                  const AVRational *supported);

// Whether the encoder must put its headers in the stream's extra data: for the formats
// named exactly "mp4", "mov" and "3gp", and for every muxer that asks for it.
bool needsGlobalHeader(const AVOutputFormat *format);

// --- capture ---

// Converts the whole of `screen` (scaled to the encoder's size when the window has been
// resized) into the encoder's picture and encodes it as the next frame, then writes what
// the encoder gives back. Prints the two debug lines of the frame on standard error.
// A screen that cannot be read repeats the previous picture, so the frame count still
// follows the shown pictures. A muxer error ends the process with status 4.
void captureFrame(AVFormatContext *context, AVStream *stream, SDL_Surface *screen);

// afterPicture of gazeburn: the marker over the picture just shown, then the capture.
void burnMarkerAndCapture(PlaybackState *state);

// In place of the wave display: a black window with the marker, captured.
void showBlankFrame(PlaybackState *state);

// At exit, after the playback has stopped: drains the encoder, writes the trailer,
// closes the file and frees the encoder and everything else set up here. A file not
// created yet is created first when `inputOpened`, and never otherwise (the input gave
// nothing to render). Safe to call without a set-up; afterwards setUpOutput may run
// again.
void finishOutput(bool inputOpened = true);
