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
#include <string>
#include <vector>

#include "engine/engine.h"
#include "options/options.h"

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

// What gazeburn's output is made of: built by the program from its command line.
struct OutputSettings {
    const char *inputFileName = nullptr;        // probed for its frame rate and codec
    const AVInputFormat *inputFormat = nullptr; // -f, else -img's demuxer; null: probed
    int noVideo = 0;                            // -vn: blank frames at 25 fps
    const char *outputFileName = nullptr;
    int windowWidth = 640; // the encoder's size without a window
    int windowHeight = 480;
};

// Prepares the output named settings.outputFileName: format, video stream and encoder of
// the window's size (`screenSurface`) at the input's frame rate and the encoder picture.
// The settings are kept until finishOutput, for its messages.
// Prints the set-up messages; on a failure says why and returns the status the program
// ends with (EXIT_STATUS_OUTPUT_ERROR, or EXIT_STATUS_FAILURE when the stream cannot be
// created), else EXIT_STATUS_OK. The file itself, with the container header, is created
// by the first capture (or by finishOutput), so that nothing is written before the
// input has opened; a file that cannot be created ends the run then (status 4).
ExitStatus setUpOutput(const OutputSettings &settings);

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

// The output format of `fileName` by its extension; for an unknown one MPEG, after
// printing "Could not deduce output format from file extension: using MPEG." on
// standard output. Null only when the library has no MPEG muxer either.
const AVOutputFormat *guessOutputFormat(const char *fileName);

// --- capture ---

// Converts the whole of `screen` (scaled to the encoder's size when the window has been
// resized) into the encoder's picture and encodes it as the next frame, then writes what
// the encoder gives back. Prints the two debug lines of the frame on standard error.
// A screen that cannot be read repeats the previous picture, so the frame count still
// follows the shown pictures. A file that cannot be created or written is said once
// ("Could not open ...", "Error while writing video frame"); the recording stops there,
// the event loop is asked to end the run (postQuitEvent), and finishOutput returns 4.
void captureFrame(AVFormatContext *context, AVStream *stream, SDL_Surface *screen);

// afterPicture of gazeburn: the marker over the picture just shown, then the capture.
void burnMarkerAndCapture(PlaybackState *state);

// In place of the wave display: a black window with the marker, captured.
void showBlankFrame(PlaybackState *state);

// At exit, after the playback has stopped: drains the encoder, writes the trailer,
// closes the file and frees the encoder and everything else set up here. A file not
// created yet is created first when `inputOpened`, and never otherwise (the input gave
// nothing to render). Safe to call without a set-up; afterwards setUpOutput may run
// again. Returns 4 when the file could not be made or written (said on standard error,
// at the capture that failed or here); else 1, after saying so on standard error, when
// `videoOpened` (the movie has pictures) and not one frame was recorded; else 0.
int finishOutput(bool inputOpened = true, bool videoOpened = false);

// --- -offline: the frame-exact render ---
//
// `renderOffline` reads the movie itself (no window, no playback, no SDL) and writes
// every decoded picture once, at its own time, with the gaze marker burnt into its YUV
// planes and the audio copied or encoded. Three stages overlap: the reading thread
// demultiplexes and decodes (and handles the audio), the drawing thread lays each
// picture out and draws the marker, and the calling thread encodes and writes the file.

