/*
 * Turns a command line into the global settings defined here and prints the help text from the
 * same option tables. `parseOptions` looks each option up by name in a table row, and the row's
 * flags decide whether a number is stored straight into a global or a handler converts and checks
 * the text first. Handlers that meet an impossible value print a message or the help and end the
 * process, so a return from `parseOptions` means every option was taken. The two tables are
 * assembled from shared row lists, and `setHelpContext` should run before parsing so that help
 * shown during it describes the right program.
 */
#include "options/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
}

// Starts null and is not set by option parsing; `loadRulesOf` falls back to its default rules for
// a null profile.
const ProgramProfile *programProfile = nullptr;

// The initial values from here on are the defaults that hold when an option is absent. Options
// write them without locks, so parsing has to be finished before other threads read them.
int windowWidth = 640;
int windowHeight = 480;
int audioDisable = 0;
int videoDisable = 0;
int displayDisable = 0;
// In microseconds. `NO_START_TIME` stands both for an option not given and for a text that did not
// parse; `startTimeGiven` tells the two apart.
int64_t startTime = NO_START_TIME;
bool startTimeGiven = false;
char startTimeArgument[64];
const AVInputFormat *forcedInputFormat = nullptr;
const AVInputFormat *forcedImageFormat = nullptr;
int showStatus = 0;
int decoderDebug = 0;
int workaroundBugs = 1;
int motionVectorDebug = 0;
int fastDecoding = 0;
int generatePts = 0;
int lowResolution = 0;
int skipLoopFilter = 0;
int skipFrame = 0;
int skipIdct = 0;
int idctAlgorithm = 0;
int errorResilience = 1;
int errorConcealment = 3;
SyncMode syncType = SYNC_AUDIO;
int threadCount = 1;
int showKeys = 0;
// These marks separate an explicit choice from a default of the same value: `-x 640` leaves
// `windowWidth` as it was but sets `windowWidthGiven`.
bool windowWidthGiven = false;
bool windowHeightGiven = false;
bool threadCountGiven = false;
int offlineRender = 0;
int markerSize = 10;
int markerAlpha = 76;
// 0 means no rate was asked for. It cannot be mistaken for a given one, because `parseBitRate`
// refuses anything below 1000.
int64_t videoBitRate = 0;
// 0 means no budget was given; the smallest one `parseMemorySize` accepts is 1048576.
int64_t offlineMemoryBytes = 0;
int noRotate = 0;
// Kept apart from hide and hold because the default depends on `offlineRender`, which may be set
// later on the command line; `hidesMarkerInGazeGaps` settles it.
GazeGapMode gazeGapMode = GazeGapMode::notGiven;
int offlineSubtitles = 0;
int offlineSubtitleNumber = 0;
// The name buffers have static storage and so start as empty strings, which is how a name that was
// not given reads.
char suggestionsFileName[FILE_NAME_SIZE];

// Points at the argument text or at a literal, never at a copy, so the argument strings must stay
// in place as long as it is used.
const char *inputFileName = nullptr;
char ascFileName[FILE_NAME_SIZE];
char offsetsFileName[FILE_NAME_SIZE];
char outputFileName[FILE_NAME_SIZE];

static const char *helpUsageLine = "usage: vistrue [options] input_movie_file";
static const CommandOption *helpTable = nullptr;

