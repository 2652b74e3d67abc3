// A tiny SDL2 program for the real-window harness's own test. It opens a resizable
// 640x480 window like the players do, fills its quadrants with known colours and prints
// one line per event it receives, flushed at once:
//   painted W H | focus | key NAME | button N at X Y | resize W H | quit | bye
// It ends on SDL_QUIT and on the q key. Usage: xwindow_probe [title]
#include <SDL.h>

#include <cstdio>

// Top left, top right, bottom left, bottom right; no two alike and no channel
// symmetric, so a swapped channel or a flipped image shows.
static const Uint8 quadrantColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 100, 50}};

static void say(const char *format, int a = 0, int b = 0, int c = 0) {
    printf(format, a, b, c);
    fflush(stdout);
}

// Redrawn on every exposure and size change: the X server keeps no copy of the window.
static void paintQuadrants(SDL_Window *window) {
    SDL_Surface *surface = SDL_GetWindowSurface(window);
    if (!surface) return;
    int halfWidth = surface->w / 2, halfHeight = surface->h / 2;
    SDL_Rect rects[4] = {{0, 0, halfWidth, halfHeight},
                         {halfWidth, 0, surface->w - halfWidth, halfHeight},
                         {0, halfHeight, halfWidth, surface->h - halfHeight},
                         {halfWidth, halfHeight, surface->w - halfWidth, surface->h - halfHeight}};
    for (int i = 0; i < 4; i++) {
        const Uint8 *c = quadrantColours[i];
        SDL_FillRect(surface, &rects[i], SDL_MapRGB(surface->format, c[0], c[1], c[2]));
    }
    SDL_UpdateWindowSurface(window);
    say("painted %d %d\n", surface->w, surface->h);
}

int main(int argc, char **argv) {
    const char *title = argc > 1 ? argv[1] : "Probe";
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window *window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          640, 480, SDL_WINDOW_RESIZABLE);
    if (!window) {
        fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    paintQuadrants(window);
    SDL_Event event;
    while (SDL_WaitEvent(&event)) {
        switch (event.type) {
        case SDL_KEYDOWN:
            if (event.key.repeat) break;
            printf("key %s\n", SDL_GetKeyName(event.key.keysym.sym));
            fflush(stdout);
            if (event.key.keysym.sym == SDLK_q) {
                say("bye\n");
                SDL_Quit();
                return 0;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
            say("button %d at %d %d\n", event.button.button, event.button.x, event.button.y);
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                say("resize %d %d\n", event.window.data1, event.window.data2);
                paintQuadrants(window);
            } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
                paintQuadrants(window);
            } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
                say("focus\n");
            }
            break;
        case SDL_QUIT:
            say("quit\n");
            SDL_Quit();
            return 0;
        }
    }
    return 1;
}