// What a render renders and how: built by the program from its command line; the
// render reads no other setting.
struct OfflineSettings {
    const char *inputFileName = nullptr;
    const char *outputFileName = nullptr;
    const AVInputFormat *inputFormat = nullptr; // -f, else -img's demuxer; null: probed
    int noAudio = 0;                            // -an
    int noVideo = 0;                            // -vn
    int64_t startTimeUs = NO_START_TIME;        // -ss
    int generatePts = 0;                        // -genpts
    // The decoders' settings; decoder.threadCount counts only when threadsGiven (-threads),
    // for the decoders and the video encoder alike; else each takes its own default.
    DecoderSettings decoder;
    bool threadsGiven = false;
    // -x/-y: the output frame is the window's layout of that size; else the movie's own.
    bool windowGiven = false;
    int windowWidth = 640;
    int windowHeight = 480;
    int noRotate = 0;         // -norotate: pictures as stored
    int64_t videoBitRate = 0; // -vb, bits per second; 0: constant quality
    // -memory, bytes: the budget libx264's threads must fit; 0: a quarter of the machine's
    // memory, at most half of what is free.
    int64_t memoryBytes = 0;
    // The marker: its fills (red, green, blue, alpha; null: grey and white), the side of
    // its square in pixels and its blend; hidden where no usable gaze is recorded, else
    // held at its last place.
    const uint8_t *markerOuter = nullptr;
    const uint8_t *markerInner = nullptr;
    int markerSize = 10;
    int markerAlpha = 76;
    bool hideMarkerInGazeGaps = true;
    // -subtitles, -sst: subtitle stream `subtitleNumber` drawn into the pictures.
    int subtitles = 0;
    int subtitleNumber = 0;
    // The corrected gaze for the picture of time `ptsSeconds` in movie pixels, or false
    // when none is usable there (control's correctedGazeAtPicture with a cursor of the
    // caller's in `gazeContext`, wired by app, since the renderer may not include the eye
    // data). Called on the drawing thread, in picture order. Null: no gaze anywhere.
    bool (*gazeAtPicture)(void *gazeContext, double ptsSeconds, int64_t movieStartUs,
                          int movieWidth, int movieHeight, int *movieX, int *movieY) = nullptr;
    void *gazeContext = nullptr;
};

// Renders settings.inputFileName into settings.outputFileName and returns the exit
// status: 0 when done; 1 without a video stream, for an input that does not open, or
// when stopped by SIGINT/SIGTERM (the file is finished first); 4 when the output cannot
// be made or written (what could be, is). The offsets file is never written.
int renderOffline(const OfflineSettings &settings);

// -offline's subtitles (-subtitles, -sst): subtitle stream `number` (counted from 0
// among the subtitle streams) of the movie, read from an input of its own opened on
// `fileName` (seeked to seekUs, input time, unless AV_NOPTS_VALUE). Null, after a
// message, when there is no such stream or it cannot be decoded: the render goes on
// without subtitles.
struct OfflineSubtitles;
OfflineSubtitles *openOfflineSubtitles(const char *fileName, const AVInputFormat *format,
                                       int number, int64_t seekUs,
                                       const DecoderSettings &decoderSettings);
// Draws into `picture` the subtitles in force at ptsSeconds (input time, like the
// picture's): bitmap cues and text events alike, reading the stream up to just past
// that time first. Pictures must come in time order. Only YUV 4:2:0 pictures are drawn
// on (a notice, once, for others). Does nothing for a null `subtitles`.
void drawOfflineSubtitles(OfflineSubtitles *subtitles, AVFrame *picture, AVRational sampleAspect,
                          double ptsSeconds);
void closeOfflineSubtitles(OfflineSubtitles **subtitles);

// Where the pictures go in the output frame.
struct OfflineLayout {
    int width, height;    // the output frame: even, at most one less than asked
    SDL_Rect pictureRect; // where the movie picture is scaled into
    bool letterboxed;     // -x/-y: black around pictureRect; else the picture fills it
    bool croppedColumn;   // the asked width was odd: its last column is dropped
    bool croppedRow;      // the same for the height
};
// The movie's own size (its pixels as they are) unless `windowGiven`; then the
// window's layout: the aspect rectangle (pictureAspect, computeDisplayRect) of the
// movie in a windowWidth × windowHeight frame. Odd sizes lose one column or row.
OfflineLayout computeOfflineLayout(int movieWidth, int movieHeight, AVRational sampleAspect,
                                   bool windowGiven, int windowWidth, int windowHeight);