// The leading decimal integer after optional blanks and sign, 0 when there is none.
// Out-of-range values are clamped instead of overflowing.
static int decimalValue(const char *text) {
    errno = 0;
    // Parsing stops at the first character that is not a digit: "12abc" gives 12 and "abc" gives
    // 0, without an error. The comparisons below are needed because long may be wider than int;
    // "3000000000" becomes 2147483647 instead of wrapping to a negative number.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

// Cuts a long name silently at `FILE_NAME_SIZE - 2` characters, so the terminator fits in a buffer
// of `FILE_NAME_SIZE`. The two ranges must not overlap, since they are copied with `memcpy`.
void copyFileName(char *buffer, const char *text) {
    size_t length = strnlen(text, FILE_NAME_SIZE - 2);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Replaces the last four characters of the base name with the extension, whatever those four are;
// no dot is searched for. "movie.mpg" has 9 characters, 5 are kept, and ".asc" makes "movie.asc".
// A base name shorter than four characters is kept whole, and one of exactly four leaves the
// extension alone.
void buildDefaultName(char *buffer, const char *baseName, const char *extension) {
    size_t baseLength = strlen(baseName);
    size_t keep = baseLength >= 4 ? baseLength - 4 : baseLength;
    size_t extensionLength = strlen(extension);
    const size_t limit = FILE_NAME_SIZE - 2;
    // The base name has priority when space runs out: it is limited first and the extension gets
    // what remains, possibly nothing. This order also keeps `limit - keep` below from going under
    // zero, which would wrap in an unsigned type.
    if (keep > limit) keep = limit;
    memcpy(buffer, baseName, keep);
    if (keep + extensionLength > limit) extensionLength = limit - keep;
    memcpy(buffer + keep, extension, extensionLength);
    buffer[keep + extensionLength] = '\0';
}

static void setWindowWidth(const char *argument) {
    windowWidth = decimalValue(argument);
    windowWidthGiven = true;
}
static void setWindowHeight(const char *argument) {
    windowHeight = decimalValue(argument);
    windowHeightGiven = true;
}
static void setDecoderDebug(const char *argument) {
    decoderDebug = decimalValue(argument);
}
static void setMotionVectorDebug(const char *argument) {
    motionVectorDebug = decimalValue(argument);
}
static void setThreadCount(const char *argument) {
    threadCount = decimalValue(argument);
    threadCountGiven = true;
}
static void setAscFileName(const char *argument) {
    copyFileName(ascFileName, argument);
}
static void setOffsetsFileName(const char *argument) {
    copyFileName(offsetsFileName, argument);
}
static void setOutputFileName(const char *argument) {
    copyFileName(outputFileName, argument);
}

// Keeps the text as typed, up to 63 characters, beside the parsed value. The last argument of
// `av_parse_time` selects a duration rather than a date, so "90" and "00:01:30" both give 90000000
// microseconds.
static void setStartTime(const char *argument) {
    startTimeGiven = true;
    snprintf(startTimeArgument, sizeof startTimeArgument, "%s", argument);
    int64_t microseconds = NO_START_TIME;
    // On a parse error the library leaves the missing-value mark, so no seek is made.
    if (av_parse_time(&microseconds, argument, 1) < 0) microseconds = NO_START_TIME;
    startTime = microseconds;
}

static void setInputFormat(const char *argument) {
    forcedInputFormat = av_find_input_format(argument);
    if (!forcedInputFormat) {
        fprintf(stderr, "Unknown input format: %s\n", argument);
        exit(EXIT_STATUS_FAILURE);
    }
}

// Image formats are the image demuxers, named "<format>_pipe" by the libraries.
static void setImageFormat(const char *argument) {
    void *iterator = nullptr;
    size_t length = strlen(argument);
    // The library keeps its position in `iterator`, which must start as null and be passed back
    // unchanged; a null result ends the list.
    while (const AVInputFormat *format = av_demuxer_iterate(&iterator)) {
        const char *name = format->name;
        // The first test proves that the name has at least `length` characters, so `name + length`
        // stays inside it. Requiring exactly "_pipe" after it makes the match whole: "png" finds
        // "png_pipe", while "pn" leaves "g_pipe" and is refused.
        if (strncmp(name, argument, length) == 0 && strcmp(name + length, "_pipe") == 0) {
            forcedImageFormat = format;
            return;
        }
    }
    fprintf(stderr, "Unknown image format: '%s'\n", argument);
    exit(EXIT_STATUS_FAILURE);
}

// An unknown word ends the process, because `showHelp` does not return.
static void setSyncType(const char *argument) {
    if (strcmp(argument, "audio") == 0)
        syncType = SYNC_AUDIO;
    else if (strcmp(argument, "video") == 0)
        syncType = SYNC_VIDEO;
    else if (strcmp(argument, "ext") == 0)
        syncType = SYNC_EXTERNAL;
    else
        showHelp();
}

// The extension options refuse what they cannot mean, rather than guessing: a batch
// render with a mistyped size should stop at once, not after hours.
[[noreturn]] static void badValue(const char *option, const char *argument, const char *why) {
    fprintf(stderr, "-%s %s: %s\n", option, argument, why);
    exit(EXIT_STATUS_FAILURE);
}

static void setMarkerSize(const char *argument) {
    char *end = nullptr;
    long value = strtol(argument, &end, 10);
    // `end == argument` catches text without a number and `*end` catches trailing characters, so
    // "10px" is refused rather than read as 10. A number too large for long needs no check of
    // `errno`: `strtol` then returns its largest or smallest value, which the range test refuses.
    if (end == argument || *end != '\0' || value < 1 || value > 1000)
        badValue("markersize", argument, "the side must be a whole number of pixels, 1 to 1000");
    markerSize = static_cast<int>(value);
}

static void setMarkerAlpha(const char *argument) {
    char *end = nullptr;
    long value = strtol(argument, &end, 10);
    // Unlike the marker's size, 0 is accepted here: the bottom of the range is a valid opacity.
    if (end == argument || *end != '\0' || value < 0 || value > 255)
        badValue("markeralpha", argument, "the alpha must be a whole number, 0 to 255");
    markerAlpha = static_cast<int>(value);
}

static void setOfflineSubtitleNumber(const char *argument) {
    char *end = nullptr;
    // `strtol` sets `errno` on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long value = strtol(argument, &end, 10);
    if (end == argument || *end != '\0' || errno != 0 || value < 0 || value > 9999)
        badValue("sst", argument,
                 "the subtitle stream is a whole number from 0 (the first subtitle stream)");
    offlineSubtitleNumber = static_cast<int>(value);
    offlineSubtitles = 1; // choosing a stream asks for its subtitles
}

// Returns bits per second, or -1 for text that is not a rate from 1000 to 1e10. The suffixes are
// decimal, unlike those of `parseMemorySize`: "8M" gives 8000000 and "1.5k" gives 1500. "8Mb"
// fails on the character left over.
int64_t parseBitRate(const char *text) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // Written as `!(value > 0)` rather than `value <= 0` so that a NaN, which `strtod` can produce
    // from "nan", is refused too.
    if (end == text || errno != 0 || !(value > 0)) return -1;
    if (*end == 'k' || *end == 'K') {
        value *= 1e3;
        end++;
    } else if (*end == 'M' || *end == 'm') {
        value *= 1e6;
        end++;
    }
    // The limits apply after the suffix, so "0.5k" is refused as 500. The upper limit also turns
    // away infinity and keeps the conversion to an integer in range.
    if (*end != '\0' || value < 1000 || value > 1e10) return -1;
    return static_cast<int64_t>(value);
}

static void setVideoBitRate(const char *argument) {
    int64_t rate = parseBitRate(argument);
    if (rate < 0)
        badValue("vb", argument,
                 "the bit rate must be bits per second, 1000 or more, "
                 "with an optional k or M (e.g. 8M)");
    videoBitRate = rate;
}

static void setSuggestionsFileName(const char *argument) {
    copyFileName(suggestionsFileName, argument);
}

// Returns bytes, or -1 for text that is not a size from 1 MiB to 1e15 bytes. Suffixes are powers
// of 1024: "2G" gives 2147483648, while "1000k" is 1024000 and falls short of the minimum of
// 1048576.
int64_t parseMemorySize(const char *text) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (end == text || errno != 0 || !(value > 0)) return -1;
    double unit = 1;
    if (*end == 'k' || *end == 'K') unit = 1024.0;
    if (*end == 'm' || *end == 'M') unit = 1024.0 * 1024;
    if (*end == 'g' || *end == 'G') unit = 1024.0 * 1024 * 1024;
    // A unit above 1 means that one of the suffix letters matched; only then is it stepped over.
    // Another letter stays at `end` and fails the test below.
    if (unit > 1) end++;
    value *= unit;
    if (*end != '\0' || value < 1024.0 * 1024 || value > 1e15) return -1;
    return static_cast<int64_t>(value);
}

