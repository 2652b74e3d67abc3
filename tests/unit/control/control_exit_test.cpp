// The quit paths end the run only through the exit function app gives: without one,
// control ends nothing itself.
#include "control/control.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

namespace {

TEST(ControlExit, QuitPathsWithoutAnExitFunctionEndNothing) {
    const ControlSettings noExit; // exitProgram null
    SDL_Event quitKey{};
    quitKey.type = SDL_KEYDOWN;
    quitKey.key.keysym.sym = SDLK_q;
    SDL_Event escapeKey = quitKey;
    escapeKey.key.keysym.sym = SDLK_ESCAPE;
    SDL_Event windowClosed{};
    windowClosed.type = SDL_QUIT;
    // In a child of its own: a process ended from inside control would end with its own
    // status, not with the one given after the quit paths have returned.
    EXPECT_EXIT(
        {
            for (const SDL_Event &event : {quitKey, escapeKey, windowClosed})
                dispatchEvent(event, noExit);
            std::_Exit(42);
        },
        testing::ExitedWithCode(42), "");
}

} // namespace
