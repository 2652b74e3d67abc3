#include "support/xwindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

// How long one Xvfb may take to accept connections, and how many display numbers are
// tried when others are taken.
static const double serverStartSeconds = 10;
static const int serverAttempts = 20;
// xdotool only talks to our own server; it never needs long.
static const double toolSeconds = 10;

static double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void sleepSeconds(double seconds) {
    timespec ts;
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static std::string findInPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// ---- child processes -------------------------------------------------------------

// The inherited environment with `settings` (NAME=value) replacing entries of the same
// name: getenv finds only the first one.
static std::vector<std::string> makeEnvironment(const std::vector<std::string> &settings) {
    std::vector<std::string> entries;
    for (char **e = environ; *e; e++) entries.push_back(*e);
    for (const std::string &setting : settings) {
        std::string name = setting.substr(0, setting.find('=') + 1);
        auto same = [&name](const std::string &e) { return e.compare(0, name.size(), name) == 0; };
        entries.erase(std::remove_if(entries.begin(), entries.end(), same), entries.end());
        entries.push_back(setting);
    }
    return entries;
}

static std::vector<char *> makePointers(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Forks and executes argv[0] with standard output and error on the given descriptors
// (-1: /dev/null); `deathSignal` reaches the child when the test process dies, so that
// not even a crashed test leaves a server or a program behind. Returns the pid, or -1 with *error
// set when it could not be executed. Every descriptor the harness opens is close-on-exec, so a
// child never holds another child's pipe open.
static pid_t spawnChild(std::vector<std::string> argStrings, std::vector<std::string> envStrings,
                        int outFd, int errFd, const std::string &workingDirectory, int deathSignal,
                        std::string *error) {
    std::vector<char *> argv = makePointers(argStrings);
    std::vector<char *> envp = makePointers(envStrings);
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int execPipe[2];
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, deathSignal);
        if (getppid() != parent) _exit(127);
        int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devNull, 0);
        dup2(outFd >= 0 ? outFd : devNull, 1);
        dup2(errFd >= 0 ? errFd : devNull, 2);
        int failure = 0;
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) failure = errno;
        if (!failure) {
            execve(argv[0], argv.data(), envp.data());
            failure = errno;
        }
        ssize_t ignored = write(execPipe[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    close(execPipe[1]);
    if (pid < 0) {
        close(execPipe[0]);
        if (error) *error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    int failure = 0;
    ssize_t n;
    while ((n = read(execPipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(execPipe[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        if (error) *error = "cannot execute " + argStrings[0] + ": " + strerror(failure);
        return -1;
    }
    return pid;
}

static int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Waits up to `seconds` for the child; false when it still runs.
static bool waitForChild(pid_t pid, double seconds, int *waitStatus) {
    double deadline = nowSeconds() + seconds;
    for (;;) {
        pid_t done = waitpid(pid, waitStatus, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (nowSeconds() >= deadline) return false;
        sleepSeconds(0.002);
    }
}

// Runs xdotool on the session and waits for it; its output matters only on failure.
static bool runXdotool(XSession &session, const std::vector<std::string> &args) {
    if (session.xdotoolPath.empty()) return false;
    std::vector<std::string> argStrings = {session.xdotoolPath};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    pid_t pid = spawnChild(argStrings, makeEnvironment({"DISPLAY=" + session.displayName}), -1, -1,
                           "", SIGKILL, nullptr);
    if (pid < 0) return false;
    int waitStatus = 0;
    if (!waitForChild(pid, toolSeconds, &waitStatus)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    return statusOf(waitStatus) == 0;
}

// ---- X connection ----------------------------------------------------------------

// Xlib reports protocol errors through one process-wide callback without user data;
// the harness runs its requests on one thread and checks this after each XSync.
static int lastXErrorCode = 0;

static int recordXError(Display *, XErrorEvent *event) {
    lastXErrorCode = event->error_code;
    return 0;
}

// Without these Xlib ends the whole test process when the server goes away.
static int ignoreIoError(Display *) {
    return 0;
}

static void markConnectionLost(Display *, void *userData) {
    static_cast<XSession *>(userData)->connectionLost = true;
}

static bool connectionUsable(const XSession *session) {
    return session && session->display && !session->connectionLost;
}

// Sends what is queued and reports whether the server refused any of it.
static bool syncWithoutError(XSession &session) {
    XSync(session.display, False);
    bool ok = lastXErrorCode == 0 && !session.connectionLost;
    lastXErrorCode = 0;
    return ok;
}

static std::string lockFileName(int displayNumber) {
    return "/tmp/.X" + std::to_string(displayNumber) + "-lock";
}

static std::string socketFileName(int displayNumber) {
    return "/tmp/.X11-unix/X" + std::to_string(displayNumber);
}

// The pid in an X server's lock file (ten characters of decimal text), or -1.
static pid_t lockFileOwner(int displayNumber) {
    FILE *file = fopen(lockFileName(displayNumber).c_str(), "r");
    if (!file) return -1;
    long pid = -1;
    if (fscanf(file, "%ld", &pid) != 1) pid = -1;
    fclose(file);
    return (pid_t)pid;
}

// A lock file of a live server, or a socket without a lock file (a server started
// without one). A stale lock and socket the server replaces itself.
static bool displayInUse(int displayNumber) {
    pid_t owner = lockFileOwner(displayNumber);
    if (owner > 0) return kill(owner, 0) == 0 || errno == EPERM;
    if (access(lockFileName(displayNumber).c_str(), F_OK) == 0) return true; // unreadable
    return access(socketFileName(displayNumber).c_str(), F_OK) == 0;
}

static bool socketAccepts(int displayNumber) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = socketFileName(displayNumber);
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, (sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return ok;
}

static std::string readWholeFd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, n);
        offset += n;
    }
    return text;
}

bool xToolsInstalled(std::string *missing) {
    std::string absent;
    if (findInPath("Xvfb").empty()) absent += " Xvfb (package xvfb)";
    if (findInPath("xdotool").empty()) absent += " xdotool (package xdotool)";
    if (missing) *missing = absent.empty() ? "" : "not installed:" + absent;
    return absent.empty();
}

// One attempt on one display number: true once our server accepts connections there.
// False when it ended (display taken, or a start-up failure described in *log).
static bool startServerOn(XSession *session, const std::string &xvfbPath, int displayNumber,
                          std::string *log) {
    int logFd = memfd_create("xvfb-log", MFD_CLOEXEC);
    std::string name = ":" + std::to_string(displayNumber);
    // -noreset: the server keeps running between clients instead of resetting each time
    // the last one leaves. SIGTERM when the test dies lets it remove its lock file.
    pid_t pid =
        spawnChild({xvfbPath, name, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                   makeEnvironment({}), -1, logFd, "", SIGTERM, log);
    if (pid < 0) {
        if (logFd >= 0) close(logFd);
        return false;
    }
    double deadline = nowSeconds() + serverStartSeconds;
    bool ready = false;
    for (;;) {
        int waitStatus = 0;
        if (waitpid(pid, &waitStatus, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        // The lock file is written before the socket listens; checking its owner tells
        // our server from another one that won the same number.
        if (lockFileOwner(displayNumber) == pid && socketAccepts(displayNumber)) {
            ready = true;
            break;
        }
        if (nowSeconds() >= deadline) break;
        sleepSeconds(0.002);
    }
    if (!ready && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    if (logFd >= 0) {
        if (!ready) *log = readWholeFd(logFd);
        close(logFd);
    }
    if (!ready) return false;
    session->displayNumber = displayNumber;
    session->displayName = name;
    session->serverPid = pid;
    return true;
}

bool startXSession(XSession *session, std::string *error) {
    std::string scratch;
    if (!error) error = &scratch;
    stopXSession(session);
    if (!xToolsInstalled(error)) return false;
    std::string xvfbPath = findInPath("Xvfb");
    session->xdotoolPath = findInPath("xdotool");

    // Parallel test processes start from different numbers, so they seldom even try the
    // same one; the server's lock file settles the rare tie.
    int first = 100 + (int)(getpid() % 400);
    int tried = 0;
    std::string log;
    for (int n = first; tried < serverAttempts && n < first + 1000; n++) {
        if (displayInUse(n)) continue;
        tried++;
        if (startServerOn(session, xvfbPath, n, &log)) break;
    }
    if (session->serverPid < 0) {
        *error = "Xvfb did not start after " + std::to_string(tried) + " attempts: " + log;
        return false;
    }

    XSetErrorHandler(recordXError);
    XSetIOErrorHandler(ignoreIoError);
    session->display = XOpenDisplay(session->displayName.c_str());
    if (!session->display) {
        *error = "cannot connect to Xvfb on " + session->displayName;
        stopXSession(session);
        return false;
    }
    XSetIOErrorExitHandler(session->display, markConnectionLost, session);
    session->connectionLost = false;
    return true;
}

void stopXSession(XSession *session) {
    if (session->display) {
        XCloseDisplay(session->display);
        session->display = nullptr;
    }
    if (session->serverPid > 0) {
        pid_t pid = session->serverPid;
        kill(pid, SIGTERM);
        int waitStatus = 0;
        if (!waitForChild(pid, 3, &waitStatus)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // A killed server leaves its lock and socket; remove them if they are still ours.
        if (lockFileOwner(session->displayNumber) == pid) {
            unlink(socketFileName(session->displayNumber).c_str());
            unlink(lockFileName(session->displayNumber).c_str());
        }
        session->serverPid = -1;
    }
    session->displayNumber = -1;
    session->displayName.clear();
    session->connectionLost = false;
}

XSession::~XSession() {
    stopXSession(this);
}

// ---- programs --------------------------------------------------------------------

static void outputReaderMain(XProgram *xprogram) {
    pollfd fds[3] = {{xprogram->outFd, POLLIN, 0},
                     {xprogram->errFd, POLLIN, 0},
                     {xprogram->wakeFds[0], POLLIN, 0}};
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                std::lock_guard<std::mutex> lock(xprogram->outputLock);
                (i == 0 ? xprogram->out : xprogram->err).append(buffer, n);
            } else {
                fds[i].fd = -1;
                open--;
            }
            xprogram->outputChanged.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(xprogram->outputLock);
    xprogram->outputClosed = true;
    xprogram->outputChanged.notify_all();
}

static void closeFd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Stops the reader (after giving it `graceSeconds` to see the end of both pipes) and
// closes every pipe end.
static void stopReader(XProgram &xprogram, double graceSeconds) {
    if (xprogram.reader.joinable()) {
        {
            std::unique_lock<std::mutex> lock(xprogram.outputLock);
            xprogram.outputChanged.wait_for(lock, std::chrono::duration<double>(graceSeconds),
                                            [&xprogram] { return xprogram.outputClosed; });
        }
        char wake = 1;
        ssize_t ignored = write(xprogram.wakeFds[1], &wake, 1);
        (void)ignored;
        xprogram.reader.join();
    }
    closeFd(&xprogram.outFd);
    closeFd(&xprogram.errFd);
    closeFd(&xprogram.wakeFds[0]);
    closeFd(&xprogram.wakeFds[1]);
}

static bool reapIfExited(XProgram &xprogram) {
    if (xprogram.reaped) return true;
    if (xprogram.pid <= 0) return false;
    int waitStatus = 0;
    if (waitpid(xprogram.pid, &waitStatus, WNOHANG) != xprogram.pid) return false;
    xprogram.exitStatus = statusOf(waitStatus);
    xprogram.reaped = true;
    return true;
}

static void killAndReap(XProgram &xprogram) {
    if (xprogram.pid <= 0 || xprogram.reaped) return;
    kill(xprogram.pid, SIGKILL);
    int waitStatus = 0;
    waitpid(xprogram.pid, &waitStatus, 0);
    xprogram.exitStatus = statusOf(waitStatus);
    xprogram.reaped = true;
}

XProgram::~XProgram() {
    killAndReap(*this);
    stopReader(*this, 0);
}

bool startXProgram(XSession &session, const std::string &program,
                   const std::vector<std::string> &args, XProgram *xprogram, std::string *error,
                   const std::vector<std::string> &extraEnv, const std::string &workingDirectory) {
    std::string scratch;
    if (!error) error = &scratch;
    if (xprogram->pid > 0) {
        *error = "the XProgram record is already in use";
        return false;
    }
    if (session.serverPid <= 0) {
        *error = "no X session";
        return false;
    }
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(xprogram->wakeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    // SDL drops a click that comes within 10 ms of the window getting the focus (the
    // click that focused it, under a window manager). Here the harness gives the focus
    // itself just before the first click, so that click would be lost.
    std::vector<std::string> settings = {"DISPLAY=" + session.displayName, "SDL_VIDEODRIVER=x11",
                                         "SDL_AUDIODRIVER=dummy", "SDL_MOUSE_FOCUS_CLICKTHROUGH=1"};
    settings.insert(settings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    pid_t pid = spawnChild(argStrings, makeEnvironment(settings), outPipe[1], errPipe[1],
                           workingDirectory, SIGKILL, error);
    close(outPipe[1]);
    close(errPipe[1]);
    xprogram->outFd = outPipe[0];
    xprogram->errFd = errPipe[0];
    if (pid < 0) {
        closeFd(&xprogram->outFd);
        closeFd(&xprogram->errFd);
        closeFd(&xprogram->wakeFds[0]);
        closeFd(&xprogram->wakeFds[1]);
        return false;
    }
    xprogram->session = &session;
    xprogram->pid = pid;
    xprogram->reader = std::thread(outputReaderMain, xprogram);
    return true;
}

// A property of 8-bit text, or "" when the window has none.
static std::string textProperty(Display *display, Window window, Atom property, Atom type) {
    Atom actualType;
    int actualFormat;
    unsigned long count, remaining;
    unsigned char *data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType,
                           &actualFormat, &count, &remaining, &data) == Success &&
        data && actualFormat == 8)
        text.assign((const char *)data, count);
    if (data) XFree(data);
    return text;
}

// The window's _NET_WM_PID, or -1 when it has none.
static long windowPid(Display *display, Window window) {
    Atom actualType;
    int actualFormat;
    unsigned long count, remaining;
    unsigned char *data = nullptr;
    long pid = -1;
    Atom property = XInternAtom(display, "_NET_WM_PID", False);
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actualType,
                           &actualFormat, &count, &remaining, &data) == Success &&
        data && actualFormat == 32 && count == 1)
        pid = (long)*(const unsigned long *)data; // Xlib hands 32-bit items out as longs
    if (data) XFree(data);
    return pid;
}

// Depth first below `parent`: a viewable window with this title whose owner (when it
// says) is `pid`. Windows may vanish meanwhile; their errors are ignored.
static Window findWindow(Display *display, Window parent, const std::string &title, pid_t pid) {
    Window root, parentReturn, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &parentReturn, &children, &count)) return 0;
    Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; i++) {
        Window w = children[i];
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable) {
            std::string name = textProperty(display, w, netWmName, utf8);
            if (name.empty()) name = textProperty(display, w, XA_WM_NAME, XA_STRING);
            long owner = windowPid(display, w);
            if (name == title && (owner < 0 || owner == pid)) found = w;
        }
        if (!found) found = findWindow(display, w, title, pid);
    }
    if (children) XFree(children);
    return found;
}

// With no window manager nobody hands out the keyboard focus; XTEST key events go to
// the focus window, so the harness gives it to the program's window itself.
static bool focusWindow(XProgram &xprogram) {
    Display *display = xprogram.session->display;
    Window focus;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    if (focus == xprogram.window) return true;
    XSetInputFocus(display, xprogram.window, RevertToPointerRoot, CurrentTime);
    return syncWithoutError(*xprogram.session);
}

static bool windowViewable(XSession &session, Window window) {
    XWindowAttributes attributes;
    bool found = XGetWindowAttributes(session.display, window, &attributes);
    return syncWithoutError(session) && found && attributes.map_state == IsViewable;
}

static Window searchWindow(XProgram &xprogram, const std::string &title) {
    Display *display = xprogram.session->display;
    Window window = findWindow(display, DefaultRootWindow(display), title, xprogram.pid);
    syncWithoutError(*xprogram.session); // errors of vanished windows do not count
    return window;
}

// True when the program runs and its window can take requests. SDL may replace its
// window by a new one (it does while it sets up the window surface), so a window that
// has gone is looked up again by its title.
static bool windowReady(XProgram &xprogram) {
    if (!connectionUsable(xprogram.session) || xprogram.window == 0 || reapIfExited(xprogram))
        return false;
    if (windowViewable(*xprogram.session, xprogram.window)) return true;
    double deadline = nowSeconds() + 5;
    for (;;) {
        Window window = searchWindow(xprogram, xprogram.title);
        if (window) {
            xprogram.window = window;
            return true;
        }
        if (reapIfExited(xprogram) || !connectionUsable(xprogram.session) ||
            nowSeconds() >= deadline)
            return false;
        sleepSeconds(0.005);
    }
}

bool waitForWindow(XProgram &xprogram, const std::string &title, double timeoutSeconds) {
    if (!connectionUsable(xprogram.session) || xprogram.pid <= 0) return false;
    double deadline = nowSeconds() + timeoutSeconds * sanitizerSlowdown();
    for (;;) {
        if (reapIfExited(xprogram) || !connectionUsable(xprogram.session)) return false;
        Window window = searchWindow(xprogram, title);
        // The window SDL replaces at start-up lives a few milliseconds; one that is
        // still there a moment later is the one that stays.
        if (window) {
            sleepSeconds(0.05);
            if (windowViewable(*xprogram.session, window)) {
                xprogram.window = window;
                xprogram.title = title;
                return focusWindow(xprogram);
            }
        }
        if (nowSeconds() >= deadline) return false;
        sleepSeconds(0.005);
    }
}

bool pressKey(XProgram &xprogram, const std::string &keyName) {
    if (!windowReady(xprogram) || !focusWindow(xprogram)) return false;
    return runXdotool(*xprogram.session, {"key", keyName});
}

bool clickAt(XProgram &xprogram, int x, int y, int button) {
    if (!windowReady(xprogram)) return false;
    return runXdotool(*xprogram.session,
                      {"mousemove", "--window", std::to_string(xprogram.window), std::to_string(x),
                       std::to_string(y), "click", std::to_string(button)});
}

bool resizeWindow(XProgram &xprogram, int width, int height) {
    if (!windowReady(xprogram) || width <= 0 || height <= 0) return false;
    Display *display = xprogram.session->display;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, xprogram.window, &attributes)) return false;
    // SDL centres the window; a larger one would reach past the screen, where
    // grabWindow cannot read it, so it moves to the corner then.
    int screenWidth = DisplayWidth(display, DefaultScreen(display));
    int screenHeight = DisplayHeight(display, DefaultScreen(display));
    if (attributes.x + width > screenWidth || attributes.y + height > screenHeight)
        XMoveResizeWindow(display, xprogram.window, 0, 0, width, height);
    else
        XResizeWindow(display, xprogram.window, width, height);
    return syncWithoutError(*xprogram.session);
}

bool closeWindow(XProgram &xprogram) {
    if (!windowReady(xprogram)) return false;
    Display *display = xprogram.session->display;
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // A window manager sends the message only to windows that ask for it (it kills the
    // others); a program that does not is told so by a false result.
    Atom *offered = nullptr;
    int count = 0;
    bool asks = false;
    if (XGetWMProtocols(display, xprogram.window, &offered, &count)) {
        asks = std::find(offered, offered + count, deleteWindow) != offered + count;
        XFree(offered);
    }
    if (!asks) return false;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xprogram.window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)deleteWindow;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, xprogram.window, False, NoEventMask, &event);
    return syncWithoutError(*xprogram.session);
}