static void setOfflineMemory(const char *argument) {
    int64_t bytes = parseMemorySize(argument);
    if (bytes < 0)
        badValue("memory", argument,
                 "the memory must be 1M or more, in bytes with an optional K, M or G (e.g. 2G)");
    offlineMemoryBytes = bytes;
}

static void setGazeGapMode(const char *argument) {
    if (strcmp(argument, "hold") == 0)
        gazeGapMode = GazeGapMode::hold;
    else if (strcmp(argument, "hide") == 0)
        gazeGapMode = GazeGapMode::hide;
    else
        badValue("gazegaps", argument,
                 "the mode must be hide (no marker where there is no gaze) or hold (the marker "
                 "stays at its last place)");
}

// Call it once parsing is complete: without `-gazegaps` the answer follows `offlineRender`, and
// `-offline` may be the last option on the line.
bool hidesMarkerInGazeGaps() {
    if (gazeGapMode == GazeGapMode::notGiven) return offlineRender != 0;
    return gazeGapMode == GazeGapMode::hide;
}

// Gives `showHelp` the signature of a handler. The argument is ignored; it is null for `-h`, which
// takes none.
static void helpHandler(const char *) {
    showHelp();
}

// A row fills either the handler or the setting pointer and leaves the other null. `parseOptions`
// chooses between them by the flags alone, so flags that ask for a stored value on a `HANDLER`
// row, or lack that request on a `SETTING` row, would make it use a null pointer.
#define HANDLER(name, flags, fn, help, arg)                                                        \
    { name, flags, nullptr, fn, help, arg }