// Output pixel of movie pixel (x, y), through the picture rectangle the way the window
// maps the gaze.
void mapMovieToOutput(const OfflineLayout &layout, int movieWidth, int movieHeight, int movieX,
                      int movieY, int *outputX, int *outputY);

// Whether the container keeps each picture's own time (.mp4, .mov, .mkv, ...) rather
// than needing a constant frame rate (.avi, MPEG-1/2 program streams, raw streams).
bool keepsPictureTimes(const AVOutputFormat *format, AVCodecID videoCodec);
// Whether the audio is copied into the container unchanged: a container that takes the
// codec; MPEG program streams only take MP2, MP3 and AC-3.
bool copiesAudio(const AVOutputFormat *format, AVCodecID audioCodec);
// The audio encoder used when the audio is not copied: MP2 for MPEG program streams,
// else AAC.
AVCodecID offlineAudioCodec(const AVOutputFormat *format);

// Frames the render will give: the stream's count when the container has one, else
// estimated from the duration and the average rate; 0 when neither is known.
int64_t estimateFrameCount(int64_t streamFrames, int64_t durationUs, AVRational averageRate);
// The progress line (without line end): percent, frames done of total, frames per
// second, speed as a multiple of real time and time left. Total 0 leaves out what
// needs it.
std::string formatProgressLine(int64_t framesDone, int64_t framesTotal, double elapsedSeconds,
                               double movieSecondsDone);

// --- -offline's threads and memory ---
//
// Without -threads the video decoder and libx264 get threads by the picture size and
// the machine: libx264 one thread per core counting its look-ahead's, at most one
// frame thread per 96 picture rows, fewer where the render would outgrow the memory
// budget (-memory, else a quarter of the machine's memory and at most half of what is
// free), and always five look-ahead pictures.

// The machine a render plans for.
struct OfflineMachine {
    int cores = 1;
    int64_t memoryBytes = 0;    // installed; 0 when unknown
    int64_t availableBytes = 0; // free for the taking now (MemAvailable); 0 when unknown
};
// This machine: av_cpu_count, the installed memory and /proc/meminfo's MemAvailable.
OfflineMachine probeOfflineMachine();

// The budget the render's whole memory is planned in: `givenBytes` (-memory) when
// positive, else a quarter of the machine's memory, no more than half of what is
// available; unlimited (INT64_MAX) when the machine tells neither.
int64_t offlineMemoryBudget(const OfflineMachine &machine, int64_t givenBytes);

// Frame threads of the video decoder for a `width` x `height` picture: 2 up to 1080p,
// one more for every three further 1080p pictures' worth of pixels (3 at 2160p); at
// least 1, at most `cores`.
int offlineDecoderThreads(int cores, int width, int height);

// libx264's thread and look-ahead counts.
struct OfflineEncoderPlan {
    int frameThreads = 1;       // x264 "threads"
    int lookaheadThreads = 1;   // x264 "lookahead-threads"
    int lookaheadPictures = 5;  // x264 "rc-lookahead"
    int64_t estimatedBytes = 0; // the render's whole peak memory as planned
    bool withinBudget = true;   // false: even one frame thread exceeds the budget
};
// The plan for encoding `width` x `height` pictures decoded at decodedWidth x
// decodedHeight by `decoderThreads` threads, on `cores` cores within `budgetBytes`:
// the look-ahead on a quarter of the cores (at least one, at most the frame threads);
// the cores it leaves as frame threads (at least two where there are two cores), no
// more than one per 96 rows (but two) and no more than the budget holds (at least one).
OfflineEncoderPlan planOfflineEncoder(int cores, int64_t budgetBytes, int decoderThreads,
                                      int decodedWidth, int decodedHeight, int width, int height);
// The render's peak memory in bytes as `plan` and `decoderThreads` would hold it.
int64_t estimateOfflineMemory(const OfflineEncoderPlan &plan, int decoderThreads,
                              int64_t decodedPixels, int64_t encodedPixels);
