// Real-window end-to-end tests: a private Xvfb server, programs started on it with the
// X11 video driver, and input sent the way an operator would (xdotool through XTEST),
// so the whole path from X event to SDL event to program is exercised.
//
// Every wait has a time-out, longer by sanitizerSlowdown() in a sanitizer build. Both records clean
// up in their destructors (the program is killed and reaped, the server stopped and reaped), so a
// failed ASSERT leaves no process behind; the children also die with the test process itself (they
// are tied to the thread that started them, so start and use both from the test's own thread).
#pragma once

#include "support/run_program.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Xlib's connection record; Xlib.h itself stays out of the tests, its macros (None,
// Status, Bool, True) clash with ordinary code.
struct _XDisplay;

// One Xvfb server, screen 0 of 1024x768x24, no TCP, on a display number of its own.
struct XSession {
    int displayNumber = -1;
    std::string displayName; // ":<displayNumber>"
    pid_t serverPid = -1;
    _XDisplay *display = nullptr; // the harness's own connection
    std::string xdotoolPath;
    bool connectionLost = false; // the server went away under the connection

    XSession() = default;
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;
    ~XSession();
};

// True when Xvfb and xdotool are on PATH; otherwise *missing names what to install.
// Tests skip on false; once it is true, a session that fails to start is a failure.
bool xToolsInstalled(std::string *missing);

// Starts the server and connects to it, in a few tenths of a second. False with a
// reason in *error when Xvfb or xdotool is not installed or the server does not come
// up. Display numbers are claimed through the server's own /tmp/.X<n>-lock, so parallel
// test processes (and other X servers) never share one.
bool startXSession(XSession *session, std::string *error);
// Closes the connection, ends the server (SIGTERM, then SIGKILL) and reaps it.
// Safe to call twice.
void stopXSession(XSession *session);

// A program running on a session, its standard output and error collected while it
// runs. Must not outlive its session.
struct XProgram {
    // Written by the test thread.
    XSession *session = nullptr;
    pid_t pid = -1;
    unsigned long window = 0; // X window id, set by waitForWindow
    std::string title;        // of that window, to find it again when SDL replaces it
    int exitStatus = -1;      // as RunResult::status, once reaped
    bool reaped = false;
    bool timedOut = false;

    // Written by the reader thread, read under outputLock.
    std::mutex outputLock;
    std::condition_variable outputChanged;
    std::string out;
    std::string err;
    bool outputClosed = false;

    // Pipe ends: the reader thread reads outFd and errFd; a byte written to wakeFds[1]
    // by the test thread ends it early.
    int outFd = -1;
    int errFd = -1;
    int wakeFds[2] = {-1, -1};
    std::thread reader;

    XProgram() = default;
    XProgram(const XProgram &) = delete;
    XProgram &operator=(const XProgram &) = delete;
    ~XProgram();
};

// Starts `program` with `args` (the arguments after argv[0], which is `program`) under DISPLAY of
// the session, SDL_VIDEODRIVER=x11, SDL_AUDIODRIVER=dummy, SDL_MOUSE_FOCUS_CLICKTHROUGH=1 (else SDL
// drops the first click after the harness focuses the window), plus `extraEnv` (NAME=value,
// overriding those), standard input from /dev/null. False (with *error) when it cannot be executed.
bool startXProgram(XSession &session, const std::string &program,
                   const std::vector<std::string> &args, XProgram *xprogram,
                   std::string *error = nullptr, const std::vector<std::string> &extraEnv = {},
                   const std::string &workingDirectory = {});

// Waits until the program has a viewable top-level window named `title`, remembers it
// and gives it the keyboard focus (there is no window manager to do that). False on
// time-out or when the program ends first. SDL replaces its first window while it
// starts up; the operations below find the new one by the same title, but input sent
// in that moment is lost, so wait for a first line of output before sending any.
bool waitForWindow(XProgram &xprogram, const std::string &title, double timeoutSeconds);

// Input through XTEST, as from a real keyboard and mouse; each returns once the events
// are sent to the server, not once the program has handled them: wait for the
// program's answer (its output, the offsets file) before judging. `keyName` is an
// X keysym name: "q", "Escape", "space", "Right". Coordinates are window-relative;
// buttons 1, 2, 3 are left, middle, right.
bool pressKey(XProgram &xprogram, const std::string &keyName);
bool clickAt(XProgram &xprogram, int x, int y, int button);

// Resizes the window as a user dragging its border would (no window manager: the
// server grants the request at once); the program sees a size change. A window that
// would no longer fit on the 1024x768 screen is moved to its top left corner too.
bool resizeWindow(XProgram &xprogram, int width, int height);
// Asks the window to close the way a window manager's close button does
// (WM_PROTOCOLS / WM_DELETE_WINDOW); SDL turns that into SDL_QUIT.
bool closeWindow(XProgram &xprogram);

// The window's current content as packed 8-bit R, G, B rows, top row first. False
// when the window is not wholly on the screen.
bool grabWindow(XProgram &xprogram, std::vector<uint8_t> *rgb, int *width, int *height);

// Standard output and standard error so far (a time line ends in \r, not \n).
std::string currentOutput(XProgram &xprogram);
std::string currentErrorOutput(XProgram &xprogram);
// Waits until `text` appears at or after byte `fromOffset` of standard output (or
// error). Pass the size of currentOutput() taken before an action to wait for that
// action's own line. False on time-out or when the program has ended without it.
bool waitForOutput(XProgram &xprogram, const std::string &text, double timeoutSeconds,
                   size_t fromOffset = 0);
bool waitForErrorOutput(XProgram &xprogram, const std::string &text, double timeoutSeconds,
                        size_t fromOffset = 0);

// Waits for the program to end, killing it after `timeoutSeconds` (timedOut is then
// set), and returns its status and everything it printed. Input functions return false
// afterwards.
RunResult finishXProgram(XProgram &xprogram, double timeoutSeconds);

// --- the players in a window ---

// The value of the last complete time line ("Current time: (h:m:s.sss)\r") printed at
// or after byte `from` of `out`, seconds; NAN when there is none.
double lastTimeLine(const std::string &out, size_t from = 0);

// Starts the player at `playerPath` with `args` through stdbuf -o0 (the time line ends
// in \r and is never flushed, so through a pipe it would come in 4 KB bursts), and waits
// for its window named `title` and its first time line. False (with *error: why, and
// what it printed) when it cannot be started or does not get there in time.
bool startPlayerInWindow(XSession &session, const std::string &playerPath,
                         const std::vector<std::string> &args, const std::string &title,
                         double timeoutSeconds, XProgram *player, std::string *error,
                         const std::vector<std::string> &extraEnv = {});

// Waits until the time line has reached `seconds` of movie time; false on time-out.
bool waitForMovieTime(XProgram &player, double seconds, double timeoutSeconds);