#define SETTING(name, flags, var, help, arg)                                                       \
    { name, flags, &var, nullptr, help, arg }

// The rows shared by both tables, as a list so that both tables stay constant data
// (no start-up code, hence no order-of-initialisation question for the profiles).
#define ROWS_BEFORE_OUTPUT                                                                         \
    HANDLER("h", 0, helpHandler, "show help", nullptr),                                            \
        HANDLER("x", 1, setWindowWidth, "force displayed width", "width"),                         \
        HANDLER("y", 1, setWindowHeight, "force displayed height", "height"),                      \
        SETTING("an", 2, audioDisable, "disable audio", nullptr),                                  \
        SETTING("vn", 2, videoDisable, "disable video", nullptr),                                  \
        HANDLER("ss", 1, setStartTime, "seek to a given position in seconds", "pos"),              \
        SETTING("nodisp", 2, displayDisable, "disable graphical display", nullptr),                \
        HANDLER("f", 1, setInputFormat, "force format", "fmt"),                                    \
        HANDLER("img", 1, setImageFormat, "force image format", "img_fmt"),                        \
        SETTING("stats", 6, showStatus, "show status", ""),                                        \
        HANDLER("debug", 5, setDecoderDebug, "print specific debug info", ""),                     \
        SETTING("bug", 0x85, workaroundBugs, "workaround bugs", ""),                               \
        HANDLER("vismv", 5, setMotionVectorDebug, "visualize motion vectors", ""),                 \
        SETTING("fast", 6, fastDecoding, "non spec compliant optimizations", ""),                  \
        SETTING("genpts", 6, generatePts, "generate pts", ""),                                     \
        SETTING("lowres", 0x85, lowResolution, "", ""),                                            \
        SETTING("skiploop", 0x85, skipLoopFilter, "", ""),                                         \
        SETTING("skipframe", 0x85, skipFrame, "", ""),                                             \
        SETTING("skipidct", 0x85, skipIdct, "", ""),                                               \
        SETTING("idct", 0x85, idctAlgorithm, "set idct algo", "algo"),                             \
        SETTING("er", 0x85, errorResilience, "set error detection threshold (0-4)", "threshold"),  \
        SETTING("ec", 0x85, errorConcealment, "set error concealment options", "bit_mask"),        \
        HANDLER("sync", 5, setSyncType, "set audio-video sync. type (type=audio/video/ext)",       \
                "type"),                                                                           \
        HANDLER("threads", 5, setThreadCount, "thread count", "count"),                            \
        HANDLER("ascfile", 1, setAscFileName, "ASC file containing eye data", "filename"),         \
        HANDLER("offfile", 1, setOffsetsFileName,                                                  \
                "output file for offset data (otherwise use console)", "filename"),
// Each row list ends with a comma so that the lists can be joined simply by writing them one after
// the other. This row is separate because only gazeburn's table has it, and help prints rows in
// table order.
#define OUTPUT_ROW                                                                                 \
    HANDLER("outfile", 1, setOutputFileName, "output file for MPEG (required)", "filename"),
