// SDL3 window functions over SDL2.
#include <SDL2/SDL.h>

extern "C" {

const char* zq6sdl3_GetWindowTitle(SDL_Window* window) { return window ? SDL_GetWindowTitle(window) : ""; }

}  // extern "C"