// Position of the lowest set bit and the largest value of a channel mask.
static void maskShape(unsigned long mask, int *shift, unsigned long *maximum) {
    *shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        (*shift)++;
    }
    *maximum = mask ? mask : 1;
}

bool grabWindow(XProgram &xprogram, std::vector<uint8_t> *rgb, int *width, int *height) {
    if (!windowReady(xprogram)) return false;
    Display *display = xprogram.session->display;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, xprogram.window, &attributes) ||
        !syncWithoutError(*xprogram.session))
        return false;
    XImage *image = XGetImage(display, xprogram.window, 0, 0, attributes.width, attributes.height,
                              AllPlanes, ZPixmap);
    if (!syncWithoutError(*xprogram.session) || !image) {
        if (image) XDestroyImage(image);
        return false;
    }
    // The masks say where each channel sits whatever the visual; TrueColor at depth
    // 24 on Xvfb, but nothing here depends on that.
    int shifts[3];
    unsigned long maxima[3];
    maskShape(image->red_mask, &shifts[0], &maxima[0]);
    maskShape(image->green_mask, &shifts[1], &maxima[1]);
    maskShape(image->blue_mask, &shifts[2], &maxima[2]);
    *width = image->width;
    *height = image->height;
    rgb->resize((size_t)image->width * image->height * 3);
    uint8_t *to = rgb->data();
    for (int y = 0; y < image->height; y++)
        for (int x = 0; x < image->width; x++) {
            unsigned long pixel = XGetPixel(image, x, y);
            for (int c = 0; c < 3; c++)
                *to++ = (uint8_t)(((pixel >> shifts[c]) & maxima[c]) * 255 / maxima[c]);
        }
    XDestroyImage(image);
    return true;
}

