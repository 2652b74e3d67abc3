// The real-window harness against a probe program that reports every event it gets:
// what the harness sends must arrive as the SDL event a player would see.
#include "support/xwindow.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const char *probeTitle = "Probe";
const double waitSeconds = 10;

struct Colour {
    int r, g, b;
};

// What the probe paints: quadrants top left, top right, bottom left, bottom right.
Colour probeColourAt(int x, int y, int width, int height) {
    static const Colour quadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 100, 50}};
    return quadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
}

// Every pixel, so a wrong stride, a flip or a swapped channel cannot hide.
int countWrongPixels(const std::vector<uint8_t> &rgb, int width, int height) {
    int wrong = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const uint8_t *p = &rgb[((size_t)y * width + x) * 3];
            Colour c = probeColourAt(x, y, width, height);
            if (p[0] != c.r || p[1] != c.g || p[2] != c.b) wrong++;
        }
    return wrong;
}

class XWindowHarnessTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(startXSession(&session, &why)) << why;
        ASSERT_TRUE(startXProgram(session, XWINDOW_PROBE_PATH, {}, &probe, &why)) << why;
        ASSERT_TRUE(waitForWindow(probe, probeTitle, waitSeconds)) << currentErrorOutput(probe);
        ASSERT_TRUE(waitForOutput(probe, "painted 640 480\n", waitSeconds)) << currentOutput(probe);
    }

    // Performs `action` and waits for the probe's line that it caused.
    template <typename Action> bool causes(Action action, const std::string &line) {
        size_t before = currentOutput(probe).size();
        return action() && waitForOutput(probe, line + "\n", waitSeconds, before);
    }

    XSession session;
    XProgram probe; // declared last: ends before the server does
};

TEST_F(XWindowHarnessTest, KeyPressesArriveOnceEach) {
    struct Case {
        const char *xdotoolName;
        const char *sdlName;
    } cases[] = {{"space", "Space"}, {"Right", "Right"}, {"Escape", "Escape"}, {"a", "A"}};
    for (const Case &c : cases)
        EXPECT_TRUE(
            causes([&] { return pressKey(probe, c.xdotoolName); }, std::string("key ") + c.sdlName))
            << c.xdotoolName << "\n"
            << currentOutput(probe);
    ASSERT_TRUE(causes([&] { return pressKey(probe, "q"); }, "bye"));
    RunResult result = finishXProgram(probe, waitSeconds);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.timedOut);
    // One key-down per press: no repeats, no key lost or doubled on the way.
    size_t keyLines = 0;
    for (size_t at = result.out.find("key "); at != std::string::npos;
         at = result.out.find("key ", at + 1))
        keyLines++;
    EXPECT_EQ(keyLines, std::size(cases) + 1) << result.out;
}

TEST_F(XWindowHarnessTest, ClicksArriveWithTheirButtonAndPoint) {
    struct Case {
        int x, y, button;
    } cases[] = {{100, 50, 1}, {600, 400, 3}, {320, 240, 2}, {0, 0, 1}, {639, 479, 3}};
    for (const Case &c : cases) {
        std::string line = "button " + std::to_string(c.button) + " at " + std::to_string(c.x) +
                           " " + std::to_string(c.y);
        EXPECT_TRUE(causes([&] { return clickAt(probe, c.x, c.y, c.button); }, line))
            << line << "\n"
            << currentOutput(probe);
    }
}

TEST_F(XWindowHarnessTest, GrabReturnsWhatTheProgramDrew) {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    ASSERT_TRUE(grabWindow(probe, &rgb, &width, &height));
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    ASSERT_EQ(rgb.size(), (size_t)640 * 480 * 3);
    EXPECT_EQ(countWrongPixels(rgb, width, height), 0);
}

