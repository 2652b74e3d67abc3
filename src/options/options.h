// Command-line settings, the option table, its parser and the help printer.
//
// The settings are plain globals: written only while the command line is parsed
// (and `videoDisable` once more by `main`, before any other thread exists), read
// without locks afterwards, by app: it hands the engine, control and the renderers
// records of their own (EngineSettings, ControlSettings, OutputSettings,
// OfflineSettings), so that none of them reads a setting here.
#pragma once

#include <cstdint>

struct AVInputFormat;
struct PlaybackState;

// Size of each file-name buffer; a copy keeps at most FILE_NAME_SIZE - 2 characters.
constexpr int FILE_NAME_SIZE = 65536;

// The programs' exit statuses.
enum ExitStatus : int {
    EXIT_STATUS_OK = 0,
    // A bad command line, an input that gave nothing to work on, or no output made.
    EXIT_STATUS_FAILURE = 1,
    // The output could not be set up or written.
    EXIT_STATUS_OUTPUT_ERROR = 4,
};

// The clock the playback keeps to (-sync audio, video or ext).
enum SyncMode : int { SYNC_AUDIO = 0, SYNC_VIDEO = 1, SYNC_EXTERNAL = 2 };

// Flag bits of a CommandOption row.
constexpr unsigned OPTION_TAKES_ARGUMENT = 0x1;
constexpr unsigned OPTION_SETS_FLAG = 0x2;
constexpr unsigned OPTION_ADVANCED = 0x4;
constexpr unsigned OPTION_SETS_INT = 0x80;
// Rows beyond the classic command line; `showHelp` lists them last, under a heading of
// their own, so the classic help text stays as it was.
constexpr unsigned OPTION_EXTENSION = 0x100;
// Extension rows that tell about the program itself (-version, --help): `showHelp` lists
// them after the other extensions, under a heading of their own.
constexpr unsigned OPTION_INFORMATION = 0x200;

// One row of an option table; a table ends with a row whose name is null.
// Rows with OPTION_SETS_FLAG or OPTION_SETS_INT write `setting`; all other rows call
// `handler` with the argument (null for rows without OPTION_TAKES_ARGUMENT).
struct CommandOption {
    const char *name;
    unsigned flags;
    int *setting;
    void (*handler)(const char *argument);
    const char *help;
    const char *argName;
};

// What differs between the programs (vistrue, gazeburn, gazeexport). One constant
// profile per program, defined beside that program's `main` (vistrue's in the app
// library); shared code reads `programProfile` and never tests the program's name. It
// is declared here, the bottom layer, so that every subsystem can read it; behaviour
// only `gazeburn` has comes as function pointers (null in the others), so the shared
// code never depends on the renderer.
struct ProgramProfile {
    const CommandOption *optionTable;
    const char *usageLine; // second line of the help banner
    const char *caption;   // window title
    bool requiresOutput;   // -outfile must be given; -nodisp is refused; an input that
                           // never opens ends the run with status 1
    // eye-data loader messages
    bool echoSyncLines;     // "SYNC: %s" for every SYNCTIME line
    bool reportZeroOffsets; // "Adding new offset: ..." and "First offset already exists."
    // The journal of an interrupted run is neither applied nor cleared away: a program
    // that only reads the offsets leaves it for the player that will save them.
    bool leavesJournalAlone;
    // gaze marker fills, red, green, blue, alpha
    uint8_t markerOuter[4];
    uint8_t markerInner[4];
    // event loop
    bool wavesOnAtStart;  // the wave flag is switched on once before the first wait
    bool endsAtEndOfFile; // the end of the movie ends the run
    // output movie; all null in `vistrue`
    // After the window, before the playback; the program ends with its status unless
    // EXIT_STATUS_OK.
    ExitStatus (*setUpOutput)();
    void (*afterPicture)(PlaybackState *state);   // marker and capture after each picture
    void (*showBlankFrame)(PlaybackState *state); // in place of the wave display
    // At exit, after the playback stopped; `inputOpened`: the input gave a stream,
    // `videoOpened`: a video stream of it was played. Returns the exit status the output
    // asks for: 0, 1 when it recorded nothing of a movie with pictures, or 4 when it
    // could not be written.
    int (*finishOutput)(bool inputOpened, bool videoOpened);
    // -offline: renders the output straight from the decoded pictures, without window or
    // playback, and returns the exit status. Null in `vistrue`.
    int (*renderOffline)();
};

// The profile of the running program; set by `main` before anything else.
extern const ProgramProfile *programProfile;

// --- settings, with their defaults ---
extern int windowWidth;  // 640
extern int windowHeight; // 480
extern int audioDisable;
extern int videoDisable;
extern int displayDisable;
// `startTime` when -ss is not given (or not understood): no seek at start. The media
// libraries' missing-time mark has the same value, so either may be tested against it.
constexpr int64_t NO_START_TIME = INT64_MIN;
extern int64_t startTime; // microseconds; NO_START_TIME when -ss is not given
// Whether -ss was given, and as what (cut to its buffer): -offline refuses what the
// players take as "no seek".
extern bool startTimeGiven;
extern char startTimeArgument[64];
extern const AVInputFormat *forcedInputFormat;
extern const AVInputFormat *forcedImageFormat;
extern int showStatus;
extern int decoderDebug;
extern int workaroundBugs; // 1
extern int motionVectorDebug;
extern int fastDecoding;
extern int generatePts;
extern int lowResolution;
extern int skipLoopFilter;
extern int skipFrame;
extern int skipIdct;
extern int idctAlgorithm;
extern int errorResilience;  // 1
extern int errorConcealment; // 3
extern SyncMode syncType;    // SYNC_AUDIO
extern int threadCount;      // 1
extern int showKeys;
// Whether -x, -y and -threads were given (their values alone cannot tell a default).
extern bool windowWidthGiven;
extern bool windowHeightGiven;
extern bool threadCountGiven;