std::string currentOutput(XProgram &xprogram) {
    std::lock_guard<std::mutex> lock(xprogram.outputLock);
    return xprogram.out;
}

std::string currentErrorOutput(XProgram &xprogram) {
    std::lock_guard<std::mutex> lock(xprogram.outputLock);
    return xprogram.err;
}

static bool waitForText(XProgram &xprogram, const std::string *stream, const std::string &text,
                        double timeoutSeconds, size_t fromOffset) {
    std::unique_lock<std::mutex> lock(xprogram.outputLock);
    auto found = [&] {
        return fromOffset <= stream->size() && stream->find(text, fromOffset) != std::string::npos;
    };
    xprogram.outputChanged.wait_for(
        lock, std::chrono::duration<double>(timeoutSeconds * sanitizerSlowdown()),
        [&] { return found() || xprogram.outputClosed; });
    return found();
}

bool waitForOutput(XProgram &xprogram, const std::string &text, double timeoutSeconds,
                   size_t fromOffset) {
    return waitForText(xprogram, &xprogram.out, text, timeoutSeconds, fromOffset);
}

bool waitForErrorOutput(XProgram &xprogram, const std::string &text, double timeoutSeconds,
                        size_t fromOffset) {
    return waitForText(xprogram, &xprogram.err, text, timeoutSeconds, fromOffset);
}