TEST_F(XWindowHarnessTest, ResizeArrivesAndTheWindowTakesTheNewSize) {
    // 1000x700 no longer fits where SDL centred the window, so it also moves.
    struct Case {
        int width, height;
    } cases[] = {{800, 600}, {1000, 700}, {400, 300}};
    for (const Case &c : cases) {
        std::string size = std::to_string(c.width) + " " + std::to_string(c.height);
        size_t before = currentOutput(probe).size();
        ASSERT_TRUE(resizeWindow(probe, c.width, c.height)) << size;
        ASSERT_TRUE(waitForOutput(probe, "resize " + size + "\n", waitSeconds, before))
            << currentOutput(probe);
        ASSERT_TRUE(waitForOutput(probe, "painted " + size + "\n", waitSeconds, before));
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        ASSERT_TRUE(grabWindow(probe, &rgb, &width, &height)) << size;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(countWrongPixels(rgb, width, height), 0) << size;
        // Clicks follow the new size.
        std::string point = std::to_string(c.width - 10) + " " + std::to_string(c.height - 10);
        EXPECT_TRUE(causes([&] { return clickAt(probe, c.width - 10, c.height - 10, 1); },
                           "button 1 at " + point));
    }
}

TEST_F(XWindowHarnessTest, CloseArrivesAsQuit) {
    ASSERT_TRUE(causes([&] { return closeWindow(probe); }, "quit")) << currentOutput(probe);
    RunResult result = finishXProgram(probe, waitSeconds);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.timedOut);
    // The window is gone with the program: further input is refused, not sent nowhere.
    EXPECT_FALSE(pressKey(probe, "q"));
}

TEST_F(XWindowHarnessTest, WaitsEndWithTheProgram) {
    // Another title is not the probe's window, and waiting for it gives up.
    EXPECT_FALSE(waitForWindow(probe, "Vistrue", 0.2));
    ASSERT_TRUE(pressKey(probe, "q"));
    // Text that never comes: the wait ends when the program does, not at its time-out.
    EXPECT_FALSE(waitForOutput(probe, "never printed", 120));
    RunResult result = finishXProgram(probe, waitSeconds);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("bye\n"), std::string::npos);
}

TEST_F(XWindowHarnessTest, ProgramThatDoesNotEndIsKilled) {
    RunResult result = finishXProgram(probe, 0.2);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_NE(result.out.find("painted 640 480\n"), std::string::npos);
}

// Not a fixture test: it needs two sessions and their ends.
TEST(XWindowSessionTest, SessionsAreSeparateAndLeaveNothingBehind) {
    std::string why;
    if (!xToolsInstalled(&why)) GTEST_SKIP() << why;
    pid_t serverPids[2], probePid;
    int displays[2];
    {
        XSession first, second;
        ASSERT_TRUE(startXSession(&first, &why)) << why;
        ASSERT_TRUE(startXSession(&second, &why)) << why;
        EXPECT_NE(first.displayNumber, second.displayNumber);
        serverPids[0] = first.serverPid;
        serverPids[1] = second.serverPid;
        displays[0] = first.displayNumber;
        displays[1] = second.displayNumber;

        XProgram missing;
        EXPECT_FALSE(startXProgram(first, "/nonexistent/program", {}, &missing, &why));
        EXPECT_NE(why.find("/nonexistent/program"), std::string::npos) << why;

        XProgram probe;
        ASSERT_TRUE(startXProgram(second, XWINDOW_PROBE_PATH, {}, &probe, &why)) << why;
        ASSERT_TRUE(waitForWindow(probe, probeTitle, waitSeconds));
        probePid = probe.pid;
        // Left running on purpose: the records must end it and both servers.
    }
    for (pid_t pid : {serverPids[0], serverPids[1], probePid}) {
        errno = 0;
        EXPECT_EQ(kill(pid, 0), -1) << "process " << pid << " still exists";
        EXPECT_EQ(errno, ESRCH);
    }
    for (int n : displays) {
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        EXPECT_NE(access(lock.c_str(), F_OK), 0) << lock << " left behind";
    }
}

} // namespace
