// The window, the gaze marker and the picture display.
//
// The window, the marker and the player's picture, wave and subtitle display run on
// the main thread only (start-up, the event loop and the refresh it dispatches);
// nothing is locked. The layout, the bitmap subtitle blending and the text-subtitle
// renderer, which touch only what they are given, also serve -offline's threads.
// Movie coordinates are pixels of the video
// decoder's picture as shown (turned as the movie's display matrix says, unless
// -norotate); window coordinates are pixels of the window surface, whose size
// the playback keeps as `displayWidth` by `displayHeight`.
#pragma once

#include <SDL.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

struct AVFrame;
struct ass_image;
struct TextSubtitleRenderer;
struct AVSubtitleRect;
struct PlaybackState;

// --- globals, written by start-up and by the window resize ---

extern SDL_Window *mainWindow;     // null with -nodisp
extern SDL_Surface *screenSurface; // the window's surface; null with -nodisp
// The marker (10 by 10 and blended at 76/255 unless -markersize and -markeralpha say
// otherwise), in the screen's pixel format; created once
// and kept until the process ends. Null until created (or if creation failed).
extern SDL_Surface *gazeMarker;
// The marker's centre in window pixels (x, y); w and h are `markerSize`. Keeps its last
// value while no gaze position is known.
extern SDL_Rect markerRect;

// --- coordinate mapping ---

// `value` pinned to the range of int: pixel sums and products that may leave it.
int clampToInt(int64_t value);

// One axis of either mapping: value × (to ÷ from), the ratio taken first in double,
// the product cut toward zero. No bounds: outside maps to outside.
int mapCoordinate(int value, int fromSize, int toSize);

// Window pixels to movie pixels and back, through the rectangle the current playback's
// picture is shown in (`pictureDisplayRect` of the latest decoded picture's size and
// sample aspect ratio in the window): on each axis the rectangle's offset plus
// mapCoordinate between the picture's size and the rectangle's. Where the rectangle
// fills the window this is the plain ratio of the two sizes. Without a playback, an
// open video decoder, a known size on both sides or a rectangle to show the picture in,
// the outputs are left untouched (callers pass initialised outputs).
// windowToMovie returns whether the window point lies on the shown picture; a point in
// the bars beside it is mapped all the same (a point just outside may be cut toward
// zero onto the picture's edge column or row), but it names no picture pixel.
bool windowToMovie(int windowX, int windowY, int *movieX, int *movieY);
void movieToWindow(int movieX, int movieY, int *windowX, int *windowY);
// The movie-to-rectangle half of that mapping for any rectangle a movieWidth ×
// movieHeight picture is shown in: rect's offset plus mapCoordinate per axis, pinned
// to int. Shared by the window and by renders that lay the picture out themselves.
void mapMovieToRect(const SDL_Rect &rect, int movieWidth, int movieHeight, int movieX, int movieY,
                    int *outX, int *outY);

// --- surfaces ---

// Lock or unlock `surface` when SDL requires it before its pixels are touched. A
// failed lock is reported ("ERROR: Couldn't lock surface.") and drawing goes on.
void lockIfNeeded(SDL_Surface *surface);
void unlockIfNeeded(SDL_Surface *surface);

// The inner square of a marker of side `size`: (2, 2, 5, 5) of 10, in proportion (at
// least one pixel).
SDL_Rect markerInnerRect(int size);

// Creates `gazeMarker` for `screen`'s pixel format, `size` pixels square (-markersize),
// blended at `alpha`/255 (-markeralpha): the outer fill over the whole square, the inner
// fill over markerInnerRect; colours are red, green, blue, alpha.
// Reports and leaves the marker null if the surface cannot be made.
void createGazeMarker(SDL_Surface *screen, const uint8_t outer[4], const uint8_t inner[4],
                      int size = 10, int alpha = 76);

// Blends the marker centred on `markerRect` over the screen surface and pushes the
// visible (clipped) part of it to the window. Does nothing without a screen or marker,
// or while the marker is hidden.
void drawGazeMarker();
// Hides the marker (where no gaze is known and -gazegaps says hide): `markerRect` gets a
// centre no window reaches, so nothing is drawn until the marker is placed again.
void hideGazeMarker();
bool gazeMarkerHidden();