#define ROWS_AFTER_OUTPUT SETTING("showkeys", 2, showKeys, "show usage keys", nullptr),
#define GAZEBURN_EXTENSION_ROWS                                                                    \
    SETTING("offline", 0x102, offlineRender,                                                       \
            "render from the decoded pictures, frame-exact, with sound, no window", nullptr),      \
        HANDLER("markersize", 0x101, setMarkerSize, "side of the gaze marker in pixels (10)",      \
                "pixels"),                                                                         \
        HANDLER("markeralpha", 0x101, setMarkerAlpha, "opacity of the gaze marker, 0 to 255 (76)", \
                "alpha"),                                                                          \
        HANDLER("vb", 0x101, setVideoBitRate,                                                      \
                "-offline: video bit rate (k, M) instead of constant quality", "rate"),            \
        SETTING("subtitles", 0x102, offlineSubtitles,                                              \
                "-offline: draw the first subtitle stream (bitmap or text)", nullptr),             \
        HANDLER("sst", 0x101, setOfflineSubtitleNumber,                                            \
                "-offline: draw subtitle stream N instead, counted from 0 among them", "N"),       \
        HANDLER("memory", 0x101, setOfflineMemory,                                                 \
                "-offline: memory budget (M, G) that sets its threads; default RAM/4", "size"),
// Extensions both players have (and -offline too), listed after gazeburn's own.
#define SHARED_EXTENSION_ROWS                                                                      \
    HANDLER("gazegaps", 0x101, setGazeGapMode,                                                     \
            "marker without gaze: hide or hold (players: hold, -offline: hide)", "mode"),          \
        SETTING("norotate", 0x102, noRotate,                                                       \
                "show the pictures as stored, not turned as the movie's rotation says", nullptr),  \
        HANDLER("suggestions", 0x101, setSuggestionsFileName,                                      \
                "review suggested corrections: a hollow marker, key c accepts", "file"),
// The program's version and the long form of -h, in every table, listed last.
#define INFORMATION_ROWS VERSION_AND_HELP_ROWS(helpHandler),
// The null name is what stops both the search in `parseOptions` and the loop in `printOptionHelp`;
// a table without this last row would be read past its end.
#define TABLE_END {nullptr, 0, nullptr, nullptr, nullptr, nullptr},

static const CommandOption vistrueRows[] = {
    ROWS_BEFORE_OUTPUT ROWS_AFTER_OUTPUT SHARED_EXTENSION_ROWS INFORMATION_ROWS TABLE_END};
static const CommandOption gazeburnRows[] = {
    ROWS_BEFORE_OUTPUT OUTPUT_ROW ROWS_AFTER_OUTPUT GAZEBURN_EXTENSION_ROWS SHARED_EXTENSION_ROWS
        INFORMATION_ROWS TABLE_END};
// `showHelp` recognises gazeburn by comparing pointers, so `setHelpContext` must be given this
// same table and not a copy with equal rows.
const CommandOption *const vistrueOptionTable = vistrueRows;
const CommandOption *const gazeburnOptionTable = gazeburnRows;

#undef HANDLER
#undef SETTING
#undef ROWS_BEFORE_OUTPUT
#undef OUTPUT_ROW
#undef ROWS_AFTER_OUTPUT
#undef GAZEBURN_EXTENSION_ROWS
#undef SHARED_EXTENSION_ROWS
#undef INFORMATION_ROWS
#undef TABLE_END

// Both pointers are kept, not copied, so what they point at must outlive any later call of
// `showHelp`. Until this is called, help shows vistrue's table and usage line.
void setHelpContext(const CommandOption *table, const char *usageLine) {
    helpTable = table;
    helpUsageLine = usageLine;
}

// "pipe:" is libavformat's name for standard input when reading. `parseOptions` passes a lone "-"
// on as an ordinary argument, which is how it arrives here.
void setInputFileName(const char *argument) {
    inputFileName = strcmp(argument, "-") == 0 ? "pipe:" : argument;
}

void parseOptions(int argc, char **argv, const CommandOption *table,
                  void (*takeArgument)(const char *)) {
    // Handlers run inside the loop and some end the process, so the program name is handed over
    // before the first of them can run.
    if (argc > 0) setVersionProgramName(argv[0]);
    for (int index = 1; index < argc; index++) {
        const char *argument = argv[index];
        // A lone "-" and an empty string count as arguments, not options. Options may follow
        // arguments, since the loop does not stop at the first one.
        if (argument[0] != '-' || argument[1] == '\0') {
            takeArgument(argument);
            continue;
        }
        // Names must match in full, without abbreviations, and if two rows shared a name the
        // earlier one would win.
        const CommandOption *row = table;
        while (row->name && strcmp(row->name, argument + 1) != 0) row++;
        if (!row->name) {
            fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], argument);
            exit(EXIT_STATUS_FAILURE);
        }
        const char *value = nullptr;
        if (row->flags & OPTION_TAKES_ARGUMENT) {
            if (index + 1 >= argc) {
                fprintf(stderr, "%s: missing argument for option '%s'\n", argv[0], argument);
                exit(EXIT_STATUS_FAILURE);
            }
            // The next word is taken as the value whatever it looks like, so `-x -5` passes "-5"
            // to the handler instead of treating it as an option. Advancing `index` here keeps the
            // loop from visiting the value again.
            value = argv[++index];
        }
        // The flag test comes before the integer test, and a row with neither goes to its handler,
        // with a null value if the option takes no argument. A repeated option simply overwrites
        // the earlier setting, so the last one counts.
        if (row->flags & OPTION_SETS_FLAG)
            *row->setting = 1;
        else if (row->flags & OPTION_SETS_INT)
            *row->setting = decimalValue(value ? value : "");
        else
            row->handler(value);
    }
}