RunResult finishXProgram(XProgram &xprogram, double timeoutSeconds) {
    RunResult result;
    if (xprogram.pid > 0 && !xprogram.reaped) {
        int waitStatus = 0;
        if (waitForChild(xprogram.pid, timeoutSeconds * sanitizerSlowdown(), &waitStatus)) {
            xprogram.exitStatus = statusOf(waitStatus);
            xprogram.reaped = true;
        } else {
            xprogram.timedOut = true;
            killAndReap(xprogram);
        }
    }
    // Output still in the pipes is read; a grandchild holding them open is not waited for.
    stopReader(xprogram, 2);
    xprogram.window = 0;
    result.status = xprogram.exitStatus;
    result.timedOut = xprogram.timedOut;
    std::lock_guard<std::mutex> lock(xprogram.outputLock);
    result.out = xprogram.out;
    result.err = xprogram.err;
    return result;
}

double lastTimeLine(const std::string &out, size_t from) {
    const std::string head = "Current time: (";
    size_t end = out.rfind(")\r");
    if (end == std::string::npos || end < from) return NAN;
    size_t start = out.rfind(head, end);
    if (start == std::string::npos || start < from) return NAN;
    int hours = 0, minutes = 0;
    double seconds = 0;
    std::string inner = out.substr(start + head.size(), end - start - head.size());
    if (sscanf(inner.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return NAN;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

bool startPlayerInWindow(XSession &session, const std::string &playerPath,
                         const std::vector<std::string> &args, const std::string &title,
                         double timeoutSeconds, XProgram *player, std::string *error,
                         const std::vector<std::string> &extraEnv) {
    std::vector<std::string> all = {"-o0", playerPath};
    all.insert(all.end(), args.begin(), args.end());
    std::string why;
    if (!startXProgram(session, "/usr/bin/stdbuf", all, player, &why, extraEnv)) {
        if (error) *error = why;
        return false;
    }
    if (!waitForWindow(*player, title, timeoutSeconds)) {
        if (error) *error = "no window \"" + title + "\": " + currentErrorOutput(*player);
        return false;
    }
    if (!waitForOutput(*player, "Current time: (", timeoutSeconds)) {
        if (error) *error = "no time line: " + currentErrorOutput(*player);
        return false;
    }
    return true;
}

bool waitForMovieTime(XProgram &player, double seconds, double timeoutSeconds) {
    double deadline = nowSeconds() + timeoutSeconds * sanitizerSlowdown();
    while (!(lastTimeLine(currentOutput(player)) >= seconds)) {
        if (nowSeconds() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