// The suggestion marker (-suggestions): the outline of a square SUGGESTION_MARKER_SIDE
// pixels wide, SUGGESTION_MARKER_LINE thick, opaque in SUGGESTION_MARKER_RGB, centred on
// (centreX, centreY) in window pixels, drawn onto the screen surface and pushed to the
// window (clipped to it). Hollow, so that the gaze marker and the picture show through.
constexpr int SUGGESTION_MARKER_SIDE = 18;
constexpr int SUGGESTION_MARKER_LINE = 2;
constexpr uint8_t SUGGESTION_MARKER_RGB[3] = {255, 255, 0};
void drawSuggestionMarker(int centreX, int centreY);

// The marker burnt into YUV pictures (gazeburn -offline): colours in the picture's own
// terms, Y, U, V of the outer and the inner fill.
struct YuvMarker {
    uint8_t outer[3];
    uint8_t inner[3];
    int size;  // side in pixels
    int alpha; // 0 to 255
};
// The RGB fills (red, green, blue) converted once for a picture of BT.601 colours, of
// studio (limited) or full range.
YuvMarker makeYuvMarker(const uint8_t outerRgb[3], const uint8_t innerRgb[3], int size, int alpha,
                        bool fullRange);
// Blends the marker centred on (centreX, centreY) into a planar YUV 4:2:0 picture, as
// the window blends its marker: the square's top left at centre − size / 2, clipped to
// the picture, each pixel moved alpha/255 toward the fill. A chroma sample moves by the
// share of its 2 by 2 pixels that the marker covers. Alpha 0 leaves the picture alone.
void blendYuvMarker(AVFrame *picture, const YuvMarker &marker, int centreX, int centreY);

// Fetches the window surface again; SDL replaces it when the window changes size.
// Returns the new `screenSurface` (null if SDL has none; then SDL's error is reported).
SDL_Surface *refetchScreenSurface();

// The media libraries' name for the memory layout of an SDL pixel format, or
// AV_PIX_FMT_NONE when there is none (such a surface is converted by SDL first).
AVPixelFormat pixelFormatOfSurface(Uint32 sdlFormat);

// --- picture display ---

// Displayed width over displayed height of a picture of width × height whose sample
// aspect ratio is sarNum / sarDen; the plain width ÷ height when the ratio is unknown
// (num 0) or gives no positive value. 0 for a picture without a size.
float pictureAspect(int sarNum, int sarDen, int width, int height);

// Where a picture of `aspect` goes in a displayWidth × displayHeight window: full height
// (or full width, when that would be too wide), the other side rounded to the nearest
// integer with its bit of value 2 cleared, centred. An empty rectangle when nothing can
// be shown (no window size, no aspect).
SDL_Rect computeDisplayRect(int displayWidth, int displayHeight, float aspect);

// The rectangle a width × height picture with sample aspect ratio sarNum / sarDen is
// shown in, in a displayWidth × displayHeight window: computeDisplayRect of its
// pictureAspect. The picture display and the coordinate mapping both place the picture
// by it, so a gaze position lands on the pixel it names.
SDL_Rect pictureDisplayRect(int width, int height, int sarNum, int sarDen, int displayWidth,
                            int displayHeight);

// Blends one bitmap subtitle rectangle into a YUV 4:2:0 picture (planes Y, U, V), in
// place. The rectangle's palette must already hold YUVA (alpha in bits 24-31, then Y,
// U, V). Luma takes each pixel's alpha; each chroma sample takes the average colour of
// the subtitle pixels inside its 2 by 2 block, with the sum of their alphas ÷ 4, so a
// sample only partly covered moves only partly toward the subtitle. The part of the
// rectangle outside the picture is skipped; bitmap indices past the palette are
// transparent. Does nothing for a rectangle without bitmap or palette.
void blendSubtitle(AVFrame *picture, const AVSubtitleRect *rect);

// --- text subtitles ---

// A libass renderer for one text stream, styled by its ASS `header` (the decoder's
// subtitle_header; anything libass cannot read leaves the default style). Null, after a
// message, when libass cannot start. Without installed fonts it says so once per
// process and then draws nothing.
TextSubtitleRenderer *createTextSubtitleRenderer(const std::string &header);
void freeTextSubtitleRenderer(TextSubtitleRenderer **renderer);
// Adds one event line ("ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text")
// shown from startMs for durationMs; an event with a ReadOrder already added is dropped.
void addTextSubtitleEvent(TextSubtitleRenderer *renderer, int64_t startMs, int64_t durationMs,
                          const std::string &line);