// Prints, in table order, the rows whose flags under `mask` equal `value` exactly. A mask of two
// bits with value 0 therefore selects rows that have neither, and with one of the bits as value,
// rows that have that one but not the other. The header waits for the first match, so a group
// without rows leaves no bare heading.
void printOptionHelp(const CommandOption *table, const char *header, unsigned mask,
                     unsigned value) {
    bool headerPrinted = false;
    for (const CommandOption *row = table; row->name; row++) {
        if ((row->flags & mask) != value) continue;
        if (!headerPrinted) {
            fputs(header, stdout);
            headerPrinted = true;
        }
        char label[64];
        if (row->flags & OPTION_TAKES_ARGUMENT)
            snprintf(label, sizeof label, "%s %s", row->name, row->argName ? row->argName : "");
        else
            snprintf(label, sizeof label, "%s", row->name);
        // The label is padded to 17 characters to line up the help column; a longer one is not cut
        // but pushes its help text to the right.
        printf("-%-17s  %s\n", label, row->help ? row->help : "");
    }
}

// This is fixed text, not derived from any table of keys, so a change to a key or mouse action has
// to be made here by hand as well.
void printKeyHelp() {
    fputs("\n"
          "While playing:\n"
          "q, ESC              quit\n"
          "f                   toggle full screen\n"
          "p, SPC              pause\n"
          "a                   cycle audio channel\n"
          "v                   cycle video channel\n"
          "t                   cycle subtitle channel\n"
          "w                   show audio waves\n"
          "s                   step to next frame\n"
          "z/x                 seek backward/forward 1 second\n"
          "left/right          seek backward/forward 10 seconds\n"
          "down/up             seek backward/forward 1 minute\n"
          "middle mouse click  seek to time in file corresponding to fraction of width\n"
          "left mouse click    set new drift correction from current time to end of trial\n"
          "right mouse click:\n"
          "      left 1/3rd of screen:  seek to previous trial.\n"
          "      mid 1/3rd of screen:   seek to start of current trial.\n"
          "      right 1/3rd of screen: seek to next trial\n"
          "\n"
          "More keys:\n"
          "u                   undo the last drift correction clicked\n"
          "c                   accept the suggested correction in force (-suggestions)\n",
          stdout);
}

// Prints everything and ends the process with `EXIT_STATUS_FAILURE`, for a plain `-h` as well as
// after a wrong value. Callers such as `setSyncType` have no path for a return.
void showHelp() {
    printf("vistrue version CVS\n%s\nSimple drift correction\n\n", helpUsageLine);
    const CommandOption *table = helpTable ? helpTable : vistrueOptionTable;
    // The masks of the calls below sort the rows into groups. This one tests only the advanced and
    // extension bits, so a row with the information bit but neither of those would be listed here
    // as well as at the end.
    printOptionHelp(table, "Main options:\n", OPTION_ADVANCED | OPTION_EXTENSION, 0);
    printOptionHelp(table, "\nAdvanced options:\n", OPTION_ADVANCED | OPTION_EXTENSION,
                    OPTION_ADVANCED);
    printKeyHelp();
    printf("\n");
    // vistrue's extensions are no rendering options; gazeburn's heading stays as it was.
    printOptionHelp(
        table, table == gazeburnOptionTable ? "Rendering options (gazeburn):\n" : "More options:\n",
        OPTION_EXTENSION | OPTION_INFORMATION, OPTION_EXTENSION);
    printOptionHelp(table, "\nVersion and help:\n", OPTION_INFORMATION, OPTION_INFORMATION);
    exit(EXIT_STATUS_FAILURE);
}