// --- gazeburn's extensions ---
extern int offlineRender;    // -offline: render from the decoded pictures, no window
extern int markerSize;       // -markersize: side of the marker square in pixels; 10
extern int markerAlpha;      // -markeralpha: blend of the marker, 0 to 255; 76
extern int64_t videoBitRate; // -vb: bits per second of -offline's video; 0: constant quality
// -memory: bytes -offline plans its threads in; 0: chosen from the machine's memory
extern int64_t offlineMemoryBytes;

// --- extensions of both players (vistrue, gazeburn) ---
extern int noRotate; // -norotate: pictures as stored, whatever their display matrix says
// -gazegaps: the marker where no usable gaze is recorded (a blink, a tracker loss, before
// the first sample, after the last, a gaze off the picture). `hold` draws it again at its
// last place, `hide` draws none; not given, the players and the real-time render hold it
// and -offline hides it.
enum class GazeGapMode { notGiven, hold, hide };
extern GazeGapMode gazeGapMode;
// Whether the marker is left out where there is no usable gaze, in this run.
bool hidesMarkerInGazeGaps();
// -subtitles: -offline draws a subtitle stream; -sst: which one, counted from 0 among
// the movie's subtitle streams (and it sets -subtitles).
extern int offlineSubtitles;
extern int offlineSubtitleNumber;

// -suggestions: an offsets file of suggested corrections (gazesuggest's) to review: a
// second, hollow marker shows where the one in force would put the gaze, key c accepts
// it. Empty when not given.
extern char suggestionsFileName[FILE_NAME_SIZE];

extern const char *inputFileName; // the argument itself or "pipe:"; null until named
extern char ascFileName[FILE_NAME_SIZE];
extern char offsetsFileName[FILE_NAME_SIZE];
extern char outputFileName[FILE_NAME_SIZE];

// The two tables: `gazeburn`'s has the `outfile` row between `offfile` and `showkeys`.
extern const CommandOption *const vistrueOptionTable;
extern const CommandOption *const gazeburnOptionTable;

// What `showHelp` prints: the table and the usage line of the running program.
// Set once by `main` before parsing.
void setHelpContext(const CommandOption *table, const char *usageLine);

// The input file named on the command line ("-": standard input, "pipe:").
void setInputFileName(const char *argument);
// Walks argv[1..] against the table; ends the process (status 1) on errors. Each argument
// that is not an option ("-" among them) goes to `takeArgument`: the input file, unless
// the program takes other arguments.
void parseOptions(int argc, char **argv, const CommandOption *table,
                  void (*takeArgument)(const char *) = setInputFileName);

// Prints every row whose flags & mask == value, preceded once by the header.
void printOptionHelp(const CommandOption *table, const char *header, unsigned mask, unsigned value);
// Prints the key help (ending with its own line end) on standard output.
void printKeyHelp();
// Prints the help text and ends the process with status 1.
[[noreturn]] void showHelp();

// Copies at most FILE_NAME_SIZE - 2 characters of `text` into a file-name buffer.
void copyFileName(char *buffer, const char *text);
// Builds a default file name from `baseName` (the movie or the ASC file): its last four
// characters (normally a dot and a three-letter extension) are replaced by `extension`.
// A name too short to have four characters to replace gets the extension appended; a
// result that would not fit the buffer is cut.
void buildDefaultName(char *buffer, const char *baseName, const char *extension);

// A bit rate in bits per second: a positive number with an optional k (1,000) or M
// (1,000,000) suffix, at least 1000 in all; -1 for anything else.
int64_t parseBitRate(const char *text);
// A memory size in bytes: a positive number with an optional K, M or G suffix (1024,
// 1024^2, 1024^3; plain bytes without), at least 1 MiB in all; -1 for anything else.
int64_t parseMemorySize(const char *text);

// --- the version ---

// The release number: the project's version in the build (CMakeLists.txt), "1.0.0".
const char *projectRelease();
// The commit the program was built from, abbreviated ("7e66450abc12"), with "-dirty"
// after it when tracked files differed from it; "" in a build without git (a tarball).
const char *projectCommit();
// The date of that commit, "2026-12-26"; "" without one.
const char *projectCommitDate();
// The release, then the commit when there is one: "1.0.0 (commit 7e66450abc12)".
const char *projectVersion();
// Prints the version line, "NAME (vistrue) VERSION", on standard output.
void printVersion(const char *programName);
// The name showVersion prints: argv[0] without its folders. parseOptions sets it.
void setVersionProgramName(const char *argv0);
// Handler of -version and --version: prints the running program's version line and
// ends the process with status 0.
[[noreturn]] void showVersion(const char *);
// The rows every program's table ends with: -version, --version, and --help, which calls
// `help`, the program's -h handler. `showHelp` lists them under "Version and help:".
// clang-format off
#define VERSION_AND_HELP_ROWS(help)                                                        \
    {"version", OPTION_EXTENSION | OPTION_INFORMATION, nullptr, showVersion,               \
     "print the version and exit", nullptr},                                               \
    {"-version", OPTION_EXTENSION | OPTION_INFORMATION, nullptr, showVersion,              \
     "the same as -version", nullptr},                                                     \
    {"-help", OPTION_EXTENSION | OPTION_INFORMATION, nullptr, help, "the same as -h", nullptr}
// clang-format on