// Blends libass's image list, placed at (left, top) of a YUV 4:2:0 picture, in place:
// each image's colour in studio-range BT.601, each pixel's alpha its coverage times the
// colour's opacity, chroma by 2 by 2 blocks as blendSubtitle does. Parts outside the
// picture are skipped.
void blendAssImages(AVFrame *picture, const ass_image *images, int left, int top);
// Draws the events in force at timeMs into `picture` (YUV 4:2:0), laid out for its
// size, with letters shaped for its sample aspect ratio ({0, 1}: square).
void drawTextSubtitles(TextSubtitleRenderer *renderer, AVFrame *picture, AVRational sampleAspect,
                       int64_t timeMs);
// The player's text subtitles: draws the open text stream's events (the engine's list,
// taken up as it grows; a new stream starts a new renderer) in force at picturePts into
// `picture`. Does nothing while no text stream is open. Main thread.
void drawPlaybackTextSubtitles(PlaybackState *state, AVFrame *picture, AVRational sampleAspect,
                               double picturePts);

// The display's scaling of a decoded picture into packed pixels of `format`, width ×
// height at `pixels` (`pitch` bytes per line). A YUV 4:2:0 picture a whole number of
// times the target's size (pictureBlockFactor) is first reduced to it in YUV, each
// pixel the rounded mean of its block (reducePictureByBlocks below), which is what an
// ideal area-averaging downscale gives; the scaler then only converts. Other pictures
// take one bilinear pass of the scaler. Only the width × height pixels are written, never the bytes
// after a line. The record keeps both between pictures; one thread at a time. False
// when the conversion cannot be made (nothing written).
struct PictureScaler {
    CachedScaler finalPass = {};
    AVFrame *reduced = nullptr;       // the block means, remade when their size changes
    std::vector<uint16_t> columnSums; // one block row's column sums
    std::vector<uint8_t> spillLines;  // conversions whose stores run past the line
};
bool scalePictureToPixels(PictureScaler *scaler, const AVFrame *picture, uint8_t *pixels, int pitch,
                          int width, int height, AVPixelFormat format);
// The box step alone: the YUV 4:2:0 picture's factor × factor block means as a YUV
// 4:2:2 picture (YUVJ for YUVJ) in the record's `reduced` (picture size ÷ factor, cut
// down to whole pixels; each chroma sample the mean over the 2·factor × factor pixels
// it stands for); null when it cannot be allocated.
const AVFrame *reducePictureByBlocks(PictureScaler *scaler, const AVFrame *picture, int factor);
// Frees what the record holds; it is empty afterwards.
void freePictureScaler(PictureScaler *scaler);
// The block factor for a sourceWidth × sourceHeight picture into width × height: the
// ratio when both axes are reduced by the same whole ratio of at least 2 into an even
// width (1920x1080 into 640x360: 3; 3840x2160 into 1920x1080: 2), at most 64; else 1.
int pictureBlockFactor(int sourceWidth, int sourceHeight, int width, int height);

// Shows the picture waiting in the playback's picture slot in its display rectangle of
// the window, scaled and converted to the window's pixel format; outside the rectangle
// the window keeps what it showed. A subtitle that is due by the picture's time (open
// subtitle stream, one waiting, its start reached) is blended into the slot's picture
// first, so it scales with it; its end is the refresh's business. Then runs the playback's
// hooks.afterPicture (gazeburn: the marker and the capture), also when the slot holds no
// picture.
void showPicture(PlaybackState *state);
// Draws the picture shown last (the playback's `shownPicture`) again at the window's
// present size, black around it, and pushes the whole window; nothing without one. For
// a window that changed while no new picture comes (paused). The marker is the next
// per-event step's; nothing is recorded.
void redrawShownPicture(PlaybackState *state);

// --- wave display ---

// Where in the wave ring (of WAVE_SAMPLE_COUNT samples, `channels` interleaved) a
// drawing starts so that its `displayWidth` columns end about at the sample being
// heard: the unheard bytes of the decoded block, plus the time since the last audio
// callback (`elapsedUs`, held as a signed 16-bit number), less half the width, but at
// least the width. `channels` must be positive.
int computeWaveStart(int deviceBufferBytes, unsigned decodedAudioPos, int channels,
                     int64_t elapsedUs, bool callbackSeen, int sampleRate, int displayWidth,
                     int waveSampleIndex);

// Draws one oscilloscope trace per audio channel over the display area, black behind,
// white bars from each band's centre line (positive samples downward), blue lines
// between the bands, and pushes the area to the window. Paused, the stretch of the
// last drawing is drawn again. A device without channels gives a black area.
void showWaves(PlaybackState *state);
